#pragma once

// What the parameters show and read: each value's text, and how typed text reads back. A value box
// must read back what it shows, so every text here parses back to its own value (to the precision
// shown) through DravikCompressor::readTypedValue. Only DravikCompressor.cpp includes this header.

#include "DravikCompressor.h"

#include <cmath>
#include <vector>

namespace fenlux::parameters
{

//==============================================================================
// Value texts. A value box must read back what it shows, so every text below parses back to
// its own value (to the precision shown) through readTypedValue.

inline juce::String fixed (float v, int decimals)  { return juce::String ((double) v, decimals); }
inline juce::String general (float v)              { return juce::String ((double) v, 0); }

inline juce::String decibelText (float v, int)     { return fixed (v, 1) + " dB"; }
inline juce::String ratioText (float v, int)       { return fixed (v, 1) + ":1"; }
inline juce::String attackText (float v, int)      { return fixed (v, 1) + " ms"; }
inline juce::String msText (float v, int)          { return general (v) + " ms"; }

// Whole hertz, truncated. A typed whole number comes back from the host's normalised (square
// law) form up to a rounding step below itself; the small lift keeps it showing as typed.
inline juce::String hertzText (float v, int)       { return juce::String ((int) (v + 1.0e-4f)) + " Hz"; }

inline juce::String releaseText (float v, int)
{
    return v >= 1000.0f ? fixed (v / 1000.0f, 2) + " s" : general (v) + " ms";
}

inline juce::String postSmoothText (float v, int)
{
    return v <= 0.0f ? juce::String ("Off") : fixed (v, 1) + " ms";
}

inline juce::String progReleaseText (float v, int) { return general (v * 100.0f) + " %"; }

inline juce::String sidAmountText (float v, int)
{
    return juce::String ((int) std::lround (v * 100.0f)) + " %";
}

/** The text with every exponent of more than four digits (leading zeros aside) written as
    9999, which still reads as out of range. JUCE's number reader adds up exponent digits in
    an int with no bound, and a long run of them overflows it. */
inline juce::String withBoundedExponents (const juce::String& text)
{
    juce::String result;
    auto p = text.getCharPointer();

    while (! p.isEmpty())
    {
        const auto c = p.getAndAdvance();
        result += c;

        if (c != 'e' && c != 'E')
            continue;

        if (*p == '+' || *p == '-')
            result += p.getAndAdvance();

        while (*p == '0' && (p + 1).isDigit())
            ++p;

        auto digits = p;
        int numDigits = 0;
        while (digits.isDigit())
        {
            ++digits;
            ++numDigits;
        }

        if (numDigits > 4)
        {
            result += "9999";
            p = digits;
        }
    }

    return result;
}

/** What a parameter's values are in. */
enum class Unit { none, decibels, ratio, milliseconds, hertz, fraction };

/** The unit words typed values may carry, the parameter's own first, each with what one of it is
    in the parameter's unit: every time takes s and µs, a frequency kHz, a fraction of 1 a
    percentage. A choice or switch takes none. */
inline std::vector<DravikCompressor::TypedUnit> typedUnitsOf (Unit unit)
{
    switch (unit)
    {
        case Unit::decibels:     return { { "dB", 1.0 } };
        case Unit::ratio:        return { { ":1", 1.0 } };
        case Unit::milliseconds: return { { "ms", 1.0 }, { "s", 1000.0 }, { "us", 0.001 }, { "\xc2\xb5s", 0.001 } };
        case Unit::hertz:        return { { "Hz", 1.0 }, { "kHz", 1000.0 } };
        case Unit::fraction:     return { { "%", 0.01 } };
        case Unit::none:         break;
    }
    return {};
}

} // namespace fenlux::parameters
