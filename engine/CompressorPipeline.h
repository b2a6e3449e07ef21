// The engines' block path: the stages of EngineStages.h scheduled over a block, compiled for each
// instruction set as EngineLanes.h is. Only CompressorEngine.cpp includes this header.

#include "CompressorEngine.h"

#ifndef FENLUX_ENGINE_BLOCK_H_
#define FENLUX_ENGINE_BLOCK_H_

namespace fenlux::engine
{
using Engine = CompressorEngine;

/** What the block path takes from the engines: their design values (both have the same settings),
    their running states, and the block's samples. */
struct Block
{
    const Engine::Design& design;
    Engine::RunningState<float>& first;
    Engine::RunningState<float>& second;
    const float* firstKeys;
    const float* secondKeys;    // null on a mono bus
    float* firstChannel;
    float* secondChannel;       // null on a mono bus
    int numSamples;
    Engine::KeyLink link;
    float outputGain;
};

} // namespace fenlux::engine

#endif // FENLUX_ENGINE_BLOCK_H_

#if defined (FENLUX_COMPRESSOR_PIPELINE_H_) == defined (HWY_TARGET_TOGGLE)
#ifdef FENLUX_COMPRESSOR_PIPELINE_H_
 #undef FENLUX_COMPRESSOR_PIPELINE_H_
#else
 #define FENLUX_COMPRESSOR_PIPELINE_H_
#endif

#include "EngineStages.h"

#include <algorithm>
#include <cassert>
#include <tuple>

//==============================================================================
/*  The engines' block path. A stereo pair's two engines run side by side, each in its own lane of
    a pair; a mono bus, or a linked pair whose engines are in the same state, runs in one lane.

    Feed-forward, a block is cut into chunks of 64 samples and each chunk goes through:

       keys:         a linked pair's key and the limits on every key (wide vectors);
    A. band:         the side-chain high-pass, the SID band and its envelope;
       modulations:  the SID depth, and the attack or release weights it leaves (wide vectors);
    B. detect:       the level detector;
       targets:      level to dB, the static curve, the release weight (wide vectors);
    C. reduce:       the gain change's attack and release;
       gains:        dB to gain (wide vectors);
    D. smooth:       the post smoother;
       output:       the gain times the input and the block's output gain (wide vectors).

    A to D carry state from sample to sample: each is a short chain of dependent operations, too
    short to keep the CPU busy on its own. So one loop runs A on a chunk, B on the chunk before it,
    C on the one before that and D on the one before that: four independent chains side by side.
    Whatever the block length, every sample meets the same operations, so the output never depends
    on how a host cuts the stream.

    In feedback the key is the previous output, so the whole chain runs sample by sample.
*/
HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
/** The block path, its recursions in the given one-pole form, its wide passes over whole vectors
    of this instruction set. Two lanes run the two engines of a stereo pair side by side; one lane
    runs a mono bus, or a linked pair whose engines are in the same state (they see the same key,
    so they stay so). */
template <int numLanes, OnePoleForm form>
struct Pipeline
{
    using KeyLink = Engine::KeyLink;
    using SidTarget = Engine::SidTarget;
    using Lane = std::conditional_t<numLanes == 2, Pair, One>;
    static constexpr int width = Wide::count;
    static constexpr Wide::Tag wide {};
    using State = Engine::RunningState<Lane>;
    static constexpr int chunkSize = 64;

    /** A chunk's values between the stages, the lanes interleaved. */
    struct Slot
    {
        alignas (64) float key[2 * chunkSize];
        // What passes down the chain for each sample, in one buffer that each stage overwrites:
        // the detector's level, then the smoothed gain change in dB, then the linear gain.
        alignas (64) float levelThenGain[2 * chunkSize];
        alignas (64) float sidEnvelopeThenDepth[2 * chunkSize];   // the SID band's envelope; then the depth
                                                                  // it modulates by, 0 to 1
        alignas (64) float attackWeight[2 * chunkSize];
        alignas (64) float detectorReleaseWeight[2 * chunkSize];
        alignas (64) float target[2 * chunkSize];     // static curve, dB
        alignas (64) float releaseWeight[2 * chunkSize];
    };

