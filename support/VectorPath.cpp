// The vector paths for the tests and benchmarks: Highway's own switch between the instruction sets
// this build runs (hwy::SetSupportedTargetsForTest), and the engine's fast maths compiled here for
// each of them as the engine compiles them, with the same flags (fenlux_vector_library).

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "VectorPath.cpp"
#include <hwy/foreach_target.h>   // must come before highway.h

#include "EngineMath.h"
#include "EngineStages.h"
#include "VectorPath.h"

HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
template <class Function>
void onWideVectors (const float* x, float* y, int n, Function function)
{
    const Wide d;
    for (int i = 0; i < n; i += (int) hn::Lanes (d))
        hn::StoreU (function (hn::LoadU (d, x + i)), d, y + i);
}

static void fastMath (vectors::FastMath function, const float* x, float* y, int n)
{
    using vectors::FastMath;

    switch (function)
    {
        case FastMath::exponential: return onWideVectors (x, y, n, [] (auto v) { return expOf (v); });
        case FastMath::powerOfTwo:  return onWideVectors (x, y, n, [] (auto v) { return exp2Of (v, 1.0f); });
        case FastMath::decibels:    return onWideVectors (x, y, n, [] (auto v) { return log2Of (v, decibelsPerDoubling); });
        case FastMath::weight:      return onWideVectors (x, y, n, [] (auto v) { return weightFor (v); });
        case FastMath::longTime:    return onWideVectors (x, y, n, [] (auto v) { return weightForLongTime (add (v, 0.5f)); });
        case FastMath::series3:     return onWideVectors (x, y, n, [] (auto v) { return weightBySeries<3> (v); });
        case FastMath::series5:     return onWideVectors (x, y, n, [] (auto v) { return weightBySeries<5> (v); });
        case FastMath::series8:     return onWideVectors (x, y, n, [] (auto v) { return weightBySeries<8> (v); });
    }
}
} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <cstdint>

namespace fenlux::vectors
{
namespace
{
    // Built for one instruction set alone (the cross builds), there is one path and no switch.
    constexpr bool oneTarget = (HWY_TARGETS & (HWY_TARGETS - 1)) == 0;

    /** The instruction sets built that this CPU runs, best first. */
    std::int64_t runnableTargets() noexcept
    {
        if constexpr (oneTarget)
            return HWY_STATIC_TARGET;
        else
        {
            static const auto supported = hwy::SupportedTargets();   // before any path is pinned
            return supported & HWY_TARGETS;
        }
    }

    std::int64_t nthTarget (int index) noexcept
    {
        auto targets = runnableTargets();

        for (; targets != 0; targets &= targets - 1)
            if (index-- == 0)
                return targets & -targets;

        return 0;
    }

    void pin (std::int64_t target) noexcept
    {
        if constexpr (! oneTarget)
        {
            hwy::SetSupportedTargetsForTest (target);
            hwy::GetChosenTarget().Update (hwy::SupportedTargets());
        }
    }
}

int numVectorPaths() noexcept
{
    int n = 0;
    while (nthTarget (n) != 0)
        ++n;
    return n;
}

const char* vectorPathName (int index) noexcept
{
    return hwy::TargetName (nthTarget (index));
}

bool useVectorPath (int index) noexcept
{
    const auto target = nthTarget (index);

    if (target == 0)
        return false;

    pin (target);
    return true;
}

void useBestVectorPath() noexcept
{
    pin (0);
}

namespace
{
    using namespace fenlux::engine;
    HWY_EXPORT (fastMath);
}

void applyFastMath (FastMath function, const float* x, float* y, int n) noexcept
{
    HWY_DYNAMIC_DISPATCH (fastMath) (function, x, y, n);
}

} // namespace fenlux::vectors

#endif // HWY_ONCE
