// Every input the fuzzers found, replayed through the fuzzers' own checks in the normal build:
// a saved state ("state-*") restored, or text ("text-*") typed into a parameter. A check that
// fails aborts with its reason, as under the fuzzer.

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
        else
            ADD_FAILURE() << "no fuzzer for " << name << ": names start with state- or text-";
    }
}
