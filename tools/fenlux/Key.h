#pragma once

// The key of a side-chain render (`fenlux render --key`): another file, read in step with the
// input, whose level drives the compressor instead of the input's.

#include "Resampler.h"
#include "SoundInput.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <optional>

namespace fenlux
{

/** A key file read in step with the input: at the input's rate (resampled with libsoxr where its own
    differs), silence after its end, and what it holds past the input's end left unread; each with
    a note. */
class KeyInput
{
public:
    KeyInput (const juce::String& path, double inputRate);

    int getNumChannels() const  { return input.getNumChannels(); }

    /** The next numFrames frames of the key, at the input's rate. */
    void read (float* const* channels, int numFrames);

    /** Once the input has ended: notes whether the key was padded or cut. */
    void finish();

    /** As SoundInput's: the key must be read as it stood. */
    void checkUnchanged() const  { input.checkUnchanged(); }

    juce::String describeFormat() const  { return input.describeFormat(); }
    const juce::StringArray& getNotes() const  { return notes; }

private:
    /** More of the key into the queue; false once it has no more. */
    bool refill();

    SoundInput input;
    const double inputRate;
    std::optional<Resampler> resampler;
    std::vector<std::vector<float>> queue;   // frames read and not yet taken, per channel
    juce::AudioBuffer<float> stretch;        // what each read of the file takes
    size_t taken = 0;                         // of the queue's frames
    bool ended = false;
    juce::int64 padded = 0, used = 0;
    juce::StringArray notes;
};

} // namespace fenlux
