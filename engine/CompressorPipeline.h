// The engines' block path: the stages of EngineStages.h scheduled over a block, compiled for each
// instruction set as EngineLanes.h is. Only CompressorEngine.cpp includes this header.

#include "CompressorEngine.h"

#ifndef FENLUX_ENGINE_BLOCK_H_
#define FENLUX_ENGINE_BLOCK_H_

#include <tuple>
#include <utility>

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
    const float* secondKeys;    // null for one key channel (then the link is own)
    float* firstChannel;
    float* secondChannel;       // null on a mono bus
    int numSamples;
    Engine::KeyLink link;
    float outputGain;
};

/** f (x, y) for each field x of one running state and the same field y of another. */
template <typename A, typename B, typename Function, std::size_t... i>
void forEachField (A& a, B& b, Function&& f, std::index_sequence<i...>)
{
    auto x = a.tied();
    auto y = b.tied();
    (f (std::get<i> (x), std::get<i> (y)), ...);
}

template <typename A, typename B, typename Function>
void forEachField (A& a, B& b, Function&& f)
{
    forEachField (a, b, f, std::make_index_sequence<std::tuple_size_v<decltype (a.tied())>> {});
}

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
#include <array>
#include <cmath>

//==============================================================================
/*  The engines' block path. A stereo pair's two engines run side by side, each in its own lane; a
    mono bus, or a linked pair whose engines are in the same state, runs in one lane.

    Feed-forward, a block is cut into chunks of `chunkSize` samples. Four stages carry state from
    sample to sample, each a short chain of dependent operations:

        band      the side-chain high-pass, the SID band and its envelope
        detect    the level detector
        reduce    the gain change's attack and release
        smooth    the post smoother

    Before each, a pass over whole vectors of samples works out what it takes (none of it carries
    state): the keys; the SID band's modulations; the levels in dB, the static curve and the
    release weights; the gains. After the smoother, the gains meet the input.

    A chain alone is too short to keep the CPU busy, so the stages overlap: at step s, each stage
    works on the chunk its lag behind the band puts it on (s - lag), a sample of each stage in
    turn, so that their chains run side by side. Each stage lags the one before by a step, for the
    pass between them; the detector lags the band by none where it takes nothing from the SID
    band's modulations, and then follows it sample by sample in the same loop. The first steps
    start fewer stages and the last steps finish them. Whatever the block length, every sample
    meets the same operations, so the output never depends on how a host cuts the stream.

    In feedback the key is the previous output, so the whole chain runs sample by sample.
*/
HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
template <int numLanes, OnePoleForm form>
class Pipeline
{
public:
    /** The whole block. Everything it runs is inlined into it, so that the design's values (the
        pipeline's own copy) stay in registers through the loops, clear of the stores to the
        samples. */
    HWY_FLATTEN static void run (const Block& block) noexcept
    {
        const Pipeline p (block);
        States s;

        for (int lane = 0; lane < numLanes; ++lane)
            forEachField (s, p.engine (lane), [lane] (auto& lanes, float value) { lanes[(size_t) lane] = value; });

        // Feed-forward, the last output is the last input times the last gain (the key for the
        // feedback detector, should the topology change): the input is read before it is overwritten.
        const auto last = block.numSamples - 1;
        const float lastInput[] = { block.firstChannel[last], (p.stereo() ? block.secondChannel : block.firstChannel)[last] };

        if (block.design.feedbackMode)
        {
            const auto within = p.keysWithinLimits (s);

            if (block.design.rmsMode) within ? p.runFeedback<true, true> (s) : p.runFeedback<true, false> (s);
            else                      within ? p.runFeedback<false, true> (s) : p.runFeedback<false, false> (s);
        }
        else
        {
            if (block.design.rmsMode) p.runFeedForward<true> (s);
            else                      p.runFeedForward<false> (s);
        }

        for (int lane = 0; lane < (p.stereo() ? 2 : 1); ++lane)
        {
            // One lane holds the state of both engines that run in it.
            const auto from = (size_t) std::min (lane, numLanes - 1);
            auto& engineState = p.engine (lane);
            forEachField (engineState, s, [from] (float& value, const auto& lanes) { value = lanes[from]; });

            if (! block.design.feedbackMode)
                engineState.lastOutput = s.postSmoothGain[from] * lastInput[lane];
        }
    }

private:
    using KeyLink = Engine::KeyLink;
    using SidTarget = Engine::SidTarget;
    static constexpr auto laneCount = (std::size_t) numLanes;
    using D = hn::FixedTag<float, laneCount>;
    using V = hn::Vec<D>;

