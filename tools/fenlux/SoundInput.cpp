#include "SoundInput.h"
#include "HeaderRepair.h"
#include "Libsndfile.h"
#include "Chunks.h"
#include "Names.h"
#include "OggReader.h"
#include "Tags.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fenlux
{

//==============================================================================
/** A file read through libsndfile's virtual I/O, with the header bytes a HeaderRepair replaces. */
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
        if (f.position < 0 || count <= 0)
            return 0;
        const auto got = ::pread (f.fd, data, (size_t) count, (off_t) f.position);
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

/** A stream (standard input, a named pipe) as libsndfile reads a pipe: the bytes fenlux looked at
    to learn the format (and repaired, for a WAV header) go first, then the rest of the stream as
    it comes, through a socket pair fed by a thread of its own (a socket, so that a reader that
    stops early ends the thread with an error rather than a SIGPIPE). The thread ends with the
    stream, or when told to stop. What follows the samples (a WAV's chunks after its data) is kept
    rather than sent, up to a limit. */
class SoundInput::StreamFeed
{
public:
    StreamFeed (int fromFd, const juce::String& streamName, std::vector<juce::uint8> head, juce::int64 tailFrom)
        : source (fromFd)
    {
        int ends[2];
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0 || ::pipe2 (stop, O_CLOEXEC) != 0)
            throw Problem { "cannot read " + streamName + ": " + systemReason (errno) };

        readEnd = ends[0];
        writeEnd = ends[1];
        thread = std::thread ([this, tailFrom, head = std::move (head), out = ends[1]]
        {
            std::vector<juce::uint8> buffer (1 << 16);
            auto position = (juce::int64) head.size();
            for (bool more = send (out, head.data(), head.size()); more;)
            {
                pollfd waiting[] = { { source, POLLIN, 0 }, { stop[0], POLLIN, 0 } };
                if (::poll (waiting, 2, -1) < 0)
                {
                    more = errno == EINTR;
                    continue;
                }
                if (waiting[1].revents != 0)
                    break;

                const auto got = ::read (source, buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;

                // The samples go to libsndfile; what comes after them is kept.
                const auto samples = tailFrom < 0 ? got : (ssize_t) juce::jlimit<juce::int64> (0, got, tailFrom - position);
                if (samples < got && tail.size() < tailLimit)
                    tail.insert (tail.end(), buffer.data() + samples, buffer.data() + std::min<ssize_t> (got, samples + (ssize_t) (tailLimit - tail.size())));
                tailCut = tailCut || (samples < got && tail.size() >= tailLimit);
                position += got;
                more = samples == 0 || send (out, buffer.data(), (size_t) samples);
            }
            ::shutdown (out, SHUT_WR);   // the end of the stream, as libsndfile reads it
        });
    }

    /** What came after the samples, once the stream has ended (the thread has been joined). */
    std::vector<juce::uint8> takeTail (bool& wasCut)
    {
        finish();
        wasCut = tailCut;
        return std::move (tail);
    }

    ~StreamFeed()
    {
        // Whether it waits for its stream or for its reader, the thread stops now.
        const char stopNow = 1;
        [[maybe_unused]] const auto written = ::write (stop[1], &stopNow, 1);
        ::shutdown (writeEnd, SHUT_RDWR);
        finish();
        for (auto fd : { stop[0], stop[1], writeEnd, source })
            ::close (fd);
    }

    /** What libsndfile reads; it closes it. */
    int readEnd = -1;

    /** What follows a WAV stream's samples is kept up to this size. */
    static constexpr size_t tailLimit = 16 << 20;

private:
    static bool send (int out, const juce::uint8* p, size_t n)
    {
        while (n > 0)
        {
            const auto sent = ::send (out, p, n, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent <= 0)
                return false;
            p += sent;
            n -= (size_t) sent;
        }
        return true;
    }

    void finish()
    {
        if (thread.joinable())
            thread.join();
    }

    const int source;
    int stop[2] = { -1, -1 }, writeEnd = -1;
    std::thread thread;
    std::vector<juce::uint8> tail;
    bool tailCut = false;
};

namespace
{
    /** The first bytes of a stream, read as they are asked for and kept. */
    struct StreamHead
    {
        int fd;
        juce::String name;
        std::vector<juce::uint8> bytes;
        bool ended = false;

        bool readUpTo (size_t wanted)
        {
            while (bytes.size() < wanted && ! ended)
            {
                juce::uint8 buffer[4096];
                const auto got = ::read (fd, buffer, std::min (sizeof (buffer), wanted - bytes.size()));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    throw Problem { "cannot read " + name + ": " + systemReason (errno) };
                ended = got == 0;
                bytes.insert (bytes.end(), buffer, buffer + got);
            }
            return bytes.size() >= wanted;
        }

        ReadBytes reader()
        {
            return [this] (juce::int64 offset, void* destination, size_t size)
            {
                if (offset < 0 || ! readUpTo ((size_t) offset + size))
                    return false;
                std::memcpy (destination, bytes.data() + offset, size);
                return true;
            };
        }
    };

    /** Why a stream must be read from a file, or nullptr when libsndfile reads it as it
        streams: uncompressed WAV and RF64, plain AIFF and Ogg. The others go through a file: FLAC
        and CAF, which libsndfile cannot read from a pipe at all; MP3, whose reader runs past the
        end of its buffer on one; and codecs in WAV, AIFF-C and the rest, whose readers on a pipe
        decode far more samples than the bytes hold (libsndfile 1.2.0; the last two found by the
        file fuzzer). */
    const char* needsAFile (const std::vector<juce::uint8>& head, const std::optional<WavHeader>& wav)
    {
        const auto starts = [&head] (const char* text, size_t at = 0)
        {
            const auto n = std::strlen (text);
            return head.size() >= at + n && std::memcmp (head.data() + at, text, n) == 0;
        };

        if (wav.has_value())
            return wav->isUncompressed() ? nullptr : "WAV in a compressed codec";
        if (starts ("OggS") || (starts ("FORM") && starts ("AIFF", 8)))
            return nullptr;
        if (starts ("fLaC"))
            return "FLAC";
        if (starts ("caff"))
            return "CAF";
        if (starts ("ID3") || (head.size() >= 2 && head[0] == 0xff && (head[1] & 0xe0) == 0xe0))
            return "MP3";
        if (starts ("FORM") && starts ("AIFC", 8))
            return "AIFF-C";
        return "a format that is not WAV, AIFF or Ogg";
    }

    /** For a stream that is AIFF: its head read as far as the audio (SSND), and where the audio ends
        (-1 for other streams, or when its size is not known). */
    juce::int64 readAiffHead (StreamHead& head)
    {
        const auto& b = head.bytes;
        if (b.size() < 12 || std::memcmp (b.data(), "FORM", 4) != 0 || (std::memcmp (b.data() + 8, "AIFF", 4) != 0 && std::memcmp (b.data() + 8, "AIFC", 4) != 0))
            return -1;
        for (juce::int64 pos = 12; pos < (1 << 24) && head.readUpTo ((size_t) pos + 8);)
        {
            const auto size = (juce::int64) juce::ByteOrder::bigEndianInt (b.data() + pos + 4);
            if (std::memcmp (b.data() + pos, "SSND", 4) == 0)
                return size > 0 && size < 0x7fffffff ? pos + 8 + size + (size & 1) : -1;
            pos += 8 + size + (size & 1);
            if (! head.readUpTo ((size_t) pos))
                return -1;
        }
        return -1;
    }

    /** A stream copied into a temporary file whose name is gone at once (so it goes when
        closed, whatever ends fenlux). */
    int spool (const StreamHead& head)
    {
        const auto* tmp = std::getenv ("TMPDIR");
        const std::string folder = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
        auto name = folder + "/.fenlux-stream-XXXXXX";
        const auto fd = ::mkstemp (name.data());
        if (fd < 0)
            throw Problem { "cannot hold " + head.name + " in " + nameOf (folder) + ": " + systemReason (errno) };
        ::unlink (name.c_str());
        ::fcntl (fd, F_SETFD, FD_CLOEXEC);

        const auto fail = [&] (int error) -> Problem
        {
            ::close (fd);
            return { "cannot hold " + head.name + " in " + nameOf (folder) + ": " + systemReason (error) + " (give a file's name instead)" };
        };

        std::vector<juce::uint8> buffer (head.bytes);
        for (;;)
        {
            for (size_t done = 0; done < buffer.size();)
            {
                const auto n = ::write (fd, buffer.data() + done, buffer.size() - done);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    throw fail (n < 0 ? errno : ENOSPC);
                done += (size_t) n;
            }

            buffer.resize (1 << 16);
            const auto got = ::read (head.fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
            {
                buffer.clear();
                continue;
            }
            if (got < 0)
                throw fail (errno);
            if (got == 0)
                return fd;
            buffer.resize ((size_t) got);
        }
    }
}

SoundInput::SoundInput (const juce::String& path)
{
    // A file, or a stream: standard input, a named pipe, /dev/fd/N (a shell's <(...)).
    struct stat st {};
    int fd = -1;
    if (isStandardStream (path))
    {
        name = "standard input";
        if (::isatty (STDIN_FILENO))
            throw usageProblem ("standard input is a terminal: pipe audio into fenlux, or name a file");
        fd = ::fcntl (STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
        if (fd < 0 || ::fstat (fd, &st) != 0)
            throw Problem { "cannot read standard input: " + systemReason (errno) };
    }
    else
    {
        name = path;
        namedPath = path;
        if (::stat (bytesOf (path).c_str(), &st) != 0)
            throw Problem { "cannot read " + path + ": " + systemReason (errno) };
        if (S_ISDIR (st.st_mode))
            throw Problem { "cannot read " + path + ": it is a folder" };

        fd = ::open (bytesOf (path).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fstat (fd, &st) != 0)
            throw Problem { "cannot read " + path + ": " + systemReason (errno) };
        if (::isatty (fd))
        {
            ::close (fd);
            throw usageProblem ("cannot read " + path + ": it is a terminal");
        }
    }

    if (S_ISREG (st.st_mode))
    {
        // A file, or standard input redirected from one: read as files are, and watched so that
        // a change while it is read is a failure rather than a render of what it was in part.
        openedAs = st;
        openFile (fd);
    }
    else
    {
        openStream (fd);
    }

    const auto refuse = [this] (const juce::String& why)
    {
        if (file != nullptr)
            sf_close (file);
        file = nullptr;
        return Problem { why };
    };

    if (info.channels != 1 && info.channels != 2)
        throw refuse (name + " has " + juce::String (info.channels) + " channels; fenlux takes mono or stereo");

    if (! (info.samplerate >= 1000 && info.samplerate <= 768000))
        throw refuse (name + " has a sample rate of " + juce::String (info.samplerate) + " Hz; fenlux takes 1 kHz to 768 kHz");

    integerBits = integerBitsOf (info.format);
    length = info.seekable ? (juce::int64) info.frames : -1;

    // What travels with the audio: every chunk of a WAV or AIFF, and its cue points as libsndfile
    // reads them for an output of the other kind; tags, pictures and frames.
    metadata.sampleRate = info.samplerate;
    juce::uint32 cueCount = 0;
    if (file != nullptr && sf_command (file, SFC_GET_CUE_COUNT, &cueCount, sizeof (cueCount)) == SF_TRUE && cueCount > 0)
    {
        auto cues = std::make_shared<Metadata::Cues>();
        if (sf_command (file, SFC_GET_CUE, cues.get(), sizeof (*cues)) == SF_TRUE)
            metadata.cues = cues;
    }

    if (patched != nullptr)
    {
        const auto input = patched->fd;
        readChunks ([input] (juce::int64 offset, void* destination, size_t size)
                    { return ::pread (input, destination, size, (off_t) offset) == (ssize_t) size; },
                    patched->size, metadata);
        readTags (patched->fd, metadata);
    }
    else if (feed != nullptr && (readStreamChunks (streamHead, {}, metadata), metadata.container != Container::none))
    {
        readTagsFromChunks (metadata);
    }
    else if (ogg != nullptr)
    {
        for (const auto& comment : ogg->getComments())
        {
            const auto key = comment.upToFirstOccurrenceOf ("=", false, false).toUpperCase();
            const auto value = comment.fromFirstOccurrenceOf ("=", false, false);
            auto tag = std::find_if (metadata.tags.begin(), metadata.tags.end(), [&key] (const auto& t) { return t.first == key; });
            if (tag == metadata.tags.end())
                metadata.tags.push_back ({ key, { value } });
            else
                tag->second.add (value);
        }
    }
    else
    {
        for (const auto& [type, key] : Metadata::libsndfileStrings)
            if (const auto* text = sf_get_string (file, type); text != nullptr && *text != 0)
                metadata.tags.push_back ({ key, { juce::String::fromUTF8 (text) } });
    }
}

void SoundInput::openStream (int fd)
{
    StreamHead head { fd, name, {}, false };
    const struct Closer { int fd; ~Closer() { ::close (fd); } } closer { fd };

    head.readUpTo (12);
    if (head.bytes.size() >= 4 && std::memcmp (head.bytes.data(), "OggS", 4) == 0)
    {
        head.readUpTo (OggReader::headSize);
        if (openOgg (::fcntl (fd, F_DUPFD_CLOEXEC, 3), false, head.bytes))
            return;
    }

    const auto header = readWavHeader (head.reader());
    if (const auto* format = needsAFile (head.bytes, header))
    {
        notes.add (name + " holds " + format + ", which libsndfile reads only from a file: it was copied into a temporary "
                   "file first");
        openFile (spool (head));
        return;
    }

    // A WAV or AIFF header as far as the audio, so that its chunks travel; what follows the audio,
    // where its size is known, is kept too.
    auto tailFrom = (juce::int64) -1;
    if (const auto aiffAudio = readAiffHead (head); aiffAudio >= 0)
        tailFrom = aiffAudio;
    if (header.has_value())
    {
        const auto repair = repairStreamHeader (*header, name);
        for (const auto& [offset, value] : repair.bytes)
            head.bytes[(size_t) offset] = value;
        if (repair.note.isNotEmpty())
            notes.add (repair.note);
        promised = repair.bytes.empty() ? header->promisedFrames() : -1;
        if (repair.bytes.empty() && header->declared != WavHeader::unknownSize)
            tailFrom = header->dataStart + header->declared + (header->declared & 1);
    }

    // libsndfile reads the stream through a socket of its own, fed from this descriptor.
    streamHead = head.bytes;
    feed = std::make_unique<StreamFeed> (::fcntl (fd, F_DUPFD_CLOEXEC, 3), name, std::move (head.bytes), tailFrom);
    juce::String whyNot;
    file = openOneAtATime ([&] { return sf_open_fd (feed->readEnd, SFM_READ, &info, SF_TRUE); }, whyNot);
    if (file == nullptr)
        throw Problem { "cannot read " + name + ": " + whyNot };

    // An AIFF header always counts its frames, so a stream that stops short can say so.
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF)
        promised = info.frames;
}

void SoundInput::openFile (int fd)
{
    if (fd < 0)
        throw Problem { "cannot read " + name + ": " + systemReason (errno) };

    patched = std::make_unique<PatchedFile>();
    patched->fd = fd;
    struct stat st {};
    patched->size = ::fstat (fd, &st) == 0 ? (juce::int64) st.st_size : 0;

    if (openOgg (fd, true, {}))
        return;

    const auto header = readWavHeader ([fd] (juce::int64 offset, void* destination, size_t size)
    {
        return ::pread (fd, destination, size, (off_t) offset) == (ssize_t) size;
    });

    if (header.has_value())
    {
        const auto repair = repairFileHeader (*header, patched->size, name, [fd] (juce::int64 offset, void* destination, size_t size)
        {
            return ::pread (fd, destination, size, (off_t) offset) == (ssize_t) size;
        });
        patched->bytes = repair.bytes;
        if (repair.note.isNotEmpty())
            notes.add (repair.note);
        expectsAudio = repair.heldBytes >= std::max (1, header->blockAlign);
    }

    SF_VIRTUAL_IO io { PatchedFile::length, PatchedFile::seek, PatchedFile::read, PatchedFile::write, PatchedFile::tell };
    juce::String whyNot;
    file = openOneAtATime ([&] { return sf_open_virtual (&io, SFM_READ, &info, patched.get()); }, whyNot);
    if (file == nullptr)
        throw Problem { "cannot read " + name + ": " + whyNot };

    // A codec's reader decodes as many frames as a header promises, whether or not the bytes are
    // there: no codec in these formats holds more than 8 samples in a byte (GSM's 4.85 is the
    // most), so a file gives no more than that. FLAC, Ogg and MPEG decode what their packets hold.
    const auto type = info.format & SF_FORMAT_TYPEMASK;
    if (info.channels > 0 && type != SF_FORMAT_FLAC && type != SF_FORMAT_OGG && type != SF_FORMAT_MPEG)
    {
        const auto most = patched->size * 8 / info.channels;
        if (info.frames > most)
        {
            notes.add (name + ": its header promises " + juce::String (info.frames) + " frames, more than its "
                       + juce::String (patched->size) + " bytes can hold; read at most " + juce::String (most));
            frameLimit = most;
            info.frames = most;
        }
    }
}

void SoundInput::checkUnchanged() const
{
    if (! openedAs.has_value() || patched == nullptr)
        return;

    const auto& was = *openedAs;
    struct stat now {};
    juce::String what;
    if (::fstat (patched->fd, &now) != 0)
        what = systemReason (errno);
    else if (now.st_size != was.st_size)
        what = "its size went from " + juce::String ((juce::int64) was.st_size) + " to " + juce::String ((juce::int64) now.st_size) + " bytes";
    else if (now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec
             || now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec)
        what = "it was written to";
    else if (struct stat named {}; namedPath.isNotEmpty() && (::stat (bytesOf (namedPath).c_str(), &named) != 0 || named.st_dev != was.st_dev || named.st_ino != was.st_ino))
        what = "another file took its name";

    if (what.isNotEmpty())
        throw Problem { name + " changed while it was read (" + what + "): nothing was written from it" };
}

bool SoundInput::openOgg (int fd, bool isFile, const std::vector<juce::uint8>& head)
{
    if (! isFile)
        oggStream = fd;   // closed with this input

    ogg = OggReader::open (fd, isFile, head, name);
    if (ogg == nullptr)
    {
        if (! isFile)
            throw Problem { "cannot read " + name + ": it is Ogg, but neither Vorbis nor Opus" };
        return false;
    }

    info.channels = ogg->getNumChannels();
    info.samplerate = ogg->getSampleRate();
    info.frames = ogg->getLength();
    info.seekable = isFile;
    info.format = SF_FORMAT_OGG | (ogg->isOpus() ? SF_FORMAT_OPUS : SF_FORMAT_VORBIS);
    if (ogg->getNumLinks() > 1)
        notes.add (name + " is a chain of " + juce::String (ogg->getNumLinks()) + " Ogg streams: all were read, one after another");
    return true;
}

SoundInput::~SoundInput()
{
    if (file != nullptr)
        sf_close (file);
    ogg.reset();
    if (oggStream >= 0)
        ::close (oggStream);
}

juce::String SoundInput::describeFormat() const
{
    return majorName (info.format) + ", " + subtypeName (info.format);
}

int SoundInput::read (float* const* channels, int numFrames, std::vector<int>* exact)
{
    const auto numChannels = info.channels;
    if (frameLimit >= 0)
        numFrames = (int) std::min<juce::int64> (numFrames, std::max<juce::int64> (0, frameLimit - framesRead));
    const auto numSamples = (size_t) numFrames * (size_t) numChannels;
    interleaved.resize (numSamples);
    sf_count_t got = 0;

    // Integers come from libsndfile left-justified: in 16 bits up to 16, in 32 above.
    const auto readWords = [&] (auto& words, auto readFrames, float scale)
    {
        words.resize (numSamples);
        got = readFrames (file, words.data(), numFrames);
        const auto n = (size_t) got * (size_t) numChannels;
        for (size_t i = 0; i < n; ++i)
            interleaved[i] = (float) words[i] * scale;
        return n;
    };

    if (exact != nullptr)
        exact->clear();

    if (integerBits > 0 && integerBits <= 16)
    {
        readWords (shorts, sf_readf_short, fromInt16);
    }
    else if (integerBits > 0)
    {
        const auto n = readWords (integers, sf_readf_int, fromInt32);
        if (exact != nullptr && integerBits > 24)
            exact->assign (integers.begin(), integers.begin() + (std::ptrdiff_t) n);
    }
    else
    {
        got = ogg != nullptr ? ogg->read (interleaved.data(), numFrames) : sf_readf_float (file, interleaved.data(), numFrames);
        const auto n = (size_t) got * (size_t) numChannels;

        for (size_t i = 0; i < n; ++i)
        {
            if (! std::isfinite (interleaved[i]))
            {
                interleaved[i] = 0.0f;
                ++nonFinite;
            }
        }
    }

    if (got < numFrames && file != nullptr && sf_error (file) != SF_ERR_NO_ERROR)
        throw Problem { "cannot read the samples of " + name + ": " + libraryReason (file) };

    framesRead += got;
    if (got < numFrames && ! ended)
    {
        checkUnchanged();
        if (ogg != nullptr && ! info.seekable && ogg->getNumLinks() > 1)
            notes.add (name + " was a chain of " + juce::String (ogg->getNumLinks()) + " Ogg streams: all were read, one after another");
        if (feed != nullptr && metadata.container != Container::none)
        {
            bool cut = false;
            readStreamChunks (streamHead, feed->takeTail (cut), metadata);
            readTagsFromChunks (metadata);
            if (cut)
                metadata.unread.add ("what followed the audio past " + juce::String ((int) (StreamFeed::tailLimit >> 20)) + " MB");
        }
        if (ogg != nullptr && ogg->getNumHoles() > 0)
            notes.add (name + " has gaps where its pages were lost or damaged (" + juce::String (ogg->getNumHoles()) + "): read what decodes");
        // The end: a stream that stopped before its header's promise says so, as a file does.
        ended = true;
        if (promised > framesRead)
            notes.add (name + " ended early: its header promises " + juce::String (promised) + " frames, the stream held "
                       + juce::String (framesRead) + "; rendered those");
        if (framesRead == 0 && expectsAudio)
            throw Problem { "cannot read the samples of " + name + ": its data chunk holds audio, but libsndfile read none" };
    }

    // Taken apart in a loop that runs in vectors.
    if (numChannels == 2)
    {
        for (sf_count_t i = 0; i < got; ++i)
        {
            channels[0][i] = interleaved[(size_t) (2 * i)];
            channels[1][i] = interleaved[(size_t) (2 * i + 1)];
        }
    }
    else
    {
        std::copy (interleaved.begin(), interleaved.begin() + (std::ptrdiff_t) got, channels[0]);
    }

    return (int) got;
}

} // namespace fenlux
