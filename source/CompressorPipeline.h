#pragma once

// The compressor engine's arithmetic and the block pipeline that runs it. Only
// DravikCompressor.cpp includes this header.
//
// Every stage is written once, as a function template over its lanes: for the recursions one float
// (a mono bus, or a linked pair in step) or a pair of floats (two engines side by side in one
// register); for the passes that treat each sample on its own, wide vectors of samples. The
// coefficients worked out once per block use the same templates on plain floats.

#include "DravikCompressor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>

#if defined (__GNUC__) || defined (__clang__)
 // Every function here is inlined into the block path of one instruction set, so no vector ever
 // crosses a call: the warning about vector calling conventions does not apply.
 #pragma GCC diagnostic ignored "-Wpsabi"
 #define FENLUX_INLINE inline __attribute__ ((always_inline))
#else
 #define FENLUX_INLINE __forceinline
#endif

namespace dsp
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
constexpr float decibelsPerNeper = (float) (20.0 / ln10);
constexpr float nepersPerDecibel = (float) (ln10 / 20.0);

//==============================================================================
// Lanes. GCC and clang's vector extensions give +, -, *, /, comparisons and the conditional
// operator on whole vectors; a plain float is the one-lane case.

typedef float Floats4 __attribute__ ((vector_size (16)));
typedef float Floats8 __attribute__ ((vector_size (32)));
typedef float Floats16 __attribute__ ((vector_size (64)));
typedef std::int32_t Ints4 __attribute__ ((vector_size (16)));
typedef std::int32_t Ints8 __attribute__ ((vector_size (32)));
typedef std::int32_t Ints16 __attribute__ ((vector_size (64)));

using Pair = Floats4;   // left and right, in the first two of the four lanes a register holds

template <typename V> struct LaneTraits;
template <> struct LaneTraits<float>    { using Int = std::int32_t; };
template <> struct LaneTraits<Floats4>  { using Int = Ints4; };
template <> struct LaneTraits<Floats8>  { using Int = Ints8; };
template <> struct LaneTraits<Floats16> { using Int = Ints16; };

template <int width> struct FloatLanes;
template <> struct FloatLanes<4>  { using Type = Floats4; };
template <> struct FloatLanes<8>  { using Type = Floats8; };
template <> struct FloatLanes<16> { using Type = Floats16; };

/** A vector of `width` floats. */
template <int width> using Floats = typename FloatLanes<width>::Type;

template <typename V> using IntLanes = typename LaneTraits<V>::Int;

template <typename V> FENLUX_INLINE V splat (float x) noexcept  { return V {} + x; }

template <typename To, typename From>
FENLUX_INLINE To bitCast (From from) noexcept
{
    static_assert (sizeof (To) == sizeof (From));
    To to;
    std::memcpy (&to, &from, sizeof (to));
    return to;
}

template <typename V> FENLUX_INLINE V load (const float* p) noexcept  { V v; std::memcpy (&v, p, sizeof (v)); return v; }
template <typename V> FENLUX_INLINE void store (float* p, V v) noexcept  { std::memcpy (p, &v, sizeof (v)); }

template <typename V> FENLUX_INLINE V minOf (V a, V b) noexcept  { return a < b ? a : b; }
template <typename V> FENLUX_INLINE V maxOf (V a, V b) noexcept  { return a > b ? a : b; }
template <typename V> FENLUX_INLINE V clampOf (V x, float lo, float hi) noexcept  { return minOf (maxOf (x, splat<V> (lo)), splat<V> (hi)); }

template <typename V>
FENLUX_INLINE V absOf (V x) noexcept
{
    return bitCast<V> (bitCast<IntLanes<V>> (x) & 0x7fffffff);
}

template <typename V>
FENLUX_INLINE auto isFinite (V x) noexcept
{
    return (bitCast<IntLanes<V>> (x) & 0x7f800000) != 0x7f800000;
}

template <typename V>
FENLUX_INLINE V toFloats (IntLanes<V> x) noexcept
{
    if constexpr (std::is_same_v<V, float>)
        return (float) x;
    else
        return __builtin_convertvector (x, V);
}

//==============================================================================
// e^x and log10 x for the lanes, each within about one unit in the last place. Written as
// arithmetic on numbers and their bit patterns, short chains for the feedback path's latency.

