#pragma once

// One of the engine's lane functions over an array, on each lane width the engine runs, each
// compiled for the instruction set that runs that width and with that path's arithmetic: what the
// tests and the benchmarks of the fast maths both call. FENLUX_ON_EVERY_WIDTH (name, expression in
// v and arithmetic) defines name4 (SSE2, multiplies and adds separate), name8 (AVX2, fused) and
// name16 (AVX-512, fused), each `void (const float* x, float* y, int n)`, n a multiple of 16.
// Every operation is lane by lane, so a pair of lanes on a fused path gets what name8 gets.

#include "EngineMath.h"

namespace fenlux::engine
{
/** The loop of a lane function, without a target of its own: each width's function below, built
    for its instruction set, hands it only pointers, and what it calls with vectors has no target
    either. Clang refuses a call with wide vectors between functions built for different targets
    (their calling conventions differ), even where the callee is always inlined. */
template <typename V, MultiplyAdd arithmetic, typename Expression>
FENLUX_INLINE void onLanes (const float* x, float* y, int n) noexcept
{
    for (int i = 0; i < n; i += numLanesOf<V>)
        store (y + i, Expression::template of<arithmetic> (load<V> (x + i)));
}
} // namespace fenlux::engine

#define FENLUX_ON_LANES(name, expression, V, target, form)                                               \
    target inline void name (const float* x, float* y, int n)                                           \
    {                                                                                                    \
        fenlux::engine::onLanes<V, fenlux::engine::MultiplyAdd::form, expression> (x, y, n);             \
    }

#define FENLUX_LANE_EXPRESSION(name, ...)                                                                \
    struct name##Expression                                                                              \
    {                                                                                                    \
        template <fenlux::engine::MultiplyAdd arithmetic, typename V>                                    \
        FENLUX_INLINE static V of (V v) noexcept                                                        \
        {                                                                                                \
            using namespace fenlux::engine;                                                              \
            return __VA_ARGS__;                                                                          \
        }                                                                                                \
    };

// The wide paths exist where the engine builds them: x86-64 with its run-time choice of vector
// code (the checked builds leave it out). Elsewhere name8 and name16 run the four lanes, and are
// never asked for: fenlux::engine::isSupported says no.
#if (defined (__x86_64__) || defined (_M_X64)) && (! defined (FENLUX_RUNTIME_DISPATCH) || FENLUX_RUNTIME_DISPATCH)
 #define FENLUX_ON_EVERY_WIDTH(name, ...)                                                                               \
    FENLUX_LANE_EXPRESSION (name, __VA_ARGS__)                                                                          \
    FENLUX_ON_LANES (name##4, name##Expression, fenlux::engine::Floats4, , separate)                                    \
    FENLUX_ON_LANES (name##8, name##Expression, fenlux::engine::Floats8, __attribute__ ((target ("avx2,fma"))), fused)  \
    FENLUX_ON_LANES (name##16, name##Expression, fenlux::engine::Floats16, __attribute__ ((target ("avx512f,avx512vl,avx2,fma"))), fused)
#else
 #define FENLUX_ON_EVERY_WIDTH(name, ...)                                                                               \
    FENLUX_LANE_EXPRESSION (name, __VA_ARGS__)                                                                          \
    FENLUX_ON_LANES (name##4, name##Expression, fenlux::engine::Floats4, , separate)                                    \
    inline void name##8 (const float* x, float* y, int n)   { name##4 (x, y, n); }                                      \
    inline void name##16 (const float* x, float* y, int n)  { name##4 (x, y, n); }
#endif
