#pragma once

// WAV headers read for what the file or stream holds. A recorder or a streaming tool that stops
// without going back to its header leaves a data size of 0 (RIFF) or a ds64 chunk of zeros (RF64),
// and libsndfile then reads no samples at all; a file copied short keeps a size it no longer holds.
// These functions find the data chunk and say which header bytes to replace so that libsndfile
// reads every sample that is there, and never more.

#include <juce_core/juce_core.h>

#include <functional>
#include <optional>
#include <vector>

namespace fenlux
{

/** What a RIFF or RF64 WAV header says about its samples. */
struct WavHeader
{
    bool rf64 = false;
    juce::int64 dataStart = 0;       // the byte where the samples start
    juce::int64 declared = 0;        // the data size the header gives (ds64's, for RF64)
    juce::int64 sizeField = 0;       // where the data chunk's 32-bit size is
    juce::int64 ds64 = -1;           // where the ds64 chunk starts (RF64 only)
    int blockAlign = 0;              // bytes per frame, from the fmt chunk (0 if there was none)
    int formatTag = 0;               // the fmt chunk's codec (an extensible one's sub-format): 1 is PCM

    /** Whether the samples are as they are held: PCM, float, µ-law or A-law, not a codec's. */
    bool isUncompressed() const  { return formatTag == 1 || formatTag == 3 || formatTag == 6 || formatTag == 7; }

    /** The 32-bit size that streaming writers give for "to the end of the stream". */
    static constexpr juce::int64 unknownSize = 0xffffffff;

    /** The frames the header promises, or -1 when it does not say (0, unknown, no fmt chunk, or a
        codec whose blocks are not frames). */
    juce::int64 promisedFrames() const;
};

/** Reads `size` bytes at `offset` into `destination`; false if there are not that many. */
using ReadBytes = std::function<bool (juce::int64 offset, void* destination, size_t size)>;

/** The header of a RIFF/RF64/BW64 WAV file or stream, up to its data chunk; nothing for other
    formats, or when no data chunk starts within the first 16 MB. */
std::optional<WavHeader> readWavHeader (const ReadBytes&);

/** A chunk of a RIFF WAV file: where its header starts, and its data's size. */
struct RiffChunk
{
    juce::int64 start = 0, size = 0;
};

/** The first chunk with this id (and, for "LIST", this list type) anywhere in a RIFF WAV file of
    `fileSize` bytes, past the samples too; nothing if there is none or the chunks do not add up. */
std::optional<RiffChunk> findChunk (const ReadBytes&, juce::int64 fileSize, const char* id, const char* listType = nullptr);

/** Whether the bytes from..to are whole chunks one after another (four printable characters and a
    size each; the pad byte of an odd size may be missing at the very end). */
bool onlyChunksBetween (const ReadBytes&, juce::int64 from, juce::int64 to);

/** Header bytes to replace, and what to tell the user about it. */
struct HeaderRepair
{
    std::vector<std::pair<juce::int64, juce::uint8>> bytes;   // offset, replacement
    juce::String note;                                         // empty when nothing was odd
    juce::int64 heldBytes = -1;                                // a file's sample bytes, or -1 for a stream
};

/** For a file of `fileSize` bytes: an unfinished size becomes what the file holds; a file cut short
    or holding no samples gets a note. A data size of 0 followed by nothing but whole chunks (the
    tags a tagger adds to an empty file) is an empty file, not an unfinished one. `name` is how
    notes name the file. */
HeaderRepair repairFileHeader (const WavHeader&, juce::int64 fileSize, const juce::String& name, const ReadBytes&);

/** For a stream, whose length nobody knows: an unfinished size becomes "to the end of the stream"
    (an RF64 header turns into the RIFF one that streaming writers send, with the same bytes). */
HeaderRepair repairStreamHeader (const WavHeader&, const juce::String& name);

} // namespace fenlux
