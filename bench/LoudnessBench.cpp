// The loudness meter beside libebur128 (as fenlux used it: histogram mode, with the true peak):
// nanoseconds per frame of 48 kHz stereo music, on every vector path this CPU runs; and at 96 and
// 192 kHz, where the true peak is upsampled twice or not at all; and two meters fed together, as
// fenlux meters its input and output.

#include "DemoMix.h"
#include "LoudnessMeter.h"
#include "VectorPath.h"

#include <benchmark/benchmark.h>

#include <ebur128.h>

#include <string>
#include <vector>

namespace
{
    std::vector<float> stereoMusic (double rate)
    {
        const auto mix = fenlux::demo::musicLike (rate, 2.0);
        std::vector<float> interleaved;
        for (size_t i = 0; i < mix.left.size(); ++i)
        {
            interleaved.push_back (mix.left[i]);
            interleaved.push_back (mix.right[i]);
        }
        return interleaved;
    }

    constexpr int block = 4096;   // frames a call, as fenlux's chunks run

    template <typename Add>
    void timed (benchmark::State& state, const std::vector<float>& audio, Add add)
    {
        const auto frames = (int) (audio.size() / 2);
        for (auto _ : state)
            for (int done = 0; done + block <= frames; done += block)
                add (audio.data() + 2 * done, block);
        state.counters["ns per frame"] = benchmark::Counter ((double) (frames / block * block) * (double) state.iterations(),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    void libebur128 (benchmark::State& state, double rate)
    {
        const auto audio = stereoMusic (rate);
        auto* st = ebur128_init (2, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM);
        timed (state, audio, [st] (const float* x, int n) { ebur128_add_frames_float (st, x, (size_t) n); });
        ebur128_destroy (&st);
    }

    void meter (benchmark::State& state, double rate, int path)
    {
        fenlux::vectors::useVectorPath (path);
        const auto audio = stereoMusic (rate);
        fenlux::LoudnessMeter m (2, rate);
        timed (state, audio, [&m] (const float* x, int n) { m.add (x, n); });
        benchmark::DoNotOptimize (m.result());
        fenlux::vectors::useBestVectorPath();
    }

    /** Two meters fed together, as fenlux meters its input and output: the time of a frame of both. */
    void twoMeters (benchmark::State& state, double rate, int path)
    {
        fenlux::vectors::useVectorPath (path);
        const auto audio = stereoMusic (rate);
        auto quieter = audio;
        for (auto& x : quieter)
            x *= 0.5f;
        fenlux::LoudnessMeter a (2, rate), b (2, rate);
        timed (state, audio, [&] (const float* x, int n)
        {
            fenlux::LoudnessMeter::addTogether (a, x, b, quieter.data() + (x - audio.data()), n);
        });
        benchmark::DoNotOptimize (a.result());
        benchmark::DoNotOptimize (b.result());
        fenlux::vectors::useBestVectorPath();
    }

    const bool registered = []
    {
        for (const double rate : { 48000.0, 96000.0, 192000.0 })
        {
            const auto name = "loudness/" + std::to_string ((int) rate / 1000) + "kHz/";
            benchmark::RegisterBenchmark ((name + "libebur128").c_str(), [rate] (benchmark::State& s) { libebur128 (s, rate); });
            for (int path = 0; path < fenlux::vectors::numVectorPaths(); ++path)
            {
                benchmark::RegisterBenchmark ((name + fenlux::vectors::vectorPathName (path)).c_str(),
                                              [rate, path] (benchmark::State& s) { meter (s, rate, path); });
                if (rate == 48000.0)
                    benchmark::RegisterBenchmark ((name + fenlux::vectors::vectorPathName (path) + "/two together").c_str(),
                                                  [rate, path] (benchmark::State& s) { twoMeters (s, rate, path); });
            }
        }
        return true;
    }();
}
