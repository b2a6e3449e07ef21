#pragma once

// The formats fenlux writes, by the extension that names each: what a format holds (word lengths,
// float, the rates its codec takes), and what an output of one holds.

#include "Quantiser.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace fenlux
{

/** The output formats, by the extension that names them. */
struct OutputFormat
{
    juce::String extension;       // "wav"
    juce::String name;            // "WAV"
    int majorFormat = 0;          // SF_FORMAT_*
    bool lossy = false;           // Ogg Vorbis, Opus, MP3: no word length
    bool streamable = false;      // can be written to standard output
    std::vector<int> integerBits; // the word lengths it takes; float below
    bool canFloat = false;
    std::vector<int> sampleRates; // the only rates its codec takes; empty: any
    int highestRate = 0;          // the highest rate its encoder takes; 0: any

    /** Whether the format can be written at this rate. */
    bool takes (double sampleRate) const;

    /** The rate it takes nearest to this one (the higher of two as near); below its highest,
        this one halved until it is. */
    int nearestRate (double sampleRate) const;

    /** The format an extension (without its dot, any case) names, or nullptr. */
    static const OutputFormat* forExtension (const juce::String&);

    /** "wav, w64, aiff, ..." */
    static juce::String listExtensions (bool streamableOnly = false);
};

/** What an output holds: the format, and its samples' word length (0 for float or lossy). */
struct OutputSpec
{
    const OutputFormat* format = nullptr;
    int bits = 24;
    bool isFloat = false;
    Dither dither = Dither::none;

    /** "WAV, 24-bit integer" */
    juce::String describe() const;
};

} // namespace fenlux
