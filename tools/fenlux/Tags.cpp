#include "Tags.h"
#include "Outputs.h"
#include "Formats.h"

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2framefactory.h>
#include <taglib/id3v2header.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/opusfile.h>
#include <taglib/tbytevectorstream.h>
#include <taglib/textidentificationframe.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/vorbisfile.h>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

namespace fenlux
{

namespace
{
    juce::String fromTagLib (const TagLib::String& s)  { return juce::String::fromUTF8 (s.toCString (true)); }
    TagLib::String toTagLib (const juce::String& s)    { return TagLib::String (s.toRawUTF8(), TagLib::String::UTF8); }
    TagLib::ByteVector bytesOf (const juce::MemoryBlock& b)  { return TagLib::ByteVector ((const char*) b.getData(), (unsigned int) b.getSize()); }

    /** A WAV's INFO fields and AIFF's text chunks as the tags other formats name them; writing, the
        first field of a tag is the one used. */
    constexpr std::pair<const char*, const char*> fieldTags[] = {
        { "INAM", "TITLE" },   { "IART", "ARTIST" },      { "IPRD", "ALBUM" },     { "ICMT", "COMMENT" },   { "ICRD", "DATE" },
        { "IGNR", "GENRE" },   { "ITRK", "TRACKNUMBER" }, { "IPRT", "TRACKNUMBER" }, { "ICOP", "COPYRIGHT" }, { "ISFT", "ENCODING" },
        { "IENG", "ENGINEER" }, { "ITCH", "ENCODEDBY" },  { "ISBJ", "SUBJECT" },   { "ILNG", "LANGUAGE" },
        { "NAME", "TITLE" },   { "AUTH", "ARTIST" },      { "(c) ", "COPYRIGHT" }, { "ANNO", "COMMENT" },
    };

    const char* tagOfField (const std::string& field)
    {
        for (const auto& [id, tag] : fieldTags)
            if (field == id)
                return tag;
        return nullptr;
    }

    /** A value under a tag, kept beside any other value it has already. */
    void addTag (Metadata& m, const juce::String& key, const juce::String& value)
    {
        auto tag = std::find_if (m.tags.begin(), m.tags.end(), [&key] (const auto& t) { return t.first == key; });
        if (tag == m.tags.end())
            m.tags.push_back ({ key, { value } });
        else
            tag->second.addIfNotAlreadyThere (value);
    }

    bool isLevelTag (const juce::String& key)
    {
        return key.toUpperCase().startsWith ("REPLAYGAIN_") || key.toUpperCase().startsWith ("R128_");
    }

    bool isId3Chunk (const Chunk& c)  { return c.id == "id3 " || c.id == "ID3 "; }

    //==============================================================================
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
                file.moveBytes ((juce::int64) (start + replace), file.getSize(), grow);

            seek ((long) start, Beginning);
            writeBlock (bytes);
        }

        void removeBlock (unsigned long start, unsigned long count) override
        {
            const auto end = file.getSize();
            file.moveBytes ((juce::int64) (start + count), end, -(juce::int64) count);
            file.truncate (end - (juce::int64) count);
        }

        void seek (long offset, Position from) override
        {
            position = from == Beginning ? offset : (from == Current ? position + offset : file.getSize() + offset);
        }

        void truncate (long size) override  { file.truncate (size); }

    private:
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
            const auto got = position < 0 ? 0 : ::pread (fd, bytes.data(), count, (off_t) position);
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

