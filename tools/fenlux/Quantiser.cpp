#include "Quantiser.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace fenlux
{

Quantiser::Quantiser (int wordLength, Dither d) : bits (wordLength), dither (d)
{
    jassert (bits >= 8 && bits <= 32);

    // Each lane's own seed, spread by splitmix64; xorshift128 needs only that a state is not all zeros.
    juce::uint64 seed = 0x9e3779b97f4a7c15ull;
    for (auto& bank : banks)
        for (size_t lane = 0; lane < lanes; ++lane)
            for (auto* word : { &bank.x[lane], &bank.y[lane], &bank.z[lane], &bank.w[lane] })
            {
                auto z = (seed += 0x9e3779b97f4a7c15ull);
                z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
                z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
                *word = (juce::uint32) ((z ^ (z >> 31)) >> 32) | 1u;
            }
}

void Quantiser::drawDither (size_t n)
{
    const auto step = [] (Bank& b, size_t lane)
    {
        const auto t = b.x[lane] ^ (b.x[lane] << 11);
        b.x[lane] = b.y[lane];
        b.y[lane] = b.z[lane];
        b.z[lane] = b.w[lane];
        b.w[lane] = b.w[lane] ^ (b.w[lane] >> 19) ^ t ^ (t >> 8);
        return b.w[lane];
    };
    // Two uniform 31-bit draws; their difference is triangular over (-1, 1) in steps of 2^-31.
    const auto draw = [&] (Bank& first, Bank& second, size_t lane)
    {
        return (int) (step (first, lane) >> 1) - (int) (step (second, lane) >> 1);
    };

    draws.resize (n);
    auto [first, second] = banks;
    size_t k = 0;
    for (; k < n && (drawn + k) % lanes != 0; ++k)
        draws[k] = draw (first, second, (drawn + k) % lanes);
    for (; k + lanes <= n; k += lanes)
        for (size_t lane = 0; lane < lanes; ++lane)
            draws[k + lane] = draw (first, second, lane);
    for (; k < n; ++k)
        draws[k] = draw (first, second, (drawn + k) % lanes);
    banks = { first, second };
    drawn += n;
}

juce::int64 Quantiser::run (const float* samples, int* integers, float* values, size_t n)
{
    if (dither == Dither::tpdf)
        drawDither (n);
    else
        draws.assign (n, 0);

    // A sample clips where, scaled, it would round past the word's limits: at or above 1 - half a
    // step, or below -1 - half a step. Counted on the floats themselves (against the first float
    // at or above each limit), in a loop of its own, so that the loops run in vectors.
    const auto scale = (double) (1LL << (bits - 1));
    const auto stepSize = 1.0 / scale;
    const auto firstFloatFrom = [] (double limit)
    {
        const auto f = (float) limit;
        return (double) f < limit ? std::nextafter (f, 2.0f) : f;
    };
    const auto high = firstFloatFrom (1.0 - 0.5 * stepSize), low = firstFloatFrom (-1.0 - 0.5 * stepSize);
    size_t clipped = 0;
    for (size_t k = 0; k < n; ++k)
        clipped += (samples[k] >= high || samples[k] < low) ? 1 : 0;

    // Scaled by a power of two (exact), dithered, limited, rounded to the nearest whole number
    // (half to even) by adding and taking away 1.5 x 2^(mantissa bits). Up to 16 bits a float
    // holds every sum exactly but the dither's finest bits, so four samples go at a time.
    const auto shift = 32 - bits;
    const auto quantise = [&] (auto one)
    {
        using Real = decltype (one);
        const auto s = (Real) scale, top = s - 1, bottom = -s, unit = (Real) stepSize;
        const auto ditherStep = (Real) (1.0 / 2147483648.0);
        constexpr auto roundingShift = (Real) (std::is_same_v<Real, float> ? 12582912.0 : 6755399441055744.0);
        for (size_t k = 0; k < n; ++k)
        {
            const auto t = std::min (top, std::max (bottom, (Real) samples[k] * s + (Real) draws[k] * ditherStep));
            const auto q = (t + roundingShift) - roundingShift;
            integers[k] = (int) ((juce::uint32) (int) q << shift);   // q is a whole number within the word
            values[k] = (float) (q * unit);
        }
    };

    if (bits <= 16)
        quantise (1.0f);
    else
        quantise (1.0);

    return (juce::int64) clipped;
}

} // namespace fenlux
