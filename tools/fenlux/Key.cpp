#include "Key.h"
#include "Summary.h"

namespace fenlux
{

KeyInput::KeyInput (const juce::String& path, double rate)
    : input (path), inputRate (rate), queue ((size_t) input.getNumChannels()), stretch (input.getNumChannels(), 8192)
{
    if (! juce::exactlyEqual (input.getSampleRate(), inputRate))
    {
        resampler.emplace (input.getSampleRate(), inputRate, input.getNumChannels());
        notes.add ("the key's " + juce::String (input.getSampleRate(), 0) + " Hz resampled to the input's " + juce::String (inputRate, 0)
                   + " Hz (libsoxr, very high quality)");
    }
}

bool KeyInput::refill()
{
    for (auto& channel : queue)
        channel.erase (channel.begin(), channel.begin() + (std::ptrdiff_t) taken);
    taken = 0;

    const auto add = [this] (const float* const* frames, int n)
    {
        for (int ch = 0; ch < getNumChannels(); ++ch)
            queue[(size_t) ch].insert (queue[(size_t) ch].end(), frames[ch], frames[ch] + n);
    };

    // A stretch more, resampled where the rates differ, until some is there or the key has ended
    // (and the resampler given up what its filter holds).
    while (queue.front().empty() && ! ended)
    {
        const auto n = input.read (stretch.getArrayOfWritePointers(), stretch.getNumSamples());
        ended = n < stretch.getNumSamples();

        if (! resampler.has_value())
            add (stretch.getArrayOfReadPointers(), n);
        else if (n > 0)
        {
            const auto made = resampler->process (stretch.getArrayOfReadPointers(), n);
            add (resampler->getOutput(), made);
        }

        if (ended && resampler.has_value())
            for (int more; (more = resampler->process (nullptr, 0)) > 0;)
                add (resampler->getOutput(), more);
    }

    return ! queue.front().empty();
}

void KeyInput::read (float* const* channels, int numFrames)
{
    for (int done = 0; done < numFrames;)
    {
        if (taken == queue.front().size() && ! refill())
        {
            // Past the key's end: silence.
            for (int ch = 0; ch < getNumChannels(); ++ch)
                juce::FloatVectorOperations::clear (channels[ch] + done, numFrames - done);
            padded += numFrames - done;
            return;
        }

        const auto n = (int) std::min ((size_t) (numFrames - done), queue.front().size() - taken);
        for (int ch = 0; ch < getNumChannels(); ++ch)
            std::copy_n (queue[(size_t) ch].data() + taken, n, channels[ch] + done);
        taken += (size_t) n;
        used += n;
        done += n;
    }
}

void KeyInput::finish()
{
    if (padded > 0)
    {
        notes.add ("the key ends " + juce::String ((double) padded / inputRate, 2) + " s before the input: padded with silence");
    }
    else if (taken < queue.front().size() || refill())
    {
        const auto length = input.getLength();
        const auto beyond = length < 0 ? juce::String() : " " + juce::String ((double) length / input.getSampleRate() - (double) used / inputRate, 2) + " s";
        notes.add ("the key runs" + beyond + " past the input's end: cut there");
    }
}

} // namespace fenlux
