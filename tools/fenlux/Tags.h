#pragma once

// Tags, pictures and ID3v2 frames through TagLib, the library the field's taggers and players
// share; a WAV's or AIFF's through their own chunks (ID3, INFO, the AIFF text chunks), merged field
// by field, so that neither loses the other.

#include "Chunks.h"
#include "Metadata.h"

namespace fenlux
{

class OutputFile;
struct OutputFormat;

/** A file's tags, pictures and ID3v2 frames, as TagLib reads them from a descriptor open for
    reading; a WAV-family or AIFF file's from its chunks, already in the metadata. */
void readTags (int fd, Metadata&);

/** Tags, pictures and frames from the chunks in the metadata (its ID3 chunk first, then its INFO
    list or AIFF text chunks where they add a value), for a file or a stream. */
void readTagsFromChunks (Metadata&);

/** Whether a chunk's content travels as tags, to an output of another kind: an ID3 chunk, a LIST
    INFO (the fields tags name), an AIFF text chunk. */
bool carriesTags (const Chunk&);

/** The fields of a LIST INFO that no tag names (ITCH, ISRF...), as notes name them: "INFO ISRF". */
juce::StringArray fieldsWithoutTags (const Chunk&);

/** The chunks that carry the tags into a WAV-family or AIFF output: a LIST INFO of the fields it
    names (RIFF only), and an ID3 chunk ("id3 " in RIFF, "ID3 " in AIFF) of every frame as it was,
    every other tag and every picture. */
std::vector<Chunk> tagChunks (const Metadata&, Container);

/** Writes the tags, frames and pictures into a finished FLAC, Ogg Vorbis, Opus or MP3 output
    through the checked writer. Returns what the format could not hold, item by item. */
juce::StringArray writeTags (OutputFile&, const OutputFormat&, const Metadata&);

/** Everything in the metadata's tags and pictures, named item by item ("TITLE", "1 picture"), for
    a format that holds none of it. */
juce::StringArray everyTag (const Metadata&);

/** The metadata with its levels brought up to date with what a render made (REPLAYGAIN_* and
    R128_* tags, RVA2 frames): a track's gain and peak worked out again from the output's
    loudness and sample peak, where the input had them and the loudness is known; the rest dropped.
    `said` gets a note of each. */
Metadata withLevelsOf (const Metadata&, const std::optional<Loudness>& outputLoudness, float outputPeakDb, juce::StringArray& said);

} // namespace fenlux
