/*
 * Sends rendered audio through libsndfile to a checked output file or to standard output, carries
 * the input's tags, cue points and chunks across, and decodes the finished file to prove it. A
 * constructor opens the library handle, blocks then go through write(), and close() ends the
 * encoding. Exactly one of the file adapter and the stream sink is set, and a null test on them
 * picks the path throughout. The frame count and the record of the words sent build up in write(),
 * and the read-back check compares the decoded file with them.
 */
#include "SoundOutput.h"
#include "HeaderRepair.h"
#include "OggReader.h"
#include "Libsndfile.h"
#include "Tags.h"
#include "Chunks.h"

#include <FLAC/stream_encoder.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fenlux
{

//==============================================================================
namespace
{

    int subtypeFor (const OutputSpec& spec)
    {
        // The result is OR-ed onto the format's own code. A lossy format's code already names its
        // codec in the sub-format bits, so zero leaves it as it is.
        if (spec.format->lossy)
            return 0;   // in the format's own code
        if (spec.isFloat)
            return SF_FORMAT_FLOAT;
        switch (spec.bits)
        {
            // WAV and Wave64 store 8-bit samples unsigned, the other containers signed, so the
            // same word length needs two codes.
            case 8:  return spec.format->majorFormat == SF_FORMAT_WAV || spec.format->majorFormat == SF_FORMAT_W64
                               ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
            case 16: return SF_FORMAT_PCM_16;
            case 24: return SF_FORMAT_PCM_24;
            default: return SF_FORMAT_PCM_32;
        }
    }
}

/** A file through libsndfile's virtual I/O into the checked writer, so that every write fenlux
    makes is checked the one way, and a failure names the file with the system's reason. */
struct SoundOutput::FileIo
{
    // Held by reference and not owned: the target must outlive this adapter.
    OutputFile& file;
    // The cursor libsndfile believes in. The file is read and written at explicit offsets, so the
    // place between calls is kept here.
    juce::int64 position = 0;

    static FileIo& of (void* user)  { return *static_cast<FileIo*> (user); }

    static sf_count_t length (void* user)  { return of (user).file.getSize(); }
    static sf_count_t tell (void* user)    { return of (user).position; }

    // Only moves the cursor and does no file access. With a file of 1000 bytes, SEEK_END and an
    // offset of -4 give position 996.
    static sf_count_t seek (sf_count_t offset, int whence, void* user)
    {
        auto& f = of (user);
        f.position = whence == SEEK_SET ? offset : (whence == SEEK_CUR ? f.position + offset : f.file.getSize() + offset);
        return f.position;
    }

    static sf_count_t read (void* data, sf_count_t count, void* user)
    {
        auto& f = of (user);
        const auto got = f.file.readAt (data, (size_t) count, f.position);
        f.position += got;
        return got;
    }

    // A block counts as written whole or not at all. On failure the cursor stays put and
    // libsndfile sees zero bytes; the system's reason stays with the file, to be raised by
    // throwIfFailed() in the code that called the library.
    static sf_count_t write (const void* data, sf_count_t count, void* user)
    {
        auto& f = of (user);
        if (! f.file.writeAt (data, (size_t) count, f.position))
            return 0;
        f.position += count;
        return count;
    }
};

SoundOutput::SoundOutput (OutputFile& target, const OutputSpec& s, double sampleRate, int channels,
                          const Metadata& metadata, juce::int64 expectedFrames)
    : spec (s), name (target.getTarget().getFullPathName()), numChannels (channels), rate (sampleRate),
      fileIo (std::make_unique<FileIo> (FileIo { target }))
{
    // WAV and AIFF count their bytes in 32 bits. A WAV file that will pass that, or whose length is
    // not known yet, is written as RF64; one that does not pass it turns back into plain WAV.
    const auto bytes = expectedFrames < 0 ? (juce::int64) -1 : expectedFrames * channels * (spec.isFloat ? 4 : spec.bits / 8);
    // The 1 MiB taken off the 32-bit limit leaves room for what is not samples. Five hours of
    // 24-bit stereo at 48 kHz are 864,000,000 frames of 6 bytes, or 5,184,000,000, and do not fit;
    // one hour, 1,036,800,000, does. An unknown length counts as not fitting.
    const auto fitsIn32Bits = bytes >= 0 && bytes < 0xffffffffLL - (1 << 20);
    // Only this local turns to RF64. The spec goes on saying WAV, so code that must know what was
    // really opened looks at info.format instead.
    auto major = spec.format->majorFormat;
    if (major == SF_FORMAT_WAV && ! fitsIn32Bits)
        major = SF_FORMAT_RF64;
    // Needs a known length: with none there is nothing to compare, and the file is opened.
    if (major == SF_FORMAT_AIFF && bytes >= 0 && ! fitsIn32Bits)
        throw Problem { target.getTarget().getFileName() + " would pass AIFF's 4 GB limit: write .wav (RF64), .w64 or .caf" };

    SF_INFO info {};
    info.samplerate = (int) sampleRate;
    info.channels = channels;
    info.format = major | subtypeFor (spec);
    if (! sf_format_check (&info))
        throw Problem { "cannot write " + name + ": " + spec.describe() + " at " + juce::String (info.samplerate) + " Hz is not a format libsndfile writes" };

    SF_VIRTUAL_IO io { FileIo::length, FileIo::seek, FileIo::read, FileIo::write, FileIo::tell };
    juce::String whyNot;
    // The library keeps the FileIo pointer and calls back through it until sf_close, so the
    // adapter lives on the heap, at an address that does not move, and must outlast the handle.
    file = openOneAtATime ([&] { return sf_open_virtual (&io, SFM_WRITE, &info, fileIo.get()); }, whyNot);
    if (file == nullptr)
    {
        // Opening can already write a header, so a disk error may show up here. The file's own
        // reason is raised first; the library's words are for when the file has none.
        target.throwIfFailed();
        throw Problem { "cannot write " + name + " as " + spec.describe() + ": " + whyNot };
    }

    open (info, metadata, expectedFrames);
}

// With no file behind it fileIo stays null, which makes finishMetadata() and checkWhenFinished()
// return at once. WAV is not turned into RF64 here, and the length is passed on as unknown.
SoundOutput::SoundOutput (const OutputSpec& s, double sampleRate, int channels, const Metadata& metadata)
    : spec (s), name ("standard output"), numChannels (channels), rate (sampleRate),
      stream (std::make_unique<StreamSink> (STDOUT_FILENO, s.format->majorFormat == SF_FORMAT_WAV))
{
    SF_INFO info {};
    info.samplerate = (int) sampleRate;
    info.channels = channels;
    info.format = spec.format->majorFormat | subtypeFor (spec);

    if (! sf_format_check (&info))
        throw Problem { "cannot write " + spec.describe() + " at " + juce::String (info.samplerate) + " Hz" };

    auto io = stream->io();
    juce::String whyNot;
    file = openOneAtATime ([&] { return sf_open_virtual (&io, SFM_WRITE, &info, stream.get()); }, whyNot);
    if (file == nullptr)
        throw Problem { "cannot write to standard output: " + whyNot };

    open (info, metadata, -1);
}

// The set-up both constructors share. It must run before the first samples, as libsndfile puts
// strings and cue points in the header.
void SoundOutput::open (SF_INFO& info, const Metadata& metadata, juce::int64 expectedFrames)
{
    // Needed just for an unknown length: the library then decides at sf_close whether the file
    // stays RF64. A known length that led to RF64 is past the limit already.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64 && expectedFrames < 0)
        sf_command (file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);

    if (spec.format->lossy)
    {
        double quality = 0.9;   // near transparent: what goes in is already mastered audio
        sf_command (file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof (quality));
    }

    if (stream != nullptr)
    {
        // A stream cannot be gone back to: what libsndfile writes into its header is all it keeps.
        juce::StringArray dropped;
        for (const auto& [key, values] : metadata.tags)
        {
            // A structured binding cannot be captured by a lambda in C++17, so the key gets an
            // ordinary name first.
            const auto& tagName = key;
            const auto* type = std::find_if (std::begin (Metadata::libsndfileStrings), std::end (Metadata::libsndfileStrings),
                                             [&tagName] (const auto& s) { return tagName == s.second; });
            // The end test comes first, so that the iterator is not followed when no string type
            // matches. A tag also needs exactly one value: one with two artists is dropped whole
            // and named, rather than cut to the first.
            if (type == std::end (Metadata::libsndfileStrings) || values.size() != 1
                || sf_set_string (file, type->first, values[0].toRawUTF8()) != 0)
                dropped.add (key);
        }
        // Chunks that carry tags are not named, since their tags have been dealt with one by one
        // above.
        for (const auto& c : metadata.chunks)
            if (! carriesTags (c))
                dropped.add (c.name());
        dropped.addArray (metadata.id3Only);
        if (! metadata.pictures.empty())
            dropped.add (juce::String ((int) metadata.pictures.size()) + (metadata.pictures.size() == 1 ? " picture" : " pictures"));
        if (! dropped.isEmpty())
            notes.add ("standard output as " + spec.format->name + " carries no " + dropped.joinIntoString (", ") + ": dropped");
        if ((spec.format->majorFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG)
            notes.add ("MP3 on standard output carries no gapless header: the encoder's delay stays at the start");
        return;
    }

    // Cue points cross to the other kind of container through libsndfile (a WAV's cue chunk, an
    // AIFF's markers), at the output's rate; Wave64 has no cue points of its own.
    const auto container = containerOf (spec.format->majorFormat);
    const auto type = info.format & SF_FORMAT_TYPEMASK;
    // Only for a different kind of container. Between files of the same kind finishMetadata()
    // copies the cue chunk itself, and setting the cues here as well would write them twice.
    if (metadata.cues != nullptr && container != Container::none && container != metadata.container
        && (type == SF_FORMAT_WAV || type == SF_FORMAT_RF64 || type == SF_FORMAT_AIFF))
    {
        // A copy, so that the caller's metadata keeps its positions at the input's rate.
        auto cues = *metadata.cues;
        const auto ratio = rate / metadata.sampleRate;
        for (juce::uint32 i = 0; i < cues.cue_count; ++i)
        {
            // From 44.1 to 48 kHz the ratio is about 1.0884, so a cue at frame 22050 lands on
            // 24000, the same half second.
            cues.cue_points[i].position = (juce::uint32) std::llround (cues.cue_points[i].position * ratio);
            cues.cue_points[i].sample_offset = (juce::uint32) std::llround (cues.cue_points[i].sample_offset * ratio);
        }
        // Remembered only when the library accepts the cues. Otherwise finishMetadata() lists the
        // cue chunk among what was dropped.
        if (sf_command (file, SFC_SET_CUE, &cues, sizeof (cues)) == SF_TRUE)
            cuesCrossed = true;
    }
}

// Completes a file's metadata by appending to the file itself, not through the libsndfile handle.
// What could not be carried across unchanged ends up in the notes. A stream was dealt with in
// open(), so nothing is left to do for it.
void SoundOutput::finishMetadata (const Metadata& input, const std::optional<Loudness>& loudness, float outputPeakDb)
{
    if (fileIo == nullptr)
        return;

    auto& out = fileIo->file;
    const auto m = withLevelsOf (input, loudness, outputPeakDb, notes);
    const auto container = containerOf (spec.format->majorFormat);
    const auto ratio = rate / m.sampleRate;
    const auto w64 = spec.format->majorFormat == SF_FORMAT_W64;
    // What the input's reader could not read starts the list of losses, so one note names it all.
    // The other two lists are chunks kept with their old positions and chunks left out because
    // their levels no longer hold.
    juce::StringArray dropped (m.unread), unscaled, stale;

    if (container != Container::none && container == m.container)
    {
        // The same kind: every chunk as it was, but for its positions at a new rate, the history
        // of what was done to the audio, and levels that are no longer the audio's.
        std::vector<Chunk> chunks;
        // Taken by value, because positions and history are changed below and the metadata must
        // stay as it was.
        for (auto c : m.chunks)
        {
            if (holdsLevels (c))
            {
                stale.add (c.name());
                continue;
            }
            // WAV, RF64 and AIFF chunk headers have room for a four-character id only, while
            // Wave64 uses 16-byte ids and can take the longer ones.
            if (c.id.size() != 4 && ! w64)
            {
                dropped.add (c.name());
                continue;
            }
            // The exact comparison is meant: equal rates divide to exactly 1.0, and the chunk then
            // goes through without being scaled. One that cannot be scaled is still kept, and only
            // named.
            if (! juce::exactlyEqual (ratio, 1.0) && ! scalePositions (c, ratio, rate))
                unscaled.add (c.name());
            // Adds a line of coding history to a broadcast WAV chunk. A 24-bit stereo render at 48
            // kHz gives "A=PCM,F=48000,W=24,M=stereo" and the tool's name; W is left out for float
            // and lossy outputs, which have no integer word length.
            if (c.id == "bext")
                updateBext (c, "A=" + juce::String (spec.isFloat ? "PCM" : (spec.format->lossy ? spec.format->name : "PCM"))
                                   + ",F=" + juce::String ((int) rate)
                                   + (spec.isFloat || spec.format->lossy ? juce::String() : ",W=" + juce::String (spec.bits))
                                   + ",M=" + (numChannels == 1 ? "mono" : "stereo") + ",T=fenlux " FENLUX_VERSION ";Dravik Compressor\r\n",
                            loudness);
            chunks.push_back (std::move (c));
        }
        // A failed append counts for the whole set, so every chunk in it is reported as dropped.
        if (! appendChunks (out, chunks))
            for (const auto& c : chunks)
                dropped.add (c.name());
    }
    else
    {
        // Another kind: tags travel as tags, cue points went with libsndfile; the rest is named.
        for (const auto& c : m.chunks)
        {
            // The tags in such a chunk are written again further down, so only its fields that
            // have no tag are lost.
            if (carriesTags (c))
                dropped.addArray (fieldsWithoutTags (c));
            else if (! ((c.id == "cue " || c.id == "MARK") && cuesCrossed))
                dropped.add (c.name());
        }

        if (container != Container::none)
        {
            if (! appendChunks (out, tagChunks (m, container)))
                dropped.addArray (everyTag (m));
        }
        else
        {
            // MP3 is excepted because it carries ID3 tags itself, where such fields have a place.
            if ((spec.format->majorFormat & SF_FORMAT_TYPEMASK) != SF_FORMAT_MPEG)
                dropped.addArray (m.id3Only);
            dropped.addArray (writeTags (out, *spec.format, m));
        }
    }

    if (! dropped.isEmpty())
        notes.add (spec.format->name + " cannot hold " + dropped.joinIntoString (", ") + ": dropped");
    if (! stale.isEmpty())
        notes.add (stale.joinIntoString (", ") + ": dropped, as the render changed the levels it gives");
    if (! unscaled.isEmpty())
        notes.add (unscaled.joinIntoString (", ") + " kept as written at the new rate: any positions in samples there count the input's");
}

// The body runs before the members are destroyed, so the callbacks still have their adapter or
// sink when sf_close writes its last bytes. After close() the handle is null and nothing happens;
// after an exception the result is ignored, as a destructor should not throw.
SoundOutput::~SoundOutput()
{
    if (file != nullptr)
        sf_close (file);
}

// Turns separate channels into frames, left then right: L0 R0 L1 R1. Takes one or two channels,
// anything but two being treated as mono, and `out` must have room for numFrames times numChannels
// samples.
void interleave (const float* const* channels, int numChannels, int numFrames, float* out)
{
    if (numChannels == 2)
    {
        for (int i = 0; i < numFrames; ++i)
        {
            out[2 * i] = channels[0][i];
            out[2 * i + 1] = channels[1][i];
        }
    }
    else
    {
        std::copy (channels[0], channels[0] + numFrames, out);
    }
}

// Writes one block in the form the output needs and returns how many samples were clipped or over
// full scale. Whatever the form, the words are recorded in `written` just as they go to
// libsndfile, because the read-back check compares against that record.
juce::int64 SoundOutput::write (const float* const* channels, int numFrames, const std::vector<int>* exact)
{
    const auto numSamples = (size_t) numFrames * (size_t) numChannels;
    interleaved.resize (numSamples);
    juce::int64 clipped = 0;

    // Does not return: it throws the most exact reason there is, first the file's, then the
    // stream's, and last what libsndfile says.
    const auto writeFailed = [this]
    {
        if (fileIo != nullptr)
            fileIo->file.throwIfFailed();
        if (stream != nullptr && stream->hasFailed())
            throw Problem { "cannot write to standard output: " + systemReason (stream->getError()) };
        throw Problem { "cannot write " + name + ": " + libraryReason (file) };
    };

    interleave (channels, numChannels, numFrames, interleaved.data());
    framesWritten += numFrames;

    if (spec.isFloat || spec.format->lossy)
    {
        // The overs are counted as everywhere: a float keeps them, a lossy format's encoder gets
        // them clipped, as its decoders would clip them.
        for (auto& x : interleaved)
        {
            // Full scale itself is not an over. A sample of -1.3 counts once for either kind of
            // output; it stays -1.3 in a float file and becomes -1.0 for a lossy encoder.
            const auto over = std::abs (x) > 1.0f;
            clipped += over;
            x = over && spec.format->lossy ? std::copysign (1.0f, x) : x;
        }

        written.add (interleaved.data(), numSamples);
        // The sf_writef calls count frames, not samples, so the result is compared with numFrames
        // even for stereo.
        if (sf_writef_float (file, interleaved.data(), numFrames) != numFrames)
            writeFailed();
        return clipped;
    }

    // Shortened to the word length, dithered if chosen, and clipped at the format's limits; up to
    // 16 bits, handed over as 16-bit words.
    if (quantiser == nullptr)
        quantiser = std::make_unique<Quantiser> (spec.bits, spec.dither);

    // Eight-bit output takes this branch too. decodeOutput() splits at the same word length, and
    // the two must stay alike, or the words compared later would be of different types.
    if (spec.bits <= 16)
    {
        shorts.resize (numSamples);
        clipped = quantiser->run (interleaved.data(), shorts.data(), interleaved.data(), numSamples);
        written.add (shorts.data(), numSamples);
        if (sf_writef_short (file, shorts.data(), numFrames) != numFrames)
            writeFailed();
        return clipped;
    }

    // In stereo, k = 5 is frame 2 of channel 1. If the float there still equals the integer that
    // was read, scaled, the processor left it alone and that integer replaces the quantiser's. The
    // integer 16777217 shows why: as a float it is 16777216, and its last bit would be lost.
    // Dither rules this out, as it is meant to change every sample.
    integers.resize (numSamples);
    clipped = quantiser->run (interleaved.data(), integers.data(), interleaved.data(), numSamples);

    // 32-bit integers the processor left alone go back as they were read (a float holds only 24
    // of their bits).
    if (exact != nullptr && exact->size() == numSamples && spec.bits == 32 && spec.dither == Dither::none)
        for (size_t k = 0; k < numSamples; ++k)
            if (juce::exactlyEqual ((double) channels[k % (size_t) numChannels][k / (size_t) numChannels], (double) ((float) (*exact)[k] * fromInt32)))
                integers[k] = (*exact)[k];

    // Recorded after the exact integers are put back, so that the record matches what the file
    // receives.
    written.add (integers.data(), numSamples);
    if (sf_writef_int (file, integers.data(), numFrames) != numFrames)
        writeFailed();
    return clipped;
}

//==============================================================================
namespace
{
    /** A FLAC stream that holds no samples, as libFLAC writes it (libsndfile writes nothing at
        all when it is given none). */
    std::vector<unsigned char> emptyFlac (int sampleRate, int numChannels, int bits)
    {
        // Filled by the encoder's callback. It comes back empty if the encoder refuses the
        // settings or cannot finish.
        std::vector<unsigned char> bytes;
        auto* encoder = FLAC__stream_encoder_new();
        FLAC__stream_encoder_set_channels (encoder, (uint32_t) numChannels);
        FLAC__stream_encoder_set_bits_per_sample (encoder, (uint32_t) bits);
        FLAC__stream_encoder_set_sample_rate (encoder, (uint32_t) sampleRate);
        // libFLAC wants a plain C function, which a lambda becomes only without captures, so the
        // vector comes in through the user pointer.
        const auto write = [] (const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t n, uint32_t, uint32_t, void* user)
        {
            auto& out = *static_cast<std::vector<unsigned char>*> (user);
            out.insert (out.end(), buffer, buffer + n);
            return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
        };
        // Finishing is part of making the bytes, and is not tried if starting failed. The encoder
        // is deleted either way.
        if (FLAC__stream_encoder_init_stream (encoder, write, nullptr, nullptr, nullptr, &bytes) != FLAC__STREAM_ENCODER_INIT_STATUS_OK
            || ! FLAC__stream_encoder_finish (encoder))
            bytes.clear();
        FLAC__stream_encoder_delete (encoder);
        return bytes;
    }

    /** A finished output decoded from a descriptor, as a player reads it: Ogg through the codecs'
        own libraries, everything else through libsndfile; lossless formats as the words they
        hold. */
    Decoded decodeOutput (int fd, const OutputSpec& spec, int numChannels, bool measure, const std::function<Problem (const juce::String&)>& fail)
    {
        // `fail` only builds the Problem, which is thrown here, so that each caller can word the
        // message its own way.
        Decoded d;
        constexpr int chunk = 16384;
        std::vector<float> floats ((size_t) chunk * (size_t) numChannels);
        std::optional<LoudnessMeter> loudness;
        double peak = 0, squares = 0;

        const auto measureFloats = [&] (int n)
        {
            const auto count = (size_t) n * (size_t) numChannels;
            for (size_t i = 0; i < count; ++i)
            {
                peak = std::max (peak, (double) std::abs (floats[i]));
                squares += (double) floats[i] * floats[i];
            }
            if (loudness.has_value())
                loudness->add (floats.data(), n);
        };

        std::unique_ptr<OggReader> ogg;
        SNDFILE* file = nullptr;
        SF_INFO info {};
        if ((spec.format->majorFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG)
        {
            ogg = OggReader::open (fd, true, {}, "it");
            if (ogg == nullptr)
                throw fail ("read back, it is not Ogg Vorbis or Opus");
            info.channels = ogg->getNumChannels();
            info.samplerate = ogg->getSampleRate();
        }
        else
        {
            // From its first byte: libsndfile reads a descriptor from where it stands.
            const auto copy = ::fcntl (fd, F_DUPFD_CLOEXEC, 3);
            ::lseek (copy, 0, SEEK_SET);
            juce::String whyNot;
            // SF_TRUE hands the descriptor to libsndfile to close. It gets a duplicate, so the
            // caller's own stays open, though the two share one file position, which the seek has
            // moved for both.
            file = openOneAtATime ([&] { return sf_open_fd (copy, SFM_READ, &info, SF_TRUE); }, whyNot);
            if (file == nullptr)
                throw fail ("read back, libsndfile cannot open it: " + whyNot);
        }
        // Closes the handle on every way out, the throws below included. It copies the pointer, so
        // it must come after the opening; for Ogg the pointer is null.
        const struct Closer { SNDFILE* f; ~Closer() { if (f != nullptr) sf_close (f); } } closer { file };

        if (info.channels != numChannels)
            throw fail ("read back, it holds " + juce::String (info.channels) + " channels, not " + juce::String (numChannels));
        d.sampleRate = info.samplerate;
        if (measure)
            loudness.emplace (numChannels, (double) info.samplerate);

        std::vector<std::int32_t> integers (floats.size());
        std::vector<std::int16_t> shorts (floats.size());
        for (;;)
        {
            sf_count_t got = 0;
            if (ogg != nullptr)
            {
                got = ogg->read (floats.data(), chunk);
            }
            else if (spec.isFloat || spec.format->lossy)
            {
                got = sf_readf_float (file, floats.data(), chunk);
                // Words are kept for lossless formats only: a lossy decoder does not give back the
                // samples that went in, so there is nothing to compare.
                if (spec.isFloat)
                    d.words.add (floats.data(), (size_t) got * (size_t) numChannels);
            }
            else if (spec.bits <= 16)
            {
                got = sf_readf_short (file, shorts.data(), chunk);
                d.words.add (shorts.data(), (size_t) got * (size_t) numChannels);
            }
            else
            {
                got = sf_readf_int (file, integers.data(), chunk);
                d.words.add (integers.data(), (size_t) got * (size_t) numChannels);
            }

            if (measure)
                measureFloats ((int) got);
            d.frames += got;
            // A short block marks the end. A file of exactly 32768 frames takes two full reads and
            // a third that brings none.
            if (got < chunk)
                break;
        }

        // A read falls short both at the end and on an error, so only the library's error state
        // tells a whole file from a damaged one.
        if (file != nullptr && sf_error (file) != SF_ERR_NO_ERROR)
            throw fail ("read back, it does not decode to its end: " + libraryReason (file));
        if (ogg != nullptr && ogg->getNumHoles() > 0)
            throw fail ("read back, its Ogg pages have gaps");

        if (measure)
        {
            // A level of 0.5 gives about -6.02 dB. Zero is caught first and becomes minus
            // infinity, so silence has a defined value.
            const auto toDb = [] (double level) { return level > 0 ? (float) (20.0 * std::log10 (level)) : -std::numeric_limits<float>::infinity(); };
            d.peakDb = toDb (peak);
            // The mean runs over the samples of all channels. With no frames the divisor is 1
            // instead of 0, and the result is minus infinity.
            d.rmsDb = toDb (std::sqrt (squares / (double) std::max<juce::int64> (1, d.frames * numChannels)));
            d.loudness = loudness->result();
        }
        return d;
    }
}

// Decodes the file on demand, with levels and loudness if `measure` is set. It works for a file
// output only.
Decoded SoundOutput::decode (bool measure) const
{
    // close() must have come first: until then libsndfile may still hold back audio or the final
    // header.
    jassert (fileIo != nullptr && file == nullptr);
    auto& out = fileIo->file;
    return decodeOutput (out.getDescriptor(), spec, numChannels, measure, [&out] (const juce::String& why) { return out.problem (why); });
}

// Hands the file a check that decodes it again. Call it after the last write(), as the frame count
// and the words are copied at this moment and later blocks would be missing from them.
void SoundOutput::checkWhenFinished()
{
    if (fileIo == nullptr)
        return;

    // What the file must decode to: the frames written (an Opus decoder gives them at 48 kHz), and
    // for a lossless format the very words.
    auto& out = fileIo->file;
    // One second at 44.1 kHz is 44100 frames written, but an Opus decoder gives 48000, so that is
    // the number to expect.
    const auto expected = (spec.format->majorFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS
                              ? (juce::int64) std::llround ((double) framesWritten * 48000.0 / rate) : framesWritten;
    // Spec, channel count and words are copied, so the check does not need this object any more.
    // The output file is held by reference and must still exist when it runs.
    out.setReadBack ([&out, spec = spec, channels = numChannels, expected, words = written] (int fd)
    {
        const auto fail = [&out] (const juce::String& why) { return out.problem (why + " (nothing was replaced)"); };
        const auto d = decodeOutput (fd, spec, channels, false, fail);
        // Checked before the words, so that a file cut short is reported by its length and not
        // just as different samples.
        if (d.frames != expected)
            throw fail ("read back, it decodes to " + juce::String (d.frames) + " frames, not the " + juce::String (expected) + " written");
        if (! spec.format->lossy && ! (d.words == words))
            throw fail ("read back, its samples are not those written");
    });
}

// Ends the encoding and throws if any of it failed. A second call finds no handle and does
// nothing.
void SoundOutput::close()
{
    if (file == nullptr)
        return;

    // Error and reason are fetched now because sf_close frees the handle they are read from.
    const auto error = sf_error (file);
    const auto reason = libraryReason (file);
    // sf_close stands first in the chain so that it always runs. The stream is asked last, as
    // closing may itself write and fail.
    const auto failed = sf_close (file) != 0 || error != SF_ERR_NO_ERROR || (stream != nullptr && stream->hasFailed());
    // Cleared before anything below can throw, or the destructor would close the handle a second
    // time.
    file = nullptr;

    if (fileIo != nullptr)
        fileIo->file.throwIfFailed();
    if (stream != nullptr && stream->hasFailed())
        throw Problem { "cannot write to standard output: " + systemReason (stream->getError()) };
    if (failed)
        throw Problem { "cannot write " + name + ": " + reason };

    // MP3 and Opus have no empty form that their decoders read (libsndfile writes an MP3 of no
    // bytes, and an Opus stream without its last page).
    const auto codec = spec.format->majorFormat & SF_FORMAT_SUBMASK;
    // The test is on the codec, not the container, so an empty Ogg Vorbis file gets through
    // although it shares its container with Opus.
    if (framesWritten == 0 && (codec == SF_FORMAT_MPEG_LAYER_III || codec == SF_FORMAT_OPUS))
        throw Problem { "cannot write " + name + ": the input holds no audio, and " + spec.format->name + " has no empty file that "
                        "players read (write WAV, FLAC or Ogg Vorbis for an empty render)" };

    // An empty FLAC is a valid stream with no samples, which libsndfile does not write.
    if (framesWritten == 0 && spec.format->majorFormat == SF_FORMAT_FLAC)
    {
        const auto empty = emptyFlac ((int) rate, numChannels, spec.bits);
        // Only where nothing has been written yet, so that a second FLAC header never follows a
        // first.
        if (fileIo != nullptr && fileIo->file.getSize() == 0)
            fileIo->file.append (empty.data(), empty.size());
        else if (stream != nullptr && stream->getPosition() == 0)
            if (auto io = stream->io(); io.write (empty.data(), (sf_count_t) empty.size(), stream.get()) != (sf_count_t) empty.size())
                throw Problem { "cannot write to standard output: " + systemReason (stream->getError()) };
    }

    // A WAV of unknown length became RF64, or stayed WAV, as its length turned out.
    char head[4] = {};
    // Read from the file after closing, since libsndfile settles between RF64 and WAV only then. A
    // stream, or a file of fewer than four bytes, gives false.
    rf64 = fileIo != nullptr && fileIo->file.readAt (head, 4, 0) == 4 && std::memcmp (head, "RF64", 4) == 0;
}

juce::String SoundOutput::describe() const
{
    // Replaces the leading name and keeps the rest: "WAV, 24-bit integer", say, becomes "RF64,
    // 24-bit integer". It relies on close() having looked at the header.
    return rf64 ? "RF64" + spec.describe().fromFirstOccurrenceOf ("WAV", false, false) : spec.describe();
}

} // namespace fenlux