/** e^x for x from -87 to 88: x = n ln 2 + r, |r| <= ln 2 / 2, e^r by its minimax polynomial,
    2^n put straight into the exponent. Near 1 (small x) the last step is the sum 1 + (r + ...),
    rounded once: a pole exp(-1 / samples) comes out as the nearest float, as the C library's. */
template <typename V>
FENLUX_INLINE V expOf (V x) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return std::exp (x);
    }
    else
    {
        constexpr float log2e = 1.44269504088896341f;
        constexpr float ln2Hi = 0.693359375f, ln2Lo = -2.12194440e-4f;

        // n = x / ln 2 rounded to the nearest: adding 1.5 * 2^23 leaves it in the low bits.
        constexpr float shifter = 12582912.0f;
        x = clampOf (x, -87.0f, 88.0f);
        const auto shifted = x * log2e + shifter;
        const auto n = shifted - shifter;
        const auto r = (x - n * ln2Hi) - n * ln2Lo;
        const auto r2 = r * r;

        // e^r = 1 + r + r^2 (1/2 + r/6 + ...), its tail split in two halves for a shorter chain.
        const auto low = splat<V> (5.0000001201e-1f) + r * 1.6666665459e-1f;
        const auto high = splat<V> (4.1665795894e-2f) + r * 8.3334519073e-3f + r2 * (1.3981999507e-3f + r * 1.9875691500e-4f);
        const auto e = 1.0f + (r + r2 * (low + r2 * high));

        return bitCast<V> (bitCast<IntLanes<V>> (e) + ((bitCast<IntLanes<V>> (shifted) - bitCast<std::int32_t> (shifter)) << 23));
    }
}

/** ln x for positive, normal x: x = m 2^k with m from sqrt(1/2) to sqrt(2), ln m by its
    polynomial in m - 1. */
template <typename V>
FENLUX_INLINE V logOf (V x) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return std::log (x);
    }
    else
    {
        constexpr float ln2Hi = 0.693359375f, ln2Lo = -2.12194440e-4f;
        const auto bits = bitCast<IntLanes<V>> (x);
        const auto k = (bits - 0x3f3504f3) >> 23;   // 0x3f3504f3: sqrt(1/2)
        const auto m = bitCast<V> (bits - (k << 23));
        const auto e = toFloats<V> (k);

        const auto f = m - 1.0f;
        const auto f2 = f * f;
        const auto f4 = f2 * f2;

        const auto p01 = splat<V> (3.3333331174e-1f) - f * 2.4999993993e-1f;
        const auto p23 = splat<V> (2.0000714765e-1f) - f * 1.6668057665e-1f;
        const auto p45 = splat<V> (1.4249322787e-1f) - f * 1.2420140846e-1f;
        const auto p67 = splat<V> (1.1676998740e-1f) - f * 1.1514610310e-1f;
        const auto p = (p01 + f2 * p23) + f4 * ((p45 + f2 * p67) + f4 * 7.0376836292e-2f);

        const auto tail = f * f2 * p + e * ln2Lo - 0.5f * f2;
        return (f + tail) + e * ln2Hi;
    }
}

//==============================================================================
// The stages.

/** a * b + c, rounded once: for the recursions, on instruction sets that fuse them. */
template <typename V>
FENLUX_INLINE V fusedMultiplyAdd (V a, V b, V c) noexcept
{
    if constexpr (std::is_same_v<V, float>)
    {
        return __builtin_fmaf (a, b, c);
    }
    else
    {
        // A pair: lane by lane (the compiler's vector multiply-adds cannot be asked for portably).
        V result {};
        for (int i = 0; i < 2; ++i)
            result[i] = __builtin_fmaf (a[i], b[i], c[i]);
        return result;
    }
}

/** A one-pole smoother's step, state + weight * (input - state), rounded once at the state's size:
    a pole near 1 keeps a long memory of any rounding there.

    With fused multiply-adds it is pole * state + (1 - pole) * input, one operation on the
    recursion's chain (the product with the input is off it). The pole is the float nearest
    1 - weight, and 1 - pole (exact) weighs the input, so that a steady input is reached exactly.
    Without, the step towards the input is worked out first and added. */
template <bool fused, typename V>
FENLUX_INLINE V onePole (V state, V input, V weight) noexcept
{
    if constexpr (fused)
    {
        const auto pole = 1.0f - weight;
        return fusedMultiplyAdd (pole, state, (1.0f - pole) * input);
    }
    else
    {
        return state + weight * (input - state);
    }
}

/** A smoother with separate attack and release weights. Fused, both steps are worked out and one
    taken, so that the choice is off the chain. */
