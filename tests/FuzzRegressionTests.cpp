// Every input the fuzzers found, replayed through the fuzzers' own checks in the normal build:
// a saved state ("state-*") restored, text ("text-*") typed into a parameter, or a host session
// ("session-*") run. A check that fails aborts with its reason, as under the fuzzer.

#include "FuzzChecks.h"

#include <gtest/gtest.h>

TEST (FuzzRegressions, EveryFoundInputPassesTheFuzzersChecks)
{
    const auto files = juce::File (FENLUX_FUZZ_REGRESSIONS).findChildFiles (juce::File::findFiles, false, "*.bin");
    ASSERT_FALSE (files.isEmpty());

    for (const auto& file : files)
    {
        SCOPED_TRACE (file.getFileName());
        juce::MemoryBlock input;
        ASSERT_TRUE (file.loadFileAsData (input));

        const auto* data = static_cast<const uint8_t*> (input.getData());
        const auto name = file.getFileName();

        if (name.startsWith ("state-"))
            fuzzchecks::restoreState (data, input.getSize());
        else if (name.startsWith ("text-"))
            fuzzchecks::typeText (data, input.getSize());
        else if (name.startsWith ("session-"))
            fuzzchecks::hostSession (data, input.getSize());
        else
            ADD_FAILURE() << "no fuzzer for " << name << ": names start with state-, text- or session-";
    }
}

// The fuzzers reuse one processor; brought back after anything, it must be a fresh one.
TEST (FuzzRegressions, AResetProcessorIsAFreshOne)
{
    auto outputOf = [] (DravikCompressor& c)
    {
        juce::AudioBuffer<float> buffer (2, 512);
        for (int i = 0; i < 512; ++i)
            for (int ch = 0; ch < 2; ++ch)
                buffer.setSample (ch, i, 0.9f * std::sin (0.05f * (float) i + (float) ch));
        juce::MidiBuffer midi;
        c.processBlock (buffer, midi);
        return buffer;
    };
    auto stateOf = [] (DravikCompressor& c)
    {
        juce::MemoryBlock b;
        c.getStateInformation (b);
        return b;
    };

    // Everything a session can change: every parameter, the layout, the rate, the engines' state,
    // a round trip of its own state; and, the second time, the parameter tree (a state restored,
    // with its elements in its order).
    for (const bool restore : { false, true })
    {
        SCOPED_TRACE (restore ? "after a restore" : "without a restore");
        {
            auto& used = fuzzchecks::freshProcessor();
            for (auto* p : used.getParameters())
                p->setValueNotifyingHost (0.77f);
            juce::MemoryBlock own;
            used.getStateInformation (own);
            used.setStateInformation (own.getData(), (int) own.getSize());
            if (restore)
            {
                juce::MemoryBlock blob;
                juce::AudioProcessor::copyXmlToBinary (*juce::parseXML (R"(<Parameters><PARAM id="sidTarget" value="2"/><PARAM id="ratio" value="9"/></Parameters>)"), blob);
                fuzzchecks::restoreInto (used, blob.getData(), (int) blob.getSize());
                ASSERT_EQ (used.getParameters()[1]->getCurrentValueAsText(), "9.0:1");
            }
            auto layout = used.getBusesLayout();
            layout.inputBuses.getReference (0) = juce::AudioChannelSet::mono();
            layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
            ASSERT_TRUE (used.setBusesLayout (layout));
            used.prepareToPlay (96000.0, 64);
            juce::AudioBuffer<float> loud (1, 64);
            loud.clear();
            loud.setSample (0, 10, 1.0e30f);
            juce::MidiBuffer midi;
            used.processBlock (loud, midi);
        }

        auto& reset = fuzzchecks::freshProcessor();
        DravikCompressor fresh;
        fresh.prepareToPlay (48000.0, 512);

        EXPECT_EQ (stateOf (reset), stateOf (fresh));
        EXPECT_EQ (reset.getTotalNumInputChannels(), 2);
        const auto a = outputOf (reset), b = outputOf (fresh);
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), 512 * sizeof (float)), 0) << "channel " << ch;
    }
}