    /** The engines' running states, lane by lane: a recursion loads its vectors from here as it
        starts on a stretch of samples, and stores them as it ends. */
    using States = Engine::RunningState<std::array<float, laneCount>>;

    static constexpr int chunkSize = 64;
    static constexpr auto bufferSize = laneCount * chunkSize;
    static_assert (chunkSize % (HWY_MAX_BYTES / sizeof (float)) == 0, "a chunk is whole vectors of samples");

    /** A chunk's values between the stages, the lanes interleaved. */
    struct Chunk
    {
        int start = 0, length = 0;
        alignas (64) float key[bufferSize];     // the key, then as the band's filters leave it
        alignas (64) float envelope[bufferSize];   // the SID band's envelope
        alignas (64) float depth[bufferSize];      // how far the SID band moves its target, 0 to 1
        alignas (64) float attackWeight[bufferSize];
        alignas (64) float detectorReleaseWeight[bufferSize];
        alignas (64) float level[bufferSize];      // the detector's
        alignas (64) float target[bufferSize];     // the static curve's gain change, dB
        alignas (64) float releaseWeight[bufferSize];
        alignas (64) float gainChangeDb[bufferSize];
        alignas (64) float gain[bufferSize];       // the gain, then as the post smoother leaves it
    };

    explicit Pipeline (const Block& b) noexcept : block (b), design (b.design) {}

    bool stereo() const noexcept  { return block.secondChannel != nullptr; }
    Engine::RunningState<float>& engine (int lane) const noexcept  { return lane == 0 ? block.first : block.second; }

    /** Whether the SID band modulates this target. */
    bool modulates (SidTarget target) const noexcept  { return sidOn && design.sidTarget == target; }

    static V load (const float* p) noexcept               { return hn::LoadU (D(), p); }
    static void store (float* p, V lanes) noexcept        { hn::StoreU (lanes, D(), p); }
    template <std::size_t n> static V load (const std::array<float, n>& a) noexcept  { return load (a.data()); }
    template <std::size_t n> static void store (std::array<float, n>& a, V lanes) noexcept  { store (a.data(), lanes); }

    //==============================================================================
    // The stages, on one sample of the lanes.

    /** The side-chain high-pass and the SID band with its envelope: the key as the detector takes it. */
    HWY_INLINE V bandStep (V& scHpf, V& sidHighPass, V& sidLowPass, V& sidEnvelope, V k) const noexcept
    {
        const D d;

        if (design.scHpfEnabled)
            k = highPass (scHpf, k, hn::Set (d, design.scHpfPole));

        sidLowPass = onePole<form> (sidLowPass, highPass (sidHighPass, k, hn::Set (d, design.sidHighPassPole)),
                                    hn::Set (d, sidLowPassWeight));
        const auto bandLevel = hn::Abs (sidLowPass);
        sidEnvelope = attackOrRelease<form> (greater (bandLevel, sidEnvelope), sidEnvelope, bandLevel,
                                             hn::Set (d, design.sidEnvelopeAttackWeight),
                                             hn::Set (d, design.sidEnvelopeReleaseWeight));
        return k;
    }

    /** The level detector on the filtered key: a mean square, or a peak envelope. */
    template <bool rms>
    HWY_INLINE V detectStep (V& rmsMeanSquare, V& peakEnvelope, V k, V attack, V release) const noexcept
    {
        if constexpr (rms)
        {
            rmsMeanSquare = onePole<form> (rmsMeanSquare, hn::Mul (k, k), hn::Set (D(), rmsWeight));
            return rmsMeanSquare;
        }
        else
        {
            const auto p = hn::Abs (k);
            peakEnvelope = attackOrRelease<form> (greater (p, peakEnvelope), peakEnvelope, p, attack, release);
            return peakEnvelope;
        }
    }

    /** Attack towards more reduction, release otherwise. */
    HWY_INLINE V reduceStep (V& gainChangeDb, V target, V attack, V release) const noexcept
    {
        gainChangeDb = attackOrRelease<form> (greater (gainChangeDb, target), gainChangeDb, target, attack, release);
        return gainChangeDb;
    }

