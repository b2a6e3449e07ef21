// The engine: its design worked out from the settings, and its block path compiled for every
// instruction set this build runs (Highway's foreach_target includes this file again for each),
// the best the CPU has chosen when a block first runs.

// The lanes are values held in structs, which the sizeless vectors of SVE and RISC-V's V cannot
// be: on arm64 the engine runs on NEON.
#ifndef HWY_DISABLED_TARGETS
 #define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "CompressorEngine.cpp"
#include <hwy/foreach_target.h>   // must come before highway.h

#include "CompressorPipeline.h"
#include "VectorPath.h"

HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
// Where the instruction set fuses multiplies and adds, linked engines' recursions take the pole
// and input form; elsewhere, and for unlinked or feedback pairs, the cheaper steps towards the input.
constexpr auto linkedForm = fusesMultiplyAdds ? OnePoleForm::poleAndInput : OnePoleForm::towardsInput;

static void runOneLane (const Block& b)     { Pipeline<1, linkedForm>::run (b); }
static void runLinkedPair (const Block& b)  { Pipeline<2, linkedForm>::run (b); }
static void runPair (const Block& b)        { Pipeline<2, OnePoleForm::towardsInput>::run (b); }

// The design's values, on plain floats with the C library's e^x: the same on every instruction set.
static float weightOfTime (float ms, float samplesPerMs)  { return weightForMs (ms, samplesPerMs); }
static float gainOfDecibels (float dB)                    { return decibelsToGain (dB); }

template <typename Function>
void onWideLanes (const float* x, float* y, int n, Function function)
{
    for (int i = 0; i < n; i += Wide::count)
        store (y + i, function (load (Wide::Tag(), x + i)));
}

static void fastMath (FastMath function, const float* x, float* y, int n)
{
    switch (function)
    {
        case FastMath::exponential: return onWideLanes (x, y, n, [] (Wide v) { return expOf (v); });
        case FastMath::powerOfTwo:  return onWideLanes (x, y, n, [] (Wide v) { return exp2Of (v, 1.0f); });
        case FastMath::decibels:    return onWideLanes (x, y, n, [] (Wide v) { return log2Of (v, decibelsPerDoubling); });
        case FastMath::weight:      return onWideLanes (x, y, n, [] (Wide v) { return weightFor (v); });
        case FastMath::longTime:    return onWideLanes (x, y, n, [] (Wide v) { return weightForLongTime (v + 0.5f); });
        case FastMath::series3:     return onWideLanes (x, y, n, [] (Wide v) { return weightBySeries<3> (v); });
        case FastMath::series5:     return onWideLanes (x, y, n, [] (Wide v) { return weightBySeries<5> (v); });
        case FastMath::series8:     return onWideLanes (x, y, n, [] (Wide v) { return weightBySeries<8> (v); });
    }
}
} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdint>

#include "VectorDispatch.h"

namespace fenlux
{

namespace
{
    float weightForMs (float ms, float samplesPerMs) noexcept  { return engine::HWY_STATIC_DISPATCH (weightOfTime) (ms, samplesPerMs); }
    float decibelsToGain (float dB) noexcept                   { return engine::HWY_STATIC_DISPATCH (gainOfDecibels) (dB); }
}

//==============================================================================
void CompressorEngine::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    settingsApplied = false;
    const auto fs = (float) sampleRate;
    design.samplesPerMs = fs * 0.001f;

    state = {};
    state.postSmoothGain = 1.0f;

    design.sidHighPassPole = std::exp (-(engine::twoPi * engine::sidHighPassHz) / fs);
    design.sidLowPassPole = std::exp (-(engine::twoPi * engine::sidLowPassHz) / fs);
    design.sidEnvelopeAttackWeight = weightForMs (engine::sidEnvelopeAttackMs, design.samplesPerMs);
    design.sidEnvelopeReleaseWeight = weightForMs (engine::sidEnvelopeReleaseMs, design.samplesPerMs);

    updateTimeWeights();
}

void CompressorEngine::updateTimeWeights() noexcept
{
    design.attackWeight = weightForMs (design.attackMs, design.samplesPerMs);
    design.peakReleaseWeight = weightForMs (design.releaseMs, design.samplesPerMs);
}

