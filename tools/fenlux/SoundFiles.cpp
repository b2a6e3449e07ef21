#include "SoundFiles.h"
#include "Outputs.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fenlux
{

namespace
{
    constexpr float fromInt32 = 1.0f / 2147483648.0f;   // 2^-31: exact for every 24-bit sample

    juce::String libraryReason (SNDFILE* file)
    {
        // Without libsndfile's "System error : " or "Error : " in front.
        auto reason = juce::String::fromUTF8 (sf_strerror (file)).trim();
        if (reason.contains (" : "))
            reason = reason.fromFirstOccurrenceOf (" : ", false, false);
        return reason.trimCharactersAtEnd (".");
    }

    juce::String subtypeName (int format)
    {
        switch (format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: return "8-bit integer";
            case SF_FORMAT_PCM_16:     return "16-bit integer";
            case SF_FORMAT_PCM_24:     return "24-bit integer";
            case SF_FORMAT_PCM_32:     return "32-bit integer";
            case SF_FORMAT_FLOAT:      return "32-bit float";
            case SF_FORMAT_DOUBLE:     return "64-bit float";
            case SF_FORMAT_ULAW:       return "mu-law";
            case SF_FORMAT_ALAW:       return "A-law";
            case SF_FORMAT_VORBIS:     return "Vorbis";
            case SF_FORMAT_OPUS:       return "Opus";
            case SF_FORMAT_MPEG_LAYER_I: case SF_FORMAT_MPEG_LAYER_II: case SF_FORMAT_MPEG_LAYER_III: return "MPEG";
            default:                   break;
        }

        SF_FORMAT_INFO info {};
        info.format = format & SF_FORMAT_SUBMASK;
        return sf_command (nullptr, SFC_GET_FORMAT_INFO, &info, sizeof (info)) == 0 ? juce::String (info.name) : juce::String ("encoded");
    }

    juce::String majorName (int format)
    {
        SF_FORMAT_INFO info {};
        info.format = format & SF_FORMAT_TYPEMASK;
        if (sf_command (nullptr, SFC_GET_FORMAT_INFO, &info, sizeof (info)) != 0)
            return "audio";
        return juce::String (info.name).upToFirstOccurrenceOf (" (", false, false);
    }

    int integerBitsOf (int format)
    {
        switch (format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: return 8;
            case SF_FORMAT_PCM_16: return 16;
            case SF_FORMAT_PCM_24: return 24;
            case SF_FORMAT_PCM_32: return 32;
            default:               return 0;
        }
    }

    /** Where a RIFF WAV file's data chunk starts and how long its header says it is; nothing for
        other files. Recorders that stop without finishing the header leave a data size of 0, and a
        file copied short keeps a size it no longer holds. */
    struct DataChunk { juce::int64 sizeField = 0, start = 0, declared = 0; };

    std::optional<DataChunk> findWavData (int fd)
    {
        unsigned char head[12];
        if (::pread (fd, head, sizeof (head), 0) != (ssize_t) sizeof (head)
            || std::memcmp (head, "RIFF", 4) != 0 || std::memcmp (head + 8, "WAVE", 4) != 0)
            return {};

        for (juce::int64 pos = 12; pos < (1 << 24);)
        {
            unsigned char chunk[8];
            if (::pread (fd, chunk, sizeof (chunk), pos) != (ssize_t) sizeof (chunk))
                return {};

            const auto size = (juce::int64) juce::ByteOrder::littleEndianInt (chunk + 4);
            if (std::memcmp (chunk, "data", 4) == 0)
                return DataChunk { pos + 4, pos + 8, size };
            pos += 8 + size + (size & 1);
        }
        return {};
    }
}

//==============================================================================
/** A file read through libsndfile's virtual I/O with a few header bytes replaced: a WAV data
    size of 0 becomes "unknown", which libsndfile reads to the end of what the file holds. */
struct SoundInput::PatchedFile
{
    int fd = -1;
    juce::int64 size = 0, position = 0;
    std::vector<std::pair<juce::int64, juce::uint8>> bytes;   // offset, replacement

    static PatchedFile& of (void* user)  { return *static_cast<PatchedFile*> (user); }

    static sf_count_t length (void* user)  { return of (user).size; }
    static sf_count_t tell (void* user)    { return of (user).position; }

    static sf_count_t seek (sf_count_t offset, int whence, void* user)
    {
        auto& f = of (user);
        f.position = whence == SEEK_SET ? offset : (whence == SEEK_CUR ? f.position + offset : f.size + offset);
        return f.position;
    }

    static sf_count_t read (void* data, sf_count_t count, void* user)
    {
        auto& f = of (user);
        const auto got = ::pread (f.fd, data, (size_t) count, f.position);
        if (got <= 0)
            return 0;
        for (const auto& [offset, value] : f.bytes)
            if (offset >= f.position && offset < f.position + got)
                static_cast<juce::uint8*> (data)[offset - f.position] = value;
        f.position += got;
        return got;
    }

    static sf_count_t write (const void*, sf_count_t, void*)  { return 0; }

    ~PatchedFile()
    {
        if (fd >= 0)
            ::close (fd);
    }
};

SoundInput::SoundInput (const juce::String& path)
{
    if (isStandardStream (path))
    {
        name = "standard input";
        if (::isatty (STDIN_FILENO))
            throw usageProblem ("standard input is a terminal: pipe audio into fenlux, or name a file");
        file = sf_open_fd (STDIN_FILENO, SFM_READ, &info, SF_FALSE);
        if (file == nullptr)
            throw Problem { "cannot read standard input: " + libraryReason (nullptr) };
    }
    else
    {
        name = path;
        struct stat st {};
        if (::stat (path.toRawUTF8(), &st) != 0)
            throw Problem { "cannot read " + path + ": " + systemReason (errno) };
        if (S_ISDIR (st.st_mode))
            throw Problem { "cannot read " + path + ": it is a folder" };

        const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw Problem { "cannot read " + path + ": " + systemReason (errno) };

        const auto data = findWavData (fd);
        const auto held = data.has_value() ? (juce::int64) st.st_size - data->start : 0;

        if (data.has_value() && data->declared == 0 && held > 0)
        {
            // The header was never finished: read what follows it.
            patched = std::make_unique<PatchedFile>();
            patched->fd = fd;
            patched->size = st.st_size;
            for (int i = 0; i < 4; ++i)
                patched->bytes.push_back ({ data->sizeField + i, 0xff });

            SF_VIRTUAL_IO io { PatchedFile::length, PatchedFile::seek, PatchedFile::read, PatchedFile::write, PatchedFile::tell };
            file = sf_open_virtual (&io, SFM_READ, &info, patched.get());
        }
        else
        {
            ::close (fd);
            file = sf_open (path.toRawUTF8(), SFM_READ, &info);
        }

        if (file == nullptr)
            throw Problem { "cannot read " + path + ": " + libraryReason (nullptr) };

        const auto frameBytes = (juce::int64) info.channels * std::max (1, integerBitsOf (info.format) / 8);
        if (data.has_value() && data->declared == 0 && held > 0)
            notes.add (path + ": its header gives a data size of 0 (a recording never finished); read the "
                       + juce::String (info.frames) + " frames that are there");
        else if (data.has_value() && data->declared > held && integerBitsOf (info.format) > 0 && data->declared != 0xffffffff)
            notes.add (path + " is cut short: its header promises " + juce::String (data->declared / frameBytes)
                       + " frames, the file holds " + juce::String (info.frames) + "; rendered those");
    }

    if (info.channels != 1 && info.channels != 2)
        throw Problem { name + " has " + juce::String (info.channels) + " channels; fenlux takes mono or stereo" };

    if (! (info.samplerate >= 1000 && info.samplerate <= 768000))
        throw Problem { name + " has a sample rate of " + juce::String (info.samplerate) + " Hz; fenlux takes 1 kHz to 768 kHz" };

    integerBits = integerBitsOf (info.format);
    length = info.seekable ? (juce::int64) info.frames : -1;

    // What travels with the audio.
    auto bext = std::make_shared<Metadata::Bext>();
    if (sf_command (file, SFC_GET_BROADCAST_INFO, bext.get(), sizeof (*bext)) == SF_TRUE)
        metadata.bext = bext;

    juce::uint32 cueCount = 0;
    if (sf_command (file, SFC_GET_CUE_COUNT, &cueCount, sizeof (cueCount)) == SF_TRUE && cueCount > 0)
    {
        auto cues = std::make_shared<Metadata::Cues>();
        if (sf_command (file, SFC_GET_CUE, cues.get(), sizeof (*cues)) == SF_TRUE)
            metadata.cues = cues;
    }

    for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type)
        if (const auto* text = sf_get_string (file, type); text != nullptr && *text != 0)
            metadata.strings.push_back ({ type, juce::String::fromUTF8 (text) });
}