    template <typename V> struct Modulated { V depth, attackWeight, detectorReleaseWeight; };

    FENLUX_INLINE explicit Pipeline (const Block& b) noexcept
        : block (b), design (b.design)
    {
        if constexpr (numLanes == 2)
        {
            std::apply ([this] (auto&... lanes) { std::apply ([&] (auto&... ofSecond) {
                std::apply ([&] (auto&... ofFirst) { ((lanes = pairOf (ofFirst, ofSecond)), ...); }, block.first.tied());
            }, block.second.tied()); }, state.tied());
        }
        else
        {
            std::apply ([this] (auto&... lanes) {
                std::apply ([&] (auto&... ofFirst) { ((lanes = One (ofFirst)), ...); }, block.first.tied());
            }, state.tied());
        }
    }

    /** The state back to the engines, each with its own last output. */
    FENLUX_INLINE void finish (Pair lastOutput) noexcept
    {
        for (int lane = 0; lane < (stereo() ? 2 : 1); ++lane)
        {
            auto& engineState = lane == 0 ? block.first : block.second;

            std::apply ([&] (auto&... lanes) {
                std::apply ([&] (auto&... ofEngine) { ((ofEngine = laneOf (lanes, lane)), ...); }, engineState.tied());
            }, state.tied());

            engineState.lastOutput = laneOf (lastOutput, lane);
        }
    }

    /** A lane's value; one lane holds the value of both engines that run in it. */
    template <class D>
    FENLUX_INLINE static float laneOf (Lanes<D> value, int lane) noexcept
    {
        float values[Lanes<D>::count];
        store (values, value);
        return values[std::min (lane, Lanes<D>::count - 1)];
    }

    FENLUX_INLINE static Pair pairOf (float first, float second) noexcept
    {
        const float values[] = { first, second };
        return load (Pair::Tag(), values);
    }

    /** A sample's values of the lanes, in and out of a slot. */
    FENLUX_INLINE static Lane loadLane (const float* p) noexcept   { return load (typename Lane::Tag(), p); }
    FENLUX_INLINE static void storeLane (float* p, Lane lanes) noexcept  { store (p, lanes); }

    FENLUX_INLINE static Pair toPair (Lane value) noexcept
    {
        if constexpr (numLanes == 2)
            return value;
        else
            return Pair (hn::GetLane (value.v));
    }

    FENLUX_INLINE static Lane toLanes (Pair value) noexcept
    {
        if constexpr (numLanes == 2)
            return value;
        else
            return One (hn::GetLane (value.v));
    }

    bool stereo() const noexcept  { return block.secondChannel != nullptr; }

    /** Whether the SID band modulates this target. */
    bool modulates (SidTarget target) const noexcept  { return sidOn && sidTarget == target; }

    //==============================================================================
    FENLUX_INLINE Lane keyAt (int i) const noexcept
    {
        if constexpr (numLanes == 1)
        {
            if (! stereo())
                return limitedKey (One (block.firstKeys[i]));

            return limitedKey (linkedKey (One (block.firstKeys[i]), One (block.secondKeys[i]), block.link == KeyLink::max));
        }
        else
        {
            if (block.link == KeyLink::own)
                return limitedKey (pairOf (block.firstKeys[i], block.secondKeys[i]));

            // Both engines take the one key, worked out as the vector pass works it out: the
            // louder of a NaN and a number depends on their order.
            const auto key = limitedKey (linkedKey (One (block.firstKeys[i]), One (block.secondKeys[i]), block.link == KeyLink::max));
            return Pair (hn::GetLane (key.v));
        }
    }

    FENLUX_INLINE Pair inputAt (int i) const noexcept
    {
        return pairOf (block.firstChannel[i], (stereo() ? block.secondChannel : block.firstChannel)[i]);
    }

    FENLUX_INLINE void write (int i, Pair output) const noexcept
    {
        float values[2];
        store (values, output);
        block.firstChannel[i] = values[0];
        if (stereo())
            block.secondChannel[i] = values[1];
    }

    //==============================================================================
    // The stages, on one sample of both lanes (or on wide vectors of samples for those that carry
    // no state).

