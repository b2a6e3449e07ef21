#pragma once

// Small helpers the tests and benchmarks share for driving the processor.

#include "DravikCompressor.h"
#include "ReferenceCompressor.h"
#include "DemoMix.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace helpers
{

/** The parameter with this ID; an unknown ID (a renamed parameter, say) stops with its name. */
inline juce::RangedAudioParameter& parameter (DravikCompressor& c, const char* id)
{
    auto* p = c.apvts.getParameter (id);

    if (p == nullptr)
    {
        std::fprintf (stderr, "no parameter with the ID '%s'\n", id);
        std::abort();
    }

    return *p;
}

/** A parameter's real (not normalised) value, as the audio thread reads it. */
inline float realValue (DravikCompressor& c, const char* id)
{
    parameter (c, id);   // an unknown ID stops with its name
    return c.apvts.getRawParameterValue (id)->load();
}

/** Sets a parameter to a real (not normalised) value, as a host would. */
inline void set (DravikCompressor& c, const char* id, float realValue)
{
    auto& p = parameter (c, id);
    p.setValueNotifyingHost (p.convertTo0to1 (realValue));
}

/** Gives the processor the settings the reference runs with. */
inline void apply (DravikCompressor& c, const reference::Settings& r)
{
    namespace ID = ParamIDs;
    set (c, ID::threshold, r.threshold);
    set (c, ID::ratio, r.ratio);
    set (c, ID::attack, r.attack);
    set (c, ID::release, r.release);
    set (c, ID::makeup, r.makeup);
    set (c, ID::knee, r.hardKnee ? 1.0f : 0.0f);
    set (c, ID::kneeWidth, r.kneeWidth);
    set (c, ID::mode, r.rms ? 1.0f : 0.0f);
    set (c, ID::rmsWindowMs, r.rmsWindowMs);
    set (c, ID::topology, r.feedback ? 1.0f : 0.0f);
    set (c, ID::scEnable, r.scEnable ? 1.0f : 0.0f);
    set (c, ID::scFreq, r.scFreq);
    set (c, ID::stereoLink, r.stereoLink ? 1.0f : 0.0f);
    set (c, ID::linkMode, r.linkMax ? 0.0f : 1.0f);
    set (c, ID::postSmoothMs, r.postSmoothMs);
    set (c, ID::progRelease, r.progRelease);
    set (c, ID::outputZero, r.outputMinus12dBV ? 1.0f : 0.0f);
    set (c, ID::sidAmount, r.sidAmount);
    set (c, ID::sidTarget, (float) r.sidTarget);
}

/** Runs a signal through the processor in place, in blocks whose sizes cycle through
    `blockSizes`; a mono signal (right empty) as one channel. */
inline void runInBlocks (DravikCompressor& c, fenlux::demo::Stereo& s, const std::vector<int>& blockSizes = { 512 })
{
    const bool stereo = ! s.right.empty();
    const auto total = (int) s.left.size();
    juce::MidiBuffer midi;

    for (int pos = 0, b = 0; pos < total; ++b)
    {
        const auto n = std::min (blockSizes[(size_t) b % blockSizes.size()], total - pos);
        float* channels[] = { s.left.data() + pos, stereo ? s.right.data() + pos : nullptr };
        juce::AudioBuffer<float> buffer (channels, stereo ? 2 : 1, n);
        c.processBlock (buffer, midi);
        pos += n;
    }
}

/** Runs audio through any processor (ours, or a plug-in a test hosts) in place, in blocks of
    blockSize. */
inline void runInBlocks (juce::AudioProcessor& p, juce::AudioBuffer<float>& audio, int blockSize = 512)
{
    juce::MidiBuffer midi;

    for (int pos = 0; pos < audio.getNumSamples(); pos += blockSize)
    {
        juce::AudioBuffer<float> block (audio.getArrayOfWritePointers(), audio.getNumChannels(), pos,
                                        std::min (blockSize, audio.getNumSamples() - pos));
        p.processBlock (block, midi);
    }
}

/** The bus layouts a host may offer, and whether the plug-in takes each: mono and stereo, the same
    on both sides, and nothing else. */
struct LayoutCase
{
    juce::AudioChannelSet in, out;
    bool accepted;
};

inline std::vector<LayoutCase> layoutCases()
{
    using Set = juce::AudioChannelSet;
    return { { Set::mono(), Set::mono(), true },    { Set::stereo(), Set::stereo(), true },
             { Set::mono(), Set::stereo(), false }, { Set::stereo(), Set::mono(), false },
             { Set::create5point1(), Set::create5point1(), false } };
}

/** Whether a processor (ours, or a hosted plug-in) takes one input and one output bus so laid out. */
inline bool takesLayout (juce::AudioProcessor& p, const juce::AudioChannelSet& in, const juce::AudioChannelSet& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (in);
    layout.outputBuses.add (out);
    return p.checkBusesLayoutSupported (layout);
}

} // namespace helpers