SoundInput::~SoundInput()
{
    if (file != nullptr)
        sf_close (file);
}

juce::String SoundInput::describeFormat() const
{
    return majorName (info.format) + ", " + subtypeName (info.format);
}

int SoundInput::read (float* const* channels, int numFrames, std::vector<int>* exact)
{
    const auto numChannels = info.channels;
    const auto numSamples = (size_t) numFrames * (size_t) numChannels;
    interleaved.resize (numSamples);
    sf_count_t got = 0;

    if (integerBits > 0)
    {
        // libsndfile hands integers over left-justified in 32 bits.
        integers.resize (numSamples);
        got = sf_readf_int (file, integers.data(), numFrames);
        const auto n = (size_t) got * (size_t) numChannels;

        for (size_t i = 0; i < n; ++i)
            interleaved[i] = (float) integers[i] * fromInt32;

        if (exact != nullptr)
        {
            if (integerBits > 24)
                exact->assign (integers.begin(), integers.begin() + (std::ptrdiff_t) n);
            else
                exact->clear();
        }
    }
    else
    {
        got = sf_readf_float (file, interleaved.data(), numFrames);
        const auto n = (size_t) got * (size_t) numChannels;

        for (size_t i = 0; i < n; ++i)
        {
            if (! std::isfinite (interleaved[i]))
            {
                interleaved[i] = 0.0f;
                ++nonFinite;
            }
        }

        if (exact != nullptr)
            exact->clear();
    }

    if (got < numFrames && sf_error (file) != SF_ERR_NO_ERROR)
        throw Problem { "cannot read the samples of " + name + ": " + libraryReason (file) };

    for (int ch = 0; ch < numChannels; ++ch)
        for (sf_count_t i = 0; i < got; ++i)
            channels[ch][i] = interleaved[(size_t) (i * numChannels + ch)];

    return (int) got;
}

