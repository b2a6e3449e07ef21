#pragma once

// The chunks of WAV-family (RIFF, RF64, BW64, Wave64) and AIFF files: read from an input by
// position or from a stream, their positions scaled to a new rate, and appended to an output after
// its audio with the container's size mended. A chunk fenlux does not understand travels as it was.

#include "HeaderRepair.h"
#include "LoudnessMeter.h"
#include "Metadata.h"

#include <optional>

namespace fenlux
{

class OutputFile;

/** Every chunk of a file of `fileSize` bytes but the container's own (its header, format and audio,
    RF64's sizes, filler), in file order, into the metadata, with which container it is (none for
    other files). A chunk too large to be metadata is named in `unread`. */
void readChunks (const ReadBytes&, juce::int64 fileSize, Metadata&);

/** The same for a stream: what came before its audio (from its first byte), and what came after
    (a list of whole chunks). */
void readStreamChunks (const std::vector<juce::uint8>& head, const std::vector<juce::uint8>& tail, Metadata&);

/** Which container an output of this libsndfile major format is. */
Container containerOf (int majorFormat);

/** Adds chunks to a finished WAV, RF64, Wave64 or AIFF file (as its first bytes say) and mends the
    container's size: after the audio, or in Wave64 before it, the audio moved along to make room
    (libsndfile's Wave64 reader takes what follows the audio for samples). False, with nothing
    written, where the file could not hold them (a plain WAV would pass 4 GB). */
bool appendChunks (OutputFile&, const std::vector<Chunk>&);

/** Positions in samples scaled by `ratio` (an output rate over the input's), each to the nearest
    sample, halves away from zero: cue points, smpl loops (and its sample period, for
    `outputRate`), ltxt lengths, AIFF markers and bext's time reference. True if the chunk holds no
    other positions; false for one that may (iXML, axml, cart, anything fenlux does not know),
    kept as written. */
bool scalePositions (Chunk&, double ratio, double outputRate);

/** A bext chunk brought up to date: its coding history gains `line`, and as version 2 or later its
    loudness fields (EBU Tech 3285: hundredths, 0x7FFF where unknown) carry `loudness`. */
void updateBext (Chunk&, const juce::String& line, const std::optional<Loudness>& loudness);

/** Whether a chunk holds levels of the audio (PEAK, levl), which a render makes stale. */
bool holdsLevels (const Chunk&);

/** A LIST INFO chunk's fields (INAM, ICRD...) with their texts, or an AIFF text chunk (NAME, AUTH,
    (c) , ANNO) as one field: read as UTF-8 where they are, else as Latin-1. */
std::vector<std::pair<std::string, juce::String>> textFields (const Chunk&);

/** A LIST INFO chunk of these fields. */
Chunk infoChunk (const std::vector<std::pair<std::string, juce::String>>& fields);

} // namespace fenlux
