#pragma once

// `fenlux measure`: the levels of files as they stand, without rendering.

#include "LoudnessMeter.h"

#include <juce_core/juce_core.h>

namespace fenlux
{

/** What a file holds, measured: levels in dBFS (-inf for silence), EBU R128 loudness, and the
    samples at or past full scale. */
struct FileLevels
{
    juce::String file, format;
    double sampleRate = 0, seconds = 0;
    int numChannels = 0;
    float peakDb = 0, rmsDb = 0;
    Loudness loudness;
    juce::int64 fullScaleSamples = 0, nonFiniteSamples = 0;
    juce::StringArray notes;
};

/** Reads a file (or "-") to its end and measures it; a Problem if it cannot be read. */
FileLevels measureFile (const juce::String& path);

/** The figures as the lines `fenlux measure` prints. */
juce::String describe (const FileLevels&);

/** The figures as one JSON object on one line. */
juce::String toJson (const FileLevels&);

} // namespace fenlux
