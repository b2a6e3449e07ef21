#pragma once

// The engine's fast maths: e^x and ln x for the lanes, and the one-pole weights built on them.
// Each states the inputs it is valid for and how close it stays to the exact value; the tests in
// tests/EngineMathTests.cpp hold them to it on every lane width.

#include "EngineLanes.h"

#include <cmath>

namespace fenlux::engine
{
//==============================================================================
/** How a path works out a * b + c. The engine is compiled without contraction (CMake's
    fenlux_arithmetic target), so no compiler setting or file placement fuses a multiply and an
    add: each path says which it does. Plain x86-64 has no fused instruction, so the baseline
    rounds the product and the sum each; AVX2 and AVX-512 round once. */
enum class MultiplyAdd { separate, fused };

/** a * b + c, rounded once, on every lane: for the paths built for fused multiply-adds. GCC and
    clang have no portable fused multiply-add for their vectors, and their intrinsics cannot be
    inlined through these generic helpers, so on x86 with GCC the instruction is written out, a
    taken from a register or memory (GCC's code for a vector built from lane-by-lane fused
    multiply-adds was up to a third slower). Clang, whose assembler constraints do not take wide
    vectors here, gets the lane-by-lane form. */
template <typename V>
FENLUX_INLINE V fusedMultiplyAdd (V a, V b, V c) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return __builtin_fmaf (a, b, c);
    }
    else
    {
       #if (defined (__x86_64__) || defined (__i386__)) && ! defined (__clang__)
        if constexpr (sizeof (V) == 64)
            asm ("vfmadd231ps %[a], %[b], %[c]" : [c] "+v" (c) : [a] "vm" (a), [b] "v" (b));
        else
            asm ("vfmadd231ps %[a], %[b], %[c]" : [c] "+x" (c) : [a] "xm" (a), [b] "x" (b));

        return c;
       #else
        V result {};
        for (int i = 0; i < (int) (sizeof (V) / sizeof (float)); ++i)
            result[i] = __builtin_fmaf (a[i], b[i], c[i]);
        return result;
       #endif
    }
}

/** a * b + c as the path works it out; b and c may be plain floats, taken on every lane. A
    function declares `constexpr MultiplyAdds<arithmetic> madd;` and writes madd (a, b, c). */
template <MultiplyAdd arithmetic>
struct MultiplyAdds
{
    template <typename V, typename B, typename C>
    FENLUX_INLINE V operator() (V a, B b, C c) const noexcept
    {
        if constexpr (arithmetic == MultiplyAdd::fused)
            return fusedMultiplyAdd (a, lanesOf<V> (b), lanesOf<V> (c));
        else
            return a * lanesOf<V> (b) + lanesOf<V> (c);
    }
};

//==============================================================================
// e^x and ln x for the lanes, each within about one unit in the last place. Written as
// arithmetic on numbers and their bit patterns, short chains for the feedback path's latency.

/** e^x for x from -87 to 88, within 1.5 ulp on every lane width (tests/EngineMathTests.cpp
    measures 1.01): x = n ln 2 + r, |r| <= ln 2 / 2, e^r by its minimax polynomial, 2^n put
    straight into the exponent. Near 1 (small x) the last step is the sum 1 + (r + ...), rounded
    once: a pole exp(-1 / samples) comes out as the nearest float, as the C library's. Outside
    that range the result means nothing: for inputs known to lie within it, where a clamp would
    only lengthen the chain. */
template <MultiplyAdd arithmetic, typename V>
FENLUX_INLINE V expOfWithinRange (V x) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return std::exp (x);
    }
    else
    {
        constexpr float log2e = 1.44269504088896341f;
        constexpr float ln2Hi = 0.693359375f, ln2Lo = -2.12194440e-4f;

        // n = x / ln 2 rounded to the nearest: adding 1.5 * 2^23 leaves it in the low bits.
        constexpr float shifter = 12582912.0f;
        constexpr MultiplyAdds<arithmetic> madd;
        const auto shifted = madd (x, log2e, shifter);
        const auto n = shifted - shifter;
        const auto r = madd (n, -ln2Lo, madd (n, -ln2Hi, x));   // n ln2Hi is exact
        const auto r2 = r * r;

        // e^r = 1 + r + r^2 (1/2 + r/6 + ...), its tail split in two halves for a shorter chain.
        const auto low = madd (r, 1.6666665459e-1f, 5.0000001201e-1f);
        const auto high = madd (r2, madd (r, 1.9875691500e-4f, 1.3981999507e-3f), madd (r, 8.3334519073e-3f, 4.1665795894e-2f));
        const auto e = 1.0f + madd (r2, madd (r2, high, low), r);

        return bitCast<V> (bitCast<IntLanes<V>> (e) + ((bitCast<IntLanes<V>> (shifted) - bitCast<std::int32_t> (shifter)) << 23));
    }
}