    //==============================================================================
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
        picture->setData (bytesOf (p.data));
        return picture;
    }

    /** An ID3v2 frame from its bytes as rendered (version 2.4), or nullptr. */
    TagLib::ID3v2::Frame* frameOf (const juce::MemoryBlock& rendered)
    {
        TagLib::ID3v2::Header header;
        header.setMajorVersion (4);
        return TagLib::ID3v2::FrameFactory::instance()->createFrame (bytesOf (rendered), &header);
    }

    /** Whether a frame gives a level of the audio: a ReplayGain or R128 TXXX, an RVA2. */
    bool isLevelFrame (const TagLib::ID3v2::Frame& frame)
    {
        if (frame.frameID() == "RVA2")
            return true;
        const auto* text = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*> (&frame);
        return text != nullptr && isLevelTag (fromTagLib (text->description()));
    }

    /** An ID3v2 tag's frames as they were, its pictures, and with `withProperties` its tags. */
    void readId3 (const TagLib::ID3v2::Tag* tag, Metadata& m, bool withProperties)
    {
        if (tag == nullptr)
            return;
        for (auto* frame : tag->frameList())
            m.id3Frames.push_back (juce::MemoryBlock (frame->render().data(), frame->render().size()));
        for (auto* frame : tag->frameList ("APIC"))
            if (auto* apic = dynamic_cast<const TagLib::ID3v2::AttachedPictureFrame*> (frame))
                m.pictures.push_back ({ fromTagLib (apic->mimeType()), fromTagLib (apic->description()), (int) apic->type(),
                                        juce::MemoryBlock (apic->picture().data(), apic->picture().size()) });
        const auto properties = tag->properties();
        if (withProperties)
            for (const auto& [key, values] : properties)
                for (const auto& v : values)
                    addTag (m, fromTagLib (key), fromTagLib (v));
        for (const auto& frame : properties.unsupportedData())
            if (! fromTagLib (frame).startsWith ("APIC"))   // pictures travel as pictures
                m.id3Only.addIfNotAlreadyThere ("ID3 " + fromTagLib (frame));
    }

    /** Every frame as it was (each value of a frame's tag, and each picture, travels in it), then
        every tag no frame gives, then the pictures where no frame held them. */
    void fillId3 (TagLib::ID3v2::Tag& tag, const Metadata& m)
    {
        for (const auto& rendered : m.id3Frames)
            if (auto* frame = frameOf (rendered))
                tag.addFrame (frame);

        // A tag the frames give with values of their own only (a WAV's INFO title beside its ID3
        // title) has its text frame made again with every value.
        const auto given = tag.properties();
        TagLib::PropertyMap others;
        for (const auto& [key, values] : m.tags)
        {
            TagLib::StringList list;
            for (const auto& v : values)
                list.append (toTagLib (v));

            const auto k = toTagLib (key);
            if (given.contains (k))
            {
                auto all = given[k];
                for (const auto& v : list)
                    if (! all.contains (v))
                        all.append (v);
                if (all.size() == given[k].size())
                    continue;
                for (auto* frame : TagLib::ID3v2::FrameList (tag.frameList()))
                {
                    TagLib::ID3v2::Tag alone;
                    if (auto* copy = frameOf (juce::MemoryBlock (frame->render().data(), frame->render().size())))
                        alone.addFrame (copy);
                    if (frame->frameID().startsWith ("T") && alone.properties().contains (k))
                        tag.removeFrame (frame);
                }
                list = all;
            }
            others.insert (k, list);
        }
        TagLib::ID3v2::Tag scratch;
        scratch.setProperties (others);
        for (auto* frame : TagLib::ID3v2::FrameList (scratch.frameList()))
        {
            scratch.removeFrame (frame, false);
            tag.addFrame (frame);
        }

        if (tag.frameList ("APIC").isEmpty())
        {
            for (const auto& p : m.pictures)
            {
                auto* apic = new TagLib::ID3v2::AttachedPictureFrame();
                apic->setMimeType (toTagLib (p.mimeType));
                apic->setDescription (toTagLib (p.description));
                apic->setType ((TagLib::ID3v2::AttachedPictureFrame::Type) p.type);
                apic->setPicture (bytesOf (p.data));
                tag.addFrame (apic);
            }
        }
    }

    juce::String pictures (size_t n)  { return juce::String ((int) n) + (n == 1 ? " picture" : " pictures"); }
}

//==============================================================================
void readTagsFromChunks (Metadata& m)
{
    // The ID3 chunk first: its frames as they were, and its tags.
    for (const auto& c : m.chunks)
    {
        if (! isId3Chunk (c) || ! m.id3Frames.empty())
            continue;
        TagLib::ByteVectorStream bytes (bytesOf (c.data));
        TagLib::MPEG::File id3 (&bytes, TagLib::ID3v2::FrameFactory::instance(), false);
        if (id3.hasID3v2Tag())
            readId3 (id3.ID3v2Tag(), m, true);
    }

    // Then INFO and the AIFF text chunks, field by field, where they add a value.
    for (const auto& c : m.chunks)
        for (const auto& [field, text] : textFields (c))
            if (const auto* tag = tagOfField (field); tag != nullptr && text.isNotEmpty())
                addTag (m, tag, text);
}

