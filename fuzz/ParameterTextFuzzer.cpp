// Text typed into a value box or a host's parameter field. The first byte picks the parameter,
// the rest is the text. Whatever is typed, the parameter lands on a value in its range, shows a
// text that reads back to itself, and the plug-in keeps working.

#include "FuzzChecks.h"

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Kept for the life of the process: destroyed among the exit handlers, it would run after
    // JUCE's own statics are gone.
    static const auto* initialiser = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (initialiser);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;

    DravikCompressor c;
    auto* p = c.apvts.getParameter (ParamIDs::all[data[0] % ParamIDs::all.size()]);
    // Hosts and text boxes hand over proper strings; each byte becomes one character (Latin-1),
    // so every input is one.
    juce::String text;
    for (size_t i = 1; i < size; ++i)
        text += (juce::juce_wchar) data[i];

    const auto normalised = p->getValueForText (text);
    fuzzchecks::require (normalised >= 0.0f && normalised <= 1.0f, "typed text reads as a value in the range");
    p->setValueNotifyingHost (normalised);

    // What the box then shows reads back to the same value.
    const auto shown = p->getCurrentValueAsText();
    p->setValueNotifyingHost (p->getValueForText (shown));
    fuzzchecks::require (p->getCurrentValueAsText() == shown, "a shown text reads back to itself");

    fuzzchecks::checkStillWorks (c);
    return 0;
}