template <bool fused, typename V, typename Mask>
FENLUX_INLINE V attackOrRelease (Mask attacking, V state, V input, V attackWeight, V releaseWeight) noexcept
{
    if constexpr (fused)
    {
        const auto attacked = onePole<true> (state, input, attackWeight);
        const auto released = onePole<true> (state, input, releaseWeight);
        return attacking ? attacked : released;
    }
    else
    {
        return onePole<false> (state, input, attacking ? attackWeight : releaseWeight);
    }
}

/** 1 - exp(-1 / T), the weight of a one-pole smoother with time constant T (in samples). */
template <typename V>
FENLUX_INLINE V weightFor (V samples) noexcept
{
    return 1.0f - expOf (-1.0f / samples);
}

/** weightFor by the series of 1 - exp(-x), x = 1 / T, for time constants long enough that it
    converges within float precision: degree 5 from 16 samples, degree 8 from 4 samples on. Cheaper
    than the exponential, and exact where 1 - exp(-x) cancels. */
template <int degree, typename V>
FENLUX_INLINE V weightBySeries (V samples) noexcept
{
    static_assert (degree == 5 || degree == 8);
    constexpr float minSamples = degree == 5 ? 16.0f : 4.0f;
    const auto x = 1.0f / maxOf (samples, splat<V> (minSamples));

    // x - x^2/2! + x^3/3! - ..., in pairs of terms (Estrin's scheme), for a short chain.
    constexpr float c1 = 1.0f, c2 = -1.0f / 2, c3 = 1.0f / 6, c4 = -1.0f / 24, c5 = 1.0f / 120,
                    c6 = -1.0f / 720, c7 = 1.0f / 5040, c8 = -1.0f / 40320;
    const auto x2 = x * x;
    const auto p12 = c1 + c2 * x, p34 = c3 + c4 * x;

    if constexpr (degree == 5)
        return x * (p12 + x2 * (p34 + x2 * c5));
    else
        return x * ((p12 + x2 * p34) + (x2 * x2) * ((c5 + c6 * x) + x2 * (c7 + c8 * x)));
}

template <typename V>
FENLUX_INLINE V weightForMs (V ms, V samplesPerMs) noexcept
{
    return weightFor (ms * samplesPerMs);
}

/** The key as the detector takes it. A NaN or infinite key would stay in every recursive state for
    good: it counts as silence, so that once the bad samples have passed, processing goes on
    unharmed. */
template <typename V>
FENLUX_INLINE V limitedKey (V key) noexcept
{
    return isFinite (key) ? clampOf (key, -keyLimit, keyLimit) : splat<V> (0.0f);
}

/** A linked pair's key: the louder of the two rectified channels, or their mean. */
template <typename V>
FENLUX_INLINE V linkedKey (V left, V right, bool louder) noexcept
{
    return louder ? maxOf (absOf (left), absOf (right)) : (absOf (left) + absOf (right)) * 0.5f;
}

/** How far the SID band moves its target, 0 to 1, from its envelope and the SID amount. */
template <typename V>
FENLUX_INLINE V sidModulation (float amount, V envelope) noexcept
{
    return amount * clampOf (sidEnvelopeScale * envelope, 0.0f, 1.0f);
}

/** An attack or release time as the SID band shortens it, within its limits. */
template <typename V>
FENLUX_INLINE V shortenedTime (float ms, V modulation, float minMs, float maxMs) noexcept
{
    return clampOf (ms * (1.0f - sidTimeShortening * modulation), minMs, maxMs);
}

/** 20 log10 of a level floored at levelFloor, the result floored at decibelFloor. A mean square
    (RMS detector) is a level squared: 10 log10 of it, floored at levelFloor squared, is the same
    number without the square root. */
template <typename V>
FENLUX_INLINE V levelInDecibels (V level, bool meanSquare) noexcept
{
    const auto floor = meanSquare ? levelFloor * levelFloor : levelFloor;
    const auto scale = meanSquare ? 0.5f * decibelsPerNeper : decibelsPerNeper;
    return maxOf (scale * logOf (maxOf (level, splat<V> (floor))), splat<V> (decibelFloor));
}

/** 10^(dB / 20), and exactly 0 at or below decibelFloor. */
template <typename V>
FENLUX_INLINE V decibelsToGain (V dB) noexcept
{
    return dB > decibelFloor ? expOf (dB * nepersPerDecibel) : splat<V> (0.0f);
}

