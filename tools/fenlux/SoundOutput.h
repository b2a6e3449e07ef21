#pragma once

// Audio out, through libsndfile: the format an output's extension names, written through the
// checked writer or to standard output, the samples shortened exactly (Quantiser).

#include "LoudnessMeter.h"
#include "Metadata.h"
#include "Outputs.h"
#include "Quantiser.h"
#include "StandardOutput.h"

#include <memory>
#include <utility>
#include <vector>

namespace fenlux
{

/** Mono or stereo channels interleaved into `out`, in a loop that runs in vectors. */
void interleave (const float* const* channels, int numChannels, int numFrames, float* out);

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

    /** Whether the format can be written at this rate. */
    bool takes (double sampleRate) const;

    /** The rate it takes nearest to this one (the higher of two as near). */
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

/** An output being written: to a file (through the checked writer that OutputFiles puts in place), or
    to standard output. Floats are shortened to the word length (with the dither chosen), clipped
    at the format's limits and counted. */
class SoundOutput
{
public:
    SoundOutput (OutputFile&, const OutputSpec&, double sampleRate, int numChannels,
                 const Metadata&, juce::int64 expectedFrames);
    /** Standard output. */
    SoundOutput (const OutputSpec&, double sampleRate, int numChannels, const Metadata&);
    ~SoundOutput();

    /** Writes the channels; `exact` (interleaved, may be null) holds the 32-bit integers the input
        had, written back wherever the processor left a sample as it was. A Problem if the disk
        or the stream refuses it. Returns the samples clipped in this block. */
    juce::int64 write (const float* const* channels, int numFrames, const std::vector<int>* exact = nullptr);

    /** Hands over what was last written, interleaved and clipped as a loudness meter wants it, for
        another buffer to write into next: no copy. */
    void exchangeInterleaved (std::vector<float>& other)   { std::swap (interleaved, other); }

    /** Finishes the file (its header): a Problem if that fails. */
    void close();

    /** After close(), for a file: the cue labels, bext's version (and as version 2 the output's
        loudness) and the tags and pictures (TagLib), each where the format holds it, and a note
        naming each item it does not. */
    void finishMetadata (const Metadata&, const std::optional<Loudness>& outputLoudness);

    /** What the metadata could not keep in this format. */
    const juce::StringArray& getNotes() const  { return notes; }

private:
    void open (SF_INFO&, const Metadata&, juce::int64 expectedFrames);

    OutputSpec spec;
    juce::String name;
    SNDFILE* file = nullptr;
    int numChannels = 0;
    std::vector<std::int32_t> integers;
    std::vector<std::int16_t> shorts;
    std::vector<float> interleaved;
    std::unique_ptr<Quantiser> quantiser;
    juce::StringArray notes;

    std::unique_ptr<StreamSink> stream;
    struct FileIo;
    std::unique_ptr<FileIo> fileIo;

    JUCE_DECLARE_NON_COPYABLE (SoundOutput)
};

} // namespace fenlux
