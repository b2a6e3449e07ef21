/*
 * Holds the table of output formats and answers questions about it: which entry an extension
 * names, whether its codec takes a rate, and which rate to use instead. An OutputSpec points at
 * one of these entries and adds the sample type.
 */
#include "Formats.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>

namespace fenlux
{

namespace
{
    // Extensions are in lower case because forExtension lowers what it is given before comparing.
    // Rates are in rising order, which nearestRate relies on for ties.
    const OutputFormat outputFormats[] = {
        { "wav",  "WAV",        SF_FORMAT_WAV,  false, true,  { 8, 16, 24, 32 }, true, {} },
        { "w64",  "Wave64",     SF_FORMAT_W64,  false, false, { 8, 16, 24, 32 }, true, {} },
        { "aiff", "AIFF",       SF_FORMAT_AIFF, false, false, { 8, 16, 24, 32 }, true, {} },
        { "aif",  "AIFF",       SF_FORMAT_AIFF, false, false, { 8, 16, 24, 32 }, true, {} },
        { "aifc", "AIFF",       SF_FORMAT_AIFF, false, false, { 8, 16, 24, 32 }, true, {} },
        { "caf",  "CAF",        SF_FORMAT_CAF,  false, false, { 8, 16, 24, 32 }, true, {} },
        { "flac", "FLAC",       SF_FORMAT_FLAC, false, true,  { 8, 16, 24 },     false, {} },
        { "ogg",  "Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, true, true, {}, false, {}, 192000 },   // libvorbis has no setup above 200 kHz
        { "opus", "Opus",       SF_FORMAT_OGG | SF_FORMAT_OPUS,   true, true, {}, false, { 8000, 12000, 16000, 24000, 48000 } },
        { "mp3",  "MP3",        SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true, true, {}, false,
          { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000 } },
    };
}

// ".WAV" and "wav" find the same entry. The pointer is into the static table, so nobody frees it.
const OutputFormat* OutputFormat::forExtension (const juce::String& extension)
{
    const auto wanted = extension.trimCharactersAtStart (".").toLowerCase();
    for (const auto& f : outputFormats)
        if (f.extension == wanted)
            return &f;
    return nullptr;
}

bool OutputFormat::takes (double sampleRate) const
{
    return (sampleRates.empty() || std::find (sampleRates.begin(), sampleRates.end(), (int) sampleRate) != sampleRates.end())
           && (highestRate == 0 || sampleRate <= highestRate);
}

int OutputFormat::nearestRate (double sampleRate) const
{
    if (sampleRates.empty())
    {
        // Halving keeps a simple ratio to the source: 384000 becomes 192000, and 352800 becomes
        // 176400.
        auto halved = sampleRate;
        while (highestRate > 0 && halved > highestRate)
            halved /= 2;
        return (int) halved;
    }

    auto nearest = (int) sampleRate;
    // The first clause replaces a starting rate the codec refuses; `<=` lets the later, higher
    // rate win a tie. For Opus, 14000 goes to 8000, 12000, then 16000.
    for (const auto rate : sampleRates)
        if (takes (nearest) == false || std::abs (rate - sampleRate) <= std::abs (nearest - sampleRate))
            nearest = rate;
    return nearest;
}

juce::String OutputFormat::listExtensions (bool streamableOnly)
{
    juce::StringArray names;
    for (const auto& f : outputFormats)
        if (f.streamable || ! streamableOnly)
            names.add (f.extension);
    return names.joinIntoString (", ");
}

juce::String OutputSpec::describe() const
{
    if (format->lossy)
        return format->name;
    return format->name + ", " + (isFloat ? juce::String ("32-bit float") : juce::String (bits) + "-bit integer");
}

} // namespace fenlux
