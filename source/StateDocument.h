#pragma once

// The checks a saved state's document must pass before JUCE's XML reader sees it, where that reader
// would step past a string's end, loop for ever or keep what XML forbids. Only DravikCompressor.cpp
// includes this header.

#include "DravikCompressor.h"

#include <string_view>

namespace fenlux::state
{

inline const juce::StringArray& sortedParameterIDs()
{
    static const auto ids = []
    {
        juce::StringArray a (ParamIDs::all.data(), (int) ParamIDs::all.size());
        a.sort (false);
        return a;
    }();
    return ids;
}

/** UTF-8 as the Unicode standard defines it well formed: each lead byte followed by the
    right number of continuation bytes (10xxxxxx), no overlong forms, no surrogates, nothing
    past U+10FFFF. (JUCE's own check lets bad continuation bytes through.) */
inline bool isWellFormedUtf8 (const char* text, int numBytes) noexcept
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (text);

    for (int i = 0; i < numBytes;)
    {
        const auto lead = bytes[i];
        int extra = 0;
        unsigned char low = 0x80, high = 0xbf;   // the allowed range of the first continuation byte

        if (lead < 0x80)                     extra = 0;
        else if (lead >= 0xc2 && lead <= 0xdf) extra = 1;
        else if (lead == 0xe0)               { extra = 2; low = 0xa0; }
        else if (lead == 0xed)               { extra = 2; high = 0x9f; }
        else if (lead >= 0xe1 && lead <= 0xef) extra = 2;
        else if (lead == 0xf0)               { extra = 3; low = 0x90; }
        else if (lead == 0xf4)               { extra = 3; high = 0x8f; }
        else if (lead >= 0xf1 && lead <= 0xf3) extra = 3;
        else                                 return false;

        if (i + extra >= numBytes && extra > 0)
            return false;

        for (int k = 1; k <= extra; ++k)
        {
            const auto b = bytes[i + k];
            if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf))
                return false;
        }

        i += extra + 1;
    }

    return true;
}

/** True unless a processing instruction ("<?...") follows the XML declaration. Inside an
    element, JUCE's reader loops for ever on one that is followed by text ("<a><?p?> x</a>"):
    it skips the instruction, finds text, steps back to read it and meets the instruction again.
    A saved state holds no instruction but its leading declaration. */
inline bool hasNoLaterInstructions (const char* text, int numBytes)
{
    const std::string_view t (text, (size_t) numBytes);
    auto from = t.find_first_not_of (" \t\r\n");

    if (from != std::string_view::npos && t.compare (from, 2, "<?") == 0)
    {
        const auto end = t.find ("?>", from + 2);

        if (end == std::string_view::npos)
            return false;

        from = end + 2;
    }

    return from == std::string_view::npos || t.find ("<?", from) == std::string_view::npos;
}

/** True when every character reference is one as XML defines it: "&#" and decimal digits, or
    "&#x" and hexadecimal digits, then ";". After "&#x" and hexadecimal digits that the text's end
    cuts off, JUCE's reader steps past the end of its string. A saved state holds no reference. */
inline bool hasWellFormedCharacterReferences (const char* text, int numBytes)
{
    const std::string_view t (text, (size_t) numBytes);

    for (auto at = t.find ("&#"); at != std::string_view::npos; at = t.find ("&#", at + 2))
    {
        auto i = at + 2;
        const bool hex = i < t.size() && (t[i] == 'x' || t[i] == 'X');
        i += hex ? 1 : 0;
        const auto digitsFrom = i;

        for (; i < t.size(); ++i)
        {
            const auto c = t[i], lower = (char) (c | 0x20);
            if (! ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')))
                break;
        }

        if (i == digitsFrom || i == t.size() || t[i] != ';')
            return false;
    }

    return true;
}

/** XML allows an attribute only once per element; JUCE's reader keeps repeats. An element with
    two ids would name one parameter to one reader and another to the next, so a document
    with repeats is refused, as an XML reader that checks well-formedness refuses it. */
inline bool hasUniqueAttributes (const juce::XmlElement& element)
{
    const auto numAttributes = element.getNumAttributes();

    for (int i = 0; i < numAttributes; ++i)
        for (int k = i + 1; k < numAttributes; ++k)
            if (element.getAttributeName (i) == element.getAttributeName (k))
                return false;

    for (const auto* child : element.getChildIterator())
        if (! hasUniqueAttributes (*child))
            return false;

    return true;
}

} // namespace fenlux::state
