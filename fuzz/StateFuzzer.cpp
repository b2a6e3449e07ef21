// Saved states from damaged project files, hostile hosts or random bytes: whatever arrives in
// setStateInformation, the plug-in keeps working (fuzzchecks::restoreState).

#include "FuzzChecks.h"

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzchecks::initialiseJuce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzzchecks::restoreState (data, size);
    return 0;
}