    /** The post smoother. While off it follows the gain, so switching it on resumes without a jump. */
    HWY_INLINE V smoothStep (V& postSmoothGain, V gain) const noexcept
    {
        postSmoothGain = design.postSmoothEnabled ? onePole<form> (postSmoothGain, gain, hn::Set (D(), design.postSmoothWeight)) : gain;
        return postSmoothGain;
    }

    /** The post smoother, and the smoothed gain times the input. With the smoother on, that is
        worked out as the input times the gain before plus the input times the step, so that the
        output comes one subtraction and one multiply-add after the gain: for the feedback loop,
        whose chain runs through it. */
    HWY_INLINE V smoothedOutput (V& postSmoothGain, V gain, V input) const noexcept
    {
        if (! design.postSmoothEnabled)
        {
            postSmoothGain = gain;
            return hn::Mul (gain, input);
        }

        const auto weight = hn::Set (D(), design.postSmoothWeight);
        const auto before = postSmoothGain;
        postSmoothGain = onePole<form> (before, gain, weight);
        return madd (hn::Sub (gain, before), hn::Mul (weight, input), hn::Mul (before, input));
    }

    //==============================================================================
    // What the stages take that carries no state: on whole vectors of samples (or of lanes).

    /** What the SID band's envelope modulates: its depth, 0 to 1, and the attack weight and the
        detector's release weight it leaves. */
    template <bool rms, class W>
    HWY_INLINE void modulate (W envelope, W& depth, W& attack, W& detectorRelease) const noexcept
    {
        const hn::DFromV<W> d;
        depth = hn::Zero (d);
        attack = hn::Set (d, design.attackWeight);
        detectorRelease = hn::Set (d, design.peakReleaseWeight);

        if (! sidOn)
            return;

        depth = sidModulation (design.sidDepth, envelope);

        if (design.sidTarget == SidTarget::attack)
        {
            const auto samples = mul (shortenedTime (design.attackMs, depth, sidAttackMinMs, sidAttackMaxMs), design.samplesPerMs);
            attack = attacksAtLeastFourSamples ? weightBySeries<8> (samples) : weightFor (samples);
        }
        else if (design.sidTarget == SidTarget::release && ! rms)
        {
            const auto samples = mul (shortenedTime (design.releaseMs, depth, sidReleaseMinMs, sidReleaseMaxMs), design.samplesPerMs);
            detectorRelease = releasesAtLeastSixteenSamples ? weightBySeries<5> (samples) : weightFor (samples);
        }
    }

    /** The static curve's gain change for a detector level, and the weight its release takes. */
    template <bool rms, class W>
    HWY_INLINE W targetOf (W level, W depth, W& releaseWeight) const noexcept
    {
        const auto levelDb = levelInDecibels (level, rms);
        const auto gainChange = modulates (SidTarget::threshold)
                                    ? staticCurve (levelDb, madd (depth, sidThresholdLiftDb, design.thresholdDb), slope, design.kneeWidthDb)
                                    : staticCurve (levelDb, design.thresholdDb, slope, design.kneeWidthDb);

        releaseWeight = modulates (SidTarget::release)
                            ? releaseWeightFor (mul (shortenedTime (design.releaseMs, depth, sidReleaseMinMs, sidReleaseMaxMs), design.samplesPerMs), gainChange)
                            : releaseWeightFor (releaseSamples, gainChange);
        return gainChange;
    }

    /** The gain's release weight for a target, by the shortest form these settings allow. */
    template <class W, class T>
    HWY_INLINE W releaseWeightFor (T fullRelease, W target) const noexcept
    {
        const auto amount = design.programRelease;

        switch (releaseWeightForm)
        {
            case WeightForm::longTime:    return weightForLongTime (effectiveRelease (fullRelease, amount, target, 0.5f));
            case WeightForm::series3:     return weightBySeries<3> (effectiveRelease (fullRelease, amount, target));
            case WeightForm::series5:     return weightBySeries<5> (effectiveRelease (fullRelease, amount, target));
            case WeightForm::exponential: break;
        }

        return weightFor (effectiveRelease (fullRelease, amount, target));
    }

    //==============================================================================
    // Feed-forward.

