/*
 * Walks the chunks of a WAV header and works out which of its bytes must read differently for
 * audio with an unfilled data size to be decoded. readWavHeader gathers the positions and sizes;
 * repairFileHeader, which knows the file's length, or repairStreamHeader, which has none, turns
 * them into a HeaderRepair. That is a list of single-byte replacements by absolute offset, plus a
 * note for the user. Nothing here writes to the input.
 */
#include "HeaderRepair.h"

#include <cstring>

namespace fenlux
{

namespace
{
    // A header whose data chunk does not start within 16 MiB is given up, so a stream is not read
    // through in search of one.
    constexpr juce::int64 searchLimit = 1 << 24;

    juce::int64 littleEndian64 (const unsigned char* p)
    {
        return (juce::int64) juce::ByteOrder::littleEndianInt64 (p);
    }

    // Lowest byte first, as RIFF stores numbers: 0x01020304 becomes 04 03 02 01 from `offset` on.
    void replace32 (HeaderRepair& r, juce::int64 offset, juce::uint32 value)
    {
        for (int i = 0; i < 4; ++i)
            r.bytes.push_back ({ offset + i, (juce::uint8) (value >> (8 * i)) });
    }

    void replace64 (HeaderRepair& r, juce::int64 offset, juce::uint64 value)
    {
        for (int i = 0; i < 8; ++i)
            r.bytes.push_back ({ offset + i, (juce::uint8) (value >> (8 * i)) });
    }

