#pragma once

// The Dravik Compressor's engine: the whole signal chain of one channel (or of a linked stereo
// pair), from the key to the gain, in C++17 and the standard library only. The plug-in owns two of
// them (as DravikCompressor::CompressorEngine), and so do the tests and benchmarks that hold the
// chain to its formulas on every platform the plug-in ships for.

#include <cstddef>
#include <tuple>
#include <utility>

namespace fenlux
{

/** One channel's compressor. Takes a sample and the key that drives its detector, returns the
    sample times the current gain. Runs on the audio thread only: it allocates nothing, locks
    nothing and logs nothing.
*/
class CompressorEngine
{
public:
    enum class Topology { feedForward, feedback };
    enum class SidTarget { threshold, attack, release };

    /** Where a block's keys come from: each engine's own channel, or both channels of a
        linked pair (the louder, or the mean, of the two rectified). */
    enum class KeyLink { own, max, average };

    /** One block's parameter values, as real (not normalised) values. The plug-in's parameters
        hold their defaults; an engine given none passes its input unchanged (a ratio under 1 is
        taken as 1). */
    struct Settings
    {
        float threshold {}, ratio {}, attack {}, release {};
        bool hardKnee {};
        float kneeWidth {};
        bool rmsMode {};
        float rmsWindowMs {}, postSmoothMs {}, progRelease {};
        Topology topology {};
        bool scEnable {};
        float scFreq {}, sidAmount {};
        SidTarget sidTarget {};

        /** Every field, for comparing settings as a whole: a block whose settings compare equal to
            the last block's works nothing out again. The check below the class fails to compile
            when a field is missing here. */
        auto tied() const noexcept
        {
            return std::tie (threshold, ratio, attack, release, hardKnee, kneeWidth, rmsMode, rmsWindowMs,
                             postSmoothMs, progRelease, topology, scEnable, scFreq, sidAmount, sidTarget);
        }

        bool operator== (const Settings& other) const noexcept  { return tied() == other.tied(); }
    };

    CompressorEngine() noexcept  { prepare (sampleRate); }

    void prepare (double newSampleRate) noexcept;
    void updateParameters (const Settings&) noexcept;

    /** One sample through the whole chain (a one-sample block on a mono bus). */
    float processSample (float input, float key) noexcept;

    /** A block through one engine per channel, in place, times outputGain. On a mono bus
        (secondChannel null) only the first engine runs. Both engines must have the same
        settings. Feed-forward, the keys are the channels themselves, or an external key's
        (firstKeys, and secondKeys where it has two channels; one channel keys both engines):
        each engine its own channel's, or one key for both from two channels, linked (the
        louder, or the mean, of the two rectified). Feedback, each engine's key is its own
        previous output, whatever the keys.
    */
    static void process (CompressorEngine& first, CompressorEngine& second, float* firstChannel,
                         float* secondChannel, int numSamples, KeyLink, float outputGain,
                         const float* firstKeys = nullptr, const float* secondKeys = nullptr) noexcept;

    /** The smoothed gain change in dB, zero or negative. */
    float getGainReductionDb() const noexcept  { return state.gainReductionDb; }

    /** What the stages take from the settings and the sample rate, worked out when either
        changes. The one-pole filters are held as the design gives them: a pole c
        (c * state + (1 - c) * input) for those set by a frequency, a weight w
        (state + w * (input - state)) for those set by a time. */
    struct Design
    {
        float samplesPerMs {};
        float thresholdDb {};
        float compressionRatio {};
        float kneeWidthDb {};
        bool rmsMode {};
        float rmsPole {};
        bool postSmoothEnabled {};
        float postSmoothWeight {};
        bool feedbackMode {};
        bool scHpfEnabled {};
        float scHpfPole {};
        float programRelease {};
        float sidDepth {};
        SidTarget sidTarget {};
        float sidHighPassPole {};
        float sidLowPassPole {};
        float sidEnvelopeAttackWeight {};
        float sidEnvelopeReleaseWeight {};
        float attackMs {};
        float releaseMs {};

        // The weights of the attack and of the peak detector's release, unless the SID band moves them.
        float attackWeight {};
        float peakReleaseWeight {};
    };

    /** The running state: everything carried from sample to sample. */
    template <typename T>
    struct RunningState
    {
        T scHpfState {}, sidHighPassState {}, sidLowPassState {}, sidEnvelope {}, rmsMeanSquare {}, peakEnvelope {},
          gainReductionDb {}, postSmoothGain {}, lastOutput {};

        /** What a recursion carries: two engines alike in this, given the same keys, stay alike. */
        auto recursive() const noexcept  { return recursiveOf (*this); }
        auto recursive() noexcept        { return recursiveOf (*this); }
        auto tied() noexcept             { return std::tuple_cat (recursive(), std::tie (lastOutput)); }

        template <typename Self>
        static auto recursiveOf (Self& s) noexcept
        {
            return std::tie (s.scHpfState, s.sidHighPassState, s.sidLowPassState, s.sidEnvelope, s.rmsMeanSquare,
                             s.peakEnvelope, s.gainReductionDb, s.postSmoothGain);
        }
    };

private:
    void apply (const Settings&) noexcept;

    double sampleRate = 44100.0;
    Settings appliedSettings;       // what the design was last worked out from
    Design design;
    RunningState<float> state { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f };
};

//==============================================================================
namespace detail
{
    /** Converts to any field's type, so that T { Field{}... } tells how many fields an aggregate has. */
    struct Field
    {
        template <typename T> constexpr operator T() const noexcept  { return T {}; }
    };

    /** How many fields an aggregate has: as many Fields as initialise it, tried one more at a
        time (the int overload, preferred, exists while one more still fits). */
    template <typename T, typename... Fields>
    constexpr std::size_t numFieldsOf (long)
    {
        return sizeof... (Fields);
    }

    template <typename T, typename... Fields>
    constexpr auto numFieldsOf (int) -> decltype (T { Fields {}..., Field {} }, std::size_t {})
    {
        return numFieldsOf<T, Fields..., Field> (0);
    }
}

// A setting left out of tied() would never reach the engine once a block had run with the rest.
static_assert (detail::numFieldsOf<CompressorEngine::Settings> (0)
                   == std::tuple_size_v<decltype (std::declval<CompressorEngine::Settings>().tied())>,
               "CompressorEngine::Settings::tied() must list every field");

} // namespace fenlux
