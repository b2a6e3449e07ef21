// fenlux's file layer in its parts: the header repair on crafted bytes, the quantiser's exactness
// and dither, and the stream to standard output going only forwards.

#include "HeaderRepair.h"
#include "Quantiser.h"
#include "StandardOutput.h"
#include "VectorPaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace fenlux;

namespace
{
    /** Chunks by id and size, each filled with its own size's low byte. */
    using Chunks = std::vector<std::pair<const char*, int>>;

    void writeChunks (juce::MemoryOutputStream& out, const Chunks& chunks, bool padded = true)
    {
        for (const auto& [id, size] : chunks)
        {
            out.write (id, 4);
            out.writeInt (size);
            for (int i = 0; i < size + (padded ? (size & 1) : 0); ++i)
                out.writeByte ((char) size);
        }
    }

    /** A WAV header (RIFF or RF64) followed by `held` bytes of samples, 16-bit stereo, with chunks
        before the data and after it. */
    std::vector<juce::uint8> wavBytes (bool rf64, juce::uint32 dataSize, juce::uint64 ds64DataSize, size_t held,
                                       const Chunks& before = {}, const Chunks& after = {})
    {
        juce::MemoryOutputStream out;
        out.write (rf64 ? "RF64" : "RIFF", 4);
        out.writeInt (rf64 ? -1 : (int) (36 + held));
        out.write ("WAVE", 4);
        if (rf64)
        {
            out.write ("ds64", 4);
            out.writeInt (28);
            out.writeInt64 (0);
            out.writeInt64 ((juce::int64) ds64DataSize);
            out.writeInt64 (0);
            out.writeInt (0);
        }
        out.write ("fmt ", 4);
        out.writeInt (16);
        for (int v : { 1, 2 })
            out.writeShort ((short) v);
        out.writeInt (48000);
        out.writeInt (48000 * 4);
        out.writeShort (4);
        out.writeShort (16);
        writeChunks (out, before);
        out.write ("data", 4);
        out.writeInt ((int) dataSize);
        for (size_t i = 0; i < held; ++i)
            out.writeByte ((char) i);
        writeChunks (out, after, false);
        const auto* p = static_cast<const juce::uint8*> (out.getData());
        return { p, p + out.getDataSize() };
    }

    ReadBytes readerOf (const std::vector<juce::uint8>& bytes)
    {
        return [&bytes] (juce::int64 offset, void* destination, size_t size)
        {
            if (offset < 0 || (size_t) offset + size > bytes.size())
                return false;
            std::memcpy (destination, bytes.data() + offset, size);
            return true;
        };
    }

    std::vector<juce::uint8> patched (std::vector<juce::uint8> bytes, const HeaderRepair& r)
    {
        for (const auto& [offset, value] : r.bytes)
            bytes[(size_t) offset] = value;
        return bytes;
    }

    juce::uint32 at32 (const std::vector<juce::uint8>& b, juce::int64 offset)  { return juce::ByteOrder::littleEndianInt (b.data() + offset); }
}

