// The engine's fast maths: e^x and ln x for the lanes, and the one-pole weights built on them,
// written once over Highway's operations for every instruction set (this header is included once
// for each, as EngineLanes.h is). Each states the inputs it is valid for and how close it stays to
// the exact value; tests/EngineMathTests.cpp holds them to it on every instruction set the CPU
// runs. On a plain float each is the C library's function: the design's values.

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
// e^x and ln x for the lanes, each within about one unit in the last place. Written as
// arithmetic on numbers and their bit patterns, short chains for the feedback path's latency.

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
        constexpr float log2e = 1.44269504088896341f;
        constexpr float ln2Hi = 0.693359375f, ln2Lo = -2.12194440e-4f;

        // n = x / ln 2 rounded to the nearest: adding 1.5 * 2^23 leaves it in the low bits.
        constexpr float shifter = 12582912.0f;
        const auto shifted = madd (x, log2e, shifter);
        const auto n = shifted - shifter;
        const auto r = madd (n, -ln2Lo, madd (n, -ln2Hi, x));   // n ln2Hi is exact
        const auto r2 = r * r;

        // e^r = 1 + r + r^2 (1/2 + r/6 + ...), its tail split in two halves for a shorter chain.
        const auto low = madd (r, 1.6666665459e-1f, 5.0000001201e-1f);
        const auto high = madd (r2, madd (r, 1.9875691500e-4f, 1.3981999507e-3f), madd (r, 8.3334519073e-3f, 4.1665795894e-2f));
        const auto e = 1.0f + madd (r2, madd (r2, high, low), r);

        const auto exponent = hn::ShiftLeft<23> (bitsOf (shifted) - bitsOf (V (shifter)));
        return fromBits (typename V::Tag(), bitsOf (e) + exponent);
    }
}

/** 2^(x scale) for products from -125 to 127 (outside, the result means nothing), within 1.5 ulp
    of 2 to the product (tests/EngineMathTests.cpp measures 1.11; 1.33 where the path does not
    fuse). The product is split into its
    nearest whole number n and the rest r, |r| <= 1/2, each in one multiply-add; where the path
    does not fuse, the product is rounded first, as the design's own float formula rounds it. 2^r
    by its minimax polynomial, 2^n straight into the exponent. */
template <typename V>
FENLUX_INLINE V exp2Of (V x, float scale) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return std::exp2 (x * scale);
    }
    else
    {
        constexpr float shifter = 12582912.0f;   // 1.5 * 2^23: the sum keeps n in its low bits
        const auto shifted = madd (x, scale, shifter);
        const auto n = shifted - shifter;
        const auto r = madd (x, scale, -n);
        const auto r2 = r * r;

        // 2^r = 1 + r (ln 2 + ...), the polynomial in pairs of terms for a shorter chain.
        const auto p01 = madd (r, 2.4022647738e-01f, 6.9314718246e-01f);
        const auto p23 = madd (r, 9.6184378490e-03f, 5.5503323674e-02f);
        const auto p45 = madd (r, 1.5353357594e-04f, 1.3398877345e-03f);
        const auto e = madd (r, madd (r2, madd (r2, p45, p23), p01), 1.0f);

        const auto exponent = hn::ShiftLeft<23> (bitsOf (shifted) - bitsOf (V (shifter)));
        return fromBits (typename V::Tag(), bitsOf (e) + exponent);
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
        const typename V::Tag d;
        const hn::RebindToSigned<decltype (d)> di;
        const auto bits = bitsOf (x);
        const auto k = hn::ShiftRight<23> (bits - hn::Set (di, 0x3f3504f3));   // 0x3f3504f3: sqrt(1/2)
        const V m = fromBits (d, bits - hn::ShiftLeft<23> (k));
        const V e = hn::ConvertTo (d, k);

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
    const auto x = 1.0f / maxOf (samples, V (minSamples));

    // x - x^2/2! + x^3/3! - ..., in pairs of terms (Estrin's scheme), for a short chain.
    constexpr float c1 = 1.0f, c2 = -1.0f / 2, c3 = 1.0f / 6, c4 = -1.0f / 24, c5 = 1.0f / 120,
                    c6 = -1.0f / 720, c7 = 1.0f / 5040, c8 = -1.0f / 40320;
    const auto x2 = x * x;
    const auto p34 = madd (x, c4, c3);

    if constexpr (degree == 5)
        return madd (x * x2, madd (x2, c5, p34), madd (x2, c2, x));   // (x - x^2/2) + x^3 (...)
    else
    {
        const auto p12 = madd (x, c2, c1);
        return x * madd (x2 * x2, madd (x2, madd (x, c8, c7), madd (x, c6, c5)), madd (x2, p34, p12));
    }
}

template <typename V>
FENLUX_INLINE V weightForMs (V ms, V samplesPerMs) noexcept
{
    return weightFor (ms * samplesPerMs);
}

} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#endif // FENLUX_ENGINE_MATH_H_
