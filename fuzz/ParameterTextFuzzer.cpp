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
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data + 1), (int) size - 1);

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
