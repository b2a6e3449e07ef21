/*
 * Reads audio from a file or standard input and writes it to a file or standard output, with
 * libsndfile doing the format work. On the way in, the WAV header is examined and repaired in
 * memory, libsndfile opens the result through callbacks or a socket, and samples reach the caller
 * as one float array per channel, with metadata kept aside. On the way out, that metadata must go
 * in before the first samples, which are then clipped, dithered and rounded to the target word
 * length. The callback objects hold the position libsndfile works from, so they must outlive its
 * handle. Failures are thrown as Problem, never from inside a callback.
 */
#include "SoundFiles.h"
#include "HeaderRepair.h"
#include "Outputs.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace fenlux
{

namespace
{
    constexpr float fromInt32 = 1.0f / 2147483648.0f;   // 2^-31: exact for every 24-bit sample

    // With a null handle libsndfile describes the last open that failed, which is why the failed
    // opens below pass nullptr.
    juce::String libraryReason (SNDFILE* file)
    {
        // Without libsndfile's "System error : " or "Error : " in front.
        auto reason = juce::String::fromUTF8 (sf_strerror (file)).trim();
        if (reason.contains (" : "))
            reason = reason.fromFirstOccurrenceOf (" : ", false, false);
        // The text ends up inside a longer message, so its own full stop goes.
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

        // Encodings without a short name above get the one libsndfile lists; this command returns
        // 0 when it knows the code.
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
        // Cuts the maker's name that libsndfile puts in brackets, so "WAV (Microsoft)" becomes
        // "WAV".
        return juce::String (info.name).upToFirstOccurrenceOf (" (", false, false);
    }

    // Gives 0 for whatever is not plain integer PCM, float and compressed encodings alike.
    // SoundInput::read takes that 0 as the sign to ask libsndfile for floats.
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
}

//==============================================================================
/** A file read through libsndfile's virtual I/O, with the header bytes a HeaderRepair replaces. */
struct SoundInput::PatchedFile
{
    // Owned from the moment it is set: the destructor closes it, also when an open fails halfway
    // through.
    int fd = -1;
    juce::int64 size = 0, position = 0;
    // Offsets count from the start of the file, not from the block being read.
    std::vector<std::pair<juce::int64, juce::uint8>> bytes;   // offset, replacement

    static PatchedFile& of (void* user)  { return *static_cast<PatchedFile*> (user); }

    static sf_count_t length (void* user)  { return of (user).size; }
    static sf_count_t tell (void* user)    { return of (user).position; }

    // Nothing is checked here: a position past the end makes the next read return 0 bytes, and a
    // negative one is turned away in read.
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
        // pread leaves the descriptor's own offset alone. A duplicated standard input shares that
        // offset with the original, so reading by position starts at byte 0 wherever it stood.
        const auto got = ::pread (f.fd, data, (size_t) count, (off_t) f.position);
        if (got <= 0)
            return 0;
        // Lays the repaired bytes over what was just read, and the file itself stays as it is.
        // With a replacement at offset 40 and a read of 8 bytes from position 36, data[4] is
        // replaced; a replacement outside the block is left for the read that covers it.
        for (const auto& [offset, value] : f.bytes)
            if (offset >= f.position && offset < f.position + got)
                static_cast<juce::uint8*> (data)[offset - f.position] = value;
        f.position += got;
        return got;
    }

    // Present because libsndfile's callback table has a slot for it; the handle is opened for
    // reading only.
    static sf_count_t write (const void*, sf_count_t, void*)  { return 0; }

    ~PatchedFile()
    {
        if (fd >= 0)
            ::close (fd);
    }
};

/** Standard input as libsndfile reads a pipe: the bytes fenlux looked at to learn the format (and
    repaired, for a WAV header) go first, then the rest of the stream as it comes, through a socket
    pair fed by a thread of its own (a socket, so that a reader that stops early ends the thread
    with an error rather than a SIGPIPE). The thread ends with the stream, or when told to stop. */
class SoundInput::StreamFeed
{
public:
    explicit StreamFeed (std::vector<juce::uint8> head)
    {
        int ends[2];
        if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0 || ::pipe2 (stop, O_CLOEXEC) != 0)
            throw Problem { "cannot read standard input: " + systemReason (errno) };