/** The static curve: the gain change in dB (never positive) for a level `over` dB above the
    threshold. A knee of width W bends the line over W dB centred on the threshold; W of 0 or less
    is a hard knee. */
template <typename V>
FENLUX_INLINE V staticCurve (V over, float slope, float kneeWidthDb) noexcept
{
    const auto half = std::max (0.5f * kneeWidthDb, 0.0f);
    const auto inKnee = (slope / (2.0f * kneeWidthDb)) * ((over + half) * (over + half));
    return over >= half ? over * slope : (over > -half ? inKnee : splat<V> (0.0f));
}

/** The gain's release time, shortened by up to programReleaseShortening as the target gain change
    deepens towards fullDepthDb, in proportion to the program-dependent amount. */
template <typename V>
FENLUX_INLINE V effectiveRelease (V releaseMs, float amount, V targetDb) noexcept
{
    const auto depth = minOf (-targetDb, splat<V> (fullDepthDb)) * (1.0f / fullDepthDb);
    return releaseMs * (1.0f - (programReleaseShortening * amount) * depth);
}

} // namespace dsp

//==============================================================================
/*  The engines' block path. A stereo pair's two engines run side by side, each in its own lane of
    a pair; a mono bus, or a linked pair whose engines are in the same state, runs in one lane.

    Feed-forward, a block is cut into chunks of 64 samples and each chunk goes through:

       keys:     a linked pair's key and the limits on every key;
    A. detect:   the side-chain high-pass, the SID band and its envelope, the level detector;
       targets:  level to dB, the static curve, the release weight (each sample on its own, in wide vectors);
    B. reduce:   the gain change's attack and release;
       gains:    dB to gain (wide vectors);
    C. smooth:   the post smoother;
       output:   the gain times the input and the block's output gain.

    A, B and C carry state from sample to sample: each is a short chain of dependent operations,
    too short to keep the CPU busy on its own. So one loop runs A on a chunk, B on the chunk before
    it and C on the one before that: three independent chains side by side. Whatever the block
    length, every sample meets the same operations, so the output never depends on how a host cuts
    the stream.

    In feedback the key is the previous output, so the whole chain runs sample by sample.
*/
namespace dsp
{
using Engine = DravikCompressor::CompressorEngine;

struct Block
{
    Engine& first;
    Engine& second;
    const float* firstKeys;
    const float* secondKeys;    // null on a mono bus
    float* firstChannel;
    float* secondChannel;       // null on a mono bus
    int numSamples;
    Engine::KeyLink link;
    float outputGain;
};

/** The block path, with passes over `width` floats at a time, fusing multiplies and adds or not.
    Two lanes run the two engines of a stereo pair side by side; one lane runs a mono bus, or a
    linked pair whose engines are in the same state (they see the same key, so they stay so). */
template <int width, int numLanes, bool fused>
struct Pipeline
{
    using KeyLink = Engine::KeyLink;
    using SidTarget = Engine::SidTarget;
    using Lane = std::conditional_t<numLanes == 2, Pair, float>;
    using State = Engine::RunningState<Lane>;
    static constexpr int chunkSize = 64;

    /** A chunk's values between the stages, the lanes interleaved. */
    struct Slot
    {
        alignas (64) float key[2 * chunkSize];
        alignas (64) float level[2 * chunkSize];      // detector level; then gain change; then gain
        alignas (64) float sid[2 * chunkSize];        // SID modulation, 0 to 1
        alignas (64) float attackWeight[2 * chunkSize];
        alignas (64) float target[2 * chunkSize];     // static curve, dB
        alignas (64) float releaseWeight[2 * chunkSize];
    };

    struct Detected { Lane level, sid, attackWeight; };

    FENLUX_INLINE explicit Pipeline (const Block& b) noexcept
        : block (b), e (b.first)
    {
        if constexpr (numLanes == 2)
        {
            std::apply ([this] (auto&... lanes) { std::apply ([&] (auto&... ofSecond) {
                std::apply ([&] (auto&... ofFirst) { ((lanes = Pair { ofFirst, ofSecond }), ...); }, block.first.state.tied());
            }, block.second.state.tied()); }, state.tied());
        }
        else
        {
            std::apply ([this] (auto&... lanes) {
                std::apply ([&] (auto&... ofFirst) { ((lanes = ofFirst), ...); }, block.first.state.tied());
            }, state.tied());
        }
    }