    /** f (i, valid) for each vector of a chunk's values, i the first; valid holds on the lanes
        before `count`. Those after it are read as 0. */
    template <class Function>
    HWY_INLINE static void overVectors (int count, Function&& f) noexcept
    {
        const Wide d;
        const auto width = (int) hn::Lanes (d);

        for (int i = 0; i < count; i += width)
            f (i, hn::FirstN (d, (size_t) (count - i)));
    }

    template <class M>
    HWY_INLINE static hn::Vec<Wide> loadValid (M valid, const float* p) noexcept
    {
        return hn::IfThenElseZero (valid, hn::LoadU (Wide(), p));
    }

    /** f (i, n) for each run of up to one vector of the chunk's samples: those of whole vectors
        straight from the channels, the rest through a copy padded with zeros. f reads and writes
        whole vectors at the channel pointers it is given. */
    template <class Function>
    HWY_INLINE void overChannels (const Chunk& c, const float* const (&in)[2], float* const (&out)[2], Function&& f) const noexcept
    {
        const auto width = (int) hn::Lanes (Wide());
        int i = 0;

        for (; i + width <= c.length; i += width)
        {
            auto at = [&] (auto* channel) { return channel != nullptr ? channel + c.start + i : nullptr; };
            const float* const from[] = { at (in[0]), at (in[1]) };
            float* const to[] = { at (out[0]), at (out[1]) };
            f (i, from, to);
        }

        if (i < c.length)
        {
            const auto n = (size_t) (c.length - i);
            alignas (64) float copies[2][HWY_MAX_BYTES / sizeof (float)] {};

            for (int channel = 0; channel < 2; ++channel)
                std::copy_n (in[channel] + c.start + i, n, copies[channel]);

            const float* const from[] = { copies[0], copies[1] };
            float* const to[] = { copies[0], copies[1] };
            f (i, from, to);

            for (int channel = 0; channel < 2; ++channel)
                if (out[channel] != nullptr)
                    std::copy_n (copies[channel], n, out[channel] + c.start + i);
        }
    }

    /** The keys the band takes: each engine's own, or one for both from two key channels
        linked, limited. */
    void keys (Chunk& c) const noexcept
    {
        const Wide d;
        const auto twoKeys = block.secondKeys != nullptr;
        const float* const in[] = { block.firstKeys, twoKeys ? block.secondKeys : block.firstKeys };
        float* const none[] = { nullptr, nullptr };
        const auto louder = block.link == KeyLink::max;

        overChannels (c, in, none, [&] (int i, const float* const (&from)[2], float* const (&)[2])
        {
            const auto left = hn::LoadU (d, from[0]), right = hn::LoadU (d, from[1]);

            if (block.link == KeyLink::own && numLanes == 2)
                hn::StoreInterleaved2 (limitedKey (left), limitedKey (right), d, c.key + 2 * i);
            else
            {
                const auto key = limitedKey (block.link != KeyLink::own ? linkedKey (left, right, louder) : left);

                if constexpr (numLanes == 2)
                    hn::StoreInterleaved2 (key, key, d, c.key + 2 * i);
                else
                    hn::StoreU (key, d, c.key + i);
            }
        });
    }

    template <bool rms>
    void modulations (Chunk& c) const noexcept
    {
        if (! sidOn)
            return;

        overVectors (numLanes * c.length, [&] (int i, auto valid)
        {
            const Wide d;
            hn::Vec<Wide> depth, attack, detectorRelease;
            modulate<rms> (loadValid (valid, c.envelope + i), depth, attack, detectorRelease);
            hn::StoreU (depth, d, c.depth + i);
            hn::StoreU (attack, d, c.attackWeight + i);
            hn::StoreU (detectorRelease, d, c.detectorReleaseWeight + i);
        });
    }

    template <bool rms>
    void targets (Chunk& c) const noexcept
    {
        overVectors (numLanes * c.length, [&] (int i, auto valid)
        {
            const Wide d;
            hn::Vec<Wide> releaseWeight;
            const auto depth = sidOn ? loadValid (valid, c.depth + i) : hn::Zero (d);
            hn::StoreU (targetOf<rms> (loadValid (valid, c.level + i), depth, releaseWeight), d, c.target + i);
            hn::StoreU (releaseWeight, d, c.releaseWeight + i);
        });
    }