        readEnd = ends[0];
        writeEnd = ends[1];
        // Started last, when both descriptor pairs exist. The head moves into the thread, which
        // also uses the stop pipe through this object, so the object must stay in place until the
        // join.
        thread = std::thread ([this, head = std::move (head), out = ends[1]]
        {
            std::vector<juce::uint8> buffer (1 << 16);
            // The head goes out before standard input is touched again, which keeps the bytes in
            // order. If the reader has already gone, the loop never starts.
            for (bool more = send (out, head.data(), head.size()); more;)
            {
                // Waits on both descriptors with no time limit, so a silent standard input cannot
                // keep the thread from hearing the stop byte.
                pollfd waiting[] = { { STDIN_FILENO, POLLIN, 0 }, { stop[0], POLLIN, 0 } };
                if (::poll (waiting, 2, -1) < 0)
                {
                    more = errno == EINTR;
                    continue;
                }
                // Looked at before standard input, so a stop wins even when more audio is waiting.
                if (waiting[1].revents != 0)
                    break;

                const auto got = ::read (STDIN_FILENO, buffer.data(), buffer.size());
                if (got < 0 && errno == EINTR)
                    continue;
                more = got > 0 && send (out, buffer.data(), (size_t) got);
            }
            ::shutdown (out, SHUT_WR);   // the end of the stream, as libsndfile reads it
        });
    }

    ~StreamFeed()
    {
        // Whether it waits for standard input or for its reader, the thread stops now.
        const char stopNow = 1;
        // The byte wakes a thread waiting in poll. The shutdown after it wakes one blocked in send
        // because the socket is full and nobody reads.
        [[maybe_unused]] const auto written = ::write (stop[1], &stopNow, 1);
        ::shutdown (writeEnd, SHUT_RDWR);
        // The join comes before the closes: a descriptor closed earlier could be reused elsewhere
        // while the thread still reads or writes its number.
        thread.join();
        for (auto fd : { stop[0], stop[1], writeEnd })
            ::close (fd);
    }

    /** What libsndfile reads; it closes it. */
    int readEnd = -1;

