#include "Tags.h"
#include "Names.h"
#include "Outputs.h"
#include "SoundOutput.h"

#include <taglib/aifffile.h>
#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/tfilestream.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>
#include <taglib/wavfile.h>

#include <sys/stat.h>
#include <unistd.h>

namespace fenlux
{

namespace
{
    juce::String fromTagLib (const TagLib::String& s)  { return juce::String::fromUTF8 (s.toCString (true)); }
    TagLib::String toTagLib (const juce::String& s)    { return TagLib::String (s.toRawUTF8(), TagLib::String::UTF8); }

    /** An output file being written, as TagLib reads and rewrites it: every write goes through the
        checked writer, which keeps the first failure for the caller to report. */
    class OutputFileStream final : public TagLib::IOStream
    {
    public:
        explicit OutputFileStream (OutputFile& f) : file (f), path (f.getTarget().getFullPathName().toStdString()) {}

        TagLib::FileName name() const override  { return path.c_str(); }
        bool readOnly() const override          { return false; }
        bool isOpen() const override            { return true; }
        long tell() const override              { return (long) position; }
        long length() override                  { return (long) file.getSize(); }

        TagLib::ByteVector readBlock (unsigned long count) override
        {
            TagLib::ByteVector bytes ((unsigned int) count, 0);
            const auto got = file.readAt (bytes.data(), count, position);
            bytes.resize ((unsigned int) got);
            position += got;
            return bytes;
        }

        void writeBlock (const TagLib::ByteVector& bytes) override
        {
            file.writeAt (bytes.data(), bytes.size(), position);
            position += bytes.size();
        }

        void insert (const TagLib::ByteVector& bytes, unsigned long start, unsigned long replace) override
        {
            const auto grow = (juce::int64) bytes.size() - (juce::int64) replace;
            if (grow < 0)
                removeBlock (start + bytes.size(), (unsigned long) -grow);
            else if (grow > 0)
                move ((juce::int64) (start + replace), file.getSize(), grow);

            seek ((long) start, Beginning);
            writeBlock (bytes);
        }

        void removeBlock (unsigned long start, unsigned long count) override
        {
            const auto end = file.getSize();
            move ((juce::int64) (start + count), end, -(juce::int64) count);
            file.truncate (end - (juce::int64) count);
        }

        void seek (long offset, Position from) override
        {
            position = from == Beginning ? offset : (from == Current ? position + offset : file.getSize() + offset);
        }

        void truncate (long size) override  { file.truncate (size); }

    private:
        /** Moves the bytes from..to by `by`, in blocks, from the end that does not overwrite them. */
        void move (juce::int64 from, juce::int64 to, juce::int64 by)
        {
            std::vector<char> block (1 << 16);
            const auto size = (juce::int64) block.size();
            for (juce::int64 done = 0; done < to - from;)
            {
                const auto n = std::min (size, to - from - done);
                const auto at = by > 0 ? to - done - n : from + done;
                if (file.readAt (block.data(), (size_t) n, at) != n || ! file.writeAt (block.data(), (size_t) n, at + by))
                    return;
                done += n;
            }
        }

        OutputFile& file;
        std::string path;
        juce::int64 position = 0;
    };

    /** A file already open, as TagLib reads it: read only. */
    class DescriptorStream final : public TagLib::IOStream
    {
    public:
        explicit DescriptorStream (int descriptor) : fd (descriptor)
        {
            struct stat st {};
            size = ::fstat (fd, &st) == 0 ? (long) st.st_size : 0;
        }

        TagLib::FileName name() const override  { return ""; }
        bool readOnly() const override          { return true; }
        bool isOpen() const override            { return true; }
        long tell() const override              { return position; }
        long length() override                  { return size; }

        TagLib::ByteVector readBlock (unsigned long count) override
        {
            TagLib::ByteVector bytes ((unsigned int) count, 0);
            const auto got = ::pread (fd, bytes.data(), count, (off_t) position);
            bytes.resize ((unsigned int) std::max<ssize_t> (0, got));
            position += (long) bytes.size();
            return bytes;
        }

        void writeBlock (const TagLib::ByteVector&) override {}
        void insert (const TagLib::ByteVector&, unsigned long, unsigned long) override {}
        void removeBlock (unsigned long, unsigned long) override {}
        void truncate (long) override {}

