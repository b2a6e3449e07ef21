// The engine's fast maths: e^x, 2^x and log2 x for the lanes, and the one-pole weights built on them,
// written once over Highway's operations for every instruction set (this header is included once
// for each, as EngineLanes.h is). Each states the inputs it is valid for and how close it stays to
// the exact value; tests/EngineMathTests.cpp holds them to it on every instruction set the CPU
// runs. On a plain float each is the C library's function: the design's values.

#ifndef FENLUX_ENGINE_MATH_CONSTANTS_H_
#define FENLUX_ENGINE_MATH_CONSTANTS_H_

namespace fenlux::engine
{
constexpr double log2e = 1.4426950408889634;   // 1 / ln 2
}

#endif // FENLUX_ENGINE_MATH_CONSTANTS_H_

#if defined (FENLUX_ENGINE_MATH_H_) == defined (HWY_TARGET_TOGGLE)
#ifdef FENLUX_ENGINE_MATH_H_
 #undef FENLUX_ENGINE_MATH_H_
#else
 #define FENLUX_ENGINE_MATH_H_
#endif

#include "EngineLanes.h"

#include <cmath>

HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
//==============================================================================
// e^x, 2^x and log2 x for the lanes, each within about one unit in the last place. Written as
// arithmetic on numbers and their bit patterns, short chains for the feedback path's latency.

/** e 2^n for a whole number n held as a float: n added straight to e's exponent, for e and the
    result normal. */
template <typename V>
FENLUX_INLINE V timesPowerOfTwo (V e, V n) noexcept
{
    const typename V::Tag d;
    const auto exponent = hn::ShiftLeft<23> (hn::ConvertTo (hn::RebindToSigned<decltype (d)>(), n.v));
    return fromBits (d, bitsOf (e) + exponent);
}

/** e^x for x from -87 to 88, within 1.5 ulp on every lane width (tests/EngineMathTests.cpp
    measures 1.01): x = n ln 2 + r, |r| <= ln 2 / 2, e^r by its minimax polynomial, 2^n put
    straight into the exponent. Near 1 (small x) the last step is the sum 1 + (r + ...), rounded
    once: a pole exp(-1 / samples) comes out as the nearest float, as the C library's. Outside
    that range the result means nothing: for inputs known to lie within it, where a clamp would
    only lengthen the chain. */
template <typename V>
FENLUX_INLINE V expOfWithinRange (V x) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return std::exp (x);
    }
    else
    {
        constexpr float ln2Hi = 0.693359375f, ln2Lo = -2.12194440e-4f;

        // n = x / ln 2 rounded to the nearest: adding 1.5 * 2^23 leaves it in the low bits.
        constexpr float shifter = 12582912.0f;
        const auto shifted = madd (x, (float) log2e, shifter);
        const auto n = shifted - shifter;
        const auto r = madd (n, -ln2Lo, madd (n, -ln2Hi, x));   // n ln2Hi is exact
        const auto r2 = r * r;

        // e^r = 1 + r + r^2 (1/2 + r/6 + ...), its tail split in two halves for a shorter chain.
        const auto low = madd (r, 1.6666665459e-1f, 5.0000001201e-1f);
        const auto high = madd (r2, madd (r, 1.9875691500e-4f, 1.3981999507e-3f), madd (r, 8.3334519073e-3f, 4.1665795894e-2f));
        const auto e = 1.0f + madd (r2, madd (r2, high, low), r);

        return timesPowerOfTwo (e, n);
    }
}

/** 2^(x scale) for products from -125 to 127 (outside, the result means nothing), within 2 ulp of
    2 to the product as a float (tests/EngineMathTests.cpp measures 1.33, and 1.57 where the path
    does not fuse): the product is rounded, as the design's own float formula rounds it, then split
    exactly into its nearest whole number n and the rest r, |r| <= 1/2. 2^r by its minimax
    polynomial, 2^n straight into the exponent. */
template <typename V>
FENLUX_INLINE V exp2Of (V x, float scale) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return std::exp2 (x * scale);
    }
    else
    {
        const auto y = x * scale;
        const V n = hn::Round (y.v);
        const auto r = y - n;
        const auto r2 = r * r;

        // 2^r = 1 + r (ln 2 + ...), in pairs of terms, the highest four added last, for a short chain.
        const auto p01 = madd (r, 2.4022647738e-01f, 6.9314718246e-01f);
        const auto p23 = madd (r, 9.6184378490e-03f, 5.5503323674e-02f);
        const auto p45 = madd (r, 1.5353357594e-04f, 1.3398877345e-03f);
        const auto e = madd (r * r2, madd (r2, p45, p23), madd (r, p01, 1.0f));

        return timesPowerOfTwo (e, n);
    }
}

/** e^x for any x from -87 to 88 (outside, x is held at the nearer end), as expOfWithinRange. */
template <typename V>
FENLUX_INLINE V expOf (V x) noexcept
{
    if constexpr (std::is_same_v<V, float>)
        return std::exp (x);
    else
        return expOfWithinRange (clampOf (x, -87.0f, 88.0f));
}