private:
    // Sends the whole block, however many calls that takes, and returns false once the other end
    // is gone.
    static bool send (int out, const juce::uint8* p, size_t n)
    {
        while (n > 0)
        {
            // MSG_NOSIGNAL turns a closed reader into an error return instead of a signal that
            // would end the process.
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

    // The thread polls stop[0] and the destructor writes to stop[1].
    int stop[2] = { -1, -1 }, writeEnd = -1;
    std::thread thread;
};

namespace
{
    /** The first bytes of standard input, read as they are asked for and kept. */
    struct StreamHead
    {
        std::vector<juce::uint8> bytes;
        bool ended = false;

        // Makes sure at least this many bytes from the start are held, and returns false if the
        // stream ends sooner. What did arrive is kept, so a short stream still reaches the feed
        // whole.
        bool readUpTo (size_t wanted)
        {
            while (bytes.size() < wanted && ! ended)
            {
                juce::uint8 buffer[4096];
                // Never asks for more than is wanted: with 12 bytes held and 20 wanted, it asks
                // for 8. The rest stays in standard input for StreamFeed or spool to carry on
                // from.
                const auto got = ::read (STDIN_FILENO, buffer, std::min (sizeof (buffer), wanted - bytes.size()));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0)
                    throw Problem { "cannot read standard input: " + systemReason (errno) };
                ended = got == 0;
                bytes.insert (bytes.end(), buffer, buffer + got);
            }
            return bytes.size() >= wanted;
        }

        // Gives the header parser access by offset to a stream that only moves forwards, by
        // reading on as far as the request reaches. The function holds a pointer to this object,
        // so it must not outlive it.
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

    /** Formats that libsndfile reads only from a file it can seek in: FLAC and CAF. */
    const char* needsAFile (const std::vector<juce::uint8>& head)
    {
        // A head shorter than 4 bytes matches neither mark, and the stream then goes the ordinary
        // way.
        if (head.size() >= 4 && std::memcmp (head.data(), "fLaC", 4) == 0)
            return "FLAC";
        if (head.size() >= 4 && std::memcmp (head.data(), "caff", 4) == 0)
            return "CAF";
        return nullptr;
    }

    /** Standard input copied into a temporary file that has no name (it goes when closed). */
    int spool (const std::vector<juce::uint8>& head)
    {
        const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getFullPathName();
        const auto fd = ::open (folder.toRawUTF8(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0)
            throw Problem { "cannot hold standard input in " + folder + ": " + systemReason (errno) };

        // Takes the error as an argument because close may change errno; the caller's value is
        // fixed before that.
        const auto fail = [&] (int error) -> Problem
        {
            ::close (fd);
            return { "cannot hold standard input in " + folder + ": " + systemReason (error) + " (give the file's name instead of '-')" };
        };

        // Starting with the head lets one loop write both the bytes already taken and the ones
        // still to come.
        std::vector<juce::uint8> buffer (head);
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
            const auto got = ::read (STDIN_FILENO, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
            {
                // Emptied so that the write loop has nothing to do on the next turn. Otherwise
                // 65536 bytes that were never read would go into the file.
                buffer.clear();
                continue;
            }
            if (got < 0)
                throw fail (errno);
            // The file is left positioned at its end, which does no harm: openFile reads by
            // offset. The caller takes over the descriptor.
            if (got == 0)
                return fd;
            buffer.resize ((size_t) got);
        }
    }
}

// Finds the way in that fits the path, and each way leaves an open handle and a filled info, or
// throws. The checks and the metadata after that are common to them.
SoundInput::SoundInput (const juce::String& path)
{
    if (isStandardStream (path))
    {
        name = "standard input";
        // Without this the program would sit waiting for someone to type audio.
        if (::isatty (STDIN_FILENO))
            throw usageProblem ("standard input is a terminal: pipe audio into fenlux, or name a file");

        struct stat st {};
        if (::fstat (STDIN_FILENO, &st) == 0 && S_ISREG (st.st_mode))
        {
            // Redirected from a file: read as that file is.
            openFile (::dup (STDIN_FILENO));
        }
        else
        {
            StreamHead head;
            // Twelve bytes are enough for the four-byte marks needsAFile compares. A shorter
            // stream is not refused here but left to libsndfile.
            head.readUpTo (12);
            if (const auto* format = needsAFile (head.bytes))
            {
                notes.add (juce::String ("standard input holds ") + format + ", which libsndfile reads only from a file: "
                           "it was copied into a temporary file first");
                openFile (spool (head.bytes));
            }
            else
            {
                // Parsing pulls further bytes into the head as it needs them, so the head grows
                // here and is sent on only afterwards.
                if (const auto header = readWavHeader (head.reader()))
                {
                    // The repair is written into the head itself, before the feed takes it, since
                    // bytes already sent through the socket could not be changed.
                    const auto repair = repairStreamHeader (*header, name);
                    for (const auto& [offset, value] : repair.bytes)
                        head.bytes[(size_t) offset] = value;
                    if (repair.note.isNotEmpty())
                        notes.add (repair.note);
                    // A header that needed repair gives no frame count to hold the stream to. With
                    // -1, read never reports an early end.
                    promised = repair.bytes.empty() ? header->promisedFrames() : -1;
                }

                feed = std::make_unique<StreamFeed> (std::move (head.bytes));
                file = sf_open_fd (feed->readEnd, SFM_READ, &info, SF_TRUE);
                if (file == nullptr)
                    throw Problem { "cannot read standard input: " + libraryReason (nullptr) };

                // An AIFF header always counts its frames, so a stream that stops short can say so.
                if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_AIFF)
                    promised = info.frames;
            }
        }
    }
    else
    {
        name = path;
        struct stat st {};
        if (::stat (path.toRawUTF8(), &st) != 0)
            throw Problem { "cannot read " + path + ": " + systemReason (errno) };
        // Opening a folder for reading succeeds on Linux, so without this check the failure would
        // come later with a less helpful reason.
        if (S_ISDIR (st.st_mode))
            throw Problem { "cannot read " + path + ": it is a folder" };

        const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            throw Problem { "cannot read " + path + ": " + systemReason (errno) };
        openFile (fd);
    }

    // A constructor that throws never reaches its destructor, so the handle has to be closed here,
    // while the callback object or feed it reads from still exists.
    const auto refuse = [this] (const juce::String& why)
    {
        sf_close (file);
        file = nullptr;
        return Problem { why };
    };

    if (info.channels != 1 && info.channels != 2)
        throw refuse (name + " has " + juce::String (info.channels) + " channels; fenlux takes mono or stereo");

    if (! (info.samplerate >= 1000 && info.samplerate <= 768000))
        throw refuse (name + " has a sample rate of " + juce::String (info.samplerate) + " Hz; fenlux takes 1 kHz to 768 kHz");

    integerBits = integerBitsOf (info.format);
    // A pipe cannot be sought in, and its length is given as -1, meaning not known.
    length = info.seekable ? (juce::int64) info.frames : -1;

    // What travels with the audio.
    auto bext = std::make_shared<Metadata::Bext>();
    // Without a broadcast extension the command does not return SF_TRUE and the pointer stays
    // null, which the writer takes as nothing to carry over.
    if (sf_command (file, SFC_GET_BROADCAST_INFO, bext.get(), sizeof (*bext)) == SF_TRUE)
        metadata.bext = bext;

    juce::uint32 cueCount = 0;
    if (sf_command (file, SFC_GET_CUE_COUNT, &cueCount, sizeof (cueCount)) == SF_TRUE && cueCount > 0)
    {
        auto cues = std::make_shared<Metadata::Cues>();
        if (sf_command (file, SFC_GET_CUE, cues.get(), sizeof (*cues)) == SF_TRUE)
            metadata.cues = cues;
    }

    // Empty texts are skipped, so the writer does not report a dropped field that held nothing.
    for (int type = SF_STR_FIRST; type <= SF_STR_LAST; ++type)
        if (const auto* text = sf_get_string (file, type); text != nullptr && *text != 0)
            metadata.strings.push_back ({ type, juce::String::fromUTF8 (text) });
}

// Takes over the descriptor and opens it with header repairs laid over it. The caller passes the
// result of open or dup straight in, because a negative one is explained from errno here.
void SoundInput::openFile (int fd)
{
    if (fd < 0)
        throw Problem { "cannot read " + name + ": " + systemReason (errno) };

    patched = std::make_unique<PatchedFile>();
    patched->fd = fd;
    struct stat st {};
    patched->size = ::fstat (fd, &st) == 0 ? (juce::int64) st.st_size : 0;

    const auto header = readWavHeader ([fd] (juce::int64 offset, void* destination, size_t size)
    {
        // A short read counts as a failure, so the parser never works on bytes that were not
        // filled in.
        return ::pread (fd, destination, size, (off_t) offset) == (ssize_t) size;
    });

    if (header.has_value())
    {
        const auto repair = repairFileHeader (*header, patched->size, name);
        patched->bytes = repair.bytes;
        if (repair.note.isNotEmpty())
            notes.add (repair.note);
        // True when the data chunk holds at least one whole frame. The floor of 1 keeps a block
        // size of zero from making an empty chunk count as audio.
        expectsAudio = repair.heldBytes >= std::max (1, header->blockAlign);
    }

    SF_VIRTUAL_IO io { PatchedFile::length, PatchedFile::seek, PatchedFile::read, PatchedFile::write, PatchedFile::tell };
    // libsndfile keeps this pointer and passes it to each callback, so the object lives on the
    // heap and stays until the handle is closed.
    file = sf_open_virtual (&io, SFM_READ, &info, patched.get());
    if (file == nullptr)
        throw Problem { "cannot read " + name + ": " + libraryReason (nullptr) };
}

// The body runs before the members are destroyed, so libsndfile closes while its callback object
// or feed is still there.
SoundInput::~SoundInput()
{
    if (file != nullptr)
        sf_close (file);
}

juce::String SoundInput::describeFormat() const
{
    return majorName (info.format) + ", " + subtypeName (info.format);
}

// Fills up to numFrames per channel and returns how many came; fewer means the end. If exact is
// given, it receives the interleaved integers of a source wider than 24 bits and is emptied
// otherwise, so the writer can tell whether there are any.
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

        // A 24-bit sample of 0x400000 arrives as 0x40000000, which is 2^30, and becomes 0.5. The
        // lowest value of any word length becomes -1.0.
        for (size_t i = 0; i < n; ++i)
            interleaved[i] = (float) integers[i] * fromInt32;

        if (exact != nullptr)
        {
            // A float holds 24 significant bits, so narrower samples survive the conversion and
            // need no copy.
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
            // NaN and infinity become silence and are counted, so they cannot spread through the
            // processing that follows.
            if (! std::isfinite (interleaved[i]))
            {
                interleaved[i] = 0.0f;
                ++nonFinite;
            }
        }

        if (exact != nullptr)
            exact->clear();
    }

    // A short read can be the end or a fault, and only libsndfile's error state tells them apart.
    if (got < numFrames && sf_error (file) != SF_ERR_NO_ERROR)
        throw Problem { "cannot read the samples of " + name + ": " + libraryReason (file) };

    framesRead += got;
    // The flag keeps the note to one, even if the caller reads again after the end.
    if (got < numFrames && ! ended)
    {
        // The end: a stream that stopped before its header's promise says so, as a file does.
        ended = true;
        if (promised > framesRead)
            notes.add (name + " ended early: its header promises " + juce::String (promised) + " frames, the stream held "
                       + juce::String (framesRead) + "; rendered those");
        // A header with audio behind it and no frames read is an error, where a file that is truly
        // empty passes as zero frames.
        if (framesRead == 0 && expectsAudio)
            throw Problem { "cannot read the samples of " + name + ": its data chunk holds audio, but libsndfile read none" };
    }

    // Only the frames that came are copied; the rest of the caller's buffers keeps its contents.
    // In stereo, frame 3 of the right channel is sample 3 * 2 + 1 = 7.
    for (int ch = 0; ch < numChannels; ++ch)
        for (sf_count_t i = 0; i < got; ++i)
            channels[ch][i] = interleaved[(size_t) (i * numChannels + ch)];

    return (int) got;
}

