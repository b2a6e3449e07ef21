#pragma once

// What a file holds besides its samples.

#include <juce_core/juce_core.h>

#include <sndfile.h>

#include <memory>
#include <string>
#include <vector>

namespace fenlux
{

/** The kinds of container whose chunks travel byte for byte to an output of the same kind. */
enum class Container { none, riff, aiff };   // riff: WAV, RF64, BW64 and Wave64

/** A chunk of a RIFF-family or AIFF file that is neither its format nor its audio, as it was. */
struct Chunk
{
    std::string id;           // four characters ("bext", "(c) "); a Wave64 chunk of no RIFF name, its 16-byte GUID
    juce::MemoryBlock data;   // its body

    /** How notes name it: "iXML", "LIST adtl", "(c)". */
    juce::String name() const;

    /** Whether it is a list of this type ("LIST" "adtl"). */
    bool isList (const char* type) const;
};

/** What a file holds besides its samples, carried from input to output where both formats hold
    it: every chunk of a WAV-family or AIFF file (byte for byte to the same kind, positions scaled
    to a new rate), tags (merged from every place the file keeps them), the ID3v2 frames as they
    were (to every output that holds ID3v2), pictures, and cue points (to the other kind). */
struct Metadata
{
    typedef SF_CUES_VAR (1024) Cues;

    Container container = Container::none;
    double sampleRate = 0;   // the file's, which positions in its chunks count in
    std::vector<Chunk> chunks;

    /** Tags by the names TagLib gives them across formats (TITLE, ARTIST, DATE, ISRC,
        REPLAYGAIN_TRACK_GAIN...), each with all its values. */
    std::vector<std::pair<juce::String, juce::StringArray>> tags;

    /** The ID3v2 frames of an MP3, or of a WAV's or AIFF's ID3 chunk, each rendered as it was read;
        and those that no other kind of tag holds (a rating, private data), as notes name them. */
    std::vector<juce::MemoryBlock> id3Frames;
    juce::StringArray id3Only;

    struct Picture
    {
        juce::String mimeType, description;
        int type = 3;   // the ID3v2 and FLAC picture type: 3 is the front cover
        juce::MemoryBlock data;
    };
    std::vector<Picture> pictures;

    /** Cue points (WAV cue, AIFF MARK), as libsndfile reads them, for an output of the other kind. */
    std::shared_ptr<Cues> cues;

    /** What was not read: chunks after a stream's audio past the limit kept of them. */
    juce::StringArray unread;

    /** The tags as libsndfile's strings, for an output that only libsndfile writes (a stream). */
    static constexpr std::pair<int, const char*> libsndfileStrings[] = {
        { SF_STR_TITLE, "TITLE" }, { SF_STR_COPYRIGHT, "COPYRIGHT" }, { SF_STR_SOFTWARE, "ENCODEDBY" },
        { SF_STR_ARTIST, "ARTIST" }, { SF_STR_COMMENT, "COMMENT" }, { SF_STR_DATE, "DATE" }, { SF_STR_ALBUM, "ALBUM" },
        { SF_STR_LICENSE, "LICENSE" }, { SF_STR_TRACKNUMBER, "TRACKNUMBER" }, { SF_STR_GENRE, "GENRE" },
    };
};

} // namespace fenlux