    void gains (Chunk& c) const noexcept
    {
        overVectors (numLanes * c.length, [&] (int i, auto valid)
        {
            hn::StoreU (decibelsToGain (loadValid (valid, c.gainChangeDb + i)), Wide(), c.gain + i);
        });
    }

    /** The smoothed gains times the input, and the block's output gain, into the channels. */
    void output (const Chunk& c) const noexcept
    {
        const Wide d;
        float* const channels[] = { block.firstChannel, stereo() ? block.secondChannel : nullptr };
        const float* const in[] = { block.firstChannel, stereo() ? block.secondChannel : block.firstChannel };
        const auto outputGain = hn::Set (d, block.outputGain);

        overChannels (c, in, channels, [&] (int i, const float* const (&from)[2], float* const (&to)[2])
        {
            auto apply = [&] (int channel, hn::Vec<Wide> gain)
            {
                hn::StoreU (hn::Mul (hn::Mul (gain, hn::LoadU (d, from[channel])), outputGain), d, to[channel]);
            };

            if constexpr (numLanes == 2)
            {
                hn::Vec<Wide> left, right;
                hn::LoadInterleaved2 (d, c.gain + 2 * i, left, right);
                apply (0, left);
                apply (1, right);
            }
            else
            {
                const auto gain = hn::LoadU (d, c.gain + i);
                apply (0, gain);

                if (stereo())
                    apply (1, gain);
            }
        });
    }

    //==============================================================================
    enum Stage { bandStage, detectStage, reduceStage, smoothStage, numStages };

    /** Sample i of its chunk through one stage that carries state. */
    template <int stage, bool rms>
    HWY_INLINE void stageAt (Chunk& c, int i, V& scHpf, V& sidHighPass, V& sidLowPass, V& sidEnvelope, V& meanSquare, V& peak,
                             V& gainChangeDb, V& postSmoothGain) const noexcept
    {
        const D d;
        const auto attack = modulates (SidTarget::attack) ? load (c.attackWeight + i) : hn::Set (d, design.attackWeight);

        if constexpr (stage == bandStage)
        {
            store (c.key + i, bandStep (scHpf, sidHighPass, sidLowPass, sidEnvelope, load (c.key + i)));
            store (c.envelope + i, sidEnvelope);
        }
        else if constexpr (stage == detectStage)
        {
            const auto release = modulates (SidTarget::release) ? load (c.detectorReleaseWeight + i) : hn::Set (d, design.peakReleaseWeight);
            store (c.level + i, detectStep<rms> (meanSquare, peak, load (c.key + i), attack, release));
        }
        else if constexpr (stage == reduceStage)
        {
            store (c.gainChangeDb + i, reduceStep (gainChangeDb, load (c.target + i), attack, load (c.releaseWeight + i)));
        }
        else
        {
            store (c.gain + i, smoothStep (postSmoothGain, load (c.gain + i)));
        }
    }

    /** The stages given, each over samples from to to of its own chunk, side by side in one loop:
        their chains are independent, so the CPU overlaps them. */
    template <bool rms, int... stages>
    HWY_INLINE void sideBySide (States& s, Chunk* const (&chunks)[numStages], int from, int to) const noexcept
    {
        auto scHpf = load (s.scHpfState), sidHighPass = load (s.sidHighPassState);
        auto sidLowPass = load (s.sidLowPassState), sidEnvelope = load (s.sidEnvelope);
        auto meanSquare = load (s.rmsMeanSquare), peak = load (s.peakEnvelope);
        auto gainChangeDb = load (s.gainReductionDb), postSmoothGain = load (s.postSmoothGain);

        for (int i = numLanes * from; i < numLanes * to; i += numLanes)
            (stageAt<stages, rms> (*chunks[stages], i, scHpf, sidHighPass, sidLowPass, sidEnvelope, meanSquare, peak,
                                   gainChangeDb, postSmoothGain), ...);

        store (s.scHpfState, scHpf);
        store (s.sidHighPassState, sidHighPass);
        store (s.sidLowPassState, sidLowPass);
        store (s.sidEnvelope, sidEnvelope);
        store (s.rmsMeanSquare, meanSquare);
        store (s.peakEnvelope, peak);
        store (s.gainReductionDb, gainChangeDb);
        store (s.postSmoothGain, postSmoothGain);
    }

