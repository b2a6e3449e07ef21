#pragma once

// The offline side of the compressor: running audio through it from a file (or a pipe) into
// another, streamed, and measuring what it did.

#include "DravikCompressor.h"
#include "LoudnessMeter.h"
#include "SoundInput.h"
#include "SoundOutput.h"

#include <functional>

namespace fenlux
{

/** A level over time, one point per `hop` samples and never more than maxPoints of them, however
    long the stream: when a stream of unknown length passes that, neighbouring points merge and the
    hop doubles. Callers add spans that stay within one point (room() samples at most). */
class History
{
public:
    enum class Kind { power, minimum };
    static constexpr juce::int64 maxPoints = 4000;

    History (Kind, juce::int64 hop);

    juce::int64 room() const  { return hop - filled; }

    /** A span of numSamples: its sum of squares and the count of samples in it (power), or a
        reading that held over it (minimum). */
    void add (juce::int64 numSamples, double value, double count = 1);

    /** The points in dB (power) or as read (minimum); the last, partial point included. */
    std::vector<float> values() const;

    juce::int64 getHop() const  { return hop; }

private:
    void endPoint();

    Kind kind;
    juce::int64 hop, filled = 0;
    double accumulated, counted = 0;
    std::vector<std::pair<double, double>> points;
};

/** The peak and RMS of a stream of audio, overall and over time. */
class LevelMeter
{
public:
    LevelMeter (juce::int64 hop, int numChannels);

    void add (const juce::AudioBuffer<float>&, int numSamples);

    /** In dBFS; -inf for silence. */
    float peakDb() const;
    float rmsDb() const;

    History history;

private:
    const int numChannels;
    double peak = 0, totalSquares = 0;
    juce::int64 samples = 0;
};

/** What a render measured. Levels in dBFS; gain reduction in dB, as each sample received it. */
struct Summary
{
    juce::String input, output;                // names as given ("-" for the standard streams)
    juce::String inputFormat, outputFormat;    // "WAV, 16-bit integer"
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

/** Gets a processor ready to run mono or stereo audio at this rate in blocks of blockSize. */
void prepare (DravikCompressor&, double sampleRate, int numChannels, int blockSize);

/** How `fenlux render` writes its outputs. */
struct RenderOptions
{
    /** The output's format: from its extension, or --format. */
    const OutputFormat* format = nullptr;
    int bits = 24;                         // integer word length, unless isFloat
    bool isFloat = false;
    std::optional<Dither> dither;          // by default: TPDF for 16 bits and fewer
    int blockSize = 512;
    bool force = false;                    // replace an existing output
    bool measureLoudness = true;
    std::optional<double> loudnessTarget;  // LUFS
    double truePeakCeiling = -1.0;         // dBTP, with a loudness target
    std::optional<double> sampleRate;      // the output's, resampled (libsoxr); by default the input's

    OutputSpec specFor (const juce::String& outputPath) const;
};

/** One render: an input file (or "-") through a processor restored from `settings`, into an output
    (or "-"), and optionally its plot. The caller's FilePlan has checked the paths; each output is
    checked again as it is opened (an existing one needs `force`) and put in place, together, only
    when all are complete. `progress` hears how many seconds of audio are
    done, of how many (-1 when a stream does not say). */
Summary renderFile (const juce::MemoryBlock& settings, const juce::String& input, const juce::String& output,
                    const RenderOptions&, const juce::String& plot = {},
                    const std::function<void (double doneSeconds, double totalSeconds)>& progress = {});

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

/** One render in a plot, with a line that says what it was. */
struct PlotRow
{
    const Summary& summary;
    juce::String label;
};

/** Draws input and output levels and the gain reduction over time into a PNG, one render below
    another on the same scales. */
void writePlot (const std::vector<PlotRow>&, OutputFile& png, const juce::String& title);

} // namespace fenlux