    /** The state back to the engines, each with its own last output. */
    FENLUX_INLINE void finish (Pair lastOutput) noexcept
    {
        for (int lane = 0; lane < (stereo() ? 2 : 1); ++lane)
        {
            auto& engine = lane == 0 ? block.first : block.second;

            std::apply ([&] (auto&... lanes) {
                std::apply ([&] (auto&... ofEngine) { ((ofEngine = laneOf (lanes, lane)), ...); }, engine.state.tied());
            }, state.tied());

            engine.state.lastOutput = lastOutput[lane];
        }
    }

    static float laneOf (Lane value, int lane) noexcept
    {
        juce::ignoreUnused (lane);

        if constexpr (numLanes == 2)
            return value[lane];
        else
            return value;
    }

    /** A sample's values of the lanes, in and out of a slot. */
    static Lane loadLane (const float* p) noexcept
    {
        if constexpr (numLanes == 2)
            return Lane { p[0], p[1] };
        else
            return *p;
    }

    static void storeLane (float* p, Lane lanes) noexcept
    {
        std::memcpy (p, &lanes, numLanes * sizeof (float));
    }

    static Pair toPair (Lane value) noexcept
    {
        if constexpr (numLanes == 2)
            return value;
        else
            return dsp::splat<Pair> (value);
    }

    static Lane toLanes (Pair value) noexcept
    {
        if constexpr (numLanes == 2)
            return value;
        else
            return value[0];
    }

    bool stereo() const noexcept  { return block.secondChannel != nullptr; }

    //==============================================================================
    FENLUX_INLINE Lane keyAt (int i) const noexcept
    {
        if constexpr (numLanes == 1)
        {
            if (! stereo())
                return dsp::limitedKey (block.firstKeys[i]);

            return dsp::limitedKey (dsp::linkedKey (block.firstKeys[i], block.secondKeys[i], block.link == KeyLink::max));
        }
        else
        {
            const Pair own { block.firstKeys[i], block.secondKeys[i] };

            if (block.link == KeyLink::own)
                return dsp::limitedKey (own);

            const Pair swapped { own[1], own[0] };
            return dsp::limitedKey (dsp::linkedKey (own, swapped, block.link == KeyLink::max));
        }
    }

    FENLUX_INLINE Pair inputAt (int i) const noexcept
    {
        return Pair { block.firstChannel[i], (stereo() ? block.secondChannel : block.firstChannel)[i] };
    }

    FENLUX_INLINE void write (int i, Pair output) const noexcept
    {
        block.firstChannel[i] = output[0];
        if (stereo())
            block.secondChannel[i] = output[1];
    }

    //==============================================================================
    // The stages, on one sample of both lanes (or on wide vectors of samples for those that carry
    // no state).

    template <bool rms>
    FENLUX_INLINE Detected detect (State& lanes, Lane k) const noexcept
    {
        if (hpfOn)
        {
            lanes.scHpfState = dsp::onePole<fused> (lanes.scHpfState, k, hpfWeight);
            k = k - lanes.scHpfState;
        }

        lanes.sidState60 = dsp::onePole<fused> (lanes.sidState60, k, weight60);
        lanes.sidState100 = dsp::onePole<fused> (lanes.sidState100, k - lanes.sidState60, weight100);
        const auto bandLevel = dsp::absOf (lanes.sidState100);
        lanes.sidEnvelope = dsp::attackOrRelease<fused> (bandLevel > lanes.sidEnvelope, lanes.sidEnvelope, bandLevel,
                                                  envelopeAttackWeight, envelopeReleaseWeight);

        Detected d { {}, {}, attackWeight };
        auto releaseWeight = peakReleaseWeight;

        if (sidOn)
        {
            d.sid = dsp::sidModulation (sidDepth, lanes.sidEnvelope);

            if (sidTarget == SidTarget::attack)
            {
                const auto samples = dsp::shortenedTime (attackMs, d.sid, dsp::sidAttackMinMs, dsp::sidAttackMaxMs) * samplesPerMs;
                d.attackWeight = attacksAtLeastFourSamples ? dsp::weightBySeries<8> (samples) : dsp::weightFor (samples);
            }
            else if (sidTarget == SidTarget::release && ! rms)
            {
                const auto samples = dsp::shortenedTime (releaseMs, d.sid, dsp::sidReleaseMinMs, dsp::sidReleaseMaxMs) * samplesPerMs;
                releaseWeight = releasesAtLeastSixteenSamples ? dsp::weightBySeries<5> (samples) : dsp::weightFor (samples);
            }
        }

        if constexpr (rms)
        {
            lanes.rmsMeanSquare = dsp::onePole<fused> (lanes.rmsMeanSquare, k * k, rmsWeight);
            d.level = lanes.rmsMeanSquare;
        }
        else
        {
            const auto p = dsp::absOf (k);
            lanes.peakEnvelope = dsp::attackOrRelease<fused> (p > lanes.peakEnvelope, lanes.peakEnvelope, p, d.attackWeight, releaseWeight);
            d.level = lanes.peakEnvelope;
        }

        return d;
    }

