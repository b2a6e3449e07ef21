#include "CompressorEngine.h"
#include "CompressorPipeline.h"
#include "VectorPath.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace fenlux
{

using engine::MultiplyAdd;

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
    design.sidEnvelopeAttackWeight = engine::weightForMs<MultiplyAdd::separate> (engine::sidEnvelopeAttackMs, design.samplesPerMs);
    design.sidEnvelopeReleaseWeight = engine::weightForMs<MultiplyAdd::separate> (engine::sidEnvelopeReleaseMs, design.samplesPerMs);

    updateTimeWeights();
}

void CompressorEngine::updateTimeWeights() noexcept
{
    design.attackWeight = engine::weightForMs<MultiplyAdd::separate> (design.attackMs, design.samplesPerMs);
    design.peakReleaseWeight = engine::weightForMs<MultiplyAdd::separate> (design.releaseMs, design.samplesPerMs);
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
    d.rmsPole = 1.0f - engine::weightForMs<MultiplyAdd::separate> (std::max (s.rmsWindowMs, engine::minRmsWindowMs), d.samplesPerMs);

    d.postSmoothEnabled = s.postSmoothMs > 0.0f;
    d.postSmoothWeight = d.postSmoothEnabled ? engine::weightForMs<MultiplyAdd::separate> (s.postSmoothMs, d.samplesPerMs) : 0.0f;

    // While the post smoother is off it follows the gain, so switching it on resumes without a jump.
    if (! d.postSmoothEnabled)
        state.postSmoothGain = engine::decibelsToGain<MultiplyAdd::separate> (state.gainReductionDb);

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
// The block's vector code, built for plain x86-64 (SSE2) and again for AVX2 and AVX-512 (with
// fused multiply-adds); the widest this CPU runs is picked once.
#ifndef FENLUX_RUNTIME_DISPATCH
 #define FENLUX_RUNTIME_DISPATCH 1
#endif

#if FENLUX_RUNTIME_DISPATCH && (defined (__x86_64__) || defined (_M_X64)) && (defined (__GNUC__) || defined (__clang__))
 #define FENLUX_X86_PATHS 1
#else
 #define FENLUX_X86_PATHS 0
#endif

namespace
{
    using engine::Block;
    using engine::OnePoleForm;
    using engine::VectorPath;

    // Plain x86-64 has no fused multiply-add: its code never fuses, and its recursions step
    // towards the input whatever form the wide paths would take.
    template <int numLanes, OnePoleForm>
    void runBaseline (const Block& b) noexcept  { engine::Pipeline<4, numLanes, MultiplyAdd::separate, OnePoleForm::towardsInput>::run (b); }

   #if FENLUX_X86_PATHS
    template <int numLanes, OnePoleForm form> __attribute__ ((target ("avx2,fma")))
    void runAvx2 (const Block& b) noexcept      { engine::Pipeline<8, numLanes, MultiplyAdd::fused, form>::run (b); }

    // With AVX-512VL, a stereo pair's recursions (four lanes) compare into mask registers and
    // blend in one step, not two or three.
    template <int numLanes, OnePoleForm form> __attribute__ ((target ("avx512f,avx512vl,avx2,fma")))
    void runAvx512 (const Block& b) noexcept    { engine::Pipeline<16, numLanes, MultiplyAdd::fused, form>::run (b); }
   #endif

    template <int numLanes, OnePoleForm form>
    void run (VectorPath path, const Block& b) noexcept
    {
       #if FENLUX_X86_PATHS
        if (path == VectorPath::avx512) return runAvx512<numLanes, form> (b);
        if (path == VectorPath::avx2)   return runAvx2<numLanes, form> (b);
       #endif
        (void) path;
        runBaseline<numLanes, form> (b);
    }

    VectorPath widestSupported() noexcept
    {
       #if FENLUX_X86_PATHS
        __builtin_cpu_init();
        if (__builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx512vl")) return VectorPath::avx512;
        if (__builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma")) return VectorPath::avx2;
       #endif
        return VectorPath::baseline;
    }

    VectorPath initialPath() noexcept
    {
        const auto widest = widestSupported();
        const auto* pinned = std::getenv ("FENLUX_VECTOR_PATH");

        if (pinned == nullptr)
            return widest;

        const std::string_view name (pinned);
        const auto asked = name == "avx512" ? VectorPath::avx512 : (name == "avx2" ? VectorPath::avx2 : VectorPath::baseline);
        return (int) asked <= (int) widest ? asked : widest;
    }

    std::atomic<VectorPath> vectorPath { initialPath() };
}

VectorPath engine::getVectorPath() noexcept
{
    return vectorPath.load (std::memory_order_relaxed);
}

bool engine::isSupported (VectorPath path) noexcept
{
    return (int) path <= (int) widestSupported();
}

void engine::useWidestVectorPath() noexcept
{
    vectorPath.store (widestSupported(), std::memory_order_relaxed);
}

bool engine::setVectorPath (VectorPath path) noexcept
{
    if (! isSupported (path))
        return false;

    vectorPath.store (path, std::memory_order_relaxed);
    return true;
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
    const auto path = engine::getVectorPath();
    const bool linkedFeedForward = link != KeyLink::own && ! first.design.feedbackMode;

    if (secondChannel == nullptr || (linkedFeedForward && first.state.recursive() == second.state.recursive()))
        run<1, OnePoleForm::poleAndInput> (path, block);
    else if (linkedFeedForward)
        run<2, OnePoleForm::poleAndInput> (path, block);
    else
        run<2, OnePoleForm::towardsInput> (path, block);
}

} // namespace fenlux
