// Saved states from damaged project files, hostile hosts or random bytes: whatever arrives in
// setStateInformation, the plug-in keeps working.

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
    DravikCompressor c;
    c.setStateInformation (data, (int) std::min<size_t> (size, 1 << 20));
    fuzzchecks::checkStillWorks (c);
    return 0;
}
