/*
 * Decodes Ogg Vorbis and Opus to interleaved floats behind one interface. open() tells the codec
 * from the first page and makes a VorbisReader or an OpusReader, whose library pulls its bytes
 * through the reader's own Source and is given no way to seek. For a file, scanLinks() also walks
 * the page headers to learn the links and the length in advance; for a stream, links are counted
 * as read() meets them. The caller keeps ownership of the descriptor, which must stay open as long
 * as the reader is used, since nothing here closes it.
 */
#include "OggReader.h"

#include <opus/opusfile.h>
#include <vorbis/vorbisfile.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace fenlux
{

namespace
{
    /** Where the codec libraries read from, start to end: a file by position, or a stream as it
        comes. */
    struct Source
    {
        int fd = -1;
        bool isFile = false;
        juce::int64 position = 0, size = 0;

        ssize_t readSome (void* destination, size_t count)
        {
            for (;;)
            {
                // pread leaves the descriptor's own offset alone, so the probe in open(),
                // scanLinks() and the decoder can share one descriptor without moving each other's
                // place.
                const auto got = isFile ? ::pread (fd, destination, count, (off_t) position) : ::read (fd, destination, count);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got > 0)
                    position += got;
                return got;
            }
        }
    };

    /** A chained file's links and their frames, from its page headers alone: a link begins at each
        page that begins a logical stream, and ends at the granule position of its last page (less
        an Opus stream's pre-skip). */
    struct Links
    {
        int count = 0;
        juce::int64 frames = 0;
    };

    Links scanLinks (int fd, juce::int64 size, bool opus)
    {
        Links links;
        juce::int64 last = 0, preSkip = 0;
        // An Opus link whose last granule position is 96312 with a pre-skip of 312 adds 96000
        // frames, two seconds at 48000 Hz. A link shorter than its pre-skip adds nothing rather
        // than a negative count.
        const auto endLink = [&] { links.frames += std::max<juce::int64> (0, last - preSkip); };
        for (juce::int64 pos = 0; pos + 27 <= size;)
        {
            unsigned char page[27 + 255 + 19];
            // The walk ends at the first place that does not hold a whole page header, and what
            // was counted up to there stands.
            if (::pread (fd, page, 27, (off_t) pos) != 27 || std::memcmp (page, "OggS", 4) != 0
                || ::pread (fd, page + 27, page[26], (off_t) pos + 27) != page[26])
                break;
            juce::int64 body = 0;
            // page[26] is the number of entries in the segment table, and their sum is the length
            // of the body. With two entries, 255 and 100, the body is 355 bytes and the next page
            // begins 27 + 2 + 355 = 384 bytes further on.
            for (int i = 0; i < page[26]; ++i)
                body += page[27 + i];

            if ((page[5] & 2) != 0)   // the first page of a logical stream
            {
                // A first page also closes the link before it, with that link's last and preSkip,
                // so this must come before both are set anew. The final link has no successor and
                // is closed after the loop.
                if (links.count++ > 0)
                    endLink();
                last = 0;
                unsigned char head[19] = {};
                // The identification header follows the segment table, and the pre-skip is the
                // little-endian 16-bit number at its byte 10. Vorbis has none, so it stays 0.
                preSkip = opus && ::pread (fd, head, 19, (off_t) (pos + 27 + page[26])) == 19 ? juce::ByteOrder::littleEndianShort (head + 10) : 0;
            }
            // A granule position of -1 marks a page on which no packet ends; the one from the page
            // before still holds.
            if (const auto granule = (juce::int64) juce::ByteOrder::littleEndianInt64 (page + 6); granule >= 0)
                last = granule;
            pos += 27 + page[26] + body;
        }
        if (links.count > 0)
            endLink();
        return links;
    }

    /** The codec whose first page this is: "vorbis", "opus", or nullptr. */
    const char* codecOf (const std::vector<unsigned char>& head)
    {
        if (head.size() < 28 || std::memcmp (head.data(), "OggS", 4) != 0)
            return nullptr;
        // The payload starts after the 27 fixed bytes and the segment table: with one segment at
        // byte 28, so the seven bytes of the Vorbis marker are 28 to 34.
        const auto payload = (size_t) 27 + head[26];
        const auto starts = [&] (const char* text, size_t n) { return head.size() >= payload + n && std::memcmp (head.data() + payload, text, n) == 0; };
        return starts ("\x01vorbis", 7) ? "vorbis" : (starts ("OpusHead", 8) ? "opus" : nullptr);
    }

    //==============================================================================
    class VorbisReader final : public OggReader
    {
    public:
        VorbisReader (Source s, const std::vector<unsigned char>& head, const juce::String& streamName) : source (s)
        {
            name = streamName;
            ov_callbacks callbacks {
                [] (void* p, size_t size, size_t n, void* user) -> size_t
                {
                    const auto got = static_cast<Source*> (user)->readSome (p, size * n);
                    // fread's convention: the library wants a count of items, not bytes. A failed
                    // read gives 0, as the end does.
                    return got <= 0 ? 0 : (size_t) got / size;
                },
                nullptr, nullptr, nullptr,   // read from start to end, as a player does
            };

            // The bytes in head are decoded before the first callback, which is how the start of a
            // stream, already taken by the caller, gets back in front of the rest.
            if (const auto error = ov_open_callbacks (&source, &vf, (const char*) head.data(), (long) head.size(), callbacks); error != 0)
                throw Problem { "cannot read " + name + ": its Ogg Vorbis headers are broken (libvorbisfile error " + juce::String (error) + ")" };
            opened = true;

            const auto* info = ov_info (&vf, -1);
            numChannels = info->channels;
            sampleRate = (int) info->rate;
        }

        ~VorbisReader() override
        {
            if (opened)
                ov_clear (&vf);
        }

        int read (float* out, int numFrames) override
        {
            int done = 0;
            // One call gives no more than the library has decoded so far, often less than asked,
            // so the loop goes on until the request is filled or the data ends.
            while (done < numFrames)
            {
                float** pcm = nullptr;
                int link = 0;
                const auto got = ov_read_float (&vf, &pcm, numFrames - done, &link);

                // Read as a stream, a chain reports a hole where one link gives way to the next.
                if (got == OV_HOLE)
                {
                    // A hole is not counted yet, as only the next result tells what it was. A
                    // second hole in a row settles the first as a real gap and waits in its turn.
                    holes += holeBefore ? 1 : 0;
                    holeBefore = true;
                    continue;
                }
                // The waiting hole is settled here: samples from the same link, the end or an
                // error make it a gap, while samples from another link make it the change of
                // links. This comes before the end is tested, so that a hole just before the end
                // counts too.
                holes += holeBefore && (got <= 0 || link == lastLink) ? 1 : 0;
                holeBefore = false;
                if (got == 0)
                    break;
                if (got < 0)
                    throw Problem { "cannot read the samples of " + name + ": the Vorbis data is broken (libvorbisfile error " + juce::String (got) + ")" };

                if (link != lastLink)
                {
                    // The first link adds nothing, because getNumLinks() adds 1 itself: for three
                    // links lastLink goes from -1 to 0, 1 and 2, and linksRead ends at 2.
                    linksRead += lastLink >= 0 ? 1 : 0;
                    lastLink = link;
                    // Checked before the copy below, which indexes pcm by numChannels: a link with
                    // fewer channels would have no samples there to read.
                    checkLink (-1);
                }

                // pcm holds one array per channel in the library's own memory, valid only until
                // the next call. In stereo, frame 5 of channel 1 goes to out[11].
                for (int i = 0; i < got; ++i)
                    for (int ch = 0; ch < numChannels; ++ch)
                        out[(size_t) (done + i) * (size_t) numChannels + (size_t) ch] = pcm[ch][i];
                done += (int) got;
            }
            return done;
        }

    private:
        void checkLink (int link)
        {
            const auto* info = ov_info (&vf, link);
            if (info == nullptr || info->channels != numChannels || info->rate != sampleRate)
                throw Problem { name + " is a chain of Ogg Vorbis streams whose channels or sample rates differ (" + juce::String (numChannels) + " at "
                                + juce::String (sampleRate) + " Hz, then " + (info != nullptr ? juce::String (info->channels) + " at " + juce::String (info->rate) : juce::String ("?"))
                                + " Hz): render each apart" };
            if (link <= 0 && comments.isEmpty())
                if (const auto* c = ov_comment (&vf, link); c != nullptr)
                    for (int i = 0; i < c->comments; ++i)
                        comments.add (juce::String::fromUTF8 (c->user_comments[i], c->comment_lengths[i]));
        }

        // The library keeps this member's address for its callbacks, so a reader must not be
        // copied or moved once it is open; open() hands it out by unique_ptr.
        Source source;
        OggVorbis_File vf {};
        bool opened = false, holeBefore = false;
        int lastLink = -1;
    };

    //==============================================================================
    class OpusReader final : public OggReader
    {
    public:
        OpusReader (Source s, const std::vector<unsigned char>& head, const juce::String& streamName) : source (s)
        {
            name = streamName;
            opus = true;
            // Here a failed read reaches the library as -1, distinct from the 0 at the end.
            const OpusFileCallbacks callbacks {
                [] (void* user, unsigned char* p, int n) { return (int) std::max<ssize_t> (-1, static_cast<Source*> (user)->readSome (p, (size_t) n)); },
                nullptr, nullptr, nullptr,   // read from start to end, as a player does
            };

            int error = 0;
            file = op_open_callbacks (&source, &callbacks, head.data(), head.size(), &error);
            if (file == nullptr)
                throw Problem { "cannot read " + name + ": its Opus headers are broken (libopusfile error " + juce::String (error) + ")" };

            numChannels = op_channel_count (file, -1);
            sampleRate = 48000;   // what every Opus decoder gives
            if (const auto* tags = op_tags (file, 0); tags != nullptr)
                for (int i = 0; i < tags->comments; ++i)
                    comments.add (juce::String::fromUTF8 (tags->user_comments[i], tags->comment_lengths[i]));
        }

        ~OpusReader() override
        {
            if (file != nullptr)
                op_free (file);
        }

        int read (float* out, int numFrames) override
        {
            int done = 0;
            while (done < numFrames)
            {
                int link = 0;
                // The room is given in values but the result is in frames per channel. With 960 of
                // 4096 stereo frames done, writing starts at value 1920 and has room for 6272.
                const auto got = op_read_float (file, out + (size_t) done * (size_t) numChannels, (numFrames - done) * numChannels, &link);
                if (got == 0)
                    break;
                if (got == OP_HOLE)
                {
                    // Counted at once, unlike in VorbisReader, where the next result decides.
                    ++holes;
                    continue;
                }
                if (got < 0)
                    throw Problem { "cannot read the samples of " + name + ": the Opus data is broken (libopusfile error " + juce::String (got) + ")" };

                if (link != lastLink)
                {
                    linksRead += lastLink >= 0 ? 1 : 0;
                    lastLink = link;
                    checkLink (-1);
                }
                done += got;
            }
            return done;
        }

    private:
        void checkLink (int link)
        {
            // The rate needs no check, since sampleRate is 48000 whatever the link.
            if (const auto channels = op_channel_count (file, link); channels != numChannels)
                throw Problem { name + " is a chain of Opus streams whose channels differ (" + juce::String (numChannels) + ", then "
                                + juce::String (channels) + "): render each apart" };
        }

        Source source;
        OggOpusFile* file = nullptr;
        int lastLink = -1;
    };
}

