#pragma once

// Audio in, through libsndfile, the library the field's tools share: every format it reads, from
// a file or standard input, read for what the bytes hold. Integer samples become floats by a power
// of two (exact up to 24 bits), so that an untouched sample can be written back as it was read.

#include "Metadata.h"
#include "Problems.h"

#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

namespace fenlux
{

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

    /** Hands over what was last read, interleaved, for another buffer to read into next. */
    void exchangeInterleaved (std::vector<float>& other)   { std::swap (interleaved, other); }

    juce::int64 getNonFiniteCount() const { return nonFinite; }

    /** A Problem if the file has changed since it was opened (its size, its time of change, or
        the file its name leads to): what was read is then not the file as it stood. Checked
        when the end is read, and by callers before they say they are done. */
    void checkUnchanged() const;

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
    std::vector<short> shorts;
    std::vector<float> interleaved;
    Metadata metadata;
    juce::StringArray notes;

    juce::int64 promised = -1, framesRead = 0, frameLimit = -1;
    bool expectsAudio = false;   // its data chunk holds samples, so reading none is a failure
    bool ended = false;

    void openFile (int fd);
    void openStream (int fd);
    bool openOgg (int fd, bool isFile, const std::vector<juce::uint8>& head);

    std::unique_ptr<class OggReader> ogg;
    std::vector<juce::uint8> streamHead;   // a stream's first bytes, as far as its audio
    int oggStream = -1;

    juce::String namedPath;              // a named file's, to tell whether it is still the one read
    std::optional<struct stat> openedAs;  // a file's, when it was opened

    struct PatchedFile;
    std::unique_ptr<PatchedFile> patched;
    class StreamFeed;
    std::unique_ptr<StreamFeed> feed;

    JUCE_DECLARE_NON_COPYABLE (SoundInput)
};
} // namespace fenlux