TEST (HeaderRepair, AFileIsReadForWhatItHolds)
{
    // Tags after the samples (an INFO list, an odd-sized id3 chunk whose pad byte is missing at the
    // end), and unknown chunks before them, one of an odd size with its pad byte.
    const Chunks tags { { "LIST", 26 }, { "id3 ", 11 } }, unknown { { "junk", 5 }, { "iXML", 12 } };

    struct Case { const char* what; bool rf64; juce::uint32 size; juce::uint64 ds64; size_t held; juce::int64 dataSize, ds64After; const char* note;
                  Chunks before = {}, after = {}; };
    const Case cases[] = {
        { "finished",            false, 400, 0,   400, 400,        -1,  "" },
        { "never finished",      false, 0,   0,   400, 0xffffffff, -1,  "its header gives a data size of 0 (a recording never finished); read the 100 frames" },
        { "streamed",            false, 0xffffffff, 0, 400, 0xffffffff, -1, "" },
        { "cut short",           false, 800, 0,   400, 800,        -1,  "is cut short: its header promises 200 frames, the file holds 100" },
        { "header only",         false, 0,   0,   0,   0,          -1,  "holds no audio (a header and nothing after it): read as empty" },
        { "RF64 finished",       true,  0xffffffff, 400, 400, 0xffffffff, 400, "" },
        { "RF64 never finished", true,  0xffffffff, 0,   400, 0xffffffff, 400, "read the 100 frames" },
        { "chunks before",       false, 400, 0,   400, 400,        -1,  "", unknown },
        { "chunks after",        false, 400, 0,   400, 400,        -1,  "", unknown, tags },
        { "empty, tagged",       false, 0,   0,   0,   0,          -1,  "holds no audio", unknown, tags },
        { "unfinished, chunks before", false, 0, 0, 400, 0xffffffff, -1, "read the 100 frames", unknown },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        const auto bytes = wavBytes (k.rf64, k.size, k.ds64, k.held, k.before, k.after);
        const auto header = readWavHeader (readerOf (bytes));
        ASSERT_TRUE (header.has_value());
        EXPECT_EQ (header->blockAlign, 4);
        juce::MemoryOutputStream trailing;
        writeChunks (trailing, k.after, false);
        EXPECT_EQ (header->dataStart, (juce::int64) (bytes.size() - k.held - trailing.getDataSize()));

        const auto repair = repairFileHeader (*header, (juce::int64) bytes.size(), "f.wav", readerOf (bytes));
        const auto after = patched (bytes, repair);
        EXPECT_EQ (at32 (after, header->sizeField), (juce::uint32) k.dataSize);
        if (k.ds64After >= 0)
            EXPECT_EQ ((juce::int64) juce::ByteOrder::littleEndianInt64 (after.data() + header->ds64 + 16), k.ds64After);
        EXPECT_EQ (repair.note.isEmpty(), juce::String (k.note).isEmpty()) << repair.note;
        EXPECT_TRUE (repair.note.contains (k.note)) << repair.note;
        EXPECT_EQ (repair.heldBytes, (juce::int64) (k.held + trailing.getDataSize()));
    }
}

TEST (HeaderRepair, AStreamIsReadToItsEnd)
{
    // A RIFF header with no size reads to the end of the stream; an unfinished RF64 header becomes
    // the RIFF one streaming writers send, byte for byte as long.
    for (const bool rf64 : { false, true })
    {
        SCOPED_TRACE (rf64 ? "RF64" : "RIFF");
        const auto bytes = wavBytes (rf64, rf64 ? 0xffffffff : 0, 0, 64);
        const auto header = readWavHeader (readerOf (bytes));
        ASSERT_TRUE (header.has_value());
        const auto repair = repairStreamHeader (*header, "standard input");
        const auto after = patched (bytes, repair);
        EXPECT_EQ (std::memcmp (after.data(), "RIFF", 4), 0);
        EXPECT_EQ (at32 (after, header->sizeField), 0xffffffffu);
        if (rf64)
        {
            EXPECT_EQ (at32 (after, 4), 0xffffffffu);
            EXPECT_EQ (std::memcmp (after.data() + header->ds64, "JUNK", 4), 0);
        }
        EXPECT_TRUE (repair.note.contains ("read to the end of the stream"));
    }

    const auto finished = wavBytes (false, 64, 0, 64);
    EXPECT_TRUE (repairStreamHeader (*readWavHeader (readerOf (finished)), "s").bytes.empty());
    EXPECT_EQ (readWavHeader (readerOf (finished))->promisedFrames(), 16);
}

TEST (HeaderRepair, BytesThatAreNoWavHeaderFindNothing)
{
    auto looping = wavBytes (false, 0, 0, 0);
    std::memcpy (looping.data() + 12, "JUNK", 4);   // the fmt chunk renamed, its size kept
    const auto truncated = std::vector<juce::uint8> (looping.begin(), looping.begin() + 20);
    auto huge = wavBytes (false, 0, 0, 0);
    huge[16] = huge[17] = huge[18] = huge[19] = 0xff;   // a chunk that claims 4 GB before the data

    for (const auto& bytes : { std::vector<juce::uint8> { 'f', 'L', 'a', 'C' }, std::vector<juce::uint8> (12, 0), truncated, huge })
        EXPECT_FALSE (readWavHeader (readerOf (bytes)).has_value());

    const auto noFormat = readWavHeader (readerOf (looping));
    ASSERT_TRUE (noFormat.has_value());
    EXPECT_EQ (noFormat->promisedFrames(), -1) << "no fmt chunk, no frame size";
}