//==============================================================================
namespace
{
    const OutputFormat outputFormats[] = {
        { "wav",  "WAV",        SF_FORMAT_WAV,  false, true,  { 8, 16, 24, 32 }, true },
        { "w64",  "Wave64",     SF_FORMAT_W64,  false, false, { 8, 16, 24, 32 }, true },
        { "aiff", "AIFF",       SF_FORMAT_AIFF, false, false, { 8, 16, 24, 32 }, true },
        { "aif",  "AIFF",       SF_FORMAT_AIFF, false, false, { 8, 16, 24, 32 }, true },
        { "aifc", "AIFF",       SF_FORMAT_AIFF, false, false, { 8, 16, 24, 32 }, true },
        { "caf",  "CAF",        SF_FORMAT_CAF,  false, false, { 8, 16, 24, 32 }, true },
        { "flac", "FLAC",       SF_FORMAT_FLAC, false, true,  { 8, 16, 24 },     false },
        { "ogg",  "Ogg Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, true, true, {}, false },
        { "opus", "Opus",       SF_FORMAT_OGG | SF_FORMAT_OPUS,   true, true, {}, false },
        { "mp3",  "MP3",        SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, true, true, {}, false },
    };

    int subtypeFor (const OutputSpec& spec)
    {
        if (spec.format->lossy)
            return 0;   // in the format's own code
        if (spec.isFloat)
            return SF_FORMAT_FLOAT;
        switch (spec.bits)
        {
            case 8:  return spec.format->majorFormat == SF_FORMAT_WAV || spec.format->majorFormat == SF_FORMAT_W64
                               ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
            case 16: return SF_FORMAT_PCM_16;
            case 24: return SF_FORMAT_PCM_24;
            default: return SF_FORMAT_PCM_32;
        }
    }
}

const OutputFormat* OutputFormat::forExtension (const juce::String& extension)
{
    const auto wanted = extension.trimCharactersAtStart (".").toLowerCase();
    for (const auto& f : outputFormats)
        if (f.extension == wanted)
            return &f;
    return nullptr;
}

juce::String OutputFormat::listExtensions (bool streamableOnly)
{
    juce::StringArray names;
    for (const auto& f : outputFormats)
        if (f.streamable || ! streamableOnly)
            names.add (f.extension);
    return names.joinIntoString (", ");
}

juce::String OutputSpec::describe() const
{
    if (format->lossy)
        return format->name;
    return format->name + ", " + (isFloat ? juce::String ("32-bit float") : juce::String (bits) + "-bit integer");
}

//==============================================================================
/** Standard output through libsndfile's virtual I/O. The stream only goes forwards: the header
    goes out first with its sizes marked unknown (0xFFFFFFFF, as streaming tools write WAV), and
    what libsndfile would rewrite when it closes is dropped. */
struct SoundOutput::Stream
{
    juce::int64 emitted = 0, position = 0;
    bool isWav = false, failed = false;
    int error = 0;

