#pragma once

// The offline side of the compressor: running audio through it from a file (or a pipe) into
// another, streamed, and measuring what it did.

#include "DravikCompressor.h"
#include "LoudnessMeter.h"
#include "Meters.h"
#include "Summary.h"
#include "SoundInput.h"
#include "SoundOutput.h"

#include <functional>

namespace fenlux
{

/** Gets a processor ready to run mono or stereo audio at this rate in blocks of blockSize, keyed
    through its side-chain bus by keyChannels more (none: the bus, where it has one, disabled). */
void prepare (DravikCompressor&, double sampleRate, int numChannels, int blockSize, int keyChannels = 0);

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
    juce::String key;                      // a file (or "-") whose level drives the compressor: --key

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