//==============================================================================
namespace
{
    // Rows are matched by extension and listed in this order. The lossy ones carry their encoding
    // in the format code already, and the several AIFF spellings share one code.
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

    // The result is combined with the format code by OR, so a lossy format must add nothing to it.
    // Lossy is tested first, and float or bit settings then have no effect.
    int subtypeFor (const OutputSpec& spec)
    {
        if (spec.format->lossy)
            return 0;   // in the format's own code
        if (spec.isFloat)
            return SF_FORMAT_FLOAT;
        switch (spec.bits)
        {
            // WAV and Wave64 store 8-bit samples unsigned, while the other containers here store
            // them signed.
            case 8:  return spec.format->majorFormat == SF_FORMAT_WAV || spec.format->majorFormat == SF_FORMAT_W64
                               ? SF_FORMAT_PCM_U8 : SF_FORMAT_PCM_S8;
            case 16: return SF_FORMAT_PCM_16;
            case 24: return SF_FORMAT_PCM_24;
            default: return SF_FORMAT_PCM_32;
        }
    }
}

// Takes the extension with or without its dot and in any case, so ".WAV" finds "wav". Returns null
// for an unknown one; otherwise the pointer is into a static table and stays valid.
const OutputFormat* OutputFormat::forExtension (const juce::String& extension)
{
    const auto wanted = extension.trimCharactersAtStart (".").toLowerCase();
    for (const auto& f : outputFormats)
        if (f.extension == wanted)
            return &f;
    return nullptr;
}

