#pragma once

// Tags and pictures through TagLib, the library the field's taggers and players share.

#include "Metadata.h"

namespace fenlux
{

class OutputFile;
struct OutputFormat;

/** A file's tags and pictures, as TagLib reads them from a descriptor open for reading; nothing
    for a file it does not know. */
void readTags (int fd, Metadata&);

/** Writes the tags and pictures into a finished output (WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3)
    through the checked writer. Returns what the format could not hold, item by item. */
juce::StringArray writeTags (OutputFile&, const OutputFormat&, const Metadata&);

/** Everything in the metadata, named item by item ("TITLE", "1 picture"), for a format that holds
    none of it. */
juce::StringArray everyTag (const Metadata&);

} // namespace fenlux