    /** The side-chain high-pass and the SID band with its envelope: the key as the detector takes it. */
    FENLUX_INLINE Lane band (State& lanes, Lane k) const noexcept
    {
        if (hpfOn)
            k = highPass (lanes.scHpfState, k, hpfPole);

        lanes.sidLowPassState = onePole<form> (lanes.sidLowPassState, highPass (lanes.sidHighPassState, k, highPassPole), lowPassWeight);
        const auto bandLevel = absOf (lanes.sidLowPassState);
        lanes.sidEnvelope = attackOrRelease<form> (bandLevel > lanes.sidEnvelope, lanes.sidEnvelope, bandLevel,
                                                                       envelopeAttackWeight, envelopeReleaseWeight);
        return k;
    }

    /** What the SID band's envelope modulates: its depth, 0 to 1, and the attack weight and the
        detector's release weight it leaves (for lanes or wide vectors). */
    template <bool rms, typename V>
    FENLUX_INLINE Modulated<V> modulated (V envelope) const noexcept
    {
        Modulated<V> m { V (0.0f), V (design.attackWeight), V (design.peakReleaseWeight) };

        if (sidOn)
        {
            m.depth = sidModulation (sidDepth, envelope);

            if (sidTarget == SidTarget::attack)
            {
                const auto samples = shortenedTime (attackMs, m.depth, sidAttackMinMs, sidAttackMaxMs) * msToSamples;
                m.attackWeight = attacksAtLeastFourSamples ? weightBySeries<8> (samples) : weightFor (samples);
            }
            else if (sidTarget == SidTarget::release && ! rms)
            {
                const auto samples = shortenedTime (releaseMs, m.depth, sidReleaseMinMs, sidReleaseMaxMs) * msToSamples;
                m.detectorReleaseWeight = releasesAtLeastSixteenSamples ? weightBySeries<5> (samples) : weightFor (samples);
            }
        }

        return m;
    }

    /** The level detector on the filtered key: a mean square, or a peak envelope. */
    template <bool rms>
    FENLUX_INLINE Lane detect (State& lanes, Lane k, Lane attack, Lane release) const noexcept
    {
        if constexpr (rms)
        {
            (void) attack;
            (void) release;
            lanes.rmsMeanSquare = onePole<form> (lanes.rmsMeanSquare, k * k, rmsWeight);
            return lanes.rmsMeanSquare;
        }
        else
        {
            const auto p = absOf (k);
            lanes.peakEnvelope = attackOrRelease<form> (p > lanes.peakEnvelope, lanes.peakEnvelope, p, attack, release);
            return lanes.peakEnvelope;
        }
    }

    /** The static curve's gain change for a detector level, and the weight its release would take. */
    template <bool rms, typename V>
    FENLUX_INLINE V targetFor (V level, V sid, V& releaseWeight) const noexcept
    {
        const auto levelDb = levelInDecibels (level, rms);
        const auto target = modulates (SidTarget::threshold)
                                ? staticCurve (levelDb, madd (sid, sidThresholdLiftDb, thresholdDb), slope, kneeWidthDb)
                                : staticCurve (levelDb, thresholdDb, slope, kneeWidthDb);

        releaseWeight = modulates (SidTarget::release)
                            ? releaseWeightFor (shortenedTime (releaseMs, sid, sidReleaseMinMs, sidReleaseMaxMs) * msToSamples, target)
                            : releaseWeightFor (releaseSamples, target);
        return target;
    }

    /** The gain's release weight for a target, by the shortest form these settings allow. */
    template <typename V, typename T>
    FENLUX_INLINE V releaseWeightFor (T fullRelease, V target) const noexcept
    {
        switch (releaseWeightForm)
        {
            case WeightForm::longTime:    return weightForLongTime (effectiveRelease (fullRelease, programRelease, target, 0.5f));
            case WeightForm::series3:     return weightBySeries<3> (effectiveRelease (fullRelease, programRelease, target));
            case WeightForm::series5:     return weightBySeries<5> (effectiveRelease (fullRelease, programRelease, target));
            case WeightForm::exponential: break;
        }

        return weightFor (effectiveRelease (fullRelease, programRelease, target));
    }

