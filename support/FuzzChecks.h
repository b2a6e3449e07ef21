#pragma once

// What must hold after any input: the plug-in still saves a state it would restore, every
// parameter holds a value in its range, and it still processes audio into finite samples.
// A failure aborts, which libFuzzer reports as a crash with the input that caused it.

#include "DravikCompressor.h"

#include <algorithm>
#include <cstdint>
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
    require (xml != nullptr, "the saved state reads back");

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

/** A saved state as it may arrive from a damaged project file, a hostile host or random bytes. */
inline void restoreState (const uint8_t* data, size_t size)
{
    DravikCompressor c;
    c.setStateInformation (data, (int) std::min<size_t> (size, 1 << 20));
    checkStillWorks (c);
}

/** Text typed into a value box or a host's parameter field: the first byte picks the parameter,
    the rest is the text. Whatever is typed, the parameter lands on a value in its range and shows
    a text that reads back to itself. */
inline void typeText (const uint8_t* data, size_t size)
{
    if (size == 0)
        return;

    DravikCompressor c;
    auto* p = c.apvts.getParameter (ParamIDs::all[data[0] % ParamIDs::all.size()]);
    // Hosts and text boxes hand over proper strings; each byte becomes one character (Latin-1),
    // so every input is one.
    juce::String text;
    for (size_t i = 1; i < size; ++i)
        text += (juce::juce_wchar) data[i];

    const auto normalised = p->getValueForText (text);
    require (normalised >= 0.0f && normalised <= 1.0f, "typed text reads as a value in the range");
    p->setValueNotifyingHost (normalised);

    // What the box then shows reads back to the same value.
    const auto shown = p->getCurrentValueAsText();
    p->setValueNotifyingHost (p->getValueForText (shown));
    require (p->getCurrentValueAsText() == shown, "a shown text reads back to itself");

    checkStillWorks (c);
}

} // namespace fuzzchecks
