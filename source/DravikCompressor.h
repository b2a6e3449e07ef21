#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <tuple>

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

    /** The XML inside a saved-state blob ("VC2!", a length, the text), or nothing if the blob
        is not one. Text that is not valid UTF-8 is refused. */
    static std::unique_ptr<juce::XmlElement> readStateXml (const void* data, int sizeInBytes);

    /** The deeper of the two engines' gain changes in dB (zero or negative) at the end of the last
        block. For offline tools that meter between blocks on the processing thread; hosts' audio
        threads own it. */
    float getGainReductionDb() const noexcept;

    //==============================================================================
    /** One channel's compressor. Takes a sample and the key that drives its detector, returns the
        sample times the current gain. Runs on the audio thread only.
    */
    class CompressorEngine
    {
    public:
        /** One block's parameter values, as real (not normalised) values. */
        struct Settings
        {
            float threshold = -6.0f, ratio = 4.0f, attack = 10.0f, release = 200.0f;
            bool hardKnee = false;
            float kneeWidth = 9.0f;
            bool rmsMode = false;
            float rmsWindowMs = 20.0f, postSmoothMs = 2.0f, progRelease = 0.7f;
            int topology = 0;
            bool scEnable = true;
            float scFreq = 120.0f, sidAmount = 0.0f;
            int sidTarget = 0;

            auto tied() const noexcept
            {
                return std::tie (threshold, ratio, attack, release, hardKnee, kneeWidth, rmsMode, rmsWindowMs,
                                 postSmoothMs, progRelease, topology, scEnable, scFreq, sidAmount, sidTarget);
            }

            bool operator== (const Settings& other) const noexcept  { return tied() == other.tied(); }
        };

        void prepare (double newSampleRate) noexcept;
        void updateParameters (const Settings&) noexcept;

        /** One sample through the whole chain, feedback included. */
        float processSample (float input, float key) noexcept;

        /** The feed-forward chain over a block: works out the gain for each key and applies it,
            times outputGain, to each of the channels in place. The recursions are processSample's
            own arithmetic; logarithms and exponentials are worked out otherwise, so the result
            stays within 1e-7 or so of processSample's (with the output gain applied after it).
            Keys may be one of the channels. Not for the feedback topology, whose key is the
            previous output.
        */
        void processBlock (const float* keys, float* const* channels, int numChannels, int numSamples,
                           float outputGain) noexcept;

        /** Where a block's keys come from: each engine's own channel, or both channels of a
            linked pair (the louder, or the mean, of the two rectified). */
        enum class KeyLink { own, max, average };

        /** processBlock for one engine driving both channels of a linked pair. */
        void processLinked (float* left, float* right, int numSamples, KeyLink, float outputGain) noexcept;

        /** processBlock for two engines with the same settings, each on its own channel, run side
            by side; keyed by their own channels or by both. */
        static void processPair (CompressorEngine& first, CompressorEngine& second, float* firstChannel,
                                 float* secondChannel, int numSamples, KeyLink, float outputGain) noexcept;

        /** Takes over another engine's state, for a channel whose key and settings are the
            other's and whose last input sample was lastInput. */
        void follow (const CompressorEngine& leader, float lastInput) noexcept;

        /** True when both engines would make the same gains from the same keys from here on. */
        bool isInStepWith (const CompressorEngine& other) const noexcept;

        /** The smoothed gain change in dB, zero or negative. */
        float getGainReductionDb() const noexcept  { return gainReductionDb; }

    private:
        void updateBlockWeights() noexcept;

        /** The recursive state, the part two engines with equal settings can differ in. */
        auto state() noexcept        { return std::tie (scHpfState, sidState60, sidState100, sidEnvelope, rmsMeanSquare,
                                                        peakEnvelope, gainReductionDb, postSmoothGain); }
        auto state() const noexcept  { return std::tie (scHpfState, sidState60, sidState100, sidEnvelope, rmsMeanSquare,
                                                        peakEnvelope, gainReductionDb, postSmoothGain); }

        // processBlock's work areas (see processBlock): a chunk's intermediate values, three
        // chunks in flight at a time.
        static constexpr int chunkSize = 64;
        struct Slot
        {
            alignas (64) float key[chunkSize];            // keys, limited
            alignas (64) float level[chunkSize];          // detector level; then gain change, then gain
            alignas (64) float sid[chunkSize];            // SID modulation, 0 to 1
            alignas (64) float attackWeight[chunkSize];
            alignas (64) float target[chunkSize];         // static curve, dB
            alignas (64) float releaseWeight[chunkSize];
        };
        Slot slots[3] {};

        struct DetectorState
        {
            float hpf, band60, band100, bandEnvelope, meanSquare, peak;
        };

        /** What stage A reads of the settings, copied out for the loop (the slots it writes to
            are members too, so the compiler would otherwise read each value again every sample). */
        struct DetectorSettings
        {
            float fs, hpfCoeff, coeff60, coeff100, envAttack, envRelease, attackWeight, releaseWeight,
                  rmsCoeff, sidDepth, attackMs, releaseMs;
            bool hpfOn, sidOn;
            int sidTarget;
            bool shortestAttackIsFourSamples, shortestReleaseIsSixteenSamples;   // the modulated times' floors
        };

        /** One pass of the stage loop for one engine: stage A's keys and slot, B's slot, C's slot and output. */
        struct Stages
        {
            const float* keys;
            const float* otherKeys;   // a linked pair's other channel, or null
            KeyLink link;
            Slot* a;
            Slot* b;
            Slot* c;
            float* left;
            float* right;
            int numSamples;
            float outputGain;
        };

        /** An engine with its keys and the channels it drives (right may be null). */
        struct Job
        {
            CompressorEngine* engine;
            const float* keys;
            const float* otherKeys;
            float* left;
            float* right;
        };

        template <bool rms, bool stageA, bool stageB, bool stageC>
        struct StageRunner;

        template <bool rms>
        static void detectSample (DetectorState&, const DetectorSettings&, float key, int index, Slot&) noexcept;
        template <size_t numJobs>
        static void process (const std::array<Job, numJobs>&, int numSamples, float outputGain, KeyLink) noexcept;
        template <bool stageA, bool stageB, bool stageC, size_t numJobs>
        static void runStages (const std::array<Job, numJobs>&, const std::array<Stages, numJobs>&) noexcept;
        template <bool rms, bool stageA, bool stageB, bool stageC, size_t numJobs>
        static void runStagesWith (const std::array<Job, numJobs>&, const std::array<Stages, numJobs>&) noexcept;
        void computeTargets (Slot&, int numSamples) const noexcept;
        static void limitKeys (const Stages&, Slot&) noexcept;

        Settings appliedSettings;
        bool settingsApplied = false;   // appliedSettings hold since the last prepare

        float thresholdDb = 0.0f;
        float compressionRatio = 1.0f;
        float kneeWidthDb = 6.0f;
        bool rmsMode = false;
        float rmsCoeff = 0.0f;
        float rmsMeanSquare = 0.0f;
        float peakEnvelope = 0.0f;
        bool postSmoothEnabled = false;
        float postSmoothCoeff = 0.0f;
        float postSmoothGain = 1.0f;
        bool feedbackMode = false;
        float lastOutput = 0.0f;
        bool scHpfEnabled = false;
        float scHpfCoeff = 0.0f;
        float scHpfState = 0.0f;
        float programRelease = 0.5f;
        float gainReductionDb = 0.0f;
        double sampleRate = 44100.0;
        float sidDepth = 0.0f;
        int sidTargetIndex = 0;
        float sidCoeff60 = 0.0f;
        float sidCoeff100 = 0.0f;
        float sidState60 = 0.0f;
        float sidState100 = 0.0f;
        float sidEnvelope = 0.0f;
        float sidEnvAttackCoeff = 0.0f;
        float sidEnvReleaseCoeff = 0.0f;
        float attackMs = 10.0f;
        float releaseMs = 200.0f;

        // Smoothing weights worked out once per block from the settings above.
        float blockAttackWeight = 0.0f;
        float blockPeakReleaseWeight = 0.0f;
        float blockGainReleaseWeightAtRest = 0.0f;
        float blockGainReleaseWeightFullDepth = 0.0f;

    };

    /** 10^(dB / 20), and exactly 0 at or below -100 dB. */
    static float decibelsToGain (float dB) noexcept;
    /** 20 log10 of a level floored at 1e-8, the result floored at -100 dB. */
    static float gainToDecibels (float level) noexcept;

    juce::AudioProcessorValueTreeState apvts;

private:
    void updateParameters() noexcept;

    CompressorEngine engineL, engineR;

    // While linked in feed-forward, the right engine's state is the left's (they start alike and
    // see the same key), so the left one works for both and the right one follows it.
    bool enginesInStep = true;

    /** The parameters' atomic real values, looked up once so the audio thread never searches by name. */
    struct ParameterValues
    {
        explicit ParameterValues (juce::AudioProcessorValueTreeState&);

        std::atomic<float>& threshold;
        std::atomic<float>& ratio;
        std::atomic<float>& attack;
        std::atomic<float>& release;
        std::atomic<float>& makeup;
        std::atomic<float>& knee;
        std::atomic<float>& kneeWidth;
        std::atomic<float>& mode;
        std::atomic<float>& rmsWindowMs;
        std::atomic<float>& topology;
        std::atomic<float>& scEnable;
        std::atomic<float>& scFreq;
        std::atomic<float>& stereoLink;
        std::atomic<float>& linkMode;
        std::atomic<float>& postSmoothMs;
        std::atomic<float>& progRelease;
        std::atomic<float>& outputZero;
        std::atomic<float>& sidAmount;
        std::atomic<float>& sidTarget;
    };

    const ParameterValues values { apvts };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DravikCompressor)
};
