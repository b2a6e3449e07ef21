// The engine's fast maths alone, beside the C library doing the same: nanoseconds per value, over
// 4096 values, on every vector path this CPU runs (as the engine runs them).

#include "VectorPath.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
    using namespace fenlux::vectors;
    // Shared by the inputs, the outputs, the loops of the C functions and the counter, so a
    // function given to timed must write exactly this many values.
    constexpr int count = 4096;

    std::vector<float> inputs (float from, float to)
    {
        // Evenly spaced from `from` up to, but not including, `to`: for exp the step is 175 /
        // 4096, about 0.043, so the last input is about 87.96 and 88 itself is not reached.
        std::vector<float> xs (count);
        for (int i = 0; i < count; ++i)
            xs[(size_t) i] = from + (to - from) * (float) i / count;
        return xs;
    }

    template <typename Function>
    void timed (benchmark::State& state, float from, float to, Function function)
    {
        const auto x = inputs (from, to);
        std::vector<float> y (count);
        for (auto _ : state)
        {
            function (x.data(), y.data());
            // Marks the output as used, so that the compiler cannot drop the work that filled it.
            benchmark::DoNotOptimize (y.data());
        }
        // A rate divides the number of values by the elapsed time; kInvert turns that round into
        // seconds per value, shown with a nano prefix.
        state.counters["ns per value"] = benchmark::Counter ((double) count * (double) state.iterations(),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    void cExp (const float* x, float* y)     { for (int i = 0; i < count; ++i) y[i] = std::exp (x[i]); }
    void cDecibels (const float* x, float* y) { for (int i = 0; i < count; ++i) y[i] = 20.0f * std::log10 (x[i]); }
    // The weight 1 - exp (-1 / x). At x = 1e5 the result is about 1e-5, where subtracting a float
    // exp from 1 would leave only a few correct digits; expm1 keeps them.
    void cWeight (const float* x, float* y)  { for (int i = 0; i < count; ++i) y[i] = -std::expm1 (-1.0f / x[i]); }

    /** Each function beside the C library's, then on every vector path. */
    const bool registered = []
    {
        struct Function { const char* name; FastMath lanes; void (*library) (const float*, float*); float from, to; };
        const Function functions[] = { { "exp", FastMath::exponential, cExp, -87.0f, 88.0f },
                                       { "decibels", FastMath::decibels, cDecibels, 1.0e-16f, 1.0e6f },
                                       { "weightBySeries", FastMath::series5, cWeight, 16.0f, 1.0e5f } };

        for (const auto& f : functions)
        {
            // f is captured by value: the benchmark runs from main, long after this array has
            // gone.
            benchmark::RegisterBenchmark ((std::string (f.name) + "/CLibrary").c_str(),
                                          [f] (benchmark::State& state) { timed (state, f.from, f.to, f.library); });

            for (int path = 0; path < numVectorPaths(); ++path)
                benchmark::RegisterBenchmark ((std::string (f.name) + "/" + vectorPathName (path)).c_str(), [f, path] (benchmark::State& state)
                {
                    // Chosen when the benchmark runs, not when it is registered, since all
                    // registrations come before the first run. The choice outlasts the timing, so
                    // the best path is put back afterwards.
                    useVectorPath (path);
                    timed (state, f.from, f.to, [&] (const float* x, float* y) { applyFastMath (f.lanes, x, y, count); });
                    useBestVectorPath();
                });
        }

        return true;
    }();
}
