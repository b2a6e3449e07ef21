#pragma once

// The engine's fast maths: e^x and ln x for the lanes, and the one-pole weights built on them.
// Each states the inputs it is valid for and how close it stays to the exact value; the tests in
// tests/EngineMathTests.cpp hold them to it on every lane width.

#include "EngineLanes.h"

#include <cmath>

namespace fenlux::engine
{
// e^x and log10 x for the lanes, each within about one unit in the last place. Written as
// arithmetic on numbers and their bit patterns, short chains for the feedback path's latency.

/** e^x for x from -87 to 88 (outside, x is held at the nearer end), within 1.5 ulp on every lane
    width (tests/EngineMathTests.cpp measures 1.01): x = n ln 2 + r, |r| <= ln 2 / 2, e^r by its minimax polynomial,
    2^n put straight into the exponent. Near 1 (small x) the last step is the sum 1 + (r + ...),
    rounded once: a pole exp(-1 / samples) comes out as the nearest float, as the C library's. */
template <typename V>
FENLUX_INLINE V expOf (V x) noexcept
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
        x = clampOf (x, -87.0f, 88.0f);
        const auto shifted = x * log2e + shifter;
        const auto n = shifted - shifter;
        const auto r = (x - n * ln2Hi) - n * ln2Lo;
        const auto r2 = r * r;

        // e^r = 1 + r + r^2 (1/2 + r/6 + ...), its tail split in two halves for a shorter chain.
        const auto low = splat<V> (5.0000001201e-1f) + r * 1.6666665459e-1f;
        const auto high = splat<V> (4.1665795894e-2f) + r * 8.3334519073e-3f + r2 * (1.3981999507e-3f + r * 1.9875691500e-4f);
        const auto e = 1.0f + (r + r2 * (low + r2 * high));

        return bitCast<V> (bitCast<IntLanes<V>> (e) + ((bitCast<IntLanes<V>> (shifted) - bitCast<std::int32_t> (shifter)) << 23));
    }
}

/** ln x for positive, normal x (the detector floors its levels at 1e-8, and its mean squares at
    1e-16, well inside), within 1 ulp (measured 0.77); 0, denormals, negatives and NaN are not valid
    inputs. x = m 2^k with m from sqrt(1/2) to sqrt(2), ln m by its
    polynomial in m - 1. */
template <typename V>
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

        const auto f = m - 1.0f;
        const auto f2 = f * f;
        const auto f4 = f2 * f2;

        const auto p01 = splat<V> (3.3333331174e-1f) - f * 2.4999993993e-1f;
        const auto p23 = splat<V> (2.0000714765e-1f) - f * 1.6668057665e-1f;
        const auto p45 = splat<V> (1.4249322787e-1f) - f * 1.2420140846e-1f;
        const auto p67 = splat<V> (1.1676998740e-1f) - f * 1.1514610310e-1f;
        const auto p = (p01 + f2 * p23) + f4 * ((p45 + f2 * p67) + f4 * 7.0376836292e-2f);

        const auto tail = f * f2 * p + e * ln2Lo - 0.5f * f2;
        return (f + tail) + e * ln2Hi;
    }
}

//==============================================================================
/** a * b + c, rounded once: for the recursions, on instruction sets that fuse them. */
template <typename V>
FENLUX_INLINE V fusedMultiplyAdd (V a, V b, V c) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return __builtin_fmaf (a, b, c);
    }
    else
    {
        // A pair: lane by lane (the compiler's vector multiply-adds cannot be asked for portably).
        V result {};
        for (int i = 0; i < 2; ++i)
            result[i] = __builtin_fmaf (a[i], b[i], c[i]);
        return result;
    }
}

/** 1 - exp(-1 / T), the weight of a one-pole smoother with time constant T (in samples), for T
    from 0.5 up. It cancels as T grows: within 10 ulp up to 16 samples, about 0.6 T ulp beyond;
    the series below takes over for the longer times. */
template <typename V>
FENLUX_INLINE V weightFor (V samples) noexcept
{
    return 1.0f - expOf (-1.0f / samples);
}

/** weightFor by the series of 1 - exp(-x), x = 1 / T, for time constants long enough that it
    converges within float precision: degree 5 from 16 samples, degree 8 from 4 samples on (shorter
    ones are read as those), within 2.5 ulp up to any length (measured 2.05 and 2.28, most of it
    the rounding of 1 / T). Cheaper than the exponential, and exact where 1 - exp(-x) cancels. */
template <int degree, typename V>
FENLUX_INLINE V weightBySeries (V samples) noexcept
{
    static_assert (degree == 5 || degree == 8);
    constexpr float minSamples = degree == 5 ? 16.0f : 4.0f;
    const auto x = 1.0f / maxOf (samples, splat<V> (minSamples));

    // x - x^2/2! + x^3/3! - ..., in pairs of terms (Estrin's scheme), for a short chain.
    constexpr float c1 = 1.0f, c2 = -1.0f / 2, c3 = 1.0f / 6, c4 = -1.0f / 24, c5 = 1.0f / 120,
                    c6 = -1.0f / 720, c7 = 1.0f / 5040, c8 = -1.0f / 40320;
    const auto x2 = x * x;
    const auto p12 = c1 + c2 * x, p34 = c3 + c4 * x;

    if constexpr (degree == 5)
        return x * (p12 + x2 * (p34 + x2 * c5));
    else
        return x * ((p12 + x2 * p34) + (x2 * x2) * ((c5 + c6 * x) + x2 * (c7 + c8 * x)));
}

template <typename V>
FENLUX_INLINE V weightForMs (V ms, V samplesPerMs) noexcept
{
    return weightFor (ms * samplesPerMs);
}

} // namespace fenlux::engine