    /** Stages first, first + 1, ... side by side (k... counts them off). */
    template <bool rms, int first, int... k>
    HWY_INLINE void stagesFrom (States& s, Chunk* const (&chunks)[numStages], int from, int to,
                                std::integer_sequence<int, k...>) const noexcept
    {
        sideBySide<rms, (first + k)...> (s, chunks, from, to);
    }

    /** The stages from first to last side by side: of every range of stages (range = first *
        numStages + last, each compiled), the one asked for runs. */
    template <bool rms, int... range>
    HWY_INLINE void inFlight (int first, int last, States& s, Chunk* const (&chunks)[numStages], int from, int to,
                              std::integer_sequence<int, range...>) const noexcept
    {
        const auto asked = first * numStages + last;
        const auto runIf = [&] (auto r)
        {
            constexpr int rangeFirst = decltype (r)::value / numStages, rangeLast = decltype (r)::value % numStages;
            if constexpr (rangeFirst <= rangeLast)
                if (decltype (r)::value == asked)
                    stagesFrom<rms, rangeFirst> (s, chunks, from, to, std::make_integer_sequence<int, rangeLast - rangeFirst + 1> {});
        };
        (runIf (std::integral_constant<int, range> {}), ...);
    }

    /** Each stage on its own chunk: at step s, stage k on chunk s - lag[k], so that the stages in
        flight are a range, first to last. Each stage's pass over whole vectors first; then their
        recursions side by side; then out goes the chunk the smoother has finished. */
    template <bool rms>
    void runFeedForward (States& s) const noexcept
    {
        Chunk chunks[numStages];
        const auto numChunks = (block.numSamples + chunkSize - 1) / chunkSize;
        constexpr auto everyRange = std::make_integer_sequence<int, numStages * numStages> {};

        // The modulations come between the band and the detector where the detector takes them,
        // else before the targets (which may take the depth).
        const auto detectorModulated = modulates (SidTarget::attack) || modulates (SidTarget::release);
        const int lag[numStages] = { 0, detectorModulated ? 1 : 0, detectorModulated ? 2 : 1, detectorModulated ? 3 : 2 };

        for (int step = 0; step < numChunks + lag[smoothStage]; ++step)
        {
            int first = 0, last = numStages - 1;
            while (step - lag[first] >= numChunks)
                ++first;
            while (step - lag[last] < 0)
                --last;

            Chunk* at[numStages];
            for (int stage = 0; stage < numStages; ++stage)
                at[stage] = &chunks[(step - lag[stage] + numStages) % numStages];

            for (int stage = first; stage <= last; ++stage)
            {
                auto& c = *at[stage];

                switch (stage)
                {
                    case bandStage:
                        c.start = (step - lag[bandStage]) * chunkSize;
                        c.length = std::min (chunkSize, block.numSamples - c.start);
                        keys (c);
                        break;
                    case detectStage:
                        if (detectorModulated)
                            modulations<rms> (c);
                        break;
                    case reduceStage:
                        if (! detectorModulated)
                            modulations<rms> (c);
                        targets<rms> (c);
                        break;
                    case smoothStage: gains (c); break;
                }
            }

            // Only the stages on the block's last chunk, the first in flight, can be on one that
            // is short: the rest go on alone over what their whole chunks hold beyond it.
            const auto shortest = at[first]->length;
            auto whole = first;
            while (whole <= last && at[whole] == at[first])
                ++whole;

            inFlight<rms> (first, last, s, at, 0, shortest, everyRange);

            if (whole <= last && shortest < chunkSize)
                inFlight<rms> (whole, last, s, at, shortest, chunkSize, everyRange);

            if (last == smoothStage)
                output (*at[smoothStage]);
        }
    }

    //==============================================================================
    // Feedback.

    /** Whether the last outputs and every input sample of the block are finite and at most 1e14
        in size. Then every key the feedback takes, a gain of at most 1 times an input, is within
        the key limits already, and limiting it would only lengthen the chain. */
    bool keysWithinLimits (const States& s) const noexcept
    {
        constexpr float largest = 1.0e14f;
        static_assert (largest * 1.001f < keyLimit);
        auto within = [] (float x) { return std::abs (x) <= largest; };   // false for NaN

        bool all = std::all_of (s.lastOutput.begin(), s.lastOutput.end(), within);

        for (auto* channel : { block.firstChannel, block.secondChannel })
            if (channel != nullptr)
                for (int i = 0; i < block.numSamples; ++i)
                    all &= within (channel[i]);

        return all;
    }

