// The engine's fast maths: e^x, 2^x and log2 x on vectors, and the one-pole weights built on them,
// written once over Highway's operations for every instruction set (this header is included once
// for each, as EngineLanes.h is). Each states the inputs it is valid for and how close it stays to
// the exact value; tests/EngineMathTests.cpp holds them to it on every instruction set the CPU
// runs. The design's own values, worked out once per block, take the C library's functions.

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
#include "EngineMathCoefficients.h"

HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
//==============================================================================
// e^x, 2^x and log2 x, each within about one unit in the last place. Written as arithmetic on
// numbers and their bit patterns, short chains for the feedback path's latency.

/** e 2^n for a whole number n held as a float: n added straight to e's exponent, for e and the
    result normal. */
template <class V>
HWY_INLINE V timesPowerOfTwo (V e, V n) noexcept
{
    const hn::DFromV<V> d;
    const hn::RebindToSigned<decltype (d)> di;
    const auto exponent = hn::ShiftLeft<23> (hn::ConvertTo (di, n));
    return hn::BitCast (d, hn::Add (hn::BitCast (di, e), exponent));
}

/** e^x for x from -87 to 88, within 1.5 ulp on every lane width (tests/EngineMathTests.cpp
    measures it): x = n ln 2 + r, |r| <= ln 2 / 2, e^r by its minimax polynomial (in the form of
    Cephes' expf, by Stephen L. Moshier; its coefficients fitted by scripts/fast-maths.py), 2^n put
    straight into the exponent. Near 1 (small x) the last step is the sum 1 + (r + ...), rounded
    once: a pole exp(-1 / samples) comes out as the nearest float, as the C library's. Outside
    that range the result means nothing: for inputs known to lie within it, where a clamp would
    only lengthen the chain. */
template <class V>
HWY_INLINE V expOfWithinRange (V x) noexcept
{
    constexpr float ln2Hi = 0.693359375f, ln2Lo = -2.12194440e-4f;

    // n = x / ln 2 rounded to the nearest: adding 1.5 * 2^23 leaves it in the low bits.
    constexpr float shifter = 12582912.0f;
    const auto n = sub (madd (x, (float) log2e, shifter), shifter);
    const auto r = madd (n, -ln2Lo, madd (n, -ln2Hi, x));   // n ln2Hi is exact
    const auto r2 = mul (r, r);

    // e^r = 1 + r + r^2 (1/2 + r/6 + ...), its tail split in two halves for a shorter chain.
    constexpr auto& p = coefficients::exp;
    const auto low = madd (r, p[1], p[0]);
    const auto high = madd (r2, madd (r, p[5], p[4]), madd (r, p[3], p[2]));
    const auto e = add (1.0f, madd (r2, madd (r2, high, low), r));

    return timesPowerOfTwo (e, n);
}

/** e^x for any x from -87 to 88 (outside, x is held at the nearer end), as expOfWithinRange. */
template <class V>
HWY_INLINE V expOf (V x) noexcept
{
    return expOfWithinRange (clampOf (x, -87.0f, 88.0f));
}

/** 2^(x scale) for products from -125 to 127 (outside, the result means nothing), within 2 ulp of
    2 to the product as a float (tests/EngineMathTests.cpp measures it): the product is rounded, as
    the design's own float formula rounds it, then split exactly into its nearest whole number n
    and the rest r, |r| <= 1/2. 2^r by its minimax polynomial (scripts/fast-maths.py), 2^n straight
    into the exponent. */
template <class V>
HWY_INLINE V exp2Of (V x, float scale) noexcept
{
    const auto y = mul (x, scale);
    const auto n = hn::Round (y);
    const auto r = sub (y, n);
    const auto r2 = mul (r, r);

    // 2^r = 1 + r (ln 2 + ...), in pairs of terms, the highest four added last, for a short chain.
    constexpr auto& q = coefficients::exp2;
    const auto p01 = madd (r, q[1], q[0]);
    const auto p23 = madd (r, q[3], q[2]);
    const auto p45 = madd (r, q[5], q[4]);
    const auto e = madd (mul (r, r2), madd (r2, p45, p23), madd (r, p01, 1.0f));

    return timesPowerOfTwo (e, n);
}

/** scale log2 x for positive, normal x (the detector floors its levels at 1e-8, and its mean
    squares at 1e-16, well inside), within 3 ulp of the exact value for the exact scale given in
    double (tests/EngineMathTests.cpp measures it); 0, denormals, negatives and NaN are not valid
    inputs. x = m 2^k with m from sqrt(1/2) to sqrt(2); scale log2 m is (scale / ln 2) ln m, ln m
    by its polynomial in f = m - 1 with the scale taken into the coefficients. The sum of k scale
    and f scale / ln 2 is ready long before the polynomial, so that the chain ends on the
    polynomial's multiply-adds: a shorter chain for a rounding more at the size of the result. */
