// The engine's fast maths alone, beside the C library doing the same: nanoseconds per value, over
// 4096 values, on the widest lanes this CPU runs (AVX2's 8 here, compiled as the engine compiles
// them) and on the baseline's 4.

#include "EngineMath.h"
#include "OnEveryLaneWidth.h"
#include "VectorPath.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace
{
    using namespace fenlux::engine;
    constexpr int count = 4096;

    std::vector<float> inputs (float from, float to)
    {
        std::vector<float> xs (count);
        for (int i = 0; i < count; ++i)
            xs[(size_t) i] = from + (to - from) * (float) i / count;
        return xs;
    }

    FENLUX_ON_EVERY_WIDTH (expLanes, expOf<arithmetic> (v))
    FENLUX_ON_EVERY_WIDTH (logLanes, logOf<arithmetic> (v))
    FENLUX_ON_EVERY_WIDTH (seriesLanes, weightBySeries<5, arithmetic> (v))

    void exp4 (const float* x, float* y)     { expLanes4 (x, y, count); }
    void exp8 (const float* x, float* y)     { expLanes8 (x, y, count); }
    void log4 (const float* x, float* y)     { logLanes4 (x, y, count); }
    void log8 (const float* x, float* y)     { logLanes8 (x, y, count); }
    void series4 (const float* x, float* y)  { seriesLanes4 (x, y, count); }
    void series8 (const float* x, float* y)  { seriesLanes8 (x, y, count); }

    void cExp (const float* x, float* y)     { for (int i = 0; i < count; ++i) y[i] = std::exp (x[i]); }
    void cLog (const float* x, float* y)     { for (int i = 0; i < count; ++i) y[i] = std::log (x[i]); }
    void cWeight (const float* x, float* y)  { for (int i = 0; i < count; ++i) y[i] = -std::expm1 (-1.0f / x[i]); }

    template <void (*function) (const float*, float*), bool needsAvx2>
    void timed (benchmark::State& state, float from, float to)
    {
        if (needsAvx2 && ! isSupported (VectorPath::avx2))
            return state.SkipWithError ("this CPU has no AVX2");

        const auto x = inputs (from, to);
        std::vector<float> y (count);
        for (auto _ : state)
        {
            function (x.data(), y.data());
            benchmark::DoNotOptimize (y.data());
        }
        state.counters["ns per value"] = benchmark::Counter ((double) count * (double) state.iterations(),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }
}

#define FENLUX_TIMED(name, function, needsAvx2, from, to) \
    void name (benchmark::State& state)  { timed<function, needsAvx2> (state, from, to); } \
    BENCHMARK (name);

FENLUX_TIMED (exp_CLibrary, cExp, false, -87.0f, 88.0f)
FENLUX_TIMED (expOf_4Lanes, exp4, false, -87.0f, 88.0f)
FENLUX_TIMED (expOf_8Lanes, exp8, true, -87.0f, 88.0f)
FENLUX_TIMED (log_CLibrary, cLog, false, 1.0e-16f, 1.0e6f)
FENLUX_TIMED (logOf_4Lanes, log4, false, 1.0e-16f, 1.0e6f)
FENLUX_TIMED (logOf_8Lanes, log8, true, 1.0e-16f, 1.0e6f)
FENLUX_TIMED (weight_CLibrary, cWeight, false, 16.0f, 1.0e5f)
FENLUX_TIMED (weightBySeries_4Lanes, series4, false, 16.0f, 1.0e5f)
FENLUX_TIMED (weightBySeries_8Lanes, series8, true, 16.0f, 1.0e5f)
