#pragma once

// What a render measured, and how fenlux says it: the summary's lines and its JSON.

#include "LoudnessMeter.h"

#include <juce_core/juce_core.h>

#include <limits>
#include <optional>
#include <vector>

namespace fenlux
{

/** What a render measured. Levels in dBFS; gain reduction in dB, as each sample received it. */
struct Summary
{
    juce::String input, output;                // names as given ("-" for the standard streams)
    juce::String inputFormat, outputFormat;    // "WAV, 16-bit integer"
    juce::String key, keyFormat;               // a side-chain render's key, as given; empty without one
    juce::String dither;                       // "TPDF" or "none"; empty for float and lossy outputs
    double seconds = 0, processingSeconds = 0, wallSeconds = 0;
    double inputSampleRate = 0, outputSampleRate = 0;
    float inputPeakDb = -std::numeric_limits<float>::infinity(), inputRmsDb = -std::numeric_limits<float>::infinity(),
          outputPeakDb = -std::numeric_limits<float>::infinity(), outputRmsDb = -std::numeric_limits<float>::infinity();
    float maxGainReductionDb = 0, meanGainReductionDb = 0;
    juce::int64 clippedSamples = 0, nonFiniteSamples = 0;   // overs (past +-1), inputs not numbers
    bool oversKept = false;                                  // a float output holds its overs
    std::optional<Loudness> inputLoudness, outputLoudness;

    /** With a loudness target: the gain applied after the processor, and where it landed. */
    std::optional<double> loudnessTarget, loudnessGainDb;
    bool stoppedAtTruePeak = false;

    /** What the render found worth saying (a header that lies, metadata a format cannot keep). */
    juce::StringArray notes;

    /** Over time, for plotting: one point per `hop` samples, at most History::maxPoints of them. */
    juce::int64 hop = 1;
    std::vector<float> inputDb, outputDb, gainReductionDb;
};

/** A level in dB with one decimal, or "-inf" for silence. */
juce::String formatDb (double);

/** The summary as the lines `fenlux render` and `fenlux demo` print. */
juce::String describe (const Summary&);

/** What the user must hear about a render that completed: samples clipped, samples that were not
    numbers. */
juce::StringArray warnings (const Summary&);

/** Levels as JSON keys (peakDbfs, rmsDbfs and the loudness figures); null for a figure that does not
    exist, such as the peak of silence. */
void addLevels (juce::DynamicObject&, float peakDb, float rmsDb, const std::optional<Loudness>&);

/** The summary as one JSON object on one line. */
juce::String toJson (const Summary&);

} // namespace fenlux