template <class V>
HWY_INLINE V log2Of (V x, double scale) noexcept
{
    const hn::DFromV<V> d;
    const hn::RebindToSigned<decltype (d)> di;
    const auto bits = hn::BitCast (di, x);
    const auto offset = hn::Sub (bits, hn::Set (di, 0x3f3504f3));                   // 0x3f3504f3: sqrt(1/2)
    const auto m = hn::BitCast (d, hn::Sub (bits, hn::And (offset, hn::Set (di, -(1 << 23)))));
    const auto k = hn::ConvertTo (d, hn::ShiftRight<23> (offset));

    const auto f = sub (m, 1.0f);
    const auto f2 = mul (f, f);
    const auto f4 = mul (f2, f2);

    // k scale and f s (s = scale / ln 2), each as a float with its low bits cleared and the rest,
    // so that k times the first is exact, and the rest small.
    const auto s = scale * log2e;
    auto high = [] (double c) { return (float) ((double) (long long) (c * 4096.0) / 4096.0); };
    const auto early = madd (f, (float) (s - high (s)), madd (k, (float) (scale - high (scale)), mul (k, high (scale))));
    const auto linear = madd (f, high (s), early);

    // ln m = f + f^2 t(f), t of degree 7 (a minimax fit for ln m, scripts/fast-maths.py), its
    // coefficients here times s and taken in pairs.
    auto c = [s] (int i) { return (float) (s * (double) coefficients::log[i]); };
    const auto t01 = madd (f, c (1), c (0));
    const auto t23 = madd (f, c (3), c (2));
    const auto t45 = madd (f, c (5), c (4));
    const auto t67 = madd (f, c (7), c (6));
    const auto tail = madd (f4, madd (f2, t67, t45), madd (f2, t23, t01));
    return madd (f2, tail, linear);
}

//==============================================================================
/** 1 - exp(-1 / T), the weight of a one-pole smoother with time constant T (in samples), for T
    from 0.5 up. It cancels as T grows: within 10 ulp up to 16 samples, about 0.6 T ulp beyond;
    the series below takes over for the longer times. */
template <class V>
HWY_INLINE V weightFor (V samples) noexcept
{
    return sub (1.0f, expOf (div (-1.0f, samples)));
}

/** weightFor by the series of 1 - exp(-x), x = 1 / T, for time constants long enough that it
    converges within float precision: degree 3 from 256 samples, 5 from 16 and 8 from 4 samples on
    (shorter ones are read as those), within 2.5 ulp up to any length (measured 2.28 at most, most
    of it the rounding of 1 / T). Cheaper than the exponential, and exact where 1 - exp(-x)
    cancels; the lower degrees are shorter chains for longer times. */
template <int degree>
constexpr float seriesMinSamples = degree == 3 ? 256.0f : degree == 5 ? 16.0f : 4.0f;

template <int degree, class V>
HWY_INLINE V weightBySeries (V samples) noexcept
{
    static_assert (degree == 3 || degree == 5 || degree == 8);
    const auto x = div (1.0f, maxOf (samples, seriesMinSamples<degree>));

    // x - x^2/2! + x^3/3! - ..., in pairs of terms (Estrin's scheme), for a short chain.
    constexpr float c1 = 1.0f, c2 = -1.0f / 2, c3 = 1.0f / 6, c4 = -1.0f / 24, c5 = 1.0f / 120,
                    c6 = -1.0f / 720, c7 = 1.0f / 5040, c8 = -1.0f / 40320;
    const auto x2 = mul (x, x);
    const auto p34 = madd (x, c4, c3);

    if constexpr (degree == 3)
        return madd (x2, madd (x, c3, c2), x);
    else if constexpr (degree == 5)
        return madd (mul (x, x2), madd (x2, c5, p34), madd (x2, c2, x));   // (x - x^2/2) + x^3 (...)
    else
        return mul (x, madd (mul (x2, x2), madd (x2, madd (x, c8, c7), madd (x, c6, c5)), madd (x2, p34, madd (x, c2, c1))));
}

/** weightFor for time constants of longTimeMinSamples and more, given T + 1/2: 1 / (1 - exp(-1/T))
    is T + 1/2 + 1/(12 T) - ..., so that 1 / (T + 1/2) is the weight within 1/(12 T^2), relative:
    0.08 ulp from 4096 samples on. One division, where the caller adds the half to a sum it works
    out anyway. */
constexpr float longTimeMinSamples = 4096.0f;

template <class V>
HWY_INLINE V weightForLongTime (V samplesAndAHalf) noexcept
{
    return div (1.0f, samplesAndAHalf);
}

} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#endif // FENLUX_ENGINE_MATH_H_
