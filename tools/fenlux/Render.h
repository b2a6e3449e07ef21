#pragma once

// The offline side of the compressor: configuring a processor from the command line, running
// audio through it block by block, and measuring what it did.

#include "DravikCompressor.h"

namespace fenlux
{

/** A problem with what the user asked for: the message is one line, meant for them. */
struct Problem
{
    juce::String message;
};

/** Why a blob is not a state the plug-in would restore, or empty when it is one. */
juce::String whyNotAState (const juce::MemoryBlock& blob);

/** Loads a saved state into the processor; a Problem if the file is missing or not a state. */
void loadState (DravikCompressor&, const juce::File& stateFile);

/** Applies "ID=VALUE" settings in order. VALUE is a real value (threshold=-20) or the text a host
    would type (release=1.5 s, postSmoothMs=Off). Returns notes on values clamped to a range;
    unknown IDs and unreadable values are Problems. */
juce::StringArray applySettings (DravikCompressor&, const juce::StringArray& idEqualsValue);

/** What a render measured. Levels in dBFS; gain reduction in dB, metered at the end of each block. */
struct Summary
{
    double seconds = 0, processingSeconds = 0;
    float inputPeakDb = -100, inputRmsDb = -100, outputPeakDb = -100, outputRmsDb = -100;
    float maxGainReductionDb = 0, meanGainReductionDb = 0;

    /** Over time, for plotting: one point per `hop` samples. */
    int hop = 1;
    std::vector<float> inputDb, outputDb, gainReductionDb;
};

/** Runs `audio` through the processor in place, prepared at `sampleRate`, in blocks of blockSize.
    `progress` (may be empty) hears the fraction done now and then. */
Summary render (DravikCompressor&, juce::AudioBuffer<float>& audio, double sampleRate, int blockSize,
                std::function<void (double)> progress = {});

/** The summary as the few lines `fenlux render` and `fenlux demo` print. */
juce::String describe (const Summary&, const juce::StringArray& notes);

/** Draws input and output levels and the gain reduction over time into a PNG. */
void writePlot (const Summary&, const juce::File& png, const juce::String& title);

} // namespace fenlux