std::unique_ptr<OggReader> OggReader::open (int fd, bool isFile, const std::vector<unsigned char>& streamHead, const juce::String& name)
{
    Source source { fd, isFile };
    auto head = streamHead;

    // The first page tells the codec: a file's read by position, a stream's taken by the caller.
    if (isFile)
    {
        struct stat st {};
        source.size = ::fstat (fd, &st) == 0 ? (juce::int64) st.st_size : 0;
        head.resize (headSize);
        // Cut to what was really read: a short file leaves fewer bytes, and a failed read none,
        // for which codecOf() finds no codec.
        head.resize ((size_t) std::max<ssize_t> (0, ::pread (fd, head.data(), headSize, 0)));
    }

    const auto* codec = codecOf (head);
    if (codec == nullptr)
        return {};

    const auto opus = std::strcmp (codec, "opus") == 0;
    // head is captured by reference, so the lambda passes on what it holds when called: the
    // caller's bytes for a stream, nothing for a file.
    const auto make = [&]() -> std::unique_ptr<OggReader>
    {
        if (opus)
            return std::make_unique<OpusReader> (source, head, name);
        return std::make_unique<VorbisReader> (source, head, name);
    };
    if (! isFile)
        return make();

    // Read from start to end, a file as a stream is: the libraries' search for links in a file
    // passes over a link whose serial number repeats an earlier one's (`cat a.ogg b.ogg a.ogg`)
    // and over a link of a single page. The links and their frames come from the pages instead.
    head.clear();
    // The probe did not move source.position, so the library reads the file from byte 0 itself.
    // Had head been left filled, it would get the first bytes twice.
    auto reader = make();
    const auto links = scanLinks (fd, source.size, opus);
    // At least 1, even if the scan found no page. getNumLinks() takes the larger of this and the
    // links read, so links are not counted twice.
    reader->links = std::max (1, links.count);
    reader->length = links.frames;
    return reader;
}

} // namespace fenlux