    static Stream& of (void* user)  { return *static_cast<Stream*> (user); }

    static sf_count_t length (void* user)  { auto& s = of (user); return std::max (s.emitted, s.position); }
    static sf_count_t tell (void* user)    { return of (user).position; }
    static sf_count_t read (void*, sf_count_t, void*)  { return 0; }

    static sf_count_t seek (sf_count_t offset, int whence, void* user)
    {
        auto& s = of (user);
        s.position = whence == SEEK_SET ? offset : (whence == SEEK_CUR ? s.position + offset : length (user) + offset);
        return s.position;
    }

    static sf_count_t write (const void* data, sf_count_t count, void* user)
    {
        auto& s = of (user);
        auto* bytes = static_cast<const char*> (data);
        const auto start = s.position;
        s.position += count;

        if (s.position <= s.emitted)
            return count;   // a rewrite of what has gone: streams cannot take it back

        std::vector<char> header;
        if (start == 0 && s.isWav && count >= 12)
        {
            header.assign (bytes, bytes + count);
            markSizesUnknown (header);
            bytes = header.data();
        }

        const auto skip = s.emitted - start;
        for (auto p = bytes + skip, end = bytes + count; p < end && ! s.failed;)
        {
            const auto n = ::write (STDOUT_FILENO, p, (size_t) (end - p));
            if (n < 0 && errno == EINTR)
                continue;
            s.failed = n <= 0;
            s.error = n < 0 ? errno : (n == 0 ? ENOSPC : 0);
            p += std::max<ssize_t> (n, 0);
        }
        s.emitted = s.position;
        return s.failed ? 0 : count;
    }

    static void markSizesUnknown (std::vector<char>& header)
    {
        std::memset (header.data() + 4, 0xff, 4);
        for (size_t pos = 12; pos + 8 <= header.size();)
        {
            const auto size = (size_t) juce::ByteOrder::littleEndianInt (header.data() + pos + 4);
            if (std::memcmp (header.data() + pos, "data", 4) == 0)
            {
                std::memset (header.data() + pos + 4, 0xff, 4);
                return;
            }
            pos += 8 + size + (size & 1);
        }
    }
};

/** A file through libsndfile's virtual I/O into the checked writer, so that every write fenlux
    makes is checked the one way, and a failure names the file with the system's reason. */
struct SoundOutput::FileIo
{
    OutputFile& file;
    juce::int64 position = 0;

    static FileIo& of (void* user)  { return *static_cast<FileIo*> (user); }

