#pragma once

#include "CompressorEngine.h"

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

    /** Host order; how many there are follows from the list. */
    inline constexpr std::array all { threshold, ratio, attack, release, makeup, knee,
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
    /** The plug-in as FENLUX ships it, or as FENLUX SC: the same, with a "Side Chain" input bus
        (stereo or mono, enabled by default) whose channels, while it is enabled, key the engines
        in place of the input's. */
    enum class Variant { main, sideChain };

    explicit DravikCompressor (Variant = Variant::main);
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
    /** One channel's compressor: the engine library's, which holds no JUCE. */
    using CompressorEngine = fenlux::CompressorEngine;

    juce::AudioProcessorValueTreeState apvts;

private:
    /** The buses: the main input and output, and the variant's side chain. */
    static BusesProperties busesOf (Variant);

    const Variant variant;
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
