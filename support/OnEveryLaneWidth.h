#pragma once

// One of the engine's lane functions over an array, on each lane width the engine runs, each
// compiled for the instruction set that runs that width and with that path's arithmetic: what the
// tests and the benchmarks of the fast maths both call. FENLUX_ON_EVERY_WIDTH (name, expression in
// v and arithmetic) defines name4 (SSE2, multiplies and adds separate), name8 (AVX2, fused) and
// name16 (AVX-512, fused), each `void (const float* x, float* y, int n)`, n a multiple of 16.
// Every operation is lane by lane, so a pair of lanes on a fused path gets what name8 gets.

#include "EngineMath.h"

#define FENLUX_ON_LANES(name, V, target, form, ...)                                        \
    target inline void name (const float* x, float* y, int n)                             \
    {                                                                                      \
        using namespace fenlux::engine;                                                    \
        [[maybe_unused]] constexpr auto arithmetic = MultiplyAdd::form;                    \
        for (int i = 0; i < n; i += (int) (sizeof (V) / sizeof (float)))                   \
        {                                                                                  \
            const auto v = load<V> (x + i);                                                \
            store (y + i, __VA_ARGS__);                                                     \
        }                                                                                  \
    }

// The wide paths exist where the engine builds them: x86-64 with its run-time choice of vector
// code (the checked builds leave it out). Elsewhere name8 and name16 run the four lanes, and are
// never asked for: fenlux::engine::isSupported says no.
#if (defined (__x86_64__) || defined (_M_X64)) && (! defined (FENLUX_RUNTIME_DISPATCH) || FENLUX_RUNTIME_DISPATCH)
 #define FENLUX_ON_EVERY_WIDTH(name, ...)                                                                 \
    FENLUX_ON_LANES (name##4, fenlux::engine::Floats4, , separate, __VA_ARGS__)                                   \
    FENLUX_ON_LANES (name##8, fenlux::engine::Floats8, __attribute__ ((target ("avx2,fma"))), fused, __VA_ARGS__) \
    FENLUX_ON_LANES (name##16, fenlux::engine::Floats16, __attribute__ ((target ("avx512f,avx512vl,avx2,fma"))), fused, __VA_ARGS__)
#else
 #define FENLUX_ON_EVERY_WIDTH(name, ...)                                                 \
    FENLUX_ON_LANES (name##4, fenlux::engine::Floats4, , separate, __VA_ARGS__)           \
    inline void name##8 (const float* x, float* y, int n)   { name##4 (x, y, n); }       \
    inline void name##16 (const float* x, float* y, int n)  { name##4 (x, y, n); }
#endif