    /** Attack towards more reduction, release otherwise. */
    FENLUX_INLINE Lane reduce (State& lanes, Lane target, Lane attack, Lane release) const noexcept
    {
        lanes.gainReductionDb = attackOrRelease<form> (lanes.gainReductionDb > target, lanes.gainReductionDb, target, attack, release);
        return lanes.gainReductionDb;
    }

    /** The post smoother (while off it follows the gain, so switching it on resumes without a
        jump), and the engine's output. The smoothed gain times the input is worked out as the
        input times the gain before plus the input times the step, so that the output comes one
        subtraction and one multiply-add after the gain. */
    FENLUX_INLINE Pair smooth (State& lanes, Lane gain, Pair input) const noexcept
    {
        if (! postOn)
        {
            lanes.postSmoothGain = gain;
            return toPair (gain) * input;
        }

        const auto before = lanes.postSmoothGain;
        lanes.postSmoothGain = onePole<form> (before, gain, postWeight);
        return madd (toPair (gain - before), toPair (postWeight) * input, toPair (before) * input);
    }

    //==============================================================================
    // Feed-forward: the stages over slots.

    FENLUX_INLINE void keys (Slot& slot, int from, int n) const noexcept
    {
        int i = 0;

        if constexpr (numLanes == 1)
        {
            // One lane: a whole vector of samples at a time.
            for (; i + width <= n; i += width)
            {
                const auto left = load (wide, block.firstKeys + from + i);
                const auto key = stereo() ? linkedKey (left, load (wide, block.secondKeys + from + i), block.link == KeyLink::max)
                                          : left;
                store (slot.key + i, limitedKey (key));
            }
        }
        else
        {
            // Two lanes: a vector of each channel's keys at a time, into frames.
            for (; i + width <= n; i += width)
            {
                auto left = load (wide, block.firstKeys + from + i), right = load (wide, block.secondKeys + from + i);

                if (block.link == KeyLink::own)
                {
                    left = limitedKey (left);
                    right = limitedKey (right);
                }
                else
                {
                    left = right = limitedKey (linkedKey (left, right, block.link == KeyLink::max));
                }

                hn::StoreInterleaved2 (left.v, right.v, wide, slot.key + 2 * i);
            }
        }

        for (; i < n; ++i)
            storeLane (slot.key + numLanes * i, keyAt (from + i));
    }

    /** The filtered key in place of the key, and the SID band's envelope. */
    FENLUX_INLINE void band (State& lanes, Slot& slot, int i) const noexcept
    {
        auto* key = slot.key + numLanes * i;
        storeLane (key, band (lanes, loadLane (key)));
        storeLane (slot.sidEnvelopeThenDepth + numLanes * i, lanes.sidEnvelope);
    }

    /** Over whole vectors, where the band modulates anything: the SID depth in place of the
        envelope, and the weights it leaves. A short chunk's values past its end were set to 0. */
    template <bool rms>
    FENLUX_INLINE void modulations (Slot& slot, int n) const noexcept
    {
        if (sidOn)
        {
            for (int j = 0; j < numLanes * n; j += width)
            {
                const auto m = modulated<rms> (load (wide, slot.sidEnvelopeThenDepth + j));
                store (slot.sidEnvelopeThenDepth + j, m.depth);
                store (slot.attackWeight + j, m.attackWeight);
                store (slot.detectorReleaseWeight + j, m.detectorReleaseWeight);
            }
        }
    }

    template <bool rms>
    FENLUX_INLINE void detect (State& lanes, Slot& slot, int i) const noexcept
    {
        const auto j = numLanes * i;
        const auto attack = modulates (SidTarget::attack) ? loadLane (slot.attackWeight + j) : attackWeight;
        const auto release = modulates (SidTarget::release) ? loadLane (slot.detectorReleaseWeight + j) : peakReleaseWeight;
        storeLane (slot.levelThenGain + j, detect<rms> (lanes, loadLane (slot.key + j), attack, release));
    }

    /** Over whole vectors: a short chunk's last one takes in values past its end, which were set
        to 0. */
    template <bool rms>
    FENLUX_INLINE void targets (Slot& slot, int n) const noexcept
    {
        for (int j = 0; j < numLanes * n; j += width)
        {
            Wide release;
            const auto sid = sidOn ? load (wide, slot.sidEnvelopeThenDepth + j) : Wide();
            store (slot.target + j, targetFor<rms> (load (wide, slot.levelThenGain + j), sid, release));
            store (slot.releaseWeight + j, release);
        }
    }