// Other spellings of one format are listed too, since each is accepted as an extension.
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
    // emitted is how far the real output has got, and position is where libsndfile believes it is.
    // They part when libsndfile seeks back to rewrite its header.
    juce::int64 emitted = 0, position = 0;
    bool isWav = false, failed = false;
    int error = 0;

    static Stream& of (void* user)  { return *static_cast<Stream*> (user); }

    // The larger of the two, so that seeking back does not make the output look shorter.
    static sf_count_t length (void* user)  { auto& s = of (user); return std::max (s.emitted, s.position); }
    static sf_count_t tell (void* user)    { return of (user).position; }
    static sf_count_t read (void*, sf_count_t, void*)  { return 0; }

    static sf_count_t seek (sf_count_t offset, int whence, void* user)
    {
        auto& s = of (user);
        s.position = whence == SEEK_SET ? offset : (whence == SEEK_CUR ? s.position + offset : length (user) + offset);
        return s.position;
    }

    // Passes on only bytes beyond what has already gone. After 44 bytes, a rewrite of bytes 0 to
    // 44 is dropped but reported as written, or libsndfile would take it for a failure.
    static sf_count_t write (const void* data, sf_count_t count, void* user)
    {
        auto& s = of (user);
        auto* bytes = static_cast<const char*> (data);
        const auto start = s.position;
        s.position += count;

        if (s.position <= s.emitted)
            return count;   // a rewrite of what has gone: streams cannot take it back

        std::vector<char> header;
        // Only the first write starts at 0 with nothing sent yet, and that one carries the WAV
        // header. The data belongs to libsndfile and is const, so a copy is changed.
        if (start == 0 && s.isWav && count >= 12)
        {
            header.assign (bytes, bytes + count);
            markSizesUnknown (header);
            bytes = header.data();
        }

        // The part of this block that has gone already: with 44 bytes out and 10 written from
        // position 40, 4 are skipped and 6 sent.
        const auto skip = s.emitted - start;
        for (auto p = bytes + skip, end = bytes + count; p < end && ! s.failed;)
        {
            const auto n = ::write (STDOUT_FILENO, p, (size_t) (end - p));
            if (n < 0 && errno == EINTR)
                continue;
            // Once set, the flag stays and nothing more is sent. SoundOutput turns it into a
            // Problem after libsndfile returns.
            s.failed = n <= 0;
            s.error = n < 0 ? errno : (n == 0 ? ENOSPC : 0);
            p += std::max<ssize_t> (n, 0);
        }
        s.emitted = s.position;
        return s.failed ? 0 : count;
    }

    // Sets the RIFF size at byte 4, then walks the chunks from byte 12 until it meets "data". The
    // walk stops when fewer than 8 bytes, a chunk's name and size, are left.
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
            // Chunks are padded to an even length, so one of 5 bytes takes 8 + 5 + 1 = 14.
            pos += 8 + size + (size & 1);
        }
    }
};

