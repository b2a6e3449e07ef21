#pragma once

// Audio files for fenlux: opening inputs it can take, and writing outputs that appear only when
// complete.

#include "Render.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace fenlux
{

/** A reader for a mono or stereo WAV (RIFF or RF64), AIFF or FLAC file, of any length; a Problem
    naming the file if it is missing or something fenlux does not take. An uncompressed file whose
    header promises more samples than the file can hold (a recording cut short) is read up to
    where its samples end, and `note` says so. */
std::unique_ptr<juce::AudioFormatReader> openInput (const juce::File&, juce::String* note = nullptr);

/** The format an output's extension names, checked against the sample depth; a Problem otherwise. */
juce::AudioFormat& outputFormat (const juce::File& target, int bits);

/** The same file, through links and different spellings of its path. */
bool isSameFile (const juce::File&, const juce::File&);

/** An output written to a temporary file beside the target and renamed over it only by commit().
    Until then, nothing appears at the target: a failure, or Ctrl-C, removes the temporary file.
    Up to maxOpen outputs may be pending at once (one per file rendered in parallel). */
class OutputFile
{
public:
    static constexpr int maxOpen = 64;

    /** A Problem if the target is a folder, exists (without force) or has no folder to go in. */
    OutputFile (const juce::File& target, bool force);
    ~OutputFile();

    const juce::File& getTarget() const  { return target; }

    /** A writer into the temporary file; a Problem if the format cannot write this audio. */
    std::unique_ptr<juce::AudioFormatWriter> createWriter (double sampleRate, int numChannels, int bits);

    /** Finishes the writer, checks that every byte reached the disk, and puts the file in place:
        a Problem (and no file) if any of it failed. */
    void commit (std::unique_ptr<juce::AudioFormatWriter> writer);

    /** Writes these bytes and puts the file in place. */
    void commit (const juce::MemoryBlock& bytes);

private:
    juce::File target;
    juce::TemporaryFile temp;
    std::unique_ptr<juce::FileOutputStream> stream;
    int slot = -1;

    JUCE_DECLARE_NON_COPYABLE (OutputFile)
};

/** How `fenlux render` writes its outputs. */
struct RenderOptions
{
    int bits = 24;          // 32 is floating point (WAV only)
    int blockSize = 512;
    bool force = false;     // replace an existing output
};

/** Renders one file into another through the processor, streamed, and puts the output in place
    only when it is complete. `progress` hears how many samples per channel are done, of how many. */
Summary renderFile (DravikCompressor&, const juce::File& input, const juce::File& output, const RenderOptions&,
                    const std::function<void (juce::int64 done, juce::int64 total)>& progress = {});

} // namespace fenlux