    FENLUX_INLINE void reduce (State& lanes, Slot& slot, int i) const noexcept
    {
        const auto attack = modulates (SidTarget::attack) ? loadLane (slot.attackWeight + numLanes * i) : attackWeight;
        storeLane (slot.levelThenGain + numLanes * i, reduce (lanes, loadLane (slot.target + numLanes * i), attack,
                                                       loadLane (slot.releaseWeight + numLanes * i)));
    }

    FENLUX_INLINE static void gains (Slot& slot, int n) noexcept
    {
        for (int j = 0; j < numLanes * n; j += width)
            store (slot.levelThenGain + j, decibelsToGain (load (wide, slot.levelThenGain + j)));
    }

    /** The post smoother, in place on the chunk's gains. */
    FENLUX_INLINE void smooth (State& lanes, Slot& slot, int i) const noexcept
    {
        auto* gain = slot.levelThenGain + numLanes * i;
        lanes.postSmoothGain = onePole<form> (lanes.postSmoothGain, loadLane (gain), postWeight);
        storeLane (gain, lanes.postSmoothGain);
    }

    /** The engine's output, times the block's output gain. */
    FENLUX_INLINE void output (const Slot& slot, int from, int n) const noexcept
    {
        int i = 0;

        auto apply = [&] (float* channel, Wide gain)
        {
            store (channel + from + i, (gain * load (wide, channel + from + i)) * block.outputGain);
        };

        if constexpr (numLanes == 1)
        {
            for (; i + width <= n; i += width)
            {
                const auto gain = load (wide, slot.levelThenGain + i);

                for (auto* channel : { block.firstChannel, block.secondChannel })
                    if (channel != nullptr)
                        apply (channel, gain);
            }
        }
        else
        {
            for (; i + width <= n; i += width)
            {
                hn::Vec<Wide::Tag> left, right;
                hn::LoadInterleaved2 (wide, slot.levelThenGain + 2 * i, left, right);
                apply (block.firstChannel, left);
                apply (block.secondChannel, right);
            }
        }

        auto* left = block.firstChannel + from;
        auto* right = stereo() ? block.secondChannel + from : left;

        for (; i < n; ++i)
        {
            float out[2];
            store (out, (toPair (loadLane (slot.levelThenGain + numLanes * i)) * pairOf (left[i], right[i])) * block.outputGain);
            left[i] = out[0];
            right[i] = stereo() ? out[1] : out[0];
        }
    }

    /** The stages that carry state, one bit each. */
    enum Stages { bandStage = 1, detectStage = 2, reduceStage = 4, smoothStage = 8 };

    /** The stages given, each on its own chunk, side by side; then the smoothed chunk's output. */
    template <bool rms, int stages>
    FENLUX_INLINE void runStages (Slot* const (&chunk)[4], int outputFrom, int n) noexcept
    {
        auto s = state;   // in registers for the loop: the stores to the slots and channels could alias a member

        for (int i = 0; i < n; ++i)
        {
            if constexpr ((stages & bandStage) != 0)   band (s, *chunk[0], i);
            if constexpr ((stages & detectStage) != 0) detect<rms> (s, *chunk[1], i);
            if constexpr ((stages & reduceStage) != 0) reduce (s, *chunk[2], i);
            if constexpr ((stages & smoothStage) != 0) if (postOn) smooth (s, *chunk[3], i);
        }

        if constexpr ((stages & smoothStage) != 0)
        {
            // While off, the post smoother follows the gain, so switching it on resumes without a jump.
            if (! postOn)
                s.postSmoothGain = loadLane (chunk[3]->levelThenGain + numLanes * (n - 1));

            output (*chunk[3], outputFrom, n);
        }

        state = s;
    }

    /** runStages for the stages a step runs: a run of them, from the band on or up to the smoother. */
    template <bool rms, int... runs>
    FENLUX_INLINE void runStages (int stages, std::integer_sequence<int, runs...>, Slot* const (&chunk)[4], int outputFrom, int n) noexcept
    {
        assert (((stages == runs) || ...));
        ((stages == runs ? runStages<rms, runs> (chunk, outputFrom, n) : void()), ...);
    }