    /** The static curve's gain change for a detector level, and the weight its release would take. */
    template <bool rms, typename V>
    FENLUX_INLINE V targetFor (V level, V sid, V& releaseWeight) const noexcept
    {
        const auto threshold = sidOn && e.sidTarget == SidTarget::threshold ? e.thresholdDb + dsp::sidThresholdLiftDb * sid
                                                                            : dsp::splat<V> (e.thresholdDb);
        const auto target = dsp::staticCurve (dsp::levelInDecibels (level, rms) - threshold, slope, e.kneeWidthDb);

        const auto release = sidOn && e.sidTarget == SidTarget::release
                                 ? dsp::shortenedTime (e.releaseMs, sid, dsp::sidReleaseMinMs, dsp::sidReleaseMaxMs)
                                 : dsp::splat<V> (e.releaseMs);
        const auto samples = dsp::effectiveRelease (release, e.programRelease, target) * e.samplesPerMs();
        releaseWeight = releasesAtLeastSixteenSamples ? dsp::weightBySeries<5> (samples) : dsp::weightFor (samples);
        return target;
    }

    /** Attack towards more reduction, release otherwise. */
    FENLUX_INLINE Lane reduce (State& lanes, Lane target, Lane attack, Lane release) const noexcept
    {
        lanes.gainReductionDb = dsp::attackOrRelease<fused> (lanes.gainReductionDb > target, lanes.gainReductionDb, target, attack, release);
        return lanes.gainReductionDb;
    }

    /** The post smoother (while off it follows the gain, so switching it on resumes without a
        jump), the engine's output, and the block's output gain. */
    FENLUX_INLINE Pair smooth (State& lanes, Lane gain, Pair input) const noexcept
    {
        lanes.postSmoothGain = postOn ? dsp::onePole<fused> (lanes.postSmoothGain, gain, postWeight) : gain;
        return lanes.postSmoothGain * input;
    }

    //==============================================================================
    // Feed-forward: the stages over slots.

    FENLUX_INLINE void keys (Slot& slot, int from, int n) const noexcept
    {
        int i = 0;

        if constexpr (numLanes == 1)
        {
            // One lane: a whole vector of samples at a time.
            using V = dsp::Floats<width>;

            for (; i + width <= n; i += width)
            {
                const auto left = dsp::load<V> (block.firstKeys + from + i);
                const auto key = stereo() ? dsp::linkedKey (left, dsp::load<V> (block.secondKeys + from + i), block.link == KeyLink::max)
                                          : left;
                dsp::store (slot.key + i, dsp::limitedKey (key));
            }
        }

        for (; i < n; ++i)
            storeLane (slot.key + numLanes * i, keyAt (from + i));
    }

    template <bool rms>
    FENLUX_INLINE void detect (State& lanes, Slot& slot, int i) const noexcept
    {
        const auto d = detect<rms> (lanes, loadLane (slot.key + numLanes * i));
        storeLane (slot.level + numLanes * i, d.level);

        if (sidOn)
        {
            storeLane (slot.sid + numLanes * i, d.sid);
            storeLane (slot.attackWeight + numLanes * i, d.attackWeight);
        }
    }

    /** Over whole vectors: a short chunk's last one takes in values past its end, which were set
        to 0 when the chunk was detected. */
    template <bool rms>
    FENLUX_INLINE void targets (Slot& slot, int n) const noexcept
    {
        using V = dsp::Floats<width>;

        for (int j = 0; j < numLanes * n; j += width)
        {
            V release;
            const auto sid = sidOn ? dsp::load<V> (slot.sid + j) : V {};
            dsp::store (slot.target + j, targetFor<rms> (dsp::load<V> (slot.level + j), sid, release));
            dsp::store (slot.releaseWeight + j, release);
        }
    }

