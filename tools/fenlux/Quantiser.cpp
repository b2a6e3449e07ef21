// The quantiser's loops, compiled for every instruction set this build runs, as the engine's block
// path is: the dither's generators, and the shortening itself.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fenlux/Quantiser.cpp"
#include <hwy/foreach_target.h>   // must come before highway.h
#include <hwy/highway.h>

#include "Quantiser.h"

#include <algorithm>
#include <type_traits>

HWY_BEFORE_NAMESPACE();

namespace fenlux::quantiser::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

/** One step of a lane's xorshift128: its new state's last word is its draw. */
template <class V>
V step (V& x, V& y, V& z, V& w)
{
    const auto t = hn::Xor (x, hn::ShiftLeft<11> (x));
    x = y;
    y = z;
    z = w;
    w = hn::Xor (hn::Xor (w, hn::ShiftRight<19> (w)), hn::Xor (t, hn::ShiftRight<8> (t)));
    return w;
}

/** The dither of `groups` x 8 samples: two uniform 31-bit draws each, one from each bank; their
    difference is triangular over (-1, 1) in steps of 2^-31. */
static void drawGroups (Quantiser::Bank* banks, std::int32_t* out, std::size_t groups)
{
    const hn::CappedTag<std::uint32_t, Quantiser::lanes> d;
    const hn::RebindToSigned<decltype (d)> di;
    auto& first = banks[0];
    auto& second = banks[1];

    for (std::size_t lane = 0; lane < Quantiser::lanes; lane += hn::Lanes (d))
    {
        auto x1 = hn::LoadU (d, first.x.data() + lane), y1 = hn::LoadU (d, first.y.data() + lane);
        auto z1 = hn::LoadU (d, first.z.data() + lane), w1 = hn::LoadU (d, first.w.data() + lane);
        auto x2 = hn::LoadU (d, second.x.data() + lane), y2 = hn::LoadU (d, second.y.data() + lane);
        auto z2 = hn::LoadU (d, second.z.data() + lane), w2 = hn::LoadU (d, second.w.data() + lane);

        for (std::size_t g = 0; g < groups; ++g)
        {
            const auto a = hn::BitCast (di, hn::ShiftRight<1> (step (x1, y1, z1, w1)));
            const auto b = hn::BitCast (di, hn::ShiftRight<1> (step (x2, y2, z2, w2)));
            hn::StoreU (hn::Sub (a, b), di, out + g * Quantiser::lanes + lane);
        }

        hn::StoreU (x1, d, first.x.data() + lane);
        hn::StoreU (y1, d, first.y.data() + lane);
        hn::StoreU (z1, d, first.z.data() + lane);
        hn::StoreU (w1, d, first.w.data() + lane);
        hn::StoreU (x2, d, second.x.data() + lane);
        hn::StoreU (y2, d, second.y.data() + lane);
        hn::StoreU (z2, d, second.z.data() + lane);
        hn::StoreU (w2, d, second.w.data() + lane);
    }
}

/** Floats and 32-bit integers as floats or doubles, and whole numbers back to 32-bit integers:
    the float path converts, the double path widens and narrows. */
template <class D, class V>
hn::Vec<D> toReal (D d, V v)
{
    if constexpr (std::is_same_v<hn::TFromD<D>, hn::TFromV<V>>)
        return v;
    else if constexpr (std::is_same_v<hn::TFromD<D>, float>)
        return hn::ConvertTo (d, v);
    else
        return hn::PromoteTo (d, v);
}

template <class D, class V>
hn::Vec<D> toInt32 (D d, V whole)
{
    if constexpr (sizeof (hn::TFromV<V>) == sizeof (std::int32_t))
        return hn::ConvertTo (d, whole);
    else
        return hn::DemoteTo (d, whole);
}

/** A vector's worth of samples (as many as D has lanes), in float up to 16 bits (every sum is
    exact there but for the dither's finest bits), in double above: scaled by a power of two
    (exact), dithered, limited, rounded to the nearest whole number (half to even) by adding and
    taking away 1.5 x 2^(mantissa bits). Returns how many were past full scale (beyond +-1, as a
    float output keeps them): the overs, whichever the word length. */
template <class D, typename Integer>
std::size_t shortenVector (D d, const float* samples, const std::int32_t* draws, Integer* integers, float* values,
                           const Quantiser::Word& word)
{
    using Real = hn::TFromD<D>;
    constexpr bool inFloat = std::is_same_v<Real, float>;
    const hn::Rebind<float, D> df;
    const hn::Rebind<std::int32_t, D> di;

    const auto xf = hn::LoadU (df, samples);
    const auto overs = hn::Gt (hn::Abs (xf), hn::Set (df, 1.0f));

    const auto scale = (Real) word.scale;
    const auto ditherStep = (Real) (1.0 / 2147483648.0);
    const auto rounding = (Real) (inFloat ? 12582912.0 : 6755399441055744.0);

    const auto x = toReal (d, xf);
    const auto dither = toReal (d, draws != nullptr ? hn::LoadU (di, draws) : hn::Zero (di));

    const auto t = hn::Min (hn::Set (d, scale - 1), hn::Max (hn::Set (d, -scale),
                            hn::Add (hn::Mul (x, hn::Set (d, scale)), hn::Mul (dither, hn::Set (d, ditherStep)))));
    const auto q = hn::Sub (hn::Add (t, hn::Set (d, rounding)), hn::Set (d, rounding));

    // q is a whole number within the word: left-justified in the integer's width.
    const auto whole = toInt32 (di, q);
    const auto justified = hn::ShiftLeftSame (whole, (int) (8 * sizeof (Integer)) - word.bits);
    if constexpr (std::is_same_v<Integer, std::int32_t>)
        hn::StoreU (justified, di, integers);
    else
        hn::StoreU (hn::DemoteTo (hn::Rebind<Integer, D>(), justified), hn::Rebind<Integer, D>(), integers);

    const auto value = hn::Mul (q, hn::Set (d, (Real) (1.0 / word.scale)));
    if constexpr (inFloat)
        hn::StoreU (value, df, values);
    else
        hn::StoreU (hn::DemoteTo (df, value), df, values);

    return hn::CountTrue (df, overs);
}