/** A file through libsndfile's virtual I/O into the checked writer, so that every write fenlux
    makes is checked the one way, and a failure names the file with the system's reason. */
struct SoundOutput::FileIo
{
    // Only a reference: the OutputFile belongs to the caller and must outlive this writer.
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
        // A failure is answered with 0 and not thrown, because libsndfile's C code stands between
        // this and the caller. SoundOutput asks the file for its reason afterwards with
        // throwIfFailed.
        if (! f.file.writeAt (data, (size_t) count, f.position))
            return 0;
        f.position += count;
        return count;
    }
};

// Writes to a file. A negative expectedFrames means the length is not known, which decides the
// container for WAV.
SoundOutput::SoundOutput (OutputFile& target, const OutputSpec& s, double sampleRate, int channels,
                          const Metadata& metadata, juce::int64 expectedFrames)
    : spec (s), name (target.getTarget().getFullPathName()), numChannels (channels),
      fileIo (std::make_unique<FileIo> (FileIo { target }))
{
    // WAV and AIFF count their bytes in 32 bits. A WAV file that will pass that, or whose length is
    // not known yet, is written as RF64; one that does not pass it turns back into plain WAV.
    const auto bytes = expectedFrames < 0 ? (juce::int64) -1 : expectedFrames * channels * (spec.isFloat ? 4 : spec.bits / 8);
    // Leaves 1 MiB below the 32-bit limit for headers and metadata. Stereo float at 48 kHz takes
    // 384,000 bytes a second, so it fits up to about 3 hours 6 minutes. An unknown length counts
    // as not fitting.
    const auto fitsIn32Bits = bytes >= 0 && bytes < 0xffffffffLL - (1 << 20);
    auto major = spec.format->majorFormat;
    if (major == SF_FORMAT_WAV && ! fitsIn32Bits)
        major = SF_FORMAT_RF64;
    // Refused only when the length is known to be too great; with an unknown length the write goes
    // ahead.
    if (major == SF_FORMAT_AIFF && bytes >= 0 && ! fitsIn32Bits)
        throw Problem { target.getTarget().getFileName() + " would pass AIFF's 4 GB limit: write .wav (RF64), .w64 or .caf" };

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
        // Asked first because a failed write to the file gives the system's own reason, which says
        // more than libsndfile's.
        target.throwIfFailed();
        throw Problem { "cannot write " + spec.describe() + ": " + libraryReason (nullptr) };
    }

    open (info, metadata, expectedFrames);
}

