#pragma once

// Audio out, through libsndfile: the format an output's extension names, written through the
// checked writer or to standard output, the samples shortened exactly (Quantiser).

#include "Formats.h"
#include "LoudnessMeter.h"
#include "Metadata.h"
#include "Outputs.h"
#include "Quantiser.h"
#include "StandardOutput.h"

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace fenlux
{

/** Mono or stereo channels interleaved into `out`, in a loop that runs in vectors. */
void interleave (const float* const* channels, int numChannels, int numFrames, float* out);

/** Words as a file holds them, summed so that a file read back can be told from what was written:
    their sum and the sum of each times its place, both modulo 2^32. A word changed, lost, added or
    moved changes them. */
struct WordSum
{
    std::uint32_t sum = 0, weighted = 0, count = 0;

    template <typename Word>
    void add (const Word* words, size_t n)
    {
        auto s = sum, w = weighted;
        for (size_t i = 0; i < n; ++i)
        {
            const auto v = bitsOf (words[i]);
            s += v;
            w += v * (count + (std::uint32_t) i + 1);
        }
        sum = s;
        weighted = w;
        count += (std::uint32_t) n;
    }

    bool operator== (const WordSum& o) const  { return sum == o.sum && weighted == o.weighted && count == o.count; }

private:
    static std::uint32_t bitsOf (float x)          { std::uint32_t b; std::memcpy (&b, &x, 4); return b; }
    static std::uint32_t bitsOf (std::int32_t x)   { return (std::uint32_t) x; }
    static std::uint32_t bitsOf (std::int16_t x)   { return (std::uint32_t) (std::uint16_t) x; }
};

/** What a finished output decodes to, read back by the readers users' tools use: its frames, its
    words (lossless formats) and, where asked, its levels and loudness. */
struct Decoded
{
    juce::int64 frames = 0;
    WordSum words;
    double sampleRate = 0;
    float peakDb = -std::numeric_limits<float>::infinity(), rmsDb = -std::numeric_limits<float>::infinity();
    std::optional<Loudness> loudness;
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

    /** "WAV, 24-bit integer", "RF64, 16-bit integer" (a WAV past 4 GB), "Opus". */
    juce::String describe() const;

    /** After close(), for a file: what travels with the audio, each item where the format holds
        it, and a note naming each item it does not. To the same kind of container, every chunk
        byte for byte, its positions scaled to the output's rate and bext's history and loudness
        brought up to date; to another, the tags; levels of the audio (ReplayGain, R128, PEAK)
        worked out again from the output's loudness and peak, or dropped. */
    void finishMetadata (const Metadata&, const std::optional<Loudness>& outputLoudness, float outputPeakDb);

    /** What the metadata could not keep in this format. */
    const juce::StringArray& getNotes() const  { return notes; }

    /** After close(), for a file: decodes it as written so far, and with `measure` its levels
        and loudness, as a player would (the figures of a lossy output are those of what it
        delivers). A Problem, naming the file, if it does not decode whole. */
    Decoded decode (bool measure) const;

    /** For a file, when it is complete: it is read back before it is put in place, and must
        decode to the end into the frames written (and, lossless, into the very words). */
    void checkWhenFinished();

    /** The frames handed to the encoder so far. */
    juce::int64 getFramesWritten() const  { return framesWritten; }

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
    double rate = 0;
    bool rf64 = false, cuesCrossed = false;
    juce::int64 framesWritten = 0;
    WordSum written;

    std::unique_ptr<StreamSink> stream;
    struct FileIo;
    std::unique_ptr<FileIo> fileIo;

    JUCE_DECLARE_NON_COPYABLE (SoundOutput)
};

} // namespace fenlux
