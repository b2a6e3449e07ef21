// Text typed into a value box or a host's parameter field (fuzzchecks::typeText).

#include "FuzzChecks.h"

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzchecks::initialiseJuce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzzchecks::typeText (data, size);
    return 0;
}
