#pragma once

// Audio files through libsndfile, the library the field's tools share: every format it reads comes
// in, the format an output's extension names goes out, and the samples cross exactly. Integer
// samples become floats by a power of two (exact up to 24 bits) and come back by the same power,
// so an untouched integer sample is written as it was read.

#include "Outputs.h"

#include <juce_core/juce_core.h>

#include <sndfile.h>

#include <memory>
#include <optional>
#include <vector>

namespace fenlux
{

/** What a file holds besides its samples, carried from input to output where both formats hold it:
    the broadcast extension (bext), text fields (LIST INFO, AIFF and Vorbis comments, ID3) and cue
    points or markers. */
struct Metadata
{
    typedef SF_BROADCAST_INFO_VAR (8192) Bext;   // libsndfile takes less than its own 16 K
    typedef SF_CUES_VAR (1024) Cues;

    std::shared_ptr<Bext> bext;
    std::shared_ptr<Cues> cues;
    std::vector<std::pair<int, juce::String>> strings;   // SF_STR_* type, UTF-8 text
};

/** The name of "-", and what a path means on the command line. */
inline bool isStandardStream (const juce::String& path)  { return path == "-"; }

/** A mono or stereo input file, or standard input for "-". Everything that cannot be read is a
    Problem that gives the true reason: the operating system's (no such file, permission denied,
    is a folder), the format's (libsndfile's own words), or the channel count. */
class SoundInput
{
public:
    explicit SoundInput (const juce::String& path);
    ~SoundInput();

    const juce::String& getName() const   { return name; }
    int getNumChannels() const            { return info.channels; }
    int getFormat() const                 { return info.format; }   // SF_FORMAT_*
    double getSampleRate() const          { return info.samplerate; }

    /** Frames per channel, or -1 when a stream does not say. */
    juce::int64 getLength() const         { return length; }

    /** The word length of integer samples (8 to 32), or 0 for floating point and lossy ones. */
    int getIntegerBits() const            { return integerBits; }

    /** "WAV, 16-bit integer", say. */
    juce::String describeFormat() const;

    /** Reads up to numFrames into the channels, in floats. Non-finite samples (a float file can
        hold them) are replaced with silence and counted. Where the file's integers hold more than
        a float does (32 bits), `exact` receives them interleaved, so that untouched samples can be
        written back as they were. Returns the frames read: fewer only at the end. */
    int read (float* const* channels, int numFrames, std::vector<int>* exact = nullptr);

    /** Every sample read so far, interleaved as a loudness meter wants them. */
    const float* getInterleaved() const   { return interleaved.data(); }

    juce::int64 getNonFiniteCount() const { return nonFinite; }

    const Metadata& getMetadata() const   { return metadata; }

    /** What was odd about the file and how it was read (a header that lies about its length). */
    const juce::StringArray& getNotes() const  { return notes; }

private:
    juce::String name;
    SF_INFO info {};
    SNDFILE* file = nullptr;
    juce::int64 length = -1, nonFinite = 0;
    int integerBits = 0;
    std::vector<int> integers;
    std::vector<float> interleaved;
    Metadata metadata;
    juce::StringArray notes;

    juce::int64 promised = -1, framesRead = 0;
    bool expectsAudio = false;   // its data chunk holds samples, so reading none is a failure
    bool ended = false;

    void openFile (int fd);

    struct PatchedFile;
    std::unique_ptr<PatchedFile> patched;
    class StreamFeed;
    std::unique_ptr<StreamFeed> feed;

    JUCE_DECLARE_NON_COPYABLE (SoundInput)
};

/** How samples are shortened to an integer word length. */
enum class Dither { none, tpdf };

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

    /** What was written, interleaved and clipped, as a loudness meter wants it. */
    const float* getInterleaved() const   { return interleaved.data(); }

    /** Finishes the file (its header): a Problem if that fails. */
    void close();

    /** What the metadata could not keep in this format. */
    const juce::StringArray& getNotes() const  { return notes; }

private:
    void open (SF_INFO&, const Metadata&, juce::int64 expectedFrames);

    OutputSpec spec;
    juce::String name;
    SNDFILE* file = nullptr;
    int numChannels = 0;
    std::vector<int> integers;
    std::vector<float> interleaved;
    std::vector<double> draws;
    juce::uint64 noise = 0x9e3779b97f4a7c15ull;   // xorshift64*: the dither's two uniform draws per sample
    juce::StringArray notes;

    struct Stream;
    std::unique_ptr<Stream> stream;
    struct FileIo;
    std::unique_ptr<FileIo> fileIo;

    JUCE_DECLARE_NON_COPYABLE (SoundOutput)
};

/** libsndfile's version, for --version. */
juce::String soundFileLibraryVersion();

} // namespace fenlux