        void seek (long offset, Position from) override
        {
            position = from == Beginning ? offset : (from == Current ? position + offset : size + offset);
        }

    private:
        const int fd;
        long size = 0, position = 0;
    };

    Metadata::Picture fromFlac (const TagLib::FLAC::Picture& p)
    {
        return { fromTagLib (p.mimeType()), fromTagLib (p.description()), (int) p.type(),
                 juce::MemoryBlock (p.data().data(), p.data().size()) };
    }

    TagLib::FLAC::Picture* toFlac (const Metadata::Picture& p)
    {
        auto* picture = new TagLib::FLAC::Picture();
        picture->setMimeType (toTagLib (p.mimeType));
        picture->setDescription (toTagLib (p.description));
        picture->setType ((TagLib::FLAC::Picture::Type) p.type);
        picture->setData (TagLib::ByteVector ((const char*) p.data.getData(), (unsigned int) p.data.getSize()));
        return picture;
    }

    void readId3Pictures (const TagLib::ID3v2::Tag* tag, Metadata& m)
    {
        if (tag == nullptr)
            return;
        for (auto* frame : tag->frameList ("APIC"))
            if (auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*> (frame))
                m.pictures.push_back ({ fromTagLib (apic->mimeType()), fromTagLib (apic->description()), (int) apic->type(),
                                        juce::MemoryBlock (apic->picture().data(), apic->picture().size()) });
    }

    void writeId3Pictures (TagLib::ID3v2::Tag* tag, const Metadata& m)
    {
        for (const auto& p : m.pictures)
        {
            auto* apic = new TagLib::ID3v2::AttachedPictureFrame();
            apic->setMimeType (toTagLib (p.mimeType));
            apic->setDescription (toTagLib (p.description));
            apic->setType ((TagLib::ID3v2::AttachedPictureFrame::Type) p.type);
            apic->setPicture (TagLib::ByteVector ((const char*) p.data.getData(), (unsigned int) p.data.getSize()));
            tag->addFrame (apic);
        }
    }

    juce::String pictures (size_t n)  { return juce::String ((int) n) + (n == 1 ? " picture" : " pictures"); }
}

void readTags (int fd, Metadata& m)
{
    // Read-only, through the descriptor the samples are read from: TagLib would otherwise open
    // the file for writing where it may, which a watch folder or a sync tool sees as the input
    // written when it is closed.
    DescriptorStream stream (fd);
    const TagLib::FileRef ref (&stream, false);
    if (ref.isNull() || ref.file() == nullptr)
        return;

    const auto properties = ref.file()->properties();
    for (const auto& [key, values] : properties)
    {
        juce::StringArray texts;
        for (const auto& v : values)
            texts.add (fromTagLib (v));
        m.tags.push_back ({ fromTagLib (key), texts });
    }

    auto* file = ref.file();
    if (auto* flac = dynamic_cast<TagLib::FLAC::File*> (file))
        for (auto* p : flac->pictureList())
            m.pictures.push_back (fromFlac (*p));
    else if (auto* vorbis = dynamic_cast<TagLib::Ogg::Vorbis::File*> (file); vorbis != nullptr && vorbis->tag() != nullptr)
        for (auto* p : vorbis->tag()->pictureList())
            m.pictures.push_back (fromFlac (*p));
    else if (auto* opus = dynamic_cast<TagLib::Ogg::Opus::File*> (file); opus != nullptr && opus->tag() != nullptr)
        for (auto* p : opus->tag()->pictureList())
            m.pictures.push_back (fromFlac (*p));
    else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*> (file))
        readId3Pictures (mpeg->ID3v2Tag(), m);
    else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*> (file))
    {
        if (wav->hasID3v2Tag())
            readId3Pictures (wav->ID3v2Tag(), m);

        // INFO fields beyond the few TagLib names: the software (ISFT) and copyright (ICOP) as the
        // tags other formats hold, and all of them as they were for a WAV output.
        if (wav->hasInfoTag())
        {
            for (const auto& [id, text] : wav->InfoTag()->fieldListMap())
                m.riffInfo.push_back ({ juce::String (id.data(), id.size()), fromTagLib (text) });

            const auto has = [&m] (const char* key)
            {
                return std::any_of (m.tags.begin(), m.tags.end(), [key] (const auto& t) { return t.first == key; });
            };
            for (const auto& [id, key] : { std::pair { "ISFT", "ENCODING" }, { "ICOP", "COPYRIGHT" } })
                for (const auto& [infoId, text] : m.riffInfo)
                    if (infoId == id && ! has (key))
                        m.tags.push_back ({ key, { text } });
        }
    }
    else if (auto* aiff = dynamic_cast<TagLib::RIFF::AIFF::File*> (file); aiff != nullptr && aiff->hasID3v2Tag())
        readId3Pictures (aiff->tag(), m);
}