    static sf_count_t length (void* user)  { return of (user).file.getSize(); }
    static sf_count_t tell (void* user)    { return of (user).position; }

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
    : spec (s), name (target.getTarget().getFullPathName()), numChannels (channels),
      fileIo (std::make_unique<FileIo> (FileIo { target }))
{
    // WAV and AIFF count their bytes in 32 bits. A WAV file that will pass that, or whose length is
    // not known yet, is written as RF64; one that does not pass it turns back into plain WAV.
    const auto bytes = expectedFrames < 0 ? (juce::int64) -1 : expectedFrames * channels * (spec.isFloat ? 4 : spec.bits / 8);
    const auto fitsIn32Bits = bytes >= 0 && bytes < 0xffffffffLL - (1 << 20);
    auto major = spec.format->majorFormat;
    if (major == SF_FORMAT_WAV && ! fitsIn32Bits)
        major = SF_FORMAT_RF64;
    if (major == SF_FORMAT_AIFF && bytes >= 0 && ! fitsIn32Bits)
        throw Problem { target.getFileName() + " would pass AIFF's 4 GB limit: write .wav (RF64), .w64 or .caf" };

    SF_INFO info {};
    info.samplerate = (int) sampleRate;
    info.channels = channels;
    info.format = major | subtypeFor (spec);
    if (! sf_format_check (&info))
        throw Problem { "cannot write " + name + ": " + spec.describe() + " at " + juce::String (info.samplerate) + " Hz is not a format libsndfile writes" };

    SF_VIRTUAL_IO io { FileIo::length, FileIo::seek, FileIo::read, FileIo::write, FileIo::tell };
    file = sf_open_virtual (&io, SFM_WRITE, &info, fileIo.get());
    if (file == nullptr)
    {
        target.throwIfFailed();
        throw Problem { "cannot write " + spec.describe() + ": " + libraryReason (nullptr) };
    }

    open (info, metadata, expectedFrames);
}

SoundOutput::SoundOutput (const OutputSpec& s, double sampleRate, int channels, const Metadata& metadata)
    : spec (s), name ("standard output"), numChannels (channels), stream (std::make_unique<Stream>())
{
    SF_INFO info {};
    info.samplerate = (int) sampleRate;
    info.channels = channels;
    info.format = spec.format->majorFormat | subtypeFor (spec);
    stream->isWav = spec.format->majorFormat == SF_FORMAT_WAV;

    if (! sf_format_check (&info))
        throw Problem { "cannot write " + spec.describe() + " at " + juce::String (info.samplerate) + " Hz" };

    SF_VIRTUAL_IO io { Stream::length, Stream::seek, Stream::read, Stream::write, Stream::tell };
    file = sf_open_virtual (&io, SFM_WRITE, &info, stream.get());
    if (file == nullptr)
        throw Problem { "cannot write to standard output: " + libraryReason (nullptr) };

    open (info, metadata, -1);
}

void SoundOutput::open (SF_INFO& info, const Metadata& metadata, juce::int64 expectedFrames)
{
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_RF64 && expectedFrames < 0)
        sf_command (file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);

    if (spec.format->lossy)
    {
        double quality = 0.9;   // near transparent: what goes in is already mastered audio
        sf_command (file, SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof (quality));
    }

    const auto formatName = spec.format->name;

    if (! metadata.strings.empty())
    {
        bool kept = true;
        for (const auto& [type, text] : metadata.strings)
            kept = sf_set_string (file, type, text.toRawUTF8()) == 0 && kept;
        if (! kept)
            notes.add (formatName + " keeps only some text fields (title, artist, comment...): the others were dropped");
    }

    if (metadata.bext != nullptr)
    {
        // The history of what was done to the audio gets a line for this render.
        auto bext = *metadata.bext;
        const auto line = "A=" + juce::String (spec.isFloat ? "PCM" : (spec.format->lossy ? spec.format->name : "PCM"))
                          + ",F=" + juce::String (info.samplerate)
                          + (spec.isFloat || spec.format->lossy ? juce::String() : ",W=" + juce::String (spec.bits))
                          + ",M=" + (numChannels == 1 ? "mono" : "stereo") + ",T=fenlux " FENLUX_VERSION
                          + ";Dravik Compressor\r\n";
        const auto history = juce::String::fromUTF8 (bext.coding_history, (int) std::min<size_t> (bext.coding_history_size, sizeof (bext.coding_history)));
        const auto joined = (history + line).substring (0, (int) sizeof (bext.coding_history) - 1);
        std::memset (bext.coding_history, 0, sizeof (bext.coding_history));
        std::memcpy (bext.coding_history, joined.toRawUTF8(), (size_t) joined.getNumBytesAsUTF8());
        bext.coding_history_size = (juce::uint32) joined.getNumBytesAsUTF8();

        if (sf_command (file, SFC_SET_BROADCAST_INFO, &bext, sizeof (bext)) != SF_TRUE)
            notes.add (formatName + " keeps no broadcast extension (bext): its description and time reference were dropped");
    }