    /** Each of the four stages on its own chunk: the band on chunk `step`, the detector on the one
        before, and so on; each stage's wide pass before it. Steps before the first chunk reaches
        the smoother, and after the last has left the band, run fewer stages. */
    template <bool rms>
    FENLUX_INLINE void runPipelined (Slot (&slots)[4], int numChunks) noexcept
    {
        // The runs of neighbouring stages a step can have (6, the middle step of two chunks).
        constexpr std::integer_sequence<int, 1, 3, 7, 15, 14, 12, 8, 6> steps;

        for (int step = 0; step < numChunks + 3; ++step)
        {
            Slot* chunk[4];
            int stages = 0;

            for (int stage = 0; stage < 4; ++stage)
            {
                const auto index = step - stage;
                chunk[stage] = &slots[index & 3];
                stages |= index >= 0 && index < numChunks ? 1 << stage : 0;
            }

            if ((stages & bandStage) != 0)   keys (*chunk[0], step * chunkSize, chunkSize);
            if ((stages & detectStage) != 0) modulations<rms> (*chunk[1], chunkSize);
            if ((stages & reduceStage) != 0) targets<rms> (*chunk[2], chunkSize);
            if ((stages & smoothStage) != 0) gains (*chunk[3], chunkSize);

            runStages<rms> (stages, steps, chunk, (step - 3) * chunkSize, chunkSize);
        }
    }

    template <bool rms>
    FENLUX_INLINE void runFeedForward() noexcept
    {
        Slot slots[4];
        const auto numSamples = block.numSamples;
        // From two chunks on, neighbouring stages overlap; from four on, all four do.
        const auto fullChunks = numSamples / chunkSize;
        int done = 0;

        if (fullChunks >= 2)
        {
            runPipelined<rms> (slots, fullChunks);
            done = fullChunks * chunkSize;
        }

        // The rest (or a short block), one chunk through all stages in turn.
        for (; done < numSamples; done += chunkSize)
        {
            const auto n = std::min (chunkSize, numSamples - done);
            Slot* const chunk[4] = { slots, slots, slots, slots };
            const auto padded = std::min (2 * chunkSize, (numLanes * n + width - 1) / width * width);

            keys (slots[0], done, n);

            if (detectorTakesModulations)
            {
                runStages<rms, bandStage> (chunk, done, n);
                std::fill (slots[0].sidEnvelopeThenDepth + numLanes * n, slots[0].sidEnvelopeThenDepth + padded, 0.0f);
                modulations<rms> (slots[0], n);
                runStages<rms, detectStage> (chunk, done, n);
            }
            else
            {
                // One loop, the detector following the band sample by sample: a short block's
                // samples wait on one chain fewer.
                runStages<rms, bandStage | detectStage> (chunk, done, n);
                std::fill (slots[0].sidEnvelopeThenDepth + numLanes * n, slots[0].sidEnvelopeThenDepth + padded, 0.0f);
                modulations<rms> (slots[0], n);
            }

            std::fill (slots[0].levelThenGain + numLanes * n, slots[0].levelThenGain + padded, 0.0f);
            targets<rms> (slots[0], n);
            runStages<rms, reduceStage> (chunk, done, n);
            gains (slots[0], n);
            runStages<rms, smoothStage> (chunk, done, n);
        }
    }

    //==============================================================================
    /** Whether the last output and every input sample of the block are finite and at most 1e14 in
        size. Then every key the feedback takes, a gain of at most 1 times an input, is within the
        key limits already, and limiting it would only lengthen the chain. */
    bool keysWithinLimits() const noexcept
    {
        constexpr float largest = 1.0e14f;
        static_assert (largest * 1.001f < keyLimit);
        auto within = [] (float x) { return std::abs (x) <= largest; };   // false for NaN

        bool all = within (laneOf (state.lastOutput, 0)) && within (laneOf (state.lastOutput, numLanes - 1));

        for (auto* channel : { block.firstChannel, block.secondChannel })
            if (channel != nullptr)
                for (int i = 0; i < block.numSamples; ++i)
                    all &= within (channel[i]);

        return all;
    }