void readTags (int fd, Metadata& m)
{
    if (m.container != Container::none)
        return readTagsFromChunks (m);

    // Read-only, through the descriptor the samples are read from: TagLib would otherwise open
    // the file for writing where it may, which a watch folder or a sync tool sees as the input
    // written when it is closed.
    DescriptorStream stream (fd);
    const TagLib::FileRef ref (&stream, false);
    if (ref.isNull() || ref.file() == nullptr)
        return;

    for (const auto& [key, values] : ref.file()->properties())
        for (const auto& v : values)
            addTag (m, fromTagLib (key), fromTagLib (v));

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
    else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*> (file); mpeg != nullptr && mpeg->hasID3v2Tag())
        readId3 (mpeg->ID3v2Tag(), m, false);
}

bool carriesTags (const Chunk& c)
{
    return isId3Chunk (c) || c.isList ("INFO") || c.id == "NAME" || c.id == "AUTH" || c.id == "(c) " || c.id == "ANNO";
}

juce::StringArray fieldsWithoutTags (const Chunk& c)
{
    juce::StringArray fields;
    if (c.isList ("INFO"))
        for (const auto& [field, text] : textFields (c))
            if (tagOfField (field) == nullptr)
                fields.add ("INFO " + juce::String (field));
    return fields;
}

