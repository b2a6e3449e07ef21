#include "Quantiser.h"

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
        constexpr double perDraw = 1.0 / 4294967296.0;
        for (auto& d : draws)
        {
            noise ^= noise >> 12;
            noise ^= noise << 25;
            noise ^= noise >> 27;
            const auto pair = noise * 0x2545f4914f6cdd1dull;
            d = ((double) (juce::uint32) pair - (double) (juce::uint32) (pair >> 32)) * perDraw;
        }
    }
    else
    {
        std::fill (draws.begin(), draws.end(), 0.0);
    }

    // Adding and taking away 1.5 * 2^52 rounds a double to the nearest whole number, half to even.
    constexpr double roundingShift = 6755399441055744.0;
    juce::int64 clipped = 0;

    for (size_t k = 0; k < n; ++k)
    {
        const auto scaled = (double) samples[k] * scale;
        clipped += (scaled >= top + 0.5 || scaled < bottom - 0.5) ? 1 : 0;
        const auto t = juce::jlimit (bottom, top, scaled + draws[k]);
        const auto q = (t + roundingShift) - roundingShift;
        integers[k] = (int) ((juce::uint32) (juce::int64) q << shift);
        values[k] = (float) (q * stepSize);
    }

    return clipped;
}

} // namespace fenlux