    template <bool rms, bool keysWithinLimits>
    FENLUX_INLINE void runFeedback() noexcept
    {
        auto s = state;

        for (int i = 0; i < block.numSamples; ++i)
        {
            const auto k = band (s, keysWithinLimits ? s.lastOutput : limitedKey (s.lastOutput));
            const auto m = modulated<rms> (s.sidEnvelope);
            Lane release;
            const auto target = targetFor<rms> (detect<rms> (s, k, m.attackWeight, m.detectorReleaseWeight), m.depth, release);
            const auto output = smooth (s, decibelsToGain (reduce (s, target, m.attackWeight, release)), inputAt (i));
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

        if (b.design.feedbackMode)
        {
            const auto within = p.keysWithinLimits();

            if (b.design.rmsMode) within ? p.runFeedback<true, true>() : p.runFeedback<true, false>();
            else                 within ? p.runFeedback<false, true>() : p.runFeedback<false, false>();

            p.finish (toPair (p.state.lastOutput));
        }
        else
        {
            if (b.design.rmsMode) p.runFeedForward<true>();
            else                 p.runFeedForward<false>();

            p.finish (toPair (p.state.postSmoothGain) * lastInput);
        }
    }

    //==============================================================================
    const Block& block;
    const Engine::Design& design;
    State state;

    // The settings as the stages use them, each read once: the smoothers' weights (1 - pole) and the
    // high-passes' poles, in lanes.
    const float msToSamples = design.samplesPerMs;
    const float releaseSamples = design.releaseMs * msToSamples;
    const Lane hpfPole = Lane (design.scHpfPole), highPassPole = Lane (design.sidHighPassPole);
    const Lane lowPassWeight = Lane (1.0f - design.sidLowPassPole);
    const Lane envelopeAttackWeight = Lane (design.sidEnvelopeAttackWeight);
    const Lane envelopeReleaseWeight = Lane (design.sidEnvelopeReleaseWeight);
    const Lane rmsWeight = Lane (1.0f - design.rmsPole);
    const Lane attackWeight = Lane (design.attackWeight);
    const Lane peakReleaseWeight = Lane (design.peakReleaseWeight);
    const Lane postWeight = Lane (design.postSmoothWeight);
    const float slope = 1.0f / design.compressionRatio - 1.0f;
    const bool sidOn = design.sidDepth > sidAmountFloor;
    const bool hpfOn = design.scHpfEnabled, postOn = design.postSmoothEnabled;

    // Whether the shortest times these settings can give are long enough for the weights' series,
    // and the shortest form of the gain's release weight they allow.
    const bool releasesAtLeastSixteenSamples = std::min (design.releaseMs, sidReleaseMinMs) * (1.0f - programReleaseShortening)
                                                   * msToSamples >= 16.0f;
    const bool attacksAtLeastFourSamples = sidAttackMinMs * msToSamples >= 4.0f;
    const float shortestGainRelease = (design.sidDepth > sidAmountFloor && design.sidTarget == SidTarget::release
                                           ? std::min (design.releaseMs, sidReleaseMinMs) : design.releaseMs)
                                      * (1.0f - programReleaseShortening * design.programRelease) * msToSamples;
    enum class WeightForm { exponential, series5, series3, longTime };
    const WeightForm releaseWeightForm = shortestGainRelease >= longTimeMinSamples   ? WeightForm::longTime
                                       : shortestGainRelease >= seriesMinSamples<3> ? WeightForm::series3
                                       : shortestGainRelease >= seriesMinSamples<5> ? WeightForm::series5
                                                                                     : WeightForm::exponential;
    const SidTarget sidTarget = design.sidTarget;
    const bool detectorTakesModulations = sidOn && sidTarget != SidTarget::threshold;
    const float sidDepth = design.sidDepth, attackMs = design.attackMs, releaseMs = design.releaseMs;
    const float thresholdDb = design.thresholdDb, kneeWidthDb = design.kneeWidthDb, programRelease = design.programRelease;
};

} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#endif // FENLUX_COMPRESSOR_PIPELINE_H_