    if (metadata.cues != nullptr && sf_command (file, SFC_SET_CUE, metadata.cues.get(), sizeof (*metadata.cues)) != SF_TRUE)
        notes.add (formatName + " keeps no cue points: " + juce::String (metadata.cues->cue_count) + " were dropped");
}

SoundOutput::~SoundOutput()
{
    if (file != nullptr)
        sf_close (file);
}

juce::int64 SoundOutput::write (const float* const* channels, int numFrames, const std::vector<int>* exact)
{
    const auto numSamples = (size_t) numFrames * (size_t) numChannels;
    interleaved.resize (numSamples);
    juce::int64 clipped = 0;

    const auto writeFailed = [this]
    {
        if (fileIo != nullptr)
            fileIo->file.throwIfFailed();
        if (stream != nullptr && stream->failed)
            throw Problem { "cannot write to standard output: " + systemReason (stream->error) };
        throw Problem { "cannot write " + name + ": " + libraryReason (file) };
    };

    if (spec.isFloat || spec.format->lossy)
    {
        // Float keeps what passes full scale; a lossy format's decoders would clip it.
        const auto limit = spec.isFloat ? std::numeric_limits<float>::max() : 1.0f;
        for (int ch = 0; ch < numChannels; ++ch)
        {
            for (int i = 0; i < numFrames; ++i)
            {
                const auto x = channels[ch][i];
                const auto over = x > limit || x < -limit;
                clipped += over;
                interleaved[(size_t) (i * numChannels + ch)] = over ? std::copysign (limit, x) : x;
            }
        }

        if (sf_writef_float (file, interleaved.data(), numFrames) != numFrames)
            writeFailed();
        return clipped;
    }

    // Shorten to the word length: scale by a power of two, add TPDF dither (the difference of two
    // uniform draws, in steps), round to the nearest step, and clip at the format's limits. The
    // draws come first, so that the arithmetic runs as one loop over plain arrays.
    integers.resize (numSamples);
    draws.resize (numSamples);
    const auto scale = (double) (1LL << (spec.bits - 1));
    const auto shift = 32 - spec.bits;
    const auto top = scale - 1.0, bottom = -scale, stepSize = 1.0 / scale;

    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numFrames; ++i)
            interleaved[(size_t) (i * numChannels + ch)] = channels[ch][i];

    if (spec.dither == Dither::tpdf)
    {
        constexpr double perDraw = 1.0 / 4294967296.0;
        for (auto& d : draws)
        {
            noise ^= noise >> 12;
            noise ^= noise << 25;
            noise ^= noise >> 27;
            const auto pair = noise * 0x2545f4914f6cdd1dull;
            d = ((double) (juce::uint32) pair - (double) (juce::uint32) (pair >> 32)) * perDraw;
        }
    }
    else
    {
        std::fill (draws.begin(), draws.end(), 0.0);
    }

    // Adding and taking away 1.5 * 2^52 rounds a double to the nearest whole number, half to even.
    constexpr double roundingShift = 6755399441055744.0;

    for (size_t k = 0; k < numSamples; ++k)
    {
        const auto scaled = (double) interleaved[k] * scale;
        clipped += (scaled >= top + 0.5 || scaled < bottom - 0.5) ? 1 : 0;
        const auto t = juce::jlimit (bottom, top, scaled + draws[k]);
        const auto q = (t + roundingShift) - roundingShift;
        integers[k] = (int) ((juce::uint32) (juce::int64) q << shift);
        interleaved[k] = (float) (q * stepSize);
    }

    // 32-bit integers the processor left alone go back as they were read (a float holds only 24
    // of their bits).
    if (exact != nullptr && exact->size() == numSamples && spec.bits == 32 && spec.dither == Dither::none)
        for (size_t k = 0; k < numSamples; ++k)
            if (juce::exactlyEqual ((double) channels[k % (size_t) numChannels][k / (size_t) numChannels], (double) ((float) (*exact)[k] * fromInt32)))
                integers[k] = (*exact)[k];

    if (sf_writef_int (file, integers.data(), numFrames) != numFrames)
        writeFailed();
    return clipped;
}

void SoundOutput::close()
{
    if (file == nullptr)
        return;

    const auto error = sf_error (file);
    const auto reason = libraryReason (file);
    const auto failed = sf_close (file) != 0 || error != SF_ERR_NO_ERROR || (stream != nullptr && stream->failed);
    file = nullptr;

    if (fileIo != nullptr)
        fileIo->file.throwIfFailed();
    if (stream != nullptr && stream->failed)
        throw Problem { "cannot write to standard output: " + systemReason (stream->error) };
    if (failed)
        throw Problem { "cannot write " + name + ": " + reason };
}

juce::String soundFileLibraryVersion()
{
    char version[128] = {};
    sf_command (nullptr, SFC_GET_LIB_VERSION, version, sizeof (version));
    return version;
}

} // namespace fenlux
