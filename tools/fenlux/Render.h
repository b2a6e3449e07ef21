#pragma once

// The offline side of the compressor: configuring a processor from the command line, running
// audio through it block by block, and measuring what it did.

#include "DravikCompressor.h"

#include <juce_audio_formats/juce_audio_formats.h>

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

    /** What the render found worth saying about its input (a truncated file, say). */
    juce::StringArray notes;

    /** Over time, for plotting: one point per `hop` samples, at most maxPoints of them whatever
        the length (a hop is 10 ms, or longer for long files). */
    static constexpr juce::int64 maxPoints = 4000;
    juce::int64 hop = 1;
    std::vector<float> inputDb, outputDb, gainReductionDb;
};

/** Gets a processor ready to run mono or stereo audio at this rate in blocks of blockSize. */
void prepare (DravikCompressor&, double sampleRate, int numChannels, int blockSize);

/** Streams `reader` through the processor into `writer` (prepared for the reader's rate and
    channels, in blocks of blockSize), in chunks: reading, processing and writing overlap, and
    memory stays the same whatever the length. `progress` (may be empty) hears now and then how
    many samples per channel are done, of how many. A Problem if reading or writing fails. */
Summary render (DravikCompressor&, juce::AudioFormatReader& reader, juce::AudioFormatWriter& writer, int blockSize,
                const std::function<void (juce::int64 done, juce::int64 total)>& progress = {});

/** The summary as the few lines `fenlux render` and `fenlux demo` print. */
juce::String describe (const Summary&, const juce::StringArray& notes);

/** One render in a plot, with a line that says what it was. */
struct PlotRow
{
    const Summary& summary;
    juce::String label;
};

/** Draws input and output levels and the gain reduction over time into a PNG, one render below
    another on the same scales. */
void writePlot (const std::vector<PlotRow>&, const juce::File& png, const juce::String& title);

} // namespace fenlux
