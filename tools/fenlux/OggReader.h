#pragma once

// Ogg Vorbis and Opus through the codecs' own file libraries (libvorbisfile, libopusfile), the
// readers the field's players use: every link of a chained stream (several logical streams one
// after another, as stream recorders and `cat` make them), from a file or from a stream.

#include "Problems.h"

#include <memory>
#include <vector>

namespace fenlux
{

class OggReader
{
public:
    virtual ~OggReader() = default;

    /** A reader for the Ogg Vorbis or Opus that a descriptor holds, read from start to end: a file
        (by position, its links and frames known at once from its pages) or a stream (`head`, the
        first headSize bytes taken from it or all it held, read first). nullptr if it is neither; a Problem, naming it as `name`, if it is one
        that cannot be read (links whose channels or rates differ). */
    static constexpr size_t headSize = 80;

    static std::unique_ptr<OggReader> open (int fd, bool isFile, const std::vector<unsigned char>& head, const juce::String& name);

    int getNumChannels() const         { return numChannels; }
    int getSampleRate() const          { return sampleRate; }
    bool isOpus() const                { return opus; }

    /** Frames per channel in every link together, or -1 for a stream. */
    juce::int64 getLength() const      { return length; }

    /** The logical streams one after another (1 when not chained): a file's, from its pages; a
        stream's, those read so far. */
    int getNumLinks() const            { return std::max (links, 1 + linksRead); }

    /** Gaps in the data where pages were lost or damaged, seen so far. */
    int getNumHoles() const            { return holes; }

    /** The first link's comments, as KEY=value. */
    const juce::StringArray& getComments() const  { return comments; }

    /** Up to numFrames interleaved; fewer only at the end. A Problem for data the codec cannot
        decode, or a link that changes the channels or the rate. */
    virtual int read (float* interleaved, int numFrames) = 0;

protected:
    juce::String name;
    int numChannels = 0, sampleRate = 0, links = 1, linksRead = 0, holes = 0;
    juce::int64 length = -1;
    bool opus = false;
    juce::StringArray comments;
};

} // namespace fenlux
