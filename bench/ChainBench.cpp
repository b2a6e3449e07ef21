// The feedback path's chain, stage by stage. In feedback each sample's key is the previous output,
// so a sample costs the latency of every stage in turn: here each stage runs 4096 times in a row on
// a stereo pair in one register, as the feedback loop runs it (steps towards the input), its output
// turned back into its next input by one multiply-add. A chain of that multiply-add alone is timed
// too: take it off each stage's figure. Built for the instruction set this file is compiled for
// (AVX2, see CMakeLists.txt), nothing of it run before the CPU is known to have it.

#include "EngineStages.h"

#include <benchmark/benchmark.h>

#if HWY_TARGET == HWY_AVX2
namespace
{
    using namespace fenlux::engine;
    using namespace fenlux::engine::HWY_NAMESPACE;
    using D = hn::FixedTag<float, 2>;
    using V = hn::Vec<D>;
    constexpr auto form = OnePoleForm::towardsInput;
    constexpr int steps = 4096;

    /** The next input from an output: one multiply-add, out * scale + offset. */
    struct Fold { float scale, offset; };

    template <typename Stage>
    HWY_NOINLINE V chain (Stage& stage, Fold fold, V x)
    {
        for (int i = 0; i < steps; ++i)
            x = madd (stage (x), fold.scale, fold.offset);
        return x;
    }

    template <typename Stage>
    void timed (benchmark::State& state, Stage stage, Fold fold, float start)
    {
        if ((hwy::SupportedTargets() & HWY_AVX2) == 0)
            return state.SkipWithError ("this CPU has no AVX2");

        auto x = hn::Set (D(), start);
        for (auto _ : state)
        {
            x = chain (stage, fold, x);
            benchmark::DoNotOptimize (x);
        }
        state.counters["ns per step"] = benchmark::Counter ((double) steps * (double) state.iterations(),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    // Each stage as the feedback loop meets it, in its order, with a fold that keeps its input
    // where the music keeps it; the state it keeps is its own. The settings of the feedback
    // benchmark: 48 kHz, threshold -24 dB, 4:1, 9 dB knee, 10 ms attack, 200 ms release, 70 %
    // program-dependent release, 120 Hz side-chain filter, 2 ms post smoothing; the weights those
    // of the stages' own formulas.
    constexpr float samplesPerMs = 48.0f;
    const float attackWeight = 1.0f - std::exp (-1.0f / (10.0f * samplesPerMs));
    const float releaseWeight = 1.0f - std::exp (-1.0f / (200.0f * samplesPerMs));
    const float hpfPole = std::exp (-2.0f * (float) pi * 120.0f / 48000.0f);
    const float postWeight = 1.0f - std::exp (-1.0f / (2.0f * samplesPerMs));
    constexpr D d {};

    void chain00_foldAlone (benchmark::State& state)
    {
        timed (state, [] (V x) { return x; }, { 0.5f, 0.25f }, 0.5f);
    }

    void chain01_keyLimits (benchmark::State& state)
    {
        timed (state, [] (V x) { return limitedKey (x); }, { 0.5f, 0.25f }, 0.5f);
    }

    void chain02_sideChainFilter (benchmark::State& state)
    {
        auto filter = hn::Zero (d);
        timed (state, [&filter] (V x) { return highPass (filter, x, hn::Set (d, hpfPole)); }, { 0.5f, 0.25f }, 0.5f);
    }

    void chain03_detector (benchmark::State& state)
    {
        auto envelope = hn::Zero (d);
        timed (state, [&envelope] (V x)
        {
            const auto p = hn::Abs (x);
            envelope = attackOrRelease<form> (greater (p, envelope), envelope, p, hn::Set (d, attackWeight), hn::Set (d, releaseWeight));
            return envelope;
        }, { 0.5f, 0.25f }, 0.5f);
    }

    void chain04_levelToDecibels (benchmark::State& state)
    {
        timed (state, [] (V x) { return levelInDecibels (x, false); }, { 0.002f, 0.3f }, 0.5f);
    }

    void chain05_staticCurve (benchmark::State& state)
    {
        timed (state, [] (V x) { return staticCurve (x, -24.0f, 1.0f / 4.0f - 1.0f, 9.0f); }, { 0.5f, -20.0f }, -20.0f);
    }

    void chain06_releaseWeight (benchmark::State& state)
    {
        // 5232 samples at least: the form for long times.
        timed (state, [] (V x) { return weightForLongTime (effectiveRelease (200.0f * samplesPerMs, 0.7f, x, 0.5f)); },
               { -1000.0f, 0.0f }, -6.0f);
    }

    void chain07_gainSmoothing (benchmark::State& state)
    {
        auto gainChange = hn::Zero (d);
        timed (state, [&gainChange] (V target)
        {
            gainChange = attackOrRelease<form> (greater (gainChange, target), gainChange, target, hn::Set (d, attackWeight),
                                                hn::Set (d, releaseWeight));
            return gainChange;
        }, { 0.5f, -3.0f }, -6.0f);
    }

    void chain08_decibelsToGain (benchmark::State& state)
    {
        timed (state, [] (V x) { return decibelsToGain (x); }, { -6.0f, 0.0f }, -6.0f);
    }

    void chain09_postSmoother (benchmark::State& state)
    {
        auto gain = hn::Set (d, 1.0f);
        timed (state, [&gain] (V x) { return gain = onePole<form> (gain, x, hn::Set (d, postWeight)); }, { 0.5f, 0.25f }, 0.5f);
    }

    void chain10_timesInput (benchmark::State& state)
    {
        timed (state, [] (V x) { return hn::Mul (x, hn::Set (d, 0.3f)); }, { 1.0f, 0.25f }, 0.5f);
    }

    BENCHMARK (chain00_foldAlone);
    BENCHMARK (chain01_keyLimits);
    BENCHMARK (chain02_sideChainFilter);
    BENCHMARK (chain03_detector);
    BENCHMARK (chain04_levelToDecibels);
    BENCHMARK (chain05_staticCurve);
    BENCHMARK (chain06_releaseWeight);
    BENCHMARK (chain07_gainSmoothing);
    BENCHMARK (chain08_decibelsToGain);
    BENCHMARK (chain09_postSmoother);
    BENCHMARK (chain10_timesInput);
}
#endif