// Writes to standard output. WAV stays plain WAV here whatever its length, since its sizes are
// sent as unknown.
SoundOutput::SoundOutput (const OutputSpec& s, double sampleRate, int channels, const Metadata& metadata)
    : spec (s), name ("standard output"), numChannels (channels), stream (std::make_unique<Stream>())
{
    SF_INFO info {};
    info.samplerate = (int) sampleRate;
    info.channels = channels;
    info.format = spec.format->majorFormat | subtypeFor (spec);
    // Set before the open, so that it already holds when libsndfile first writes the header.
    stream->isWav = spec.format->majorFormat == SF_FORMAT_WAV;

    if (! sf_format_check (&info))
        throw Problem { "cannot write " + spec.describe() + " at " + juce::String (info.samplerate) + " Hz" };

    SF_VIRTUAL_IO io { Stream::length, Stream::seek, Stream::read, Stream::write, Stream::tell };
    file = sf_open_virtual (&io, SFM_WRITE, &info, stream.get());
    if (file == nullptr)
        throw Problem { "cannot write to standard output: " + libraryReason (nullptr) };

    open (info, metadata, -1);
}

// The part both constructors share. It runs before any samples are written, because quality and
// metadata have to be in place when the header and the first encoded data go out.
void SoundOutput::open (SF_INFO& info, const Metadata& metadata, juce::int64 expectedFrames)
{
    // Only an unknown length needs this, as a known one that needed RF64 is too long for plain
    // WAV. Standard output never gets here with RF64.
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
        // The call stands to the left of the &&, so the remaining texts are still tried after one
        // is refused.
        for (const auto& [type, text] : metadata.strings)
            kept = sf_set_string (file, type, text.toRawUTF8()) == 0 && kept;
        if (! kept)
            notes.add (formatName + " keeps only some text fields (title, artist, comment...): the others were dropped");
    }

    if (metadata.bext != nullptr)
    {
        // The history of what was done to the audio gets a line for this render.
        auto bext = *metadata.bext;
        // For a 24-bit stereo render at 48 kHz the line begins "A=PCM,F=48000,W=24,M=stereo". The
        // word length is left out for float and lossy output.
        const auto line = "A=" + juce::String (spec.isFloat ? "PCM" : (spec.format->lossy ? spec.format->name : "PCM"))
                          + ",F=" + juce::String (info.samplerate)
                          + (spec.isFloat || spec.format->lossy ? juce::String() : ",W=" + juce::String (spec.bits))
                          + ",M=" + (numChannels == 1 ? "mono" : "stereo") + ",T=fenlux " FENLUX_VERSION
                          + ";Dravik Compressor\r\n";
        // The stored size comes from the source file and may exceed the array, so the read is held
        // to the array's length.
        const auto history = juce::String::fromUTF8 (bext.coding_history, (int) std::min<size_t> (bext.coding_history_size, sizeof (bext.coding_history)));
        const auto joined = (history + line).substring (0, (int) sizeof (bext.coding_history) - 1);
        std::memset (bext.coding_history, 0, sizeof (bext.coding_history));
        std::memcpy (bext.coding_history, joined.toRawUTF8(), (size_t) joined.getNumBytesAsUTF8());
        bext.coding_history_size = (juce::uint32) joined.getNumBytesAsUTF8();

        if (sf_command (file, SFC_SET_BROADCAST_INFO, &bext, sizeof (bext)) != SF_TRUE)
            notes.add (formatName + " keeps no broadcast extension (bext): its description and time reference were dropped");
    }

    // The null test comes first, so a source without cue points gives no note.
    if (metadata.cues != nullptr && sf_command (file, SFC_SET_CUE, metadata.cues.get(), sizeof (*metadata.cues)) != SF_TRUE)
        notes.add (formatName + " keeps no cue points: " + juce::String (metadata.cues->cue_count) + " were dropped");
}