// The quantiser runs on every vector path; up to 16 bits it also hands out 16-bit words, the same
// integers in half the width.
TEST (Quantiser, EveryStepComesBackAsItsIntegerAndTheRestRoundsToTheNearest)
{
    onEveryVectorPath ([] (const char*)
    {
        for (const int bits : { 8, 16, 24 })
        {
            SCOPED_TRACE (bits);
            Quantiser q (bits, Dither::none);
            const auto scale = (double) (1LL << (bits - 1));
            const auto step = (juce::int64) std::max<juce::int64> (1, (1LL << bits) / 70000);

            std::vector<float> samples, values;
            std::vector<juce::int64> expected;
            for (juce::int64 k = -(juce::int64) scale; k < (juce::int64) scale; k += step)
            {
                samples.push_back ((float) ((double) k / scale));
                expected.push_back (k);
            }
            std::vector<std::int32_t> integers (samples.size());
            values.resize (samples.size());
            EXPECT_EQ (q.run (samples.data(), integers.data(), values.data(), samples.size()), 0);
            for (size_t i = 0; i < samples.size(); ++i)
            {
                ASSERT_EQ (integers[i], (std::int32_t) ((juce::uint32) expected[i] << (32 - bits))) << samples[i];
                ASSERT_EQ (values[i], samples[i]);
            }

            if (bits <= 16)
            {
                std::vector<std::int16_t> words (samples.size());
                EXPECT_EQ (q.run (samples.data(), words.data(), values.data(), samples.size()), 0);
                for (size_t i = 0; i < samples.size(); ++i)
                    ASSERT_EQ (words[i], integers[i] >> 16) << samples[i];
            }
        }

        // Between steps: to the nearest, half to even; past full scale (beyond +-1, as a float
        // render shows it): clipped and counted, while 1.0 itself becomes the largest word, less
        // than a step from it, and is not an over. At 24 bits, in double: 2^-23 is a step there,
        // and 2.5 steps round to 2.
        Quantiser q16 (16, Dither::none), q24 (24, Dither::none);
        const float in[] = { 0.4f / 32768, 0.5f / 32768, 1.5f / 32768, -0.6f / 32768, 1.0f, -1.0f, 2.0f, -1.0001f, 2.5f / 8388608 };
        const int out[] = { 0, 0, 2, -1, 32767, -32768, 32767, -32768, 0 };
        const int out24[] = { 102, 128, 384, -154, 8388607, -8388608, 8388607, -8388608, 2 };
        std::int32_t integers[9], integers24[9];
        std::int16_t words[9];
        float values[9];
        EXPECT_EQ (q16.run (in, integers, values, 9), 2);
        EXPECT_EQ (q16.run (in, words, values, 9), 2);
        EXPECT_EQ (q24.run (in, integers24, values, 9), 2);
        for (int i = 0; i < 9; ++i)
        {
            EXPECT_EQ (integers[i] >> 16, out[i]) << in[i];
            EXPECT_EQ (words[i], out[i]) << in[i];
            EXPECT_EQ (integers24[i] >> 8, out24[i]) << in[i];
        }
    });
}