    FENLUX_INLINE void reduce (State& lanes, Slot& slot, int i) const noexcept
    {
        const auto attack = sidOn && sidTarget == SidTarget::attack ? loadLane (slot.attackWeight + numLanes * i) : attackWeight;
        storeLane (slot.level + numLanes * i, reduce (lanes, loadLane (slot.target + numLanes * i), attack,
                                                       loadLane (slot.releaseWeight + numLanes * i)));
    }

    FENLUX_INLINE static void gains (Slot& slot, int n) noexcept
    {
        using V = dsp::Floats<width>;

        for (int j = 0; j < numLanes * n; j += width)
            dsp::store (slot.level + j, dsp::decibelsToGain (dsp::load<V> (slot.level + j)));
    }

    /** The post smoother, in place on the chunk's gains. */
    FENLUX_INLINE void smooth (State& lanes, Slot& slot, int i) const noexcept
    {
        auto* gain = slot.level + numLanes * i;
        lanes.postSmoothGain = dsp::onePole<fused> (lanes.postSmoothGain, loadLane (gain), postWeight);
        storeLane (gain, lanes.postSmoothGain);
    }

    /** The engine's output, times the block's output gain. */
    FENLUX_INLINE void output (const Slot& slot, int from, int n) const noexcept
    {
        int i = 0;

        if constexpr (numLanes == 1)
        {
            using V = dsp::Floats<width>;

            for (; i + width <= n; i += width)
            {
                const auto gain = dsp::load<V> (slot.level + i);

                for (auto* channel : { block.firstChannel, block.secondChannel })
                    if (channel != nullptr)
                        dsp::store (channel + from + i, (gain * dsp::load<V> (channel + from + i)) * block.outputGain);
            }
        }

        auto* left = block.firstChannel + from;
        auto* right = stereo() ? block.secondChannel + from : left;

        for (; i < n; ++i)
        {
            const auto out = (toPair (loadLane (slot.level + numLanes * i)) * Pair { left[i], right[i] }) * block.outputGain;
            left[i] = out[0];
            right[i] = stereo() ? out[1] : out[0];
        }
    }

    /** Stages A, B and C, each on its own chunk (or none), side by side; then C's output. */
    template <bool rms, bool stageA, bool stageB, bool stageC>
    FENLUX_INLINE void runStages (Slot& a, Slot& b, Slot& c, int cFrom, int n) noexcept
    {
        auto s = state;   // in registers for the loop: the stores to the slots and channels could alias a member

        for (int i = 0; i < n; ++i)
        {
            if constexpr (stageA) detect<rms> (s, a, i);
            if constexpr (stageB) reduce (s, b, i);
            if constexpr (stageC) if (postOn) smooth (s, c, i);
        }

        if constexpr (stageC)
        {
            // While off, the post smoother follows the gain, so switching it on resumes without a jump.
            if (! postOn)
                s.postSmoothGain = loadLane (c.level + numLanes * (n - 1));

            output (c, cFrom, n);
        }

        state = s;
    }

    template <bool rms>
    FENLUX_INLINE void runFeedForward() noexcept
    {
        Slot slots[3];
        const auto numSamples = block.numSamples;
        const auto fullChunks = numSamples / chunkSize;
        int done = 0;

        if (fullChunks >= 3)
        {
            // Chunk `step` in stage A, the one before in B, the one before that in C.
            auto slotOf = [&slots] (int chunk) -> Slot& { return slots[chunk % 3]; };

            keys (slotOf (0), 0, chunkSize);
            runStages<rms, true, false, false> (slotOf (0), slotOf (0), slotOf (0), 0, chunkSize);
            targets<rms> (slotOf (0), chunkSize);

            keys (slotOf (1), chunkSize, chunkSize);
            runStages<rms, true, true, false> (slotOf (1), slotOf (0), slotOf (0), 0, chunkSize);

            for (int step = 2; step < fullChunks; ++step)
            {
                targets<rms> (slotOf (step - 1), chunkSize);
                gains (slotOf (step - 2), chunkSize);
                keys (slotOf (step), step * chunkSize, chunkSize);
                runStages<rms, true, true, true> (slotOf (step), slotOf (step - 1), slotOf (step - 2), (step - 2) * chunkSize, chunkSize);
            }

            targets<rms> (slotOf (fullChunks - 1), chunkSize);
            gains (slotOf (fullChunks - 2), chunkSize);
            runStages<rms, false, true, true> (slotOf (0), slotOf (fullChunks - 1), slotOf (fullChunks - 2), (fullChunks - 2) * chunkSize, chunkSize);

            gains (slotOf (fullChunks - 1), chunkSize);
            runStages<rms, false, false, true> (slotOf (0), slotOf (0), slotOf (fullChunks - 1), (fullChunks - 1) * chunkSize, chunkSize);

            done = fullChunks * chunkSize;
        }

        // The rest (or a short block), one chunk through all stages in turn.
        for (; done < numSamples; done += chunkSize)
        {
            const auto n = std::min (chunkSize, numSamples - done);
            auto& slot = slots[0];
            keys (slot, done, n);
            runStages<rms, true, false, false> (slot, slot, slot, done, n);

            const auto padded = std::min (2 * chunkSize, (numLanes * n + width - 1) / width * width);
            std::fill (slot.level + numLanes * n, slot.level + padded, 0.0f);
            if (sidOn)
                std::fill (slot.sid + numLanes * n, slot.sid + padded, 0.0f);

            targets<rms> (slot, n);
            runStages<rms, false, true, false> (slot, slot, slot, done, n);
            gains (slot, n);
            runStages<rms, false, false, true> (slot, slot, slot, done, n);
        }
    }

