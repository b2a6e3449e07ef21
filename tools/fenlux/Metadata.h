#pragma once

// What a file holds besides its samples.

#include <juce_core/juce_core.h>

#include <sndfile.h>

#include <memory>
#include <vector>

namespace fenlux
{

/** What a file holds besides its samples, carried from input to output where both formats hold it:
    tags and pictures (ID3v2, Vorbis comments, FLAC pictures, RIFF INFO, AIFF chunks: read and
    written through TagLib), the broadcast extension (bext) and cue points with their labels
    (through libsndfile, and a WAV's adtl chunk as it was). */
struct Metadata
{
    typedef SF_BROADCAST_INFO_VAR (8192) Bext;   // libsndfile takes less than its own 16 K
    typedef SF_CUES_VAR (1024) Cues;

    std::shared_ptr<Bext> bext;
    std::shared_ptr<Cues> cues;

    /** Tags by the names TagLib gives them across formats (TITLE, ARTIST, DATE, ISRC,
        REPLAYGAIN_TRACK_GAIN...), each with all its values. */
    std::vector<std::pair<juce::String, juce::StringArray>> tags;

    struct Picture
    {
        juce::String mimeType, description;
        int type = 3;   // the ID3v2 and FLAC picture type: 3 is the front cover
        juce::MemoryBlock data;
    };
    std::vector<Picture> pictures;

    /** A WAV's RIFF INFO fields as they were (ISFT, ICOP, ITCH...), for a WAV output. */
    std::vector<std::pair<juce::String, juce::String>> riffInfo;

    /** A WAV's LIST chunk of type adtl (the cue points' labels and notes), header and all. */
    juce::MemoryBlock cueLabels;

    /** The tags as libsndfile's strings, for an output that only libsndfile writes (a stream). */
    static constexpr std::pair<int, const char*> libsndfileStrings[] = {
        { SF_STR_TITLE, "TITLE" }, { SF_STR_COPYRIGHT, "COPYRIGHT" }, { SF_STR_SOFTWARE, "ENCODEDBY" },
        { SF_STR_ARTIST, "ARTIST" }, { SF_STR_COMMENT, "COMMENT" }, { SF_STR_DATE, "DATE" }, { SF_STR_ALBUM, "ALBUM" },
        { SF_STR_LICENSE, "LICENSE" }, { SF_STR_TRACKNUMBER, "TRACKNUMBER" }, { SF_STR_GENRE, "GENRE" },
    };
};
} // namespace fenlux
