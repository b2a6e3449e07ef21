// What a careless or hostile host can do to the processor: any block size, any rate, prepare
// again mid-stream, every parameter at its extremes or automated at random every block, and
// signals from silence to NaN. The output stays finite whenever the input is, the gain never
// exceeds the make-up and output factors, and nothing outside the audio changes.

#include "DravikCompressor.h"

#include <gtest/gtest.h>

#include <cassert>
#include <random>

namespace
{
    enum class Signal { silence, square, dc, denormal, noise, nan, infinity, huge };

    float sampleOf (Signal s, int n, std::mt19937& rng)
    {
        switch (s)
        {
            case Signal::silence:  return 0.0f;
            case Signal::square:   return (n / 37) % 2 == 0 ? 1.0f : -1.0f;
            case Signal::dc:       return 0.999f;
            case Signal::denormal: return (n % 2 == 0 ? 1.0f : -1.0f) * 1.0e-40f;
            case Signal::noise:    return std::uniform_real_distribution<float> (-1.0f, 1.0f) (rng);
            case Signal::nan:      return n % 97 == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.5f;
            case Signal::infinity: return n % 89 == 0 ? -std::numeric_limits<float>::infinity() : 0.5f;
            case Signal::huge:     return n % 2 == 0 ? 3.0e38f : -3.0e38f;
        }
        return 0.0f;
    }

    std::vector<float> normalisedValues (DravikCompressor& c)
    {
        std::vector<float> v;
        for (auto* p : c.getParameters())
            v.push_back (p->getValue());
        return v;
    }

    float outputFactor (DravikCompressor& c)
    {
        const auto makeup = c.apvts.getRawParameterValue (ParamIDs::makeup)->load();
        const auto reference = c.apvts.getRawParameterValue (ParamIDs::outputZero)->load() < 0.5f ? 1.0f : 0.316f / 1.23f;
        return std::pow (10.0f, makeup * 0.05f) * reference;
    }
}

TEST (Stress, AnyHostBehaviourKeepsTheOutputFiniteAndBounded)
{
    std::mt19937 rng (20261212);
    const double rates[] = { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0 };
    const Signal signals[] = { Signal::silence, Signal::square, Signal::dc, Signal::denormal,
                               Signal::noise, Signal::nan, Signal::infinity, Signal::huge };
    long blocks = 0, cases = 0;

    for (auto rate : rates)
    {
        for (auto signal : signals)
        {
            for (int automation = 0; automation < 3; ++automation)   // all at 0, all at 1, random every block
            {
                ++cases;
                DravikCompressor c;
                c.prepareToPlay (rate, 512);

                juce::AudioBuffer<float> buffer (2, 8192), input (2, 8192);
                juce::MidiBuffer midi;
                int n = 0;

                for (int block = 0; block < 60; ++block, ++blocks)
                {
                    for (auto* p : c.getParameters())
                        p->setValueNotifyingHost (automation == 0 ? 0.0f
                                                : automation == 1 ? 1.0f
                                                : std::uniform_real_distribution<float> (0.0f, 1.0f) (rng));

                    if (block == 30)
                        c.prepareToPlay (rate, 64);   // the host changes its mind mid-stream

                    // Sizes from 0 and 1 up to 8192, changing every block.
                    const int sizes[] = { 0, 1, 2, 3, 64, 511, 512, 1024, 4096, 8192 };
                    const auto size = block % 3 == 0 ? sizes[(size_t) block % 10]
                                                     : std::uniform_int_distribution<int> (0, 8192) (rng);

                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < size; ++i)
                            input.setSample (ch, i, sampleOf (signal, n + i, rng) * (ch == 0 ? 1.0f : -0.5f));
                    n += size;

                    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), 2, size);
                    for (int ch = 0; ch < 2; ++ch)
                        view.copyFrom (ch, 0, input, ch, 0, size);

                    const auto before = normalisedValues (c);
                    const auto factor = outputFactor (c);
                    c.processBlock (view, midi);
                    ASSERT_EQ (normalisedValues (c), before) << "processing changed a parameter";

                    for (int ch = 0; ch < 2; ++ch)
                    {
                        for (int i = 0; i < size; ++i)
                        {
                            const auto x = input.getSample (ch, i), y = view.getSample (ch, i);
                            if (! std::isfinite (x))
                                continue;

                            ASSERT_TRUE (std::isfinite (y) || std::abs ((double) x * factor) > 3.0e38)
                                << "rate " << rate << " signal " << (int) signal << " block " << block << " sample " << i;
                            ASSERT_LE (std::abs (y), std::abs (x) * factor * 1.0001f + 1.0e-30f)
                                << "rate " << rate << " signal " << (int) signal << " block " << block << " sample " << i;
                        }
                    }
                }
            }
        }
    }

    RecordProperty ("cases", (int) cases);
    RecordProperty ("blocks", (int) blocks);
    std::cout << "stress: " << cases << " cases, " << blocks << " blocks\n";
}

TEST (Stress, NaNFromAHostLeavesEveryParameterOnAValue)
{
    DravikCompressor c;

    for (auto* p : c.getParameters())
        p->setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());

    // Float parameters go to their default, switches and choices to their first entry.
    for (auto* id : ParamIDs::all)
    {
        auto* p = c.apvts.getParameter (id);
        const bool continuous = dynamic_cast<juce::AudioParameterFloat*> (p) != nullptr;
        const auto expected = continuous ? p->getDefaultValue() : 0.0f;
        EXPECT_EQ (c.apvts.getRawParameterValue (id)->load(), p->convertFrom0to1 (expected)) << id;
        EXPECT_EQ (p->getValue(), expected) << id;
    }

    juce::MemoryBlock state;
    c.getStateInformation (state);
    DravikCompressor restored;
    restored.setStateInformation (state.getData(), (int) state.getSize());
    for (auto* id : ParamIDs::all)
        EXPECT_FALSE (std::isnan (restored.apvts.getRawParameterValue (id)->load())) << id;

    // Whatever the choices hold, a block is processed with finite output.
    c.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.5f, 64);
    juce::MidiBuffer midi;
    c.processBlock (buffer, midi);
    for (int i = 0; i < 64; ++i)
        EXPECT_TRUE (std::isfinite (buffer.getSample (0, i)));
}

// A checked build (the sanitizers') runs every assert and jassert: the engines' check that a pair
// has one design, the parameter rows' check of their host order.
TEST (Checks, AssertsRunInCheckedBuilds)
{
   #if FENLUX_CHECKED_BUILD
    #ifdef NDEBUG
     FAIL() << "this checked build defines NDEBUG, which silences its asserts";
    #endif
    EXPECT_DEATH (assert (false && "an assert fires"), "an assert fires");
   #else
    GTEST_SKIP() << "a release build: asserts are left out";
   #endif
}