    void replaceText (HeaderRepair& r, juce::int64 offset, const char* fourCharacters)
    {
        for (int i = 0; i < 4; ++i)
            r.bytes.push_back ({ offset + i, (juce::uint8) fourCharacters[i] });
    }
}

// Tells metadata from audio after a data chunk of size 0: the range counts as chunks if walking it
// from header to header ends exactly at `to`. An empty range gives false, so callers test for that
// themselves.
bool onlyChunksBetween (const ReadBytes& read, juce::int64 from, juce::int64 to)
{
    auto pos = from;
    for (; pos + 8 <= to;)
    {
        unsigned char chunk[8];
        if (! read (pos, chunk, sizeof (chunk)))
            return false;
        // Chunk ids are printable ASCII; samples taken for a header will mostly fail here.
        for (int i = 0; i < 4; ++i)
            if (chunk[i] < 0x20 || chunk[i] > 0x7e)
                return false;
        const auto size = (juce::int64) juce::ByteOrder::littleEndianInt (chunk + 4);
        // Chunks start on even offsets and the pad byte is not counted in the size: a size of 5
        // moves on by 8 + 5 + 1 = 14.
        pos += 8 + size + (size & 1);
        // A last chunk of odd size may lack its pad byte, which puts the position one past the
        // end.
        if (pos == to + 1 && (size & 1) != 0)
            return true;
    }
    return pos == to && to > from;
}

// -1 where no count can be given. 192000 bytes declared in blocks of 4 promise 48000 frames.
juce::int64 WavHeader::promisedFrames() const
{
    if (blockAlign <= 0 || declared <= 0 || (! rf64 && declared == unknownSize) || ! isUncompressed())
        return -1;   // a codec's block is not a frame
    return declared / blockAlign;
}

// Returns on reaching the data chunk, so the format and the 64-bit sizes are known only if their
// chunks come before it, as they normally do.
std::optional<WavHeader> readWavHeader (const ReadBytes& read)
{
    unsigned char head[12];
    if (! read (0, head, sizeof (head)) || std::memcmp (head + 8, "WAVE", 4) != 0)
        return {};

    WavHeader h;
    if (std::memcmp (head, "RF64", 4) == 0 || std::memcmp (head, "BW64", 4) == 0)
        h.rf64 = true;
    else if (std::memcmp (head, "RIFF", 4) != 0)
        return {};

    juce::int64 ds64DataSize = -1;

    for (juce::int64 pos = 12; pos < searchLimit;)
    {
        unsigned char chunk[8];
        if (! read (pos, chunk, sizeof (chunk)))
            return {};

        const auto size = (juce::int64) juce::ByteOrder::littleEndianInt (chunk + 4);

        // The body starts with the 64-bit RIFF size, then the data size 8 bytes in, then the
        // sample count.
        if (std::memcmp (chunk, "ds64", 4) == 0 && size >= 24)
        {
            unsigned char sizes[24];
            if (read (pos + 8, sizes, sizeof (sizes)))
            {
                h.ds64 = pos;
                ds64DataSize = littleEndian64 (sizes + 8);
            }
        }
        else if (std::memcmp (chunk, "fmt ", 4) == 0 && size >= 14)
        {
            // 14 bytes reach the block size at offset 12. An extensible format keeps its real tag
            // in the first two bytes of the sub-format at offset 24, hence 26.
            unsigned char format[26];
            const auto extensible = size >= 26;
            if (read (pos + 8, format, extensible ? 26 : 14))
            {
                h.blockAlign = (int) juce::ByteOrder::littleEndianShort (format + 12);
                h.formatTag = (int) juce::ByteOrder::littleEndianShort (format);
                if (h.formatTag == 0xfffe && extensible)
                    h.formatTag = (int) juce::ByteOrder::littleEndianShort (format + 24);
            }
        }
        else if (std::memcmp (chunk, "data", 4) == 0)
        {
            h.sizeField = pos + 4;
            h.dataStart = pos + 8;
            h.declared = size;
            // The 32-bit field then only refers to ds64. If that chunk was absent, the size
            // becomes 0 and the repairs treat the recording as unfinished.
            if (h.rf64 && size == WavHeader::unknownSize)
                h.declared = std::max<juce::int64> (0, ds64DataSize);
            return h;
        }

        pos += 8 + size + (size & 1);
    }

    return {};
}

// Takes plain RIFF only, and returns the first match: the position of its 8-byte header, and the
// size of the body without it. A `listType` such as INFO must also match the body's first four
// bytes.
std::optional<RiffChunk> findChunk (const ReadBytes& read, juce::int64 fileSize, const char* id, const char* listType)
{
    unsigned char head[12];
    if (! read (0, head, sizeof (head)) || std::memcmp (head, "RIFF", 4) != 0 || std::memcmp (head + 8, "WAVE", 4) != 0)
        return {};

    for (juce::int64 pos = 12; pos + 8 <= fileSize;)
    {
        unsigned char chunk[12];
        if (! read (pos, chunk, 8))
            return {};
        const auto size = (juce::int64) juce::ByteOrder::littleEndianInt (chunk + 4);
        if (std::memcmp (chunk, id, 4) == 0
            && (listType == nullptr || (size >= 4 && read (pos + 8, chunk + 8, 4) && std::memcmp (chunk + 8, listType, 4) == 0)))
            return RiffChunk { pos, size };
        pos += 8 + size + (size & 1);
    }
    return {};
}

HeaderRepair repairFileHeader (const WavHeader& h, juce::int64 fileSize, const juce::String& name, const ReadBytes& read)
{
    HeaderRepair r;
    r.heldBytes = std::max<juce::int64> (0, fileSize - h.dataStart);
    const auto framesHeld = h.blockAlign > 0 && h.isUncompressed() ? r.heldBytes / h.blockAlign : -1;

    // Must be tested first: raising the size of a truly empty file would turn the chunks after its
    // data header into samples.
    if (h.declared == 0 && (r.heldBytes == 0 || onlyChunksBetween (read, h.dataStart, fileSize)))
    {
        r.note = name + " holds no audio (a header and nothing after it): read as empty";
    }
    else if (h.declared == 0)
    {
        // The size a recorder never came back to fill in: what the file holds.
        if (h.rf64)
        {
            replace32 (r, h.sizeField, (juce::uint32) WavHeader::unknownSize);
            if (h.ds64 >= 0)
            {
                // Counted from the chunk's id, the RIFF size is at 8 and the data size at 16. The
                // RIFF size leaves out the file's first 8 bytes.
                replace64 (r, h.ds64 + 8, (juce::uint64) fileSize - 8);
                replace64 (r, h.ds64 + 16, (juce::uint64) r.heldBytes);
            }
        }
        else
        {
            // libsndfile reads an unknown size up to the end of the file.
            replace32 (r, h.sizeField, (juce::uint32) WavHeader::unknownSize);
        }
        r.note = name + ": its header gives a data size of 0 (a recording never finished); read the "
                 + (framesHeld >= 0 ? juce::String (framesHeld) + " frames" : juce::String ("samples")) + " that are there";
    }
    else if (h.declared > r.heldBytes && (h.rf64 || h.declared != WavHeader::unknownSize) && h.promisedFrames() >= 0)
    {
        // Only the note is set here; the header's bytes stay as they are.
        r.note = name + " is cut short: its header promises " + juce::String (h.promisedFrames()) + " frames, the file holds "
                 + juce::String (framesHeld) + "; rendered those";
    }

    return r;
}

// A stream's length cannot be known in advance, so any declared size is left alone and a size of 0
// becomes "unknown".
HeaderRepair repairStreamHeader (const WavHeader& h, const juce::String& name)
{
    HeaderRepair r;
    if (h.declared != 0)
        return r;

    if (h.rf64)
    {
        // The same header as the RIFF one streaming writers send: sizes unknown, ds64 skipped.
        replaceText (r, 0, "RIFF");
        replace32 (r, 4, (juce::uint32) WavHeader::unknownSize);
        // The new id is as long as the old, so no later offset moves, and a reader skips the chunk
        // as filler.
        if (h.ds64 >= 0)
            replaceText (r, h.ds64, "JUNK");
    }
    replace32 (r, h.sizeField, (juce::uint32) WavHeader::unknownSize);

    r.note = name + ": its " + (h.rf64 ? "RF64" : "WAV") + " header gives no data size (as a stream writer leaves it); "
             "read to the end of the stream";
    return r;
}

} // namespace fenlux