    /** The whole chain, sample by sample, the key each engine's own last output. */
    template <bool rms, bool keysWithinLimits>
    void runFeedback (States& s) const noexcept
    {
        const D d;
        auto scHpf = load (s.scHpfState), sidHighPass = load (s.sidHighPassState);
        auto sidLowPass = load (s.sidLowPassState), sidEnvelope = load (s.sidEnvelope);
        auto meanSquare = load (s.rmsMeanSquare), peak = load (s.peakEnvelope);
        auto gainChangeDb = load (s.gainReductionDb), postSmoothGain = load (s.postSmoothGain);
        auto lastOutput = load (s.lastOutput);
        float* const channels[] = { block.firstChannel, block.secondChannel };

        for (int i = 0; i < block.numSamples; ++i)
        {
            const auto k = bandStep (scHpf, sidHighPass, sidLowPass, sidEnvelope, keysWithinLimits ? lastOutput : limitedKey (lastOutput));
            V depth, attack, detectorRelease, release;
            modulate<rms> (sidEnvelope, depth, attack, detectorRelease);
            const auto gainChange = targetOf<rms> (detectStep<rms> (meanSquare, peak, k, attack, detectorRelease), depth, release);
            const auto gain = decibelsToGain (reduceStep (gainChangeDb, gainChange, attack, release));

            // The inputs put together in registers: through memory, two narrow stores and a wide
            // load would wait on each other.
            const auto input = [&]
            {
                if constexpr (numLanes == 2)
                    return hn::InterleaveLower (d, hn::Set (d, channels[0][i]), hn::Set (d, channels[1][i]));
                else
                    return hn::Set (d, channels[0][i]);
            }();

            lastOutput = smoothedOutput (postSmoothGain, gain, input);
            const auto out = hn::Mul (lastOutput, hn::Set (d, block.outputGain));
            channels[0][i] = hn::GetLane (out);

            if constexpr (numLanes == 2)
                channels[1][i] = hn::ExtractLane (out, 1);
        }

        store (s.scHpfState, scHpf);
        store (s.sidHighPassState, sidHighPass);
        store (s.sidLowPassState, sidLowPass);
        store (s.sidEnvelope, sidEnvelope);
        store (s.rmsMeanSquare, meanSquare);
        store (s.peakEnvelope, peak);
        store (s.gainReductionDb, gainChangeDb);
        store (s.postSmoothGain, postSmoothGain);
        store (s.lastOutput, lastOutput);
    }

    //==============================================================================
    const Block block;
    const Engine::Design design;
    const bool sidOn = design.sidDepth > sidAmountFloor;

    // The settings as the stages take them, worked out once: the smoothers set by a pole as a
    // weight, the static curve's slope, the release in samples.
    const float sidLowPassWeight = 1.0f - design.sidLowPassPole, rmsWeight = 1.0f - design.rmsPole;
    const float slope = 1.0f / design.compressionRatio - 1.0f;
    const float releaseSamples = design.releaseMs * design.samplesPerMs;

    // Whether the shortest times these settings can give are long enough for the weights' series,
    // and the shortest form of the gain's release weight they allow.
    const bool releasesAtLeastSixteenSamples = std::min (design.releaseMs, sidReleaseMinMs) * (1.0f - programReleaseShortening)
                                                   * design.samplesPerMs >= 16.0f;
    const bool attacksAtLeastFourSamples = sidAttackMinMs * design.samplesPerMs >= 4.0f;
    const float shortestGainRelease = (sidOn && design.sidTarget == SidTarget::release ? std::min (design.releaseMs, sidReleaseMinMs)
                                                                                       : design.releaseMs)
                                      * (1.0f - programReleaseShortening * design.programRelease) * design.samplesPerMs;
    enum class WeightForm { exponential, series5, series3, longTime };
    const WeightForm releaseWeightForm = shortestGainRelease >= longTimeMinSamples   ? WeightForm::longTime
                                       : shortestGainRelease >= seriesMinSamples<3> ? WeightForm::series3
                                       : shortestGainRelease >= seriesMinSamples<5> ? WeightForm::series5
                                                                                     : WeightForm::exponential;
};

} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#endif // FENLUX_COMPRESSOR_PIPELINE_H_