std::vector<Chunk> tagChunks (const Metadata& m, Container container)
{
    std::vector<Chunk> chunks;

    if (container == Container::riff)
    {
        std::vector<std::pair<std::string, juce::String>> fields;
        for (const auto& [key, values] : m.tags)
        {
            const auto field = std::find_if (std::begin (fieldTags), std::end (fieldTags), [&name = key] (const auto& f) { return name == f.second; });
            if (field != std::end (fieldTags) && ! values.isEmpty() && juce::String (field->first).startsWithChar ('I'))
                fields.push_back ({ field->first, values[0] });
        }
        if (! fields.empty())
            chunks.push_back (infoChunk (fields));
    }

    TagLib::ID3v2::Tag tag;
    fillId3 (tag, m);
    if (! tag.isEmpty() || ! tag.frameList().isEmpty())
    {
        const auto rendered = tag.render();
        chunks.push_back ({ container == Container::aiff ? "ID3 " : "id3 ", juce::MemoryBlock (rendered.data(), rendered.size()) });
    }
    return chunks;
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
    if (m.tags.empty() && m.pictures.empty() && m.id3Frames.empty())
        return {};

    const auto type = format.majorFormat & SF_FORMAT_TYPEMASK;
    const auto codec = format.majorFormat & SF_FORMAT_SUBMASK;
    if (type != SF_FORMAT_FLAC && type != SF_FORMAT_OGG && type != SF_FORMAT_MPEG)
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
    TagLib::PropertyMap dropped;

    if (type == SF_FORMAT_MPEG)
    {
        // ID3v2 to ID3v2: every frame as it was (a rating, private data, a comment's language).
        auto* mpeg = new TagLib::MPEG::File (&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        file.reset (mpeg);
        if (mpeg->isValid())
            fillId3 (*mpeg->ID3v2Tag (true), m);
    }
    else if (type == SF_FORMAT_FLAC)
    {
        auto* flac = new TagLib::FLAC::File (&stream, TagLib::ID3v2::FrameFactory::instance(), false);
        file.reset (flac);
        if (flac->isValid())
        {
            for (const auto& p : m.pictures)
                flac->addPicture (toFlac (p));
            dropped = flac->setProperties (properties);
        }
    }
    else if (codec == SF_FORMAT_OPUS)
    {
        auto* opus = new TagLib::Ogg::Opus::File (&stream, false);
        file.reset (opus);
        if (opus->isValid())
        {
            for (const auto& p : m.pictures)
                opus->tag()->addPicture (toFlac (p));
            dropped = opus->setProperties (properties);
        }
    }
    else
    {
        auto* vorbis = new TagLib::Ogg::Vorbis::File (&stream, false);
        file.reset (vorbis);
        if (vorbis->isValid())
        {
            for (const auto& p : m.pictures)
                vorbis->tag()->addPicture (toFlac (p));
            dropped = vorbis->setProperties (properties);
        }
    }

    if (! file->isValid())
        return everyTag (m);

    juce::StringArray names;
    for (const auto& [key, values] : dropped)
        names.add (fromTagLib (key));

    const auto saved = file->save();
    output.throwIfFailed();
    if (! saved)
        return everyTag (m);
    return names;
}

//==============================================================================
Metadata withLevelsOf (const Metadata& in, const std::optional<Loudness>& loudness, float outputPeakDb, juce::StringArray& said)
{
    Metadata m = in;
    juce::StringArray track, others;

    const auto sort = [&] (const juce::String& key)
    {
        const auto upper = key.toUpperCase();
        (upper == "REPLAYGAIN_TRACK_GAIN" || upper == "REPLAYGAIN_TRACK_PEAK" || upper == "R128_TRACK_GAIN" ? track : others).addIfNotAlreadyThere (upper);
    };

    m.tags.erase (std::remove_if (m.tags.begin(), m.tags.end(), [&] (const auto& t)
    {
        if (isLevelTag (t.first))
            sort (t.first);
        return isLevelTag (t.first);
    }), m.tags.end());

    const auto frames = m.id3Frames.size();
    m.id3Frames.erase (std::remove_if (m.id3Frames.begin(), m.id3Frames.end(), [&] (const juce::MemoryBlock& rendered)
    {
        const std::unique_ptr<TagLib::ID3v2::Frame> frame (frameOf (rendered));
        if (frame == nullptr || ! isLevelFrame (*frame))
            return false;
        if (const auto* text = dynamic_cast<const TagLib::ID3v2::UserTextIdentificationFrame*> (frame.get()))
            sort (fromTagLib (text->description()));
        else
            others.addIfNotAlreadyThere ("RVA2");
        return true;
    }), m.id3Frames.end());

    // A track's gain and peak, worked out again: ReplayGain 2.0 against -18 LUFS, R128 (Opus, in
    // 1/256 dB) against -23.
    const auto integrated = loudness.has_value() ? loudness->integratedLufs : std::nullopt;
    juce::StringArray recomputed;
    for (const auto& key : track)
    {
        if (! integrated.has_value())
            continue;
        if (key == "REPLAYGAIN_TRACK_GAIN")
            m.tags.push_back ({ key, { juce::String (-18.0 - *integrated, 2) + " dB" } });
        else if (key == "REPLAYGAIN_TRACK_PEAK")
            m.tags.push_back ({ key, { juce::String (std::isfinite (outputPeakDb) ? std::pow (10.0, outputPeakDb / 20.0) : 0.0, 6) } });
        else
            m.tags.push_back ({ key, { juce::String (std::lround (256.0 * (-23.0 - *integrated))) } });
        recomputed.add (key);
    }
    if (! recomputed.isEmpty())
        said.add (recomputed.joinIntoString (", ") + ": worked out again from the output's loudness");
    if (integrated == std::nullopt && ! track.isEmpty())
        said.add (track.joinIntoString (", ") + ": dropped, as the render changed the level they give and the output's loudness "
                  + (loudness.has_value() ? "is below the gate" : "was not measured (--no-loudness)"));
    if (! others.isEmpty())
        said.add (others.joinIntoString (", ") + ": dropped, as the render changed the level they give (an album's cannot be known from one file)");

    // An ID3 chunk that held any of them is made again from what is left.
    if (frames != m.id3Frames.size() || ! recomputed.isEmpty())
    {
        for (auto& c : m.chunks)
        {
            if (! isId3Chunk (c))
                continue;
            Metadata levels;
            levels.id3Frames = m.id3Frames;
            for (const auto& t : m.tags)
                if (isLevelTag (t.first))
                    levels.tags.push_back (t);
            TagLib::ID3v2::Tag tag;
            fillId3 (tag, levels);
            const auto rendered = tag.render();
            c.data = juce::MemoryBlock (rendered.data(), rendered.size());
        }
    }
    return m;
}

} // namespace fenlux
