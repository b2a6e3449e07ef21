// The engine: its design worked out from the settings, and its block path compiled for every
// instruction set this build runs (Highway's foreach_target includes this file again for each),
// the best the CPU has chosen when a block first runs.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "CompressorEngine.cpp"
#include <hwy/foreach_target.h>   // must come before highway.h

#include "CompressorPipeline.h"

HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
// Where the instruction set fuses multiplies and adds, linked engines' recursions take the pole
// and input form; elsewhere, and for unlinked or feedback pairs, the cheaper steps towards the input.
constexpr auto linkedForm = fusesMultiplyAdds ? OnePoleForm::poleAndInput : OnePoleForm::towardsInput;

static void runOneLane (const Block& b)     { Pipeline<1, linkedForm>::run (b); }
static void runLinkedPair (const Block& b)  { Pipeline<2, linkedForm>::run (b); }
static void runPair (const Block& b)        { Pipeline<2, OnePoleForm::towardsInput>::run (b); }
} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <algorithm>
#include <cassert>
#include <cmath>

namespace fenlux
{

namespace
{
    // The design's values, on plain floats with the C library's functions: the same on every
    // instruction set.
    float weightForMs (float ms, float samplesPerMs) noexcept  { return 1.0f - std::exp (-1.0f / (ms * samplesPerMs)); }
    float decibelsToGain (float dB) noexcept                   { return dB > engine::decibelFloor ? std::exp2 (dB * engine::doublingsPerDecibel) : 0.0f; }
}

//==============================================================================
void CompressorEngine::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    const auto fs = (float) sampleRate;
    design.samplesPerMs = fs * 0.001f;

    state = {};
    state.postSmoothGain = 1.0f;

    design.sidHighPassPole = std::exp (-(engine::twoPi * engine::sidHighPassHz) / fs);
    design.sidLowPassPole = std::exp (-(engine::twoPi * engine::sidLowPassHz) / fs);
    design.sidEnvelopeAttackWeight = weightForMs (engine::sidEnvelopeAttackMs, design.samplesPerMs);
    design.sidEnvelopeReleaseWeight = weightForMs (engine::sidEnvelopeReleaseMs, design.samplesPerMs);

    apply (appliedSettings);   // at the new rate
}

void CompressorEngine::updateParameters (const Settings& s) noexcept
{
    // Most blocks bring the same settings as the one before: nothing to work out again.
    if (! (s == appliedSettings))
        apply (s);
}

void CompressorEngine::apply (const Settings& s) noexcept
{
    appliedSettings = s;
    const auto fs = (float) sampleRate;
    auto& d = design;

    d.thresholdDb = s.threshold;
    d.compressionRatio = std::max (s.ratio, 1.0f);
    d.attackMs = s.attack;
    d.releaseMs = s.release;
    d.attackWeight = weightForMs (d.attackMs, d.samplesPerMs);
    d.peakReleaseWeight = weightForMs (d.releaseMs, d.samplesPerMs);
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
}

float CompressorEngine::processSample (float input, float key) noexcept
{
    process (*this, *this, &input, nullptr, 1, KeyLink::own, 1.0f, &key);
    return input;
}

//==============================================================================
namespace engine
{
    HWY_EXPORT (runOneLane);
    HWY_EXPORT (runLinkedPair);
    HWY_EXPORT (runPair);
}

void CompressorEngine::process (CompressorEngine& first, CompressorEngine& second, float* firstChannel,
                                                 float* secondChannel, int numSamples, KeyLink link, float outputGain,
                                                 const float* firstKeys, const float* secondKeys) noexcept
{
    assert (secondChannel == nullptr || first.appliedSettings == second.appliedSettings);

    if (numSamples <= 0)
        return;

    // The keys: the channels, or the external key's; one key channel keys both engines.
    if (firstKeys == nullptr)
    {
        firstKeys = firstChannel;
        secondKeys = secondChannel;
    }
    else if (secondKeys == nullptr && secondChannel != nullptr)
    {
        secondKeys = firstKeys;
    }

    const engine::Block block { first.design, first.state, second.state, firstKeys, secondKeys, firstChannel, secondChannel,
                                numSamples, secondKeys == nullptr ? KeyLink::own : link, outputGain };

    // Linked engines in the same state see the same key, so they stay in step: one lane does the
    // work for both, its recursions in the pole and input form where the CPU fuses. Linked
    // engines not yet in step run in two lanes with the same arithmetic, so that it cannot show
    // where a block starts when they meet. Unlinked or feedback pairs never meet: their lanes take
    // the cheaper steps towards the input.
    const bool linkedFeedForward = link != KeyLink::own && ! first.design.feedbackMode;
    using namespace engine;   // the block path's entry points, one per instruction set

    if (secondChannel == nullptr || (linkedFeedForward && first.state.recursive() == second.state.recursive()))
        HWY_DYNAMIC_DISPATCH (runOneLane) (block);
    else if (linkedFeedForward)
        HWY_DYNAMIC_DISPATCH (runLinkedPair) (block);
    else
        HWY_DYNAMIC_DISPATCH (runPair) (block);
}

} // namespace fenlux

#endif // HWY_ONCE
