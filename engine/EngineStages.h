// The engine's numbers and its stages. The numbers are the design's, the same for every
// instruction set; the stages are each written once as a function template over its lanes: for the
// recursions a lane (a mono bus, or a linked pair in step) or a pair of lanes (two engines side by
// side in one register); for the passes that treat each sample on its own, whole vectors of
// samples. Compiled for each instruction set, as EngineLanes.h is.

#include "EngineMath.h"

#ifndef FENLUX_ENGINE_NUMBERS_H_
#define FENLUX_ENGINE_NUMBERS_H_

namespace fenlux::engine
{
//==============================================================================
// The numbers of the design.

constexpr double pi = 3.141592653589793;

constexpr float levelFloor = 1.0e-8f;             // a detector level never reads below this...
constexpr float decibelFloor = -100.0f;           // ...nor a level in dB below this; a gain change
                                                  // at or below it is silence
constexpr float keyLimit = 1.0e15f;               // keys beyond (about +300 dBFS) only come from broken
                                                  // input; limiting them keeps every state finite

constexpr float minRmsWindowMs = 0.5f;
constexpr float maxSideChainHz = 500.0f;

constexpr float sidHighPassHz = 60.0f;            // the SID band: a one-pole high-pass into a
constexpr float sidLowPassHz = 100.0f;            // one-pole low-pass
constexpr float sidEnvelopeAttackMs = 10.0f;
constexpr float sidEnvelopeReleaseMs = 200.0f;
constexpr float sidEnvelopeScale = 4.0f;          // the band's envelope reaches full modulation at 0.25
constexpr float sidAmountFloor = 0.0001f;         // at or below this the band modulates nothing
constexpr float sidThresholdLiftDb = 6.0f;
constexpr float sidTimeShortening = 0.8f;         // attack or release down to 20 % at full modulation
constexpr float sidAttackMinMs = 0.1f, sidAttackMaxMs = 200.0f;
constexpr float sidReleaseMinMs = 10.0f, sidReleaseMaxMs = 3000.0f;

constexpr float fullDepthDb = 24.0f;              // program-dependent release: full depth at this much
constexpr float programReleaseShortening = 0.65f; // reduction, where the release is 35 % as long

constexpr float twoPi = (float) (2.0 * pi);
constexpr double ln10 = 2.302585092994046;
constexpr double decibelsPerDoubling = 20.0 / (ln10 * log2e);               // 20 log10 (2), and its inverse
constexpr float doublingsPerDecibel = (float) (ln10 * log2e / 20.0);

} // namespace fenlux::engine

#endif // FENLUX_ENGINE_NUMBERS_H_

#if defined (FENLUX_ENGINE_STAGES_H_) == defined (HWY_TARGET_TOGGLE)
#ifdef FENLUX_ENGINE_STAGES_H_
 #undef FENLUX_ENGINE_STAGES_H_
#else
 #define FENLUX_ENGINE_STAGES_H_
#endif

#include <algorithm>

HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
//==============================================================================
// The stages' formulas, each for one sample on every lane of a vector: lanes of engines side by
// side in a recursion, or samples side by side in a pass.

/** The two ways the engine writes a one-pole smoother's step. A pole near 1 keeps a long memory
    of any rounding there, so either is rounded once at the state's size. */
enum class OnePoleForm
{
    /** state + weight * (input - state): the step towards the input worked out first and added;
        one multiply-add where the path fuses, and the form for paths that do not. */
    towardsInput,

    /** pole * state + (1 - pole) * input, for paths that fuse: one multiply-add on the
        recursion's chain (the product with the input is off it). The pole is the float nearest
        1 - weight, and 1 - pole (exact) weighs the input, so that a steady input is reached
        exactly. */
    poleAndInput
};

template <OnePoleForm form, class V>
HWY_INLINE V onePole (V state, V input, V weight) noexcept
{
    if constexpr (form == OnePoleForm::poleAndInput)
    {
        const auto pole = sub (1.0f, weight);
        return madd (pole, state, mul (sub (1.0f, pole), input));
    }
    else
    {
        return madd (weight, sub (input, state), state);
    }
}

/** A one-pole high-pass: the input less its one-pole smoothing with the given pole, which the
    state keeps. Of x - (pole s + (1 - pole) x), the output is written pole (x - s): one step
    shorter, and without the cancellation. */
template <class V>
HWY_INLINE V highPass (V& state, V input, V pole) noexcept
{
    const auto output = mul (pole, sub (input, state));
    state = sub (input, output);
    return output;
}

