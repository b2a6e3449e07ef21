// A host session: parameters automated with any raw value, block sizes, rates, state round trips
// and blocks of any samples, in any order (fuzzchecks::hostSession).

#include "FuzzChecks.h"

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    fuzzchecks::initialiseJuce();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    fuzzchecks::hostSession (data, size);
    return 0;
}
