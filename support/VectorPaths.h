#pragma once

// Runs a test on every vector path this CPU has (VectorPath.h): the engine's, and those of the
// other libraries of vector code, which Highway switches together.

#include "VectorPath.h"

#include <gtest/gtest.h>

/** Each path pinned in turn while `test` runs, given the path's name; the best is taken again
    afterwards. */
template <typename Test>
void onEveryVectorPath (Test test)
{
    for (int path = 0; fenlux::vectors::useVectorPath (path); ++path)
    {
        const auto* name = fenlux::vectors::vectorPathName (path);
        SCOPED_TRACE (name);
        test (name);
    }

    fenlux::vectors::useBestVectorPath();
}