/** scale log2 x for positive, normal x (the detector floors its levels at 1e-8, and its mean
    squares at 1e-16, well inside), within 3 ulp of the exact value for the exact scale given in
    double (tests/EngineMathTests.cpp measures 2.64); 0, denormals, negatives and NaN are not valid
    inputs. x = m 2^k with m from sqrt(1/2) to sqrt(2); scale log2 m is (scale / ln 2) ln m, ln m
    by its polynomial in f = m - 1 with the scale taken into the coefficients. The sum of k scale
    and f scale / ln 2 is ready long before the polynomial, so that the chain ends on the
    polynomial's multiply-adds: a shorter chain for a rounding more at the size of the result. */
template <typename V>
FENLUX_INLINE V log2Of (V x, double scale) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return (float) scale * std::log2 (x);
    }
    else
    {
        const typename V::Tag d;
        const hn::RebindToSigned<decltype (d)> di;
        const auto bits = bitsOf (x);
        const auto offset = bits - hn::Set (di, 0x3f3504f3);                   // 0x3f3504f3: sqrt(1/2)
        const V m = fromBits (d, bits - hn::And (offset, hn::Set (di, -(1 << 23))));
        const V k = hn::ConvertTo (d, hn::ShiftRight<23> (offset));

        const auto f = m - 1.0f;
        const auto f2 = f * f;
        const auto f4 = f2 * f2;

        // k scale and f s (s = scale / ln 2), each as a float with its low bits cleared and the rest,
        // so that k times the first is exact, and the rest small.
        const auto s = scale * log2e;
        auto high = [] (double c) { return (float) ((double) (long long) (c * 4096.0) / 4096.0); };
        const auto early = madd (f, (float) (s - high (s)), madd (k, (float) (scale - high (scale)), k * high (scale)));
        const auto linear = madd (f, high (s), early);

        // ln m = f + f^2 t(f), t of degree 7 (a minimax fit for ln m), its coefficients here times s
        // and taken in pairs.
        auto c = [s] (double coefficient) { return (float) (s * coefficient); };
        const auto t01 = madd (f, c (3.3333951235e-01), c (-4.9999991059e-01));
        const auto t23 = madd (f, c (1.9962070882e-01), c (-2.5001755357e-01));
        const auto t45 = madd (f, c (1.4917992055e-01), c (-1.6570512950e-01));
        const auto t67 = madd (f, c (8.7347596884e-02), c (-1.4307497442e-01));
        const auto tail = madd (f4, madd (f2, t67, t45), madd (f2, t23, t01));
        return madd (f2, tail, linear);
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
    converges within float precision: degree 3 from 256 samples, 5 from 16 and 8 from 4 samples on
    (shorter ones are read as those), within 2.5 ulp up to any length (measured 2.28 at most, most
    of it the rounding of 1 / T). Cheaper than the exponential, and exact where 1 - exp(-x)
    cancels; the lower degrees are shorter chains for longer times. */
template <int degree>
constexpr float seriesMinSamples = degree == 3 ? 256.0f : degree == 5 ? 16.0f : 4.0f;

template <int degree, typename V>
FENLUX_INLINE V weightBySeries (V samples) noexcept
{
    static_assert (degree == 3 || degree == 5 || degree == 8);
    const auto x = 1.0f / maxOf (samples, V (seriesMinSamples<degree>));

    // x - x^2/2! + x^3/3! - ..., in pairs of terms (Estrin's scheme), for a short chain.
    constexpr float c1 = 1.0f, c2 = -1.0f / 2, c3 = 1.0f / 6, c4 = -1.0f / 24, c5 = 1.0f / 120,
                    c6 = -1.0f / 720, c7 = 1.0f / 5040, c8 = -1.0f / 40320;
    const auto x2 = x * x;
    const auto p34 = madd (x, c4, c3);

    if constexpr (degree == 3)
        return madd (x2, madd (x, c3, c2), x);
    else if constexpr (degree == 5)
        return madd (x * x2, madd (x2, c5, p34), madd (x2, c2, x));   // (x - x^2/2) + x^3 (...)
    else
    {
        const auto p12 = madd (x, c2, c1);
        return x * madd (x2 * x2, madd (x2, madd (x, c8, c7), madd (x, c6, c5)), madd (x2, p34, p12));
    }
}

/** weightFor for time constants of longTimeMinSamples and more, given T + 1/2: 1 / (1 - exp(-1/T))
    is T + 1/2 + 1/(12 T) - ..., so that 1 / (T + 1/2) is the weight within 1/(12 T^2), relative:
    0.08 ulp from 4096 samples on. One division, where the caller adds the half to a sum it works
    out anyway. */
constexpr float longTimeMinSamples = 4096.0f;

template <typename V>
FENLUX_INLINE V weightForLongTime (V samplesAndAHalf) noexcept
{
    return 1.0f / samplesAndAHalf;
}

template <typename V>
FENLUX_INLINE V weightForMs (V ms, V samplesPerMs) noexcept
{
    return weightFor (ms * samplesPerMs);
}

} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#endif // FENLUX_ENGINE_MATH_H_
