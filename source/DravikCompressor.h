#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <optional>
#include <tuple>
#include <vector>

/** The parameter IDs, spelled once. They key the saved state and the identifiers hosts store
    with automation, so they never change.
*/
namespace ParamIDs
{
    inline constexpr auto threshold    = "threshold";
    inline constexpr auto ratio        = "ratio";
    inline constexpr auto attack       = "attack";
    inline constexpr auto release      = "release";
    inline constexpr auto makeup       = "makeup";
    inline constexpr auto knee         = "knee";
    inline constexpr auto kneeWidth    = "kneeWidth";
    inline constexpr auto mode         = "mode";
    inline constexpr auto rmsWindowMs  = "rmsWindowMs";
    inline constexpr auto topology     = "topology";
    inline constexpr auto scEnable     = "scEnable";
    inline constexpr auto scFreq       = "scFreq";
    inline constexpr auto stereoLink   = "stereoLink";
    inline constexpr auto linkMode     = "linkMode";
    inline constexpr auto postSmoothMs = "postSmoothMs";
    inline constexpr auto progRelease  = "progRelease";
    inline constexpr auto outputZero   = "outputZero";
    inline constexpr auto sidAmount    = "sidAmount";
    inline constexpr auto sidTarget    = "sidTarget";

    /** Host order. */
    inline constexpr std::array<const char*, 19> all { threshold, ratio, attack, release, makeup, knee,
                                                       kneeWidth, mode, rmsWindowMs, topology, scEnable,
                                                       scFreq, stereoLink, linkMode, postSmoothMs,
                                                       progRelease, outputZero, sidAmount, sidTarget };
}

//==============================================================================
/** A stereo feed-forward / feedback compressor with a stereo-linked key, a side-chain high-pass,
    a low-frequency "SID" band that modulates threshold, attack or release, program-dependent
    release and an optional smoother on the linear gain. No latency, no look-ahead.
*/
class DravikCompressor : public juce::AudioProcessor
{
public:
    DravikCompressor();
    ~DravikCompressor() override;

    const juce::String getName() const override;

    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    /** A unit word typed values may carry, and what one of it is in the parameter's own unit. */
    struct TypedUnit
    {
        const char* word;   // UTF-8
        double scale;
    };

    /** The unit words a parameter's typed values may carry, its own first ("ms", then "s" and
        "us" or "µs"; "Hz", then "kHz"; "%" for a fraction of 1); none for a choice or switch. */
    static std::vector<TypedUnit> typedUnitsOf (const juce::String& parameterID);

    /** The real value that text typed for a parameter stands for: the number it starts with, in
        the unit word that follows ("0.5 s" on a time is 500 ms, "1 kHz" 1000 Hz, "45 %" 0.45),
        or in the parameter's own unit when no unit word follows. Not limited to the range; NaN for
        "nan"; nothing when the text starts with no number. Exponents too long for JUCE's number
        reader read as out of range. Value boxes, hosts' text entry, saved states and the command
        line all read typed values here. `isPlain`, when given, says whether the text is exactly a
        plain decimal number and at most one of the parameter's unit words (any case). */
    static std::optional<double> readTypedValue (const juce::String& parameterID, const juce::String& text, bool* isPlain = nullptr);

    /** The root tag of the saved state's XML (the parameter tree's type). */
    static constexpr const char* stateTag = "Parameters";

