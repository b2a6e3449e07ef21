#include "Quantiser.h"

#include <algorithm>
#include <cmath>

namespace fenlux
{

Quantiser::Quantiser (int wordLength, Dither d) : bits (wordLength), dither (d)
{
    jassert (bits >= 8 && bits <= 32);
}

juce::int64 Quantiser::run (const float* samples, int* integers, float* values, size_t n)
{
    const auto scale = (double) (1LL << (bits - 1));
    const auto shift = 32 - bits;
    const auto top = scale - 1.0, bottom = -scale, stepSize = 1.0 / scale;

    // The draws come first, so that the arithmetic runs as one loop over plain arrays.
    draws.resize (n);
    if (dither == Dither::tpdf)
    {
        const auto draw = [] (juce::uint64& state)
        {
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            const auto pair = state * 0x2545f4914f6cdd1dull;
            return ((double) (int) ((juce::uint32) pair >> 1) - (double) (int) (pair >> 33)) * (1.0 / 2147483648.0);
        };

        // Sample s of the stream takes generator s mod 4, however the stream is cut into calls.
        size_t k = 0;
        for (; k < n && (drawn + k) % 4 != 0; ++k)
            draws[k] = draw (noise[(drawn + k) % 4]);

        auto [a, b, c, d] = noise;
        for (; k + 4 <= n; k += 4)
        {
            draws[k] = draw (a);
            draws[k + 1] = draw (b);
            draws[k + 2] = draw (c);
            draws[k + 3] = draw (d);
        }
        noise = { a, b, c, d };

        for (; k < n; ++k)
            draws[k] = draw (noise[(drawn + k) % 4]);
        drawn += n;
    }
    else
    {
        std::fill (draws.begin(), draws.end(), 0.0);
    }

    // A sample clips where, scaled, it would round past the word's limits: at or above 1 - half a
    // step, or below -1 - half a step. Counted on the floats themselves (against the first float
    // at or above each limit), in a loop of its own, so that both loops run in vectors.
    const auto firstFloatFrom = [] (double limit)
    {
        const auto f = (float) limit;
        return (double) f < limit ? std::nextafter (f, 2.0f) : f;
    };
    const auto high = firstFloatFrom (1.0 - 0.5 * stepSize), low = firstFloatFrom (-1.0 - 0.5 * stepSize);
    size_t clipped = 0;
    for (size_t k = 0; k < n; ++k)
        clipped += (samples[k] >= high || samples[k] < low) ? 1 : 0;

    // Adding and taking away 1.5 * 2^52 rounds a double to the nearest whole number, half to even.
    constexpr double roundingShift = 6755399441055744.0;

    for (size_t k = 0; k < n; ++k)
    {
        const auto scaled = (double) samples[k] * scale;
        const auto t = std::min (top, std::max (bottom, scaled + draws[k]));
        const auto q = (t + roundingShift) - roundingShift;
        integers[k] = (int) ((juce::uint32) (int) q << shift);   // q is a whole number within the word
        values[k] = (float) (q * stepSize);
    }

    return (juce::int64) clipped;
}

} // namespace fenlux