namespace
{
    /** Whether TagLib writes tags into this format. */
    bool canTag (const OutputFormat& format)
    {
        return format.majorFormat == SF_FORMAT_WAV || format.majorFormat == SF_FORMAT_AIFF || format.majorFormat == SF_FORMAT_FLAC
               || (format.majorFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG || (format.majorFormat & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
    }
}

juce::StringArray everyTag (const Metadata& m)
{
    juce::StringArray items;
    for (const auto& [key, values] : m.tags)
        items.add (key);
    if (! m.pictures.empty())
        items.add (pictures (m.pictures.size()));
    return items;
}

juce::StringArray writeTags (OutputFile& output, const OutputFormat& format, const Metadata& m)
{
    if (m.tags.empty() && m.pictures.empty() && m.riffInfo.empty())
        return {};
    if (! canTag (format))
        return everyTag (m);

    TagLib::PropertyMap properties;
    for (const auto& [key, values] : m.tags)
    {
        TagLib::StringList list;
        for (const auto& v : values)
            list.append (toTagLib (v));
        properties.insert (toTagLib (key), list);
    }

    OutputFileStream stream (output);
    std::unique_ptr<TagLib::File> file;
    const auto type = format.majorFormat & SF_FORMAT_TYPEMASK;

    if (type == SF_FORMAT_WAV)
    {
        auto* wav = new TagLib::RIFF::WAV::File (&stream, false);
        file.reset (wav);
        if (wav->isValid())
            writeId3Pictures (wav->ID3v2Tag(), m);
    }
    else if (type == SF_FORMAT_AIFF)
    {
        auto* aiff = new TagLib::RIFF::AIFF::File (&stream, false);
        file.reset (aiff);
        if (aiff->isValid())
            writeId3Pictures (aiff->tag(), m);
    }
    else if (type == SF_FORMAT_FLAC)
    {
        auto* flac = new TagLib::FLAC::File (&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        file.reset (flac);
        if (flac->isValid())
            for (const auto& p : m.pictures)
                flac->addPicture (toFlac (p));
    }
    else if (type == SF_FORMAT_MPEG)
    {
        auto* mpeg = new TagLib::MPEG::File (&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        file.reset (mpeg);
        if (mpeg->isValid())
            writeId3Pictures (mpeg->ID3v2Tag (true), m);
    }
    else if ((format.majorFormat & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS)
    {
        auto* opus = new TagLib::Ogg::Opus::File (&stream, false);
        file.reset (opus);
        if (opus->isValid())
            for (const auto& p : m.pictures)
                opus->tag()->addPicture (toFlac (p));
    }
    else
    {
        auto* vorbis = new TagLib::Ogg::Vorbis::File (&stream, false);
        file.reset (vorbis);
        if (vorbis->isValid())
            for (const auto& p : m.pictures)
                vorbis->tag()->addPicture (toFlac (p));
    }

    if (! file->isValid())
        return everyTag (m);

    TagLib::RIFF::Info::Tag* info = nullptr;
    if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*> (file.get()); wav != nullptr && wav->isValid())
        info = wav->InfoTag();

    juce::StringArray dropped;
    for (const auto& [key, values] : file->setProperties (properties))
        dropped.add (fromTagLib (key));

    // A WAV's INFO fields go to a WAV output as they were, the software field untouched.
    if (info != nullptr)
        for (const auto& [id, text] : m.riffInfo)
            info->setFieldText (TagLib::ByteVector (id.toRawUTF8(), 4), toTagLib (text));

    const auto saved = file->save();
    output.throwIfFailed();
    if (! saved)
        return everyTag (m);
    return dropped;
}

} // namespace fenlux
