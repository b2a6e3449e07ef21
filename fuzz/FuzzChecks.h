#pragma once

// What must hold after any input: the plug-in still saves a state it would restore, every
// parameter holds a value in its range, and it still processes audio into finite samples.
// A failure aborts, which libFuzzer reports as a crash with the input that caused it.

#include "DravikCompressor.h"

#include <cstdio>
#include <cstdlib>

namespace fuzzchecks
{

inline void require (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline void checkStillWorks (DravikCompressor& c)
{
    juce::MemoryBlock state;
    c.getStateInformation (state);
    const auto xml = DravikCompressor::readStateXml (state.getData(), (int) state.getSize());
    require (xml != nullptr && xml->getTagName().equalsIgnoreCase ("Parameters"), "the saved state reads back");

    for (auto* id : ParamIDs::all)
    {
        auto* p = c.apvts.getParameter (id);
        const auto v = p->getValue();
        const auto real = p->convertFrom0to1 (v);
        require (v >= 0.0f && v <= 1.0f, "normalised values lie in 0 to 1");
        require (real >= p->getNormalisableRange().start && real <= p->getNormalisableRange().end, "values lie in their ranges");

        const auto* element = xml->getChildByAttribute ("id", id);
        require (element != nullptr && element->hasAttribute ("value"), "the saved state holds every value");
    }

    c.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            buffer.setSample (ch, i, 0.8f * std::sin (0.2f * (float) i + (float) ch));

    juce::MidiBuffer midi;
    c.processBlock (buffer, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            require (std::isfinite (buffer.getSample (ch, i)), "the output is finite");
}

} // namespace fuzzchecks