/** n samples, whole vectors, then the rest through a vector's worth of scratch. */
template <class D, typename Integer>
std::int64_t shortenAll (D d, const float* samples, const std::int32_t* draws, Integer* integers, float* values,
                         std::size_t n, const Quantiser::Word& word)
{
    const auto lanes = hn::Lanes (d);
    std::size_t clipped = 0, k = 0;
    for (; k + lanes <= n; k += lanes)
        clipped += shortenVector (d, samples + k, draws != nullptr ? draws + k : nullptr, integers + k, values + k, word);

    if (k < n)
    {
        constexpr auto most = HWY_MAX_BYTES / sizeof (float);
        float x[most] = {}, y[most];
        std::int32_t r[most] = {};
        Integer out[most];
        const auto rest = n - k;
        std::copy (samples + k, samples + n, x);
        if (draws != nullptr)
            std::copy (draws + k, draws + n, r);
        clipped += shortenVector (d, x, r, out, y, word);
        std::copy (out, out + rest, integers + k);
        std::copy (y, y + rest, values + k);
    }
    return (std::int64_t) clipped;
}

static std::int64_t shortenTo16 (const float* samples, const std::int32_t* draws, std::int16_t* integers, float* values,
                                 std::size_t n, const Quantiser::Word& word)
{
    return shortenAll (hn::ScalableTag<float>(), samples, draws, integers, values, n, word);
}

static std::int64_t shortenTo32 (const float* samples, const std::int32_t* draws, std::int32_t* integers, float* values,
                                 std::size_t n, const Quantiser::Word& word)
{
    if (word.bits <= 16)
        return shortenAll (hn::ScalableTag<float>(), samples, draws, integers, values, n, word);
    return shortenAll (hn::ScalableTag<double>(), samples, draws, integers, values, n, word);
}
} // namespace fenlux::quantiser::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <cassert>
#include <cmath>


namespace fenlux
{
namespace quantiser
{
    HWY_EXPORT (drawGroups);
    HWY_EXPORT (shortenTo16);
    HWY_EXPORT (shortenTo32);
}

using namespace quantiser;

Quantiser::Quantiser (int wordLength, Dither d) : dither (d)
{
    assert (wordLength >= 8 && wordLength <= 32);

    word.bits = wordLength;
    word.scale = (double) (1LL << (wordLength - 1));

    // Each lane's own seed, spread by splitmix64; xorshift128 needs only that a state is not all zeros.
    std::uint64_t seed = 0x9e3779b97f4a7c15ull;
    for (auto& bank : banks)
        for (std::size_t lane = 0; lane < lanes; ++lane)
            for (auto* w : { &bank.x[lane], &bank.y[lane], &bank.z[lane], &bank.w[lane] })
            {
                auto z = (seed += 0x9e3779b97f4a7c15ull);
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
                *w = (std::uint32_t) ((z ^ (z >> 31)) >> 32) | 1u;
            }
}

void Quantiser::drawDither (std::size_t n)
{
    // What is left of the last group drawn, then whole groups, then a group drawn for what remains.
    draws.resize (n);
    std::size_t k = 0;
    for (; k < n && next < lanes; ++k)
        draws[k] = group[next++];

    const auto whole = (n - k) / lanes;
    HWY_DYNAMIC_DISPATCH (drawGroups) (banks.data(), draws.data() + k, whole);
    k += whole * lanes;

    if (k < n)
    {
        HWY_DYNAMIC_DISPATCH (drawGroups) (banks.data(), group.data(), 1);
        for (next = 0; k < n; ++k)
            draws[k] = group[next++];
    }
}

std::int64_t Quantiser::run (const float* samples, std::int32_t* integers, float* values, std::size_t n)
{
    if (dither == Dither::tpdf)
        drawDither (n);
    return HWY_DYNAMIC_DISPATCH (shortenTo32) (samples, dither == Dither::tpdf ? draws.data() : nullptr, integers, values, n, word);
}

std::int64_t Quantiser::run (const float* samples, std::int16_t* integers, float* values, std::size_t n)
{
    assert (word.bits <= 16);
    if (dither == Dither::tpdf)
        drawDither (n);
    return HWY_DYNAMIC_DISPATCH (shortenTo16) (samples, dither == Dither::tpdf ? draws.data() : nullptr, integers, values, n, word);
}

} // namespace fenlux

#endif // HWY_ONCE