void CompressorEngine::updateParameters (const Settings& s) noexcept
{
    // Most blocks bring the same settings as the one before: nothing to work out again.
    if (settingsApplied && s == appliedSettings)
        return;

    settingsApplied = true;
    appliedSettings = s;
    const auto fs = (float) sampleRate;
    auto& d = design;

    d.thresholdDb = s.threshold;
    d.compressionRatio = std::max (s.ratio, 1.0f);
    d.attackMs = s.attack;
    d.releaseMs = s.release;
    d.kneeWidthDb = s.hardKnee ? 0.0f : s.kneeWidth;
    d.rmsMode = s.rmsMode;
    d.rmsPole = 1.0f - weightForMs (std::max (s.rmsWindowMs, engine::minRmsWindowMs), d.samplesPerMs);

    d.postSmoothEnabled = s.postSmoothMs > 0.0f;
    d.postSmoothWeight = d.postSmoothEnabled ? weightForMs (s.postSmoothMs, d.samplesPerMs) : 0.0f;

    // While the post smoother is off it follows the gain, so switching it on resumes without a jump.
    if (! d.postSmoothEnabled)
        state.postSmoothGain = decibelsToGain (state.gainReductionDb);

    d.programRelease = std::clamp (s.progRelease, 0.0f, 1.0f);
    d.feedbackMode = s.topology == Topology::feedback;
    d.scHpfEnabled = s.scEnable;

    // The high-pass state runs on across blocks: clearing it here would let the key's low end
    // through at every block start, and make the result depend on the host's block size.
    d.scHpfPole = std::exp (-engine::twoPi * std::clamp (s.scFreq, 0.0f, engine::maxSideChainHz) / fs);

    d.sidDepth = std::clamp (s.sidAmount, 0.0f, 1.0f);
    d.sidTarget = s.sidTarget;

    updateTimeWeights();
}

float CompressorEngine::processSample (float input, float key) noexcept
{
    process (*this, *this, &input, nullptr, 1, KeyLink::own, 1.0f, &key);
    return input;
}

//==============================================================================
// The block path on the instruction set chosen.
namespace engine
{
    FENLUX_EXPORT (runOneLane);
    FENLUX_EXPORT (runLinkedPair);
    FENLUX_EXPORT (runPair);
    FENLUX_EXPORT (fastMath);

    namespace
    {
        /** The instruction sets built that this CPU runs, best first. */
        std::int64_t runnableTargets() noexcept
        {
           #if FENLUX_RUNTIME_DISPATCH
            static const auto supported = hwy::SupportedTargets();   // before any path is pinned
            return supported & HWY_TARGETS;
           #else
            return HWY_STATIC_TARGET;
           #endif
        }

        std::int64_t nthTarget (int index) noexcept
        {
            auto targets = runnableTargets();

            for (; targets != 0; targets &= targets - 1)
                if (index-- == 0)
                    return targets & -targets;

            return 0;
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

       #if FENLUX_RUNTIME_DISPATCH
        hwy::SetSupportedTargetsForTest (target);
        hwy::GetChosenTarget().Update (hwy::SupportedTargets());
       #endif
        return true;
    }

    void useBestVectorPath() noexcept
    {
       #if FENLUX_RUNTIME_DISPATCH
        hwy::SetSupportedTargetsForTest (0);
        hwy::GetChosenTarget().Update (hwy::SupportedTargets());
       #endif
    }

    void applyFastMath (FastMath function, const float* x, float* y, int n) noexcept
    {
        FENLUX_DISPATCH (fastMath) (function, x, y, n);
    }
}

void CompressorEngine::process (CompressorEngine& first, CompressorEngine& second, float* firstChannel,
                                                 float* secondChannel, int numSamples, KeyLink link, float outputGain,
                                                 const float* firstKeys) noexcept
{
    assert (secondChannel == nullptr || first.appliedSettings == second.appliedSettings);

    if (numSamples <= 0)
        return;

    const engine::Block block { first.design, first.state, second.state, firstKeys != nullptr ? firstKeys : firstChannel,
                                secondChannel, firstChannel, secondChannel, numSamples,
                                secondChannel == nullptr ? KeyLink::own : link, outputGain };

    // Linked engines in the same state see the same key, so they stay in step: one lane does the
    // work for both, its recursions in the pole and input form where the CPU fuses. Linked
    // engines not yet in step run in two lanes with the same arithmetic, so that it cannot show
    // where a block starts when they meet. Unlinked or feedback pairs never meet: their lanes take
    // the cheaper steps towards the input.
    const bool linkedFeedForward = link != KeyLink::own && ! first.design.feedbackMode;
    using namespace engine;   // the block path's entry points, one per instruction set

    if (secondChannel == nullptr || (linkedFeedForward && first.state.recursive() == second.state.recursive()))
        FENLUX_DISPATCH (runOneLane) (block);
    else if (linkedFeedForward)
        FENLUX_DISPATCH (runLinkedPair) (block);
    else
        FENLUX_DISPATCH (runPair) (block);
}

} // namespace fenlux

#endif // HWY_ONCE