// Closes without reporting anything, since a destructor must not throw. Call close() first to
// learn whether the last writes succeeded.
SoundOutput::~SoundOutput()
{
    if (file != nullptr)
        sf_close (file);
}

// Returns how many samples were clipped. exact is the interleaved copy from SoundInput::read, or
// null, and is used only if it holds numFrames * channels values. A sample takes its original
// integer only where the float still equals that integer's conversion, so anything the processor
// changed is written from the float.
juce::int64 SoundOutput::write (const float* const* channels, int numFrames, const std::vector<int>* exact)
{
    const auto numSamples = (size_t) numFrames * (size_t) numChannels;
    interleaved.resize (numSamples);
    juce::int64 clipped = 0;

    // Always throws, trying the most telling source first: the file, then the stream, then
    // libsndfile.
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
        // For float output only infinities are over the limit, and they become the largest finite
        // value. For a lossy format 1.2 becomes 1.0 and counts as one clipped sample.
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
    // For 24 bits the scale is 8388608, the top 8388607, the bottom -8388608 and the shift 8. The
    // positive side is one step shorter, so an input of exactly 1.0 clips.
    const auto scale = (double) (1LL << (spec.bits - 1));
    const auto shift = 32 - spec.bits;
    const auto top = scale - 1.0, bottom = -scale, stepSize = 1.0 / scale;

    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numFrames; ++i)
            interleaved[(size_t) (i * numChannels + ch)] = channels[ch][i];

    if (spec.dither == Dither::tpdf)
    {
        constexpr double perDraw = 1.0 / 4294967296.0;
        // One draw per sample from a xorshift generator whose state carries over between calls, so
        // block sizes do not change the sequence. The state must not be zero, as it would stay
        // zero. The two 32-bit halves of one result are the two uniform draws, and their
        // difference lies between -1 and 1 step.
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
        // The loop below adds a draw without asking whether dither is on, so off has to mean
        // zeros.
        std::fill (draws.begin(), draws.end(), 0.0);
    }

    // Adding and taking away 1.5 * 2^52 rounds a double to the nearest whole number, half to even.
    constexpr double roundingShift = 6755399441055744.0;

    for (size_t k = 0; k < numSamples; ++k)
    {
        const auto scaled = (double) interleaved[k] * scale;
        // Counts what the signal itself exceeds, before dither. At 16 bits 32767.5 would round up
        // to 32768, which does not exist, so it counts; -32768.5 rounds to the even -32768 and
        // does not.
        clipped += (scaled >= top + 0.5 || scaled < bottom - 0.5) ? 1 : 0;
        // Clipping after the dither and before the rounding keeps the result in range, because
        // both limits are whole numbers.
        const auto t = juce::jlimit (bottom, top, scaled + draws[k]);
        // So 2.5 gives 2 and 3.5 gives 4. The brackets matter: arithmetic reordered by fast-math
        // options would cancel the constant and round nothing.
        const auto q = (t + roundingShift) - roundingShift;
        // libsndfile expects the value in the upper bits. Shifting it as unsigned keeps negative
        // values well defined: at 16 bits, -1 becomes 0xffff0000.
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

// Finishes the output and reports what went wrong, including failures that show only when the
// header is rewritten or the last data goes out. A second call does nothing.
void SoundOutput::close()
{
    if (file == nullptr)
        return;

    // The error and its text are read now because the handle is gone after sf_close.
    const auto error = sf_error (file);
    const auto reason = libraryReason (file);
    // sf_close stands first in the condition, so it runs whatever the other tests say.
    const auto failed = sf_close (file) != 0 || error != SF_ERR_NO_ERROR || (stream != nullptr && stream->failed);
    // Cleared before anything is thrown, so that the destructor does not close the handle again.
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
    // This command concerns the library and not a file, so it takes a null handle. The buffer
    // starts zeroed and gives an empty text if nothing is filled in.
    sf_command (nullptr, SFC_GET_LIB_VERSION, version, sizeof (version));
    return version;
}

} // namespace fenlux