TEST (Quantiser, TpdfDitherIsWhiteNoiseOfHalfAStepThatCarriesNothingOfTheSignal)
{
    constexpr int n = 1 << 18;
    std::vector<float> sine (n);
    for (int i = 0; i < n; ++i)
        sine[(size_t) i] = (float) (0.25 * std::sin (0.01 * i) / 32768.0);   // a quarter of a step: rounding alone keeps none of it

    std::vector<std::int32_t> first;
    onEveryVectorPath ([&] (const char*)
    {
        std::vector<std::int32_t> integers (n);
        std::vector<float> values (n);
        Quantiser q (16, Dither::tpdf);
        q.run (sine.data(), integers.data(), values.data(), n);

        double mean = 0, power = 0, correlation = 0, sinePower = 0;
        for (int i = 0; i < n; ++i)
        {
            const auto error = ((double) values[(size_t) i] - sine[(size_t) i]) * 32768.0;
            mean += error;
            power += error * error;
            correlation += error * sine[(size_t) i] * 32768.0;
            sinePower += std::pow (sine[(size_t) i] * 32768.0, 2);
        }
        mean /= n;
        EXPECT_NEAR (mean, 0.0, 0.01);
        EXPECT_NEAR (std::sqrt (power / n), 0.5, 0.01) << "TPDF of one step plus rounding: a quarter of a step squared";
        EXPECT_NEAR (correlation / sinePower, 0.0, 0.02) << "the error holds nothing of the signal";

        // The average of the dithered output follows the signal below one step.
        double follow = 0;
        for (int i = 0; i < n; ++i)
            follow += (double) values[(size_t) i] * sine[(size_t) i];
        EXPECT_NEAR (follow / ((double) sinePower / (32768.0 * 32768.0)), 1.0, 0.05);

        // The same dither however the stream is cut into calls, in 16-bit words as in 32; and on
        // every path (the dither is integer arithmetic, the rest fuses nothing).
        Quantiser cut (16, Dither::tpdf);
        std::vector<std::int16_t> again (n);
        std::vector<float> scratch (n);
        for (size_t done = 0, piece = 1; done < (size_t) n; done += piece, piece = piece * 7 % 1031 + 1)
        {
            piece = std::min (piece, (size_t) n - done);
            cut.run (sine.data() + done, again.data() + done, scratch.data() + done, piece);
        }
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (again[(size_t) i], integers[(size_t) i] >> 16) << i;

        if (first.empty())
            first = integers;
        EXPECT_EQ (integers, first);
    });
}

TEST (StreamSink, GoesOnlyForwards)
{
    auto* tmp = std::tmpfile();
    ASSERT_NE (tmp, nullptr);
    StreamSink sink (::fileno (tmp), true);
    auto io = sink.io();

    const auto header = wavBytes (false, 1000, 0, 0);
    EXPECT_EQ (io.write (header.data(), (sf_count_t) header.size(), &sink), (sf_count_t) header.size());
    const char samples[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    EXPECT_EQ (io.write (samples, 8, &sink), 8);

    // A seek back and a rewrite (the header at the close) is dropped; a seek ahead leaves zeros.
    io.seek (0, SEEK_SET, &sink);
    EXPECT_EQ (io.write (header.data(), (sf_count_t) header.size(), &sink), (sf_count_t) header.size());
    io.seek ((sf_count_t) header.size() + 12, SEEK_SET, &sink);
    EXPECT_EQ (io.write (samples, 4, &sink), 4);
    // A write that overlaps what went: only its new part goes.
    io.seek ((sf_count_t) header.size() + 14, SEEK_SET, &sink);
    EXPECT_EQ (io.write (samples, 4, &sink), 4);
    EXPECT_FALSE (sink.hasFailed());

    std::vector<juce::uint8> written (header.size() + 18);
    std::rewind (tmp);
    ASSERT_EQ (std::fread (written.data(), 1, written.size() + 1, tmp), written.size());
    std::fclose (tmp);

    EXPECT_EQ (at32 (written, 4), 0xffffffffu) << "the RIFF size, unknown";
    EXPECT_EQ (at32 (written, (juce::int64) header.size() - 4), 0xffffffffu) << "the data size, unknown";
    const auto* body = written.data() + header.size();
    EXPECT_EQ (std::memcmp (body, samples, 8), 0);
    EXPECT_EQ (body[8] | body[9] | body[10] | body[11], 0) << "the gap a seek ahead left";
    EXPECT_EQ (std::memcmp (body + 12, samples, 4), 0);
    EXPECT_EQ (std::memcmp (body + 16, samples + 2, 2), 0) << "of the overlapping write, what had not gone";
}

TEST (StreamSink, AFailedWriteIsKeptWithItsReason)
{
    int ends[2];
    ASSERT_EQ (::pipe (ends), 0);
    ::close (ends[0]);
    std::signal (SIGPIPE, SIG_IGN);
    StreamSink sink (ends[1], false);
    auto io = sink.io();
    const char bytes[4] = {};
    EXPECT_EQ (io.write (bytes, 4, &sink), 0);
    EXPECT_TRUE (sink.hasFailed());
    EXPECT_EQ (sink.getError(), EPIPE);
    EXPECT_EQ (io.write (bytes, 4, &sink), 0) << "nothing more goes once a write failed";
    ::close (ends[1]);
}