    //==============================================================================
    template <bool rms>
    FENLUX_INLINE void runFeedback() noexcept
    {
        auto s = state;

        for (int i = 0; i < block.numSamples; ++i)
        {
            const auto d = detect<rms> (s, dsp::limitedKey (s.lastOutput));
            Lane release;
            const auto target = targetFor<rms> (d.level, d.sid, release);
            const auto output = smooth (s, dsp::decibelsToGain (reduce (s, target, d.attackWeight, release)), inputAt (i));
            s.lastOutput = toLanes (output);
            write (i, output * block.outputGain);
        }

        state = s;
    }

    /** The whole block. */
    FENLUX_INLINE static void run (const Block& b) noexcept
    {
        Pipeline p (b);
        const auto lastInput = p.inputAt (b.numSamples - 1);

        if (b.first.feedbackMode)
        {
            if (b.first.rmsMode) p.runFeedback<true>();
            else                 p.runFeedback<false>();

            p.finish (toPair (p.state.lastOutput));
        }
        else
        {
            if (b.first.rmsMode) p.runFeedForward<true>();
            else                 p.runFeedForward<false>();

            p.finish (p.state.postSmoothGain * lastInput);
        }
    }

    //==============================================================================
    const Block& block;
    const Engine& e;   // the settings (both engines have the same)
    State state;

    // The settings as the lanes use them: the smoothers' weights, 1 - pole.
    const Lane samplesPerMs = dsp::splat<Lane> (e.samplesPerMs());
    const Lane hpfWeight = dsp::splat<Lane> (1.0f - e.scHpfCoeff);
    const Lane weight60 = dsp::splat<Lane> (1.0f - e.sidCoeff60), weight100 = dsp::splat<Lane> (1.0f - e.sidCoeff100);
    const Lane envelopeAttackWeight = dsp::splat<Lane> (e.sidEnvAttackCoeff);
    const Lane envelopeReleaseWeight = dsp::splat<Lane> (e.sidEnvReleaseCoeff);
    const Lane rmsWeight = dsp::splat<Lane> (1.0f - e.rmsCoeff);
    const Lane attackWeight = dsp::splat<Lane> (e.attackWeight);
    const Lane peakReleaseWeight = dsp::splat<Lane> (e.peakReleaseWeight);
    const Lane postWeight = dsp::splat<Lane> (e.postSmoothCoeff);
    const float slope = 1.0f / e.compressionRatio - 1.0f;
    const bool sidOn = e.sidDepth > dsp::sidAmountFloor;
    const bool hpfOn = e.scHpfEnabled, postOn = e.postSmoothEnabled;

    // Whether the shortest times these settings can give are long enough for the weights' series.
    const bool releasesAtLeastSixteenSamples = std::min (e.releaseMs, dsp::sidReleaseMinMs) * (1.0f - dsp::programReleaseShortening)
                                                   * e.samplesPerMs() >= 16.0f;
    const bool attacksAtLeastFourSamples = dsp::sidAttackMinMs * e.samplesPerMs() >= 4.0f;
    const SidTarget sidTarget = e.sidTarget;
    const float sidDepth = e.sidDepth, attackMs = e.attackMs, releaseMs = e.releaseMs;
};

} // namespace dsp