/** e^x for any x from -87 to 88 (outside, x is held at the nearer end), as expOfWithinRange. */
template <MultiplyAdd arithmetic, typename V>
FENLUX_INLINE V expOf (V x) noexcept
{
    if constexpr (std::is_same_v<V, float>)
        return std::exp (x);
    else
        return expOfWithinRange<arithmetic> (clampOf (x, -87.0f, 88.0f));
}

/** ln x for positive, normal x (the detector floors its levels at 1e-8, and its mean squares at
    1e-16, well inside), within 1 ulp (measured 0.77); 0, denormals, negatives and NaN are not valid
    inputs. x = m 2^k with m from sqrt(1/2) to sqrt(2), ln m by its
    polynomial in m - 1. */
template <MultiplyAdd arithmetic, typename V>
FENLUX_INLINE V logOf (V x) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return std::log (x);
    }
    else
    {
        constexpr float ln2Hi = 0.693359375f, ln2Lo = -2.12194440e-4f;
        const auto bits = bitCast<IntLanes<V>> (x);
        const auto k = (bits - 0x3f3504f3) >> 23;   // 0x3f3504f3: sqrt(1/2)
        const auto m = bitCast<V> (bits - (k << 23));
        const auto e = toFloats<V> (k);

        constexpr MultiplyAdds<arithmetic> madd;
        const auto f = m - 1.0f;
        const auto f2 = f * f;
        const auto f4 = f2 * f2;

        const auto p01 = madd (f, -2.4999993993e-1f, 3.3333331174e-1f);
        const auto p23 = madd (f, -1.6668057665e-1f, 2.0000714765e-1f);
        const auto p45 = madd (f, -1.2420140846e-1f, 1.4249322787e-1f);
        const auto p67 = madd (f, -1.1514610310e-1f, 1.1676998740e-1f);
        const auto p = madd (f4, madd (f4, 7.0376836292e-2f, madd (f2, p67, p45)), madd (f2, p23, p01));

        const auto tail = madd (f2, -0.5f, madd (f * f2, p, e * ln2Lo));
        return madd (e, ln2Hi, f + tail);   // e ln2Hi is exact
    }
}

/** 1 - exp(-1 / T), the weight of a one-pole smoother with time constant T (in samples), for T
    from 0.5 up. It cancels as T grows: within 10 ulp up to 16 samples, about 0.6 T ulp beyond;
    the series below takes over for the longer times. */
template <MultiplyAdd arithmetic, typename V>
FENLUX_INLINE V weightFor (V samples) noexcept
{
    return 1.0f - expOf<arithmetic> (-1.0f / samples);
}

/** weightFor by the series of 1 - exp(-x), x = 1 / T, for time constants long enough that it
    converges within float precision: degree 5 from 16 samples, degree 8 from 4 samples on (shorter
    ones are read as those), within 2.5 ulp up to any length (measured 2.05 and 2.28, most of it
    the rounding of 1 / T). Cheaper than the exponential, and exact where 1 - exp(-x) cancels. */
template <int degree, MultiplyAdd arithmetic, typename V>
FENLUX_INLINE V weightBySeries (V samples) noexcept
{
    static_assert (degree == 5 || degree == 8);
    constexpr float minSamples = degree == 5 ? 16.0f : 4.0f;
    const auto x = 1.0f / maxOf (samples, splat<V> (minSamples));

    // x - x^2/2! + x^3/3! - ..., in pairs of terms (Estrin's scheme), for a short chain.
    constexpr float c1 = 1.0f, c2 = -1.0f / 2, c3 = 1.0f / 6, c4 = -1.0f / 24, c5 = 1.0f / 120,
                    c6 = -1.0f / 720, c7 = 1.0f / 5040, c8 = -1.0f / 40320;
    constexpr MultiplyAdds<arithmetic> madd;
    const auto x2 = x * x;
    const auto p12 = madd (x, c2, c1), p34 = madd (x, c4, c3);

    if constexpr (degree == 5)
        return x * madd (x2, madd (x2, c5, p34), p12);
    else
        return x * madd (x2 * x2, madd (x2, madd (x, c8, c7), madd (x, c6, c5)), madd (x2, p34, p12));
}

template <MultiplyAdd arithmetic, typename V>
FENLUX_INLINE V weightForMs (V ms, V samplesPerMs) noexcept
{
    return weightFor<arithmetic> (ms * samplesPerMs);
}

} // namespace fenlux::engine
