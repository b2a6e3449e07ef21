// Audio blocks on one thread while other threads automate parameters and save and restore state,
// and the message thread opens and closes the window. Built and run under ThreadSanitizer by
// scripts/sanitize.sh; in the normal build it proves there is no deadlock and no bad output. (That
// the audio thread itself never waits, takes no lock and allocates nothing is counted in
// tests/realtime.)

#include "DravikCompressor.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

TEST (Concurrency, AudioAutomationStateAndWindowTogether)
{
    DravikCompressor c;
    c.prepareToPlay (48000.0, 256);

    juce::MemoryBlock stateA, stateB;
    c.getStateInformation (stateA);
    {
        DravikCompressor other;
        for (auto* p : other.getParameters())
            p->setValueNotifyingHost (0.8f);
        other.getStateInformation (stateB);
    }

    std::atomic<bool> stop { false }, finite { true };
    std::atomic<long> blocks { 0 }, automations { 0 }, stateCalls { 0 };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        for (long n = 0; ! stop; ++n)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 256; ++i)
                    buffer.setSample (ch, i, 0.9f * std::sin (0.013f * (float) (n * 256 + i)));
            c.processBlock (buffer, midi);
            for (int i = 0; i < 256; ++i)
                if (! std::isfinite (buffer.getSample (0, i)))
                    finite = false;
            ++blocks;
        }
    });

    std::thread automation ([&]
    {
        std::mt19937 rng (3);
        const auto& params = c.getParameters();
        while (! stop)
        {
            auto* p = params[(int) (rng() % (unsigned) params.size())];
            p->beginChangeGesture();
            p->setValueNotifyingHost (std::uniform_real_distribution<float> (0.0f, 1.0f) (rng));
            p->endChangeGesture();
            ++automations;
            std::this_thread::yield();
        }
    });

    std::thread state ([&]
    {
        for (long n = 0; ! stop; ++n)
        {
            const auto& blob = n % 2 == 0 ? stateA : stateB;
            c.setStateInformation (blob.getData(), (int) blob.getSize());
            juce::MemoryBlock saved;
            c.getStateInformation (saved);
            ++stateCalls;
        }
    });

    // The message thread opens and closes the window, and delivers what the others post to it.
    const auto until = juce::Time::getMillisecondCounter() + 3000;
    int windows = 0;
    while (juce::Time::getMillisecondCounter() < until)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (c.createEditor());
        juce::Timer::callAfterDelay (20, [] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
        juce::MessageManager::getInstance()->runDispatchLoop();
        editor.reset();
        ++windows;
    }

    stop = true;
    audio.join();
    automation.join();
    state.join();

    std::cout << "concurrency: " << blocks << " blocks, " << automations << " automations, "
              << stateCalls << " state round trips, " << windows << " windows\n";
    EXPECT_TRUE (finite);
    EXPECT_GT (blocks.load(), 0);
    EXPECT_GT (stateCalls.load(), 0);
}
