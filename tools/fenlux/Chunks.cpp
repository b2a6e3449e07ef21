/*
 * Carries metadata chunks from an input to an output in the RIFF, Wave64 and AIFF families.
 * readChunks, or readStreamChunks for input held in memory, recognises the container and walks its
 * chunks, and keep stores those worth carrying in Metadata. The stored chunks can then be edited
 * in memory: positions rescaled, the bext chunk updated, text fields read or built. appendChunks
 * finally writes them into an output whose audio is already there and corrects the container's
 * size. A Chunk holds its payload without header or padding, and its id is four characters or, for
 * an unfamiliar Wave64 GUID, the 16 raw bytes.
 */
#include "Chunks.h"
#include "Outputs.h"

#include <cmath>
#include <cstring>

namespace fenlux
{

namespace
{
    // Wave64 names chunks by GUIDs; those of RIFF's chunks are their four characters followed by
    // one of two tails (RIFF's own lists use the second).
    constexpr unsigned char guidTail[12] = { 0xf3, 0xac, 0xd3, 0x11, 0x8c, 0xd1, 0x00, 0xc0, 0x4f, 0x8e, 0xdb, 0x8a };
    constexpr unsigned char listGuidTail[12] = { 0x2f, 0x91, 0xcf, 0x11, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00 };
    constexpr unsigned char w64Riff[16] = { 'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00 };

    /** The container's own chunks, which libsndfile writes for the output: format, audio, sizes. */
    bool isContainers (const std::string& id, Container c)
    {
        if (c == Container::aiff)
            return id == "COMM" || id == "SSND" || id == "FVER";
        for (const auto* own : { "fmt ", "data", "ds64", "fact", "JUNK", "junk", "PAD ", "FLLR", "wave" })
            if (id == own)
                return true;
        return false;
    }

    // Maps Wave64 ids onto the four-character ones so that the remaining code can treat both
    // alike. The lower-case list becomes "LIST"; a GUID with neither tail is kept whole, which
    // lets guidOfId restore it byte for byte.
    std::string idOfGuid (const unsigned char* guid)
    {
        if (std::memcmp (guid + 4, guidTail, 12) == 0)
            return std::string ((const char*) guid, 4);
        if (std::memcmp (guid + 4, listGuidTail, 12) == 0 && std::memcmp (guid, "list", 4) == 0)
            return "LIST";
        return std::string ((const char*) guid, 16);
    }

    // The reverse of idOfGuid. The id must have 4 or 16 characters, since that many are copied
    // without a check.
    void guidOfId (const std::string& id, unsigned char* guid)
    {
        if (id.size() == 16)
        {
            std::memcpy (guid, id.data(), 16);
        }
        else if (id == "LIST")
        {
            std::memcpy (guid, "list", 4);
            std::memcpy (guid + 4, listGuidTail, 12);
        }
        else
        {
            std::memcpy (guid, id.data(), 4);
            std::memcpy (guid + 4, guidTail, 12);
        }
    }

    juce::uint32 get32 (const void* p, bool bigEndian)
    {
        return bigEndian ? juce::ByteOrder::bigEndianInt (p) : juce::ByteOrder::littleEndianInt (p);
    }

    void put32 (void* p, juce::uint32 v, bool bigEndian)
    {
        const auto stored = bigEndian ? juce::ByteOrder::swapIfLittleEndian (v) : juce::ByteOrder::swapIfBigEndian (v);
        // Copied bytewise because p may lie at an unaligned offset inside a chunk.
        std::memcpy (p, &stored, 4);
    }

    /** Hands `take` each chunk from `pos` to `end`, one after another, while it returns true. */
    template <typename Take>
    void walk (const ReadBytes& read, juce::int64 pos, juce::int64 end, Container c, bool w64, Take&& take)
    {
        // Wave64 headers are a 16-byte GUID and a 64-bit size; the others are a 4-byte id and a
        // 32-bit size.
        const auto headerSize = w64 ? 24 : 8;
        while (pos + headerSize <= end)
        {
            unsigned char header[24];
            if (! read (pos, header, (size_t) headerSize))
                return;

            std::string id;
            juce::int64 size = 0;
            if (w64)
            {
                id = idOfGuid (header);
                // Wave64 counts the header in the size, so 24 comes off to leave the payload. A
                // stored size below 24 turns negative and ends the walk below, which could
                // otherwise step backwards.
                size = (juce::int64) juce::ByteOrder::littleEndianInt64 (header + 16) - 24;
            }
            else
            {
                id = std::string ((const char*) header, 4);
                size = get32 (header + 4, c == Container::aiff);
            }
            if (size < 0)
                return;
            // The size is passed as declared, even where it runs past `end`; keep does the
            // clipping.
            if (! take (id, pos + headerSize, size))
                return;
            pos += headerSize + size;
            // Wave64 aligns by file position: a chunk ending at 45 skips 3 bytes to 48, one ending
            // at 48 skips none. The others pad by the chunk's own size, so a payload of 5 bytes is
            // followed by one more.
            pos += w64 ? (8 - pos % 8) % 8 : (size & 1);
        }
    }

    /** A chunk as it was (as far as it goes, where the file cuts it short); one too large to be
        metadata is named instead. */
    void keep (const ReadBytes& read, const std::string& id, juce::int64 start, juce::int64 size, juce::int64 end, Metadata& m)
    {
        if (isContainers (id, m.container))
            return;
        Chunk chunk { id, {} };
        constexpr juce::int64 largest = 64 << 20;
        // Checked before memory is set aside, so a corrupt size cannot ask for gigabytes. The
        // limit is 67,108,864 bytes; a chunk of exactly that size is still kept.
        if (size > largest)
        {
            m.unread.add (chunk.name() + " (" + juce::String (size) + " bytes)");
            return;
        }
        // With 100 bytes declared at 1000 in a file that ends at 1040, 40 are kept.
        chunk.data.setSize ((size_t) std::max<juce::int64> (0, std::min (size, end - start)));
        if (chunk.data.getSize() > 0 && ! read (start, chunk.data.getData(), chunk.data.getSize()))
            return;
        m.chunks.push_back (std::move (chunk));
    }
}

//==============================================================================
juce::String Chunk::name() const
{
    if (id.size() == 16)
        return "Wave64 chunk " + juce::String::toHexString (id.data(), 16, 0);
    // The list's type sits in its first four bytes, giving names such as "LIST INFO".
    if (id == "LIST" && data.getSize() >= 4)
        return "LIST " + juce::String (static_cast<const char*> (data.getData()), 4).trimEnd();
    return juce::String (id).trimEnd();
}

bool Chunk::isList (const char* type) const
{
    return id == "LIST" && data.getSize() >= 4 && std::memcmp (data.getData(), type, 4) == 0;
}

Container containerOf (int majorFormat)
{
    // The mask drops the sample encoding, leaving the file type. The RIFF relatives share one
    // value because ids and byte order agree; appendChunks tells them apart by the file's first
    // bytes.
    switch (majorFormat & SF_FORMAT_TYPEMASK)
    {
        case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: case SF_FORMAT_RF64: case SF_FORMAT_W64: return Container::riff;
        case SF_FORMAT_AIFF: return Container::aiff;
        default: return Container::none;
    }
}

// Leaves the metadata untouched when the file is not one of the known containers. The kept chunks
// are added in file order.
void readChunks (const ReadBytes& read, juce::int64 fileSize, Metadata& m)
{
    unsigned char head[40];
    if (! read (0, head, 12))
        return;

    const auto wav = (std::memcmp (head, "RIFF", 4) == 0 || std::memcmp (head, "RF64", 4) == 0 || std::memcmp (head, "BW64", 4) == 0)
                     && std::memcmp (head + 8, "WAVE", 4) == 0;
    const auto aiff = std::memcmp (head, "FORM", 4) == 0 && (std::memcmp (head + 8, "AIFF", 4) == 0 || std::memcmp (head + 8, "AIFC", 4) == 0);
    // Refills `head`, which is why the two tests above come first. A file shorter than 40 bytes
    // fails this read but can still count as WAV or AIFF.
    const auto w64 = read (0, head, 40) && std::memcmp (head, w64Riff, 16) == 0;
    if (! wav && ! aiff && ! w64)
        return;

    m.container = aiff ? Container::aiff : Container::riff;
    juce::int64 ds64Data = -1;
    // Chunks start after id, size and type: 4 + 4 + 4 bytes, or 16 + 8 + 16 in Wave64.
    walk (read, w64 ? 40 : 12, fileSize, m.container, w64, [&] (const std::string& id, juce::int64 start, juce::int64 size)
    {
        // The payload opens with two 64-bit sizes, the RIFF size and then the audio's, hence the
        // offset of 8. The chunk then reaches keep, which drops it as the container's own.
        if (id == "ds64" && size >= 16)
        {
            unsigned char sizes[16];
            if (read (start, sizes, 16))
                ds64Data = (juce::int64) juce::ByteOrder::littleEndianInt64 (sizes + 8);
        }

        // The audio, its size as declared (RF64's in ds64). Where that size is not known, the
        // audio runs to the end; an empty data chunk is followed by chunks, or by nothing.
        if (id == "data" || id == "SSND")
        {
            // A size of 0xffffffff refers to ds64. If no ds64 came before, the value is still -1,
            // which counts as unknown and ends the walk, as does a size that reaches past the end
            // of the file.
            const auto declared = id == "data" && size == 0xffffffff ? ds64Data : size;
            if (declared == 0)
                return onlyChunksBetween (read, start, fileSize);
            return declared > 0 && start + declared <= fileSize;
        }

        keep (read, id, start, size, fileSize, m);
        return true;
    });
}

// Does the work of readChunks for input that cannot be seeked. A container already set by the
// caller means that the head is not parsed again. The tail has to begin on a chunk header, because
// walking it starts at offset 0 with 8-byte headers.
void readStreamChunks (const std::vector<juce::uint8>& head, const std::vector<juce::uint8>& tail, Metadata& m)
{
    const auto reader = [] (const std::vector<juce::uint8>& bytes)
    {
        return [&bytes] (juce::int64 offset, void* destination, size_t size)
        {
            // The sign is tested first, as a negative offset would become huge in the unsigned
            // comparison. Reads are all or nothing: a request that crosses the end copies no
            // bytes.
            if (offset < 0 || (size_t) offset + size > bytes.size())
                return false;
            std::memcpy (destination, bytes.data() + offset, size);
            return true;
        };
    };

    // Up to the audio (the head holds no more), then what came after it.
    if (m.container == Container::none)
        readChunks (reader (head), (juce::int64) head.size(), m);
    // Without a known container, neither the byte order nor the ids to leave out are settled, so
    // the tail cannot be interpreted.
    if (m.container == Container::none || tail.empty())
        return;
    walk (reader (tail), 0, (juce::int64) tail.size(), m.container, false, [&] (const std::string& id, juce::int64 start, juce::int64 size)
    {
        keep (reader (tail), id, start, size, (juce::int64) tail.size(), m);
        return true;
    });
}

//==============================================================================
bool appendChunks (OutputFile& out, const std::vector<Chunk>& chunks)
{
    // The refusals that return false are all decided before the first write, so after one of them
    // the output is unchanged. Failures while writing go through throwIfFailed instead.
    if (chunks.empty())
        return true;

    unsigned char head[16] = {};
    if (out.readAt (head, sizeof (head), 0) != (juce::int64) sizeof (head))
        return false;
    const auto w64 = std::memcmp (head, w64Riff, 16) == 0;
    const auto rf64 = std::memcmp (head, "RF64", 4) == 0 || std::memcmp (head, "BW64", 4) == 0;
    const auto aiff = std::memcmp (head, "FORM", 4) == 0;
    if (! w64 && ! rf64 && ! aiff && std::memcmp (head, "RIFF", 4) != 0)
        return false;

    // After the audio; in Wave64 before it, where libsndfile's reader looks (past the audio, it
    // reads the wrong bytes as samples), the audio then moved along to make room.
    auto at = out.getSize();
    if (w64)
    {
        at = -1;
        // Looks for the audio chunk and steps back over its 24-byte header, so that the insertion
        // point is the chunk's start. The callback returns false once it is found, which ends the
        // walk.
        walk ([&out] (juce::int64 offset, void* destination, size_t size) { return out.readAt (destination, size, offset) == (juce::int64) size; },
              40, out.getSize(), Container::riff, true, [&at] (const std::string& id, juce::int64 start, juce::int64)
        {
            if (id == "data")
                at = start - 24;
            return at < 0;
        });
        if (at < 0 || (at % 8) != 0)
            return false;
    }

    // Every chunk starts where the container's alignment wants it.
    juce::MemoryOutputStream bytes;
    // Pads by the position in the file, not by the length of `bytes`. In Wave64 with `at` 80, a
    // 5-byte payload ends at 80 + 24 + 5 = 109 and gets 3 zeros to reach 112; elsewhere an odd end
    // gets one.
    const auto pad = [&]
    {
        const auto end = at + (juce::int64) bytes.getDataSize();
        bytes.writeRepeatedByte (0, (size_t) ((w64 ? (end + 7) / 8 * 8 : end + (end & 1)) - end));
    };
    // Covers audio that ends on an odd byte. In Wave64 it adds nothing, as `at` was just checked
    // to be a multiple of 8.
    pad();
    for (const auto& c : chunks)
    {
        if (w64)
        {
            unsigned char guid[16];
            guidOfId (c.id, guid);
            bytes.write (guid, 16);
            bytes.writeInt64 ((juce::int64) c.data.getSize() + 24);
        }
        else
        {
            // A raw 16-byte Wave64 id has no four-character form, so it cannot go into the other
            // containers.
            if (c.id.size() != 4)
                return false;
            bytes.write (c.id.data(), 4);
            unsigned char size[4];
            // The declared size leaves out the padding that follows.
            put32 (size, (juce::uint32) c.data.getSize(), aiff);
            bytes.write (size, 4);
        }
        bytes.write (c.data.getData(), c.data.getSize());
        pad();
    }

    const auto total = out.getSize() + (juce::int64) bytes.getDataSize();
    // The 32-bit field counts what follows the first 8 bytes, hence total - 8. RF64 and Wave64
    // have 64-bit sizes and are exempt.
    if (! w64 && ! rf64 && total - 8 > 0xffffffffLL)
        return false;

    // The audio has to be moved before the gap is filled. If the move fails, the || skips the
    // write, which would otherwise land on audio still in place.
    if ((w64 && ! out.moveBytes (at, out.getSize(), (juce::int64) bytes.getDataSize()))
        || ! out.writeAt (bytes.getData(), bytes.getDataSize(), at))
        out.throwIfFailed();

    // The container's size: Wave64's in 64 bits, RF64's in its ds64 chunk, the others' in 32.
    if (w64)
    {
        // Wave64 counts the whole file, header included, and stores the size right after the
        // 16-byte GUID.
        const auto size = juce::ByteOrder::swapIfBigEndian ((juce::uint64) total);
        out.writeAt (&size, 8, 16);
    }
    else if (rf64)
    {
        // Offset 20 is the 12-byte file header plus the 8-byte header of ds64.
        const auto size = juce::ByteOrder::swapIfBigEndian ((juce::uint64) (total - 8));
        out.writeAt (&size, 8, 20);   // ds64 is the first chunk, its RIFF size first
    }
    else
    {
        unsigned char size[4];
        put32 (size, (juce::uint32) (total - 8), aiff);
        out.writeAt (size, 4, 4);
    }
    out.throwIfFailed();
    return true;
}

//==============================================================================
bool scalePositions (Chunk& c, double ratio, double outputRate)
{
    // Returns true when the positions were rescaled or the chunk is known to have none, false for
    // a chunk it cannot vouch for. One too short for its fixed fields also ends in false. At a
    // ratio of 48000/44100, position 44100 becomes 48000.
    auto* d = static_cast<unsigned char*> (c.data.getData());
    const auto n = (juce::int64) c.data.getSize();
    const auto scaled = [ratio] (juce::int64 position) { return (juce::int64) std::llround ((double) position * ratio); };
    const auto scale32 = [&] (juce::int64 at, bool bigEndian = false)
    {
        // A field that crosses the end of the data is left alone. Results stop at the largest
        // 32-bit value: 3,000,000,000 at a ratio of 2 becomes 4,294,967,295 instead of wrapping
        // round.
        if (at + 4 <= n)
            put32 (d + at, (juce::uint32) std::min<juce::int64> (0xffffffff, scaled (get32 (d + at, bigEndian))), bigEndian);
    };

    if (c.id == "cue " && n >= 4)
    {
        // Each point: its name, position, chunk, chunk start, block start and sample offset.
        for (juce::int64 i = 0, count = get32 (d, false); i < count && 4 + 24 * (i + 1) <= n; ++i)
        {
            // Points are 24 bytes each after the 4-byte count, so the first has its position at
            // byte 8 and its sample offset at 24. The loop trusts the length over the count: 52
            // bytes hold 2 points even if 10 are announced.
            scale32 (4 + 24 * i + 4);
            scale32 (4 + 24 * i + 20);
        }
        return true;
    }
    if (c.id == "smpl" && n >= 36)
    {
        // At 48000 Hz this is 20833.
        put32 (d + 8, (juce::uint32) std::llround (1.0e9 / outputRate), false);   // the sample period, in ns
        for (juce::int64 i = 0, count = get32 (d + 28, false); i < count && 36 + 24 * (i + 1) <= n; ++i)
        {
            // Loops follow the 36 fixed bytes, 24 bytes each, with start and end at 8 and 12
            // within them.
            scale32 (36 + 24 * i + 8);
            scale32 (36 + 24 * i + 12);
        }
        return true;
    }
    if (c.isList ("adtl"))
    {
        // ltxt: a cue point's id, then the length of the stretch it names.
        for (juce::int64 pos = 4; pos + 8 <= n;)
        {
            const auto size = (juce::int64) get32 (d + pos + 4, false);
            // 8 bytes of header and 4 of cue id come before the length, so a payload of at least 8
            // is needed to contain it. Other entries, such as labels, are stepped over.
            if (std::memcmp (d + pos, "ltxt", 4) == 0 && size >= 8)
                scale32 (pos + 12);
            pos += 8 + size + (size & 1);
        }
        return true;
    }
    if (c.id == "MARK" && n >= 2)
    {
        // Each marker: its id, position, and a name counted in its first byte, padded to even.
        juce::int64 pos = 2;
        for (int i = 0, count = juce::ByteOrder::bigEndianShort (d); i < count && pos + 7 <= n; ++i)
        {
            scale32 (pos + 2, true);
            // The count byte belongs to the padded text: a 4-letter name takes 1 + 4 = 5 bytes,
            // padded to 6, so its marker fills 12. The loop's pos + 7 bound ensures that the count
            // byte can be read.
            const auto text = 1 + (juce::int64) d[pos + 6];
            pos += 6 + text + (text & 1);
        }
        return true;
    }
    if (c.id == "bext" && n >= 346)
    {
        // The time reference is a 64-bit sample count stored as two halves, low first. One hour at
        // 44100 Hz, 158,760,000, becomes 172,800,000 at 48000 Hz.
        const auto reference = (juce::int64) get32 (d + 338, false) | ((juce::int64) get32 (d + 342, false) << 32);
        const auto moved = scaled (reference);
        put32 (d + 338, (juce::uint32) moved, false);
        put32 (d + 342, (juce::uint32) (moved >> 32), false);
        return true;
    }

    static const char* const withoutPositions[] = { "LIST", "id3 ", "ID3 ", "inst", "acid", "DISP", "umid", "NAME", "AUTH",
                                                    "ANNO", "(c) ", "INST", "APPL", "COMT", "chna", "PEAK", "levl", "CHAN" };
    // Among lists, only INFO is known to be free of positions; adtl was handled above, and other
    // types are refused.
    return std::any_of (std::begin (withoutPositions), std::end (withoutPositions), [&c] (const char* id) { return c.id == id; })
           && (c.id != "LIST" || c.isList ("INFO"));
}

void updateBext (Chunk& c, const juce::String& line, const std::optional<Loudness>& loudness)
{
    // The fixed fields take 602 bytes; the coding history follows, up to its first zero.
    constexpr size_t historyAt = 602, versionAt = 346, loudnessAt = 412;
    // Grown with zeros so that the fixed offsets below exist. This precedes taking `d`, since
    // growing may move the data.
    if (c.data.getSize() < historyAt)
        c.data.ensureSize (historyAt, true);
    auto* d = static_cast<char*> (c.data.getData());

    // The loudness fields exist from version 2 on; in earlier versions those bytes are reserved
    // and stay as they are.
    if (juce::ByteOrder::littleEndianShort (d + versionAt) >= 2)
    {
        const auto hundredths = [] (std::optional<double> x) -> juce::int16
        {
            // A loudness of -23.04 is stored as -2304. 0x7fff (32767) marks a missing or infinite
            // value, such as the loudness of silence, so real values are held to 32766 at most.
            return x.has_value() && std::isfinite (*x) ? (juce::int16) juce::jlimit (-32767.0, 32766.0, std::round (*x * 100.0)) : (juce::int16) 0x7fff;
        };
        const auto& l = loudness;
        const juce::int16 fields[] = {
            hundredths (l.has_value() ? l->integratedLufs : std::nullopt),
            hundredths (l.has_value() ? std::optional<double> (l->rangeLu) : std::nullopt),
            hundredths (l.has_value() ? std::optional<double> (l->truePeakDbtp) : std::nullopt),
            hundredths (l.has_value() ? l->maxMomentaryLufs : std::nullopt),
            hundredths (l.has_value() ? l->maxShortTermLufs : std::nullopt),
        };
        for (size_t i = 0; i < std::size (fields); ++i)
        {
            const auto f = juce::ByteOrder::swapIfBigEndian ((juce::uint16) fields[i]);
            std::memcpy (d + loudnessAt + 2 * i, &f, 2);
        }
    }

    const char* history = d + historyAt;
    // Old zero padding is dropped so that the new line joins the existing text directly; with no
    // zero present, the history runs to the end of the chunk. The line goes in as given, with
    // neither a line break nor a terminating zero added.
    const auto length = (size_t) (std::find (history, (const char*) d + c.data.getSize(), (char) 0) - history);
    // Built separately because `d` and `history` point into c.data, which the assignment below
    // replaces.
    juce::MemoryBlock updated (d, historyAt + length);
    updated.append (line.toRawUTF8(), line.getNumBytesAsUTF8());
    c.data = updated;
}

bool holdsLevels (const Chunk& c)
{
    return c.id == "PEAK" || c.id == "levl";
}

//==============================================================================
std::vector<std::pair<std::string, juce::String>> textFields (const Chunk& c)
{
    const auto text = [] (const char* p, size_t n)
    {
        n = (size_t) (std::find (p, p + n, (char) 0) - p);
        // Text that is not valid UTF-8 is read as Latin-1, where the byte value is the code point:
        // 0xE9 becomes é. The cast to unsigned char below keeps such bytes from turning negative.
        if (juce::CharPointer_UTF8::isValidString (p, (int) n))
            return juce::String::fromUTF8 (p, (int) n).trimEnd();
        juce::String latin1;
        for (size_t i = 0; i < n; ++i)
            latin1 += (juce::juce_wchar) (unsigned char) p[i];
        return latin1.trimEnd();
    };

    std::vector<std::pair<std::string, juce::String>> fields;
    const auto* d = static_cast<const char*> (c.data.getData());
    const auto n = c.data.getSize();
    if (c.isList ("INFO"))
    {
        for (size_t pos = 4; pos + 8 <= n;)
        {
            const auto size = (size_t) juce::ByteOrder::littleEndianInt (d + pos + 4);
            // A field that claims more than the chunk holds ends the reading; those before it are
            // kept.
            if (pos + 8 + size > n)
                break;
            fields.push_back ({ std::string (d + pos, 4), text (d + pos + 8, size) });
            pos += 8 + size + (size & 1);
        }
    }
    else if (c.id == "NAME" || c.id == "AUTH" || c.id == "(c) " || c.id == "ANNO")
    {
        // In these AIFF chunks the whole payload is the text, with no inner header.
        fields.push_back ({ c.id, text (d, n) });
    }
    return fields;
}

// Builds what textFields reads back. The ids must have four characters, as four bytes are written
// for each.
Chunk infoChunk (const std::vector<std::pair<std::string, juce::String>>& fields)
{
    juce::MemoryOutputStream bytes;
    bytes.write ("INFO", 4);
    for (const auto& [id, value] : fields)
    {
        // The size includes the zero but not the padding: "Take 5" has 6 + 1 = 7 bytes, then one
        // pad byte, so its field fills 16 with the header. An empty value still takes one byte.
        const auto size = value.getNumBytesAsUTF8() + 1;   // with its terminating zero
        bytes.write (id.data(), 4);
        bytes.writeInt ((int) size);
        bytes.write (value.toRawUTF8(), size);
        if ((size & 1) != 0)
            bytes.writeByte (0);
    }
    return { "LIST", bytes.getMemoryBlock() };
}

} // namespace fenlux