    /** The parameter document inside a saved-state blob ("VC2!", a length, the text), or nothing
        if the blob is not one, with the reason in whyNot. Text that is not valid UTF-8 is refused. */
    static std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int sizeInBytes, juce::String* whyNot = nullptr);

    /** The deeper of the two engines' gain changes in dB (zero or negative) at the end of the last
        block. For offline tools that meter between blocks on the processing thread; hosts' audio
        threads own it. */
    float getGainReductionDb() const noexcept;

    /** The gain after the engines (make-up and output reference) that the parameters set now: with
        it, an offline tool reads the gain each sample received from the block it gets back. */
    float getOutputGain() const noexcept;

    //==============================================================================
    /** One channel's compressor. Takes a sample and the key that drives its detector, returns the
        sample times the current gain. Runs on the audio thread only.
    */
    class CompressorEngine
    {
    public:
        enum class Topology { feedForward, feedback };
        enum class SidTarget { threshold, attack, release };

        /** Where a block's keys come from: each engine's own channel, or both channels of a
            linked pair (the louder, or the mean, of the two rectified). */
        enum class KeyLink { own, max, average };

        /** One block's parameter values, as real (not normalised) values. */
        struct Settings
        {
            float threshold = -6.0f, ratio = 4.0f, attack = 10.0f, release = 200.0f;
            bool hardKnee = false;
            float kneeWidth = 9.0f;
            bool rmsMode = false;
            float rmsWindowMs = 20.0f, postSmoothMs = 2.0f, progRelease = 0.7f;
            Topology topology = Topology::feedForward;
            bool scEnable = true;
            float scFreq = 120.0f, sidAmount = 0.0f;
            SidTarget sidTarget = SidTarget::threshold;

            auto tied() const noexcept
            {
                return std::tie (threshold, ratio, attack, release, hardKnee, kneeWidth, rmsMode, rmsWindowMs,
                                 postSmoothMs, progRelease, topology, scEnable, scFreq, sidAmount, sidTarget);
            }

            bool operator== (const Settings& other) const noexcept  { return tied() == other.tied(); }
        };

        void prepare (double newSampleRate) noexcept;
        void updateParameters (const Settings&) noexcept;

        /** One sample through the whole chain (a one-sample block on a mono bus). */
        float processSample (float input, float key) noexcept;

        /** A block through one engine per channel, in place, times outputGain. On a mono bus
            (secondChannel null) only the first engine runs. Both engines must have the same
            settings. Feed-forward, the keys are the channels themselves (own or linked);
            feedback, each engine's own previous output. A mono block may take its keys from
            firstKeys instead.
        */
        static void process (CompressorEngine& first, CompressorEngine& second, float* firstChannel,
                             float* secondChannel, int numSamples, KeyLink, float outputGain,
                             const float* firstKeys = nullptr) noexcept;

        /** The smoothed gain change in dB, zero or negative. */
        float getGainReductionDb() const noexcept  { return state.gainReductionDb; }

        /** What the stages take from the settings and the sample rate, worked out when either
            changes. The one-pole filters are held as the design gives them: a pole c
            (c * state + (1 - c) * input) for those set by a frequency, a weight w
            (state + w * (input - state)) for those set by a time. */
        struct Design
        {
            float samplesPerMs = 44.1f;
            float thresholdDb = 0.0f;
            float compressionRatio = 1.0f;
            float kneeWidthDb = 6.0f;
            bool rmsMode = false;
            float rmsPole = 0.0f;
            bool postSmoothEnabled = false;
            float postSmoothWeight = 0.0f;
            bool feedbackMode = false;
            bool scHpfEnabled = false;
            float scHpfPole = 0.0f;
            float programRelease = 0.5f;
            float sidDepth = 0.0f;
            SidTarget sidTarget = SidTarget::threshold;
            float sidHighPassPole = 0.0f;
            float sidLowPassPole = 0.0f;
            float sidEnvelopeAttackWeight = 0.0f;
            float sidEnvelopeReleaseWeight = 0.0f;
            float attackMs = 10.0f;
            float releaseMs = 200.0f;

            // The weights of the attack and of the peak detector's release, unless the SID band moves them.
            float attackWeight = 0.0f;
            float peakReleaseWeight = 0.0f;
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
        void updateTimeWeights() noexcept;

        double sampleRate = 44100.0;
        Settings appliedSettings;
        bool settingsApplied = false;   // appliedSettings hold since the last prepare
        Design design;
        RunningState<float> state { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f };
    };

    juce::AudioProcessorValueTreeState apvts;

private:

    CompressorEngine engineL, engineR;

public:
    /** One block's reading of every parameter: the engines' settings, and the processor's own
        (make-up, stereo link, output reference). */
    struct BlockSettings
    {
        CompressorEngine::Settings engine;
        float makeupDb = 0.0f;
        bool stereoLink = true, linkMax = false, minus12dBV = false;
    };

private:
    /** The parameters' atomic real values in host order, looked up once so the audio thread never
        searches by name. */
    std::array<std::atomic<float>*, ParamIDs::all.size()> values {};

    BlockSettings readParameters() const noexcept;
    static float outputGainOf (const BlockSettings&) noexcept;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DravikCompressor)
};