/** A smoother with separate attack and release weights. With the pole and input form, both steps
    are worked out and one taken, so that the choice is off the chain. */
template <OnePoleForm form, class V, class Mask>
HWY_INLINE V attackOrRelease (Mask attacking, V state, V input, V attackWeight, V releaseWeight) noexcept
{
    if constexpr (form == OnePoleForm::poleAndInput)
        return select (attacking, onePole<form> (state, input, attackWeight), onePole<form> (state, input, releaseWeight));
    else
        return onePole<form> (state, input, select (attacking, attackWeight, releaseWeight));
}

/** The key as the detector takes it. A NaN or infinite key would stay in every recursive state for
    good: it counts as silence, so that once the bad samples have passed, processing goes on
    unharmed. */
template <class V>
HWY_INLINE V limitedKey (V key) noexcept
{
    return hn::IfThenElseZero (hn::IsFinite (key), clampOf (key, -keyLimit, keyLimit));
}

/** A linked pair's key: the louder of the two rectified channels, or their mean. */
template <class V>
HWY_INLINE V linkedKey (V left, V right, bool louder) noexcept
{
    return louder ? maxOf (hn::Abs (left), hn::Abs (right)) : mul (add (hn::Abs (left), hn::Abs (right)), 0.5f);
}

/** How far the SID band moves its target, 0 to 1, from its envelope and the SID amount. */
template <class V>
HWY_INLINE V sidModulation (float amount, V envelope) noexcept
{
    return mul (amount, clampOf (mul (sidEnvelopeScale, envelope), 0.0f, 1.0f));
}

/** An attack or release time as the SID band shortens it, within its limits. */
template <class V>
HWY_INLINE V shortenedTime (float ms, V modulation, float minMs, float maxMs) noexcept
{
    return clampOf (mul (ms, madd (modulation, -sidTimeShortening, 1.0f)), minMs, maxMs);
}

/** 20 log10 of a level floored at levelFloor, the result floored at decibelFloor. A mean square
    (RMS detector) is a level squared: 10 log10 of it, floored at levelFloor squared, is the same
    number without the square root. */
template <class V>
HWY_INLINE V levelInDecibels (V level, bool meanSquare) noexcept
{
    const auto floor = meanSquare ? levelFloor * levelFloor : levelFloor;
    const auto scale = meanSquare ? 0.5 * decibelsPerDoubling : decibelsPerDoubling;
    return maxOf (log2Of (maxOf (level, floor), scale), decibelFloor);
}

/** 10^(dB / 20) for a gain change (never positive), and exactly 0 at or below decibelFloor: what
    lies above the floor is within 2^x's range, and what does not is not used. */
template <class V>
HWY_INLINE V decibelsToGain (V dB) noexcept
{
    return hn::IfThenElseZero (greater (dB, decibelFloor), exp2Of (dB, doublingsPerDecibel));
}

/** The static curve: the gain change in dB (never positive) for a level in dB against the
    threshold. A knee of width W bends the line over W dB centred on the threshold; W of 0 or less
    is a hard knee. In the knee, k (over + W/2)^2 is worked out as the level from the knee's foot
    times k times the same, the second a multiply-add on the level: two steps after the level. */
template <class V, class T>
HWY_INLINE V staticCurve (V levelDb, T thresholdDb, float slope, float kneeWidthDb) noexcept
{
    const auto half = std::max (0.5f * kneeWidthDb, 0.0f);
    const auto k = slope / (2.0f * kneeWidthDb);
    const auto foot = sub (lanes<V> (thresholdDb), half);
    const auto over = sub (levelDb, thresholdDb);
    const auto inKnee = mul (sub (levelDb, foot), madd (levelDb, k, mul (foot, -k)));
    return select (atLeast (over, half), mul (over, slope), hn::IfThenElseZero (greater (over, -half), inKnee));
}

/** The gain's release time in samples, shortened by up to programReleaseShortening as the target
    gain change deepens towards fullDepthDb, in proportion to the program-dependent amount: the
    full time plus a multiple of the target (never positive) down to -fullDepthDb, one multiply-add
    after the target. Plus `extra` samples, in the same sum. */
template <class V, class T>
HWY_INLINE V effectiveRelease (T releaseSamples, float amount, V targetDb, float extra = 0.0f) noexcept
{
    const auto full = lanes<V> (releaseSamples);
    const auto perDb = mul (full, amount * (programReleaseShortening / fullDepthDb));
    return madd (maxOf (targetDb, -fullDepthDb), perDb, add (full, extra));
}

} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#endif // FENLUX_ENGINE_STAGES_H_
