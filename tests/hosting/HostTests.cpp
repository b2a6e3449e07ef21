// The built plug-ins as a host sees them, loaded through JUCE's VST3 and LV2 hosting, and held
// to the shipped fenlux, which runs the very processor code the plug-ins were linked from.

#include "Bundles.h"
#include "DravikCompressor.h"
#include "FileHelpers.h"
#include "ProcessorHelpers.h"
#include "DemoMix.h"
#include "ReferenceCompressor.h"

#include <gtest/gtest.h>

namespace
{
    struct Format
    {
        const char* name;
        const char* bundle;
        const char* lv2Uri = FENLUX_LV2_URI;
    };

    const Format formats[] = { { "VST3", helpers::vst3Bundle (FENLUX_VST3_BUNDLE) }, { "LV2", helpers::lv2Bundle (FENLUX_LV2_BUNDLE) } };

    /** FENLUX SC, the variant with a side-chain input. */
    const Format sideChainFormats[] = { { "VST3", helpers::bundleOr (FENLUX_SC_VST3_BUNDLE, "FENLUX_TEST_SC_VST3_BUNDLE") },
                                        { "LV2", helpers::bundleOr (FENLUX_SC_LV2_BUNDLE, "FENLUX_TEST_SC_LV2_BUNDLE"), FENLUX_SC_LV2_URI } };

    /** The identifier hosts store with automation: a 31-multiplier hash of the ID's code points,
        top bit cleared. */
    juce::uint32 hostIdentifierOf (const juce::String& id)
    {
        juce::uint32 h = 0;
        for (auto c : id)
            h = 31u * h + (juce::uint32) c;
        return h & 0x7fffffffu;
    }

    std::unique_ptr<juce::AudioPluginInstance> load (const Format& f)
    {
        juce::AudioPluginFormatManager manager;
        manager.addFormat (new juce::VST3PluginFormat());
        manager.addFormat (new juce::LV2PluginFormat());

        auto* format = [&]
        {
            for (auto* candidate : manager.getFormats())
                if (candidate->getName() == f.name)
                    return candidate;
            return static_cast<juce::AudioPluginFormat*> (nullptr);
        }();

        if (format == nullptr)
            return {};

        juce::OwnedArray<juce::PluginDescription> found;
        format->findAllTypesForFile (found, juce::File (f.bundle).getFullPathName());
        EXPECT_EQ (found.size(), 1) << f.bundle;

        if (found.isEmpty())
            return {};

        juce::String error;
        auto instance = manager.createPluginInstance (*found[0], 48000.0, 512, error);
        EXPECT_NE (instance, nullptr) << error;
        return instance;
    }

    void PrintTo (const Format& f, std::ostream* os)  { *os << f.name; }

    bool isVst3 (const Format& f)  { return juce::String (f.name) == "VST3"; }

    /** The parameters a host sees, without the bypass switch some wrappers add for the host. */
    juce::Array<juce::AudioProcessorParameter*> ownParameters (juce::AudioPluginInstance& p)
    {
        juce::Array<juce::AudioProcessorParameter*> result;
        for (auto* param : p.getParameters())
            if (param != p.getBypassParameter())
                result.add (param);
        return result;
    }

    /** The hosted parameters in our host order, found by the identifier each format derives from
        the ID: VST3 uses the hash, LV2 a URI ending in the ID. (JUCE's LV2 host itself lists
        parameters sorted by URI.)
    */
    juce::Array<juce::AudioProcessorParameter*> parametersById (juce::AudioPluginInstance& p, const Format& f)
    {
        juce::Array<juce::AudioProcessorParameter*> result;

        for (auto* id : ParamIDs::all)
        {
            const auto wanted = isVst3 (f) ? juce::String (hostIdentifierOf (id))
                                           : juce::String (f.lv2Uri) + ":" + id;
            juce::AudioProcessorParameter* match = nullptr;

            for (auto* param : ownParameters (p))
                if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (param))
                    if (hosted->getParameterID().fromFirstOccurrenceOf ("des:", false, false) == wanted
                        || hosted->getParameterID() == wanted)
                        match = param;

            EXPECT_NE (match, nullptr) << id;
            result.add (match);
        }

        return result;
    }

    using namespace helpers;

    CommandRun runFenlux (const juce::StringArray& arguments)  { return runCommand (FENLUX_CLI, arguments); }

    struct ShippedParameter
    {
        juce::String id, name, defaultText;
    };

    /** The parameters as `fenlux params --json` lists them, in host order. */
    std::vector<ShippedParameter> shippedParameters()
    {
        const auto run = runFenlux ({ "params", "--json" });
        EXPECT_EQ (run.exitCode, 0) << run.output;

        std::vector<ShippedParameter> result;
        for (const auto& line : juce::StringArray::fromLines (run.output.trim()))
        {
            const auto p = juce::JSON::parse (line);
            result.push_back ({ p["id"].toString(), p["name"].toString(), p["defaultText"].toString() });
        }
        return result;
    }

    /** Unusual settings, every one away from its default, each as text that fenlux, the plug-in's
        own value reader (behind VST3) and JUCE's LV2 host (a number in the parameter's units, or a
        switch's label) all read alike. */
    const std::pair<const char*, const char*> unusualSettings[] = {
        { ParamIDs::threshold, "-27.3" }, { ParamIDs::ratio, "6.5" },       { ParamIDs::attack, "3.3" },
        { ParamIDs::release, "420" },     { ParamIDs::makeup, "2.5" },      { ParamIDs::knee, "On" },
        { ParamIDs::kneeWidth, "4.5" },   { ParamIDs::mode, "On" },         { ParamIDs::rmsWindowMs, "12" },
        { ParamIDs::topology, "Feedback" }, { ParamIDs::scEnable, "Off" },  { ParamIDs::scFreq, "80" },
        { ParamIDs::stereoLink, "Off" },  { ParamIDs::linkMode, "Max" },    { ParamIDs::postSmoothMs, "1.5" },
        { ParamIDs::progRelease, "0.9" }, { ParamIDs::outputZero, "-12 dBV" }, { ParamIDs::sidAmount, "0.6" },
        { ParamIDs::sidTarget, "Attack" } };

    juce::StringArray unusualSettingsForFenlux()
    {
        juce::StringArray arguments;
        for (const auto& [id, text] : unusualSettings)
            arguments.addArray ({ "--set", juce::String (id) + "=" + text });
        return arguments;
    }

    /** Sets the unusual settings as a host does: the text read by the hosted parameter, then its value. */
    void setUnusualSettings (juce::AudioPluginInstance& p, const Format& f)
    {
        const auto params = parametersById (p, f);

        for (const auto& [id, text] : unusualSettings)
            for (size_t i = 0; i < ParamIDs::all.size(); ++i)
                if (juce::String (ParamIDs::all[i]) == id)
                    params[(int) i]->setValueNotifyingHost (params[(int) i]->getValueForText (text));
    }

    /** Parameter changes and restored states reach an LV2 plug-in, and come back from it, only
        while it runs: run one silent block, as a host's audio thread would. */
    void runOneBlock (juce::AudioPluginInstance& p)
    {
        juce::AudioBuffer<float> silence (std::max (p.getTotalNumInputChannels(), p.getTotalNumOutputChannels()), 512);
        silence.clear();
        juce::MidiBuffer midi;
        p.processBlock (silence, midi);
    }

    /** The values of the parameters, in host order. */
    std::vector<float> valuesOf (const juce::Array<juce::AudioProcessorParameter*>& params)
    {
        std::vector<float> values;
        for (auto* p : params)
            values.push_back (p->getValue());
        return values;
    }

    juce::AudioBuffer<float> processThrough (juce::AudioProcessor& p, juce::AudioBuffer<float> audio)
    {
        p.setPlayConfigDetails (2, 2, 48000.0, 512);
        p.prepareToPlay (48000.0, 512);
        helpers::runInBlocks (p, audio);

        p.releaseResources();
        return audio;
    }

    class Hosted : public testing::TestWithParam<Format> {};
}

TEST (Hosting, OnlyTheBundlesJustBuiltAreVisible)
{
    // JUCE's LV2 host also loads the system folders; a copy installed there would be a different build.
    for (auto* dir : { "/usr/lib/lv2", "/usr/local/lib/lv2", "/usr/lib64/lv2", "/usr/local/lib64/lv2" })
        EXPECT_FALSE (juce::File (dir).getChildFile ("FENLUX.lv2").exists())
            << dir << "/FENLUX.lv2 would shadow the bundle under test";

    EXPECT_FALSE (juce::File ("~/.lv2").getChildFile ("FENLUX.lv2").exists());
}

TEST_P (Hosted, SeesTheNineteenParametersWithTheirNamesAndDefaults)
{
    auto instance = load (GetParam());
    ASSERT_NE (instance, nullptr);

    const auto shipped = shippedParameters();
    ASSERT_EQ (shipped.size(), ParamIDs::all.size());
    ASSERT_EQ ((size_t) ownParameters (*instance).size(), ParamIDs::all.size());
    const auto params = parametersById (*instance, GetParam());

    for (int i = 0; i < (int) ParamIDs::all.size(); ++i)
    {
        const auto& expected = shipped[(size_t) i];
        SCOPED_TRACE (expected.id);
        ASSERT_EQ (expected.id, ParamIDs::all[(size_t) i]);
        ASSERT_NE (params[i], nullptr);

        EXPECT_EQ (params[i]->getName (100), expected.name);
        EXPECT_EQ (params[i]->getValue(), params[i]->getDefaultValue());

        // VST3 keeps our order and asks the plug-in for its value texts.
        if (isVst3 (GetParam()))
        {
            EXPECT_EQ (params[i], ownParameters (*instance)[i]);
            EXPECT_EQ (params[i]->getCurrentValueAsText(), expected.defaultText);
        }
    }
}

TEST_P (Hosted, ReportsNoLatencyNoTailAndNoMidi)
{
    auto instance = load (GetParam());
    ASSERT_NE (instance, nullptr);
    instance->prepareToPlay (48000.0, 512);

    EXPECT_EQ (instance->getLatencySamples(), 0);
    EXPECT_EQ (instance->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    EXPECT_EQ (instance->getTotalNumInputChannels(), 2);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);
    instance->releaseResources();
}

TEST_P (Hosted, RestoresAStateSavedByAnotherInstance)
{
    auto first = load (GetParam());
    auto second = load (GetParam());
    ASSERT_TRUE (first != nullptr && second != nullptr);

    for (auto* p : { first.get(), second.get() })
        p->prepareToPlay (48000.0, 512);

    const auto defaults = valuesOf (parametersById (*first, GetParam()));
    setUnusualSettings (*first, GetParam());
    runOneBlock (*first);
    const auto unusual = valuesOf (parametersById (*first, GetParam()));

    juce::MemoryBlock state;
    first->getStateInformation (state);
    second->setStateInformation (state.getData(), (int) state.getSize());
    runOneBlock (*second);

    const auto restored = valuesOf (parametersById (*second, GetParam()));
    for (size_t i = 0; i < unusual.size(); ++i)
    {
        EXPECT_NEAR (restored[i], unusual[i], 1.0e-6f) << ParamIDs::all[i];
        EXPECT_NE (unusual[i], defaults[i]) << ParamIDs::all[i] << ": every value must be one the restore brings back";
    }
}

// The same music through the hosted plug-in and through `fenlux render`, at the defaults and at
// the unusual settings, sample for sample.
TEST_P (Hosted, ProcessesAudioExactlyAsTheShippedFenluxDoes)
{
    TempDir tmp;
    const auto input = toBuffer (fenlux::demo::musicLike (48000.0, 4.0));
    ASSERT_TRUE (writeWav (tmp / "in.wav", input, 48000.0, 32));

    for (const bool unusual : { false, true })
    {
        SCOPED_TRACE (unusual ? "unusual settings" : "defaults");
        auto arguments = juce::StringArray { "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(),
                                             "--float", "--block", "512", "--force" };
        if (unusual)
            arguments.addArray (unusualSettingsForFenlux());
        const auto run = runFenlux (arguments);
        ASSERT_EQ (run.exitCode, 0) << run.output;

        auto instance = load (GetParam());
        ASSERT_NE (instance, nullptr);
        if (unusual)
            setUnusualSettings (*instance, GetParam());

        const auto expected = readAudio (tmp / "out.wav");
        EXPECT_TRUE (identical (processThrough (*instance, input), expected));

        if (unusual)
            EXPECT_FALSE (identical (expected, input));
    }
}

INSTANTIATE_TEST_SUITE_P (Formats, Hosted, testing::ValuesIn (formats),
                          [] (const auto& info) { return std::string (info.param.name); });

// The one factory program is a preset named "Untitled", as the Audio Unit shows it. (JUCE's VST3
// host lists programs only behind a program-change parameter, which a plug-in with one program
// has not; a VST3 host reads the name from the program list, which getProgramName fills.)
TEST (HostingLV2, OffersOneFactoryPresetNamedUntitled)
{
    auto instance = load (formats[1]);
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->getNumPrograms(), 1);
    EXPECT_EQ (instance->getProgramName (0), "Untitled");
}

TEST (HostingVST3, AcceptsMonoAndStereoAndRefusesOtherLayouts)
{
    auto instance = load (formats[0]);
    ASSERT_NE (instance, nullptr);

    for (const auto& k : helpers::layoutCases())
        EXPECT_EQ (helpers::takesLayout (*instance, k.in, k.out), k.accepted) << k.in.getDescription() << " -> " << k.out.getDescription();
}

//==============================================================================
namespace
{
    class SideChained : public testing::TestWithParam<Format> {};

    /** A key that speaks in bursts: a buzzing 220 Hz tone for half a second at -12 dBFS, then half
        a second of silence, the second channel (if any) a little quieter. */
    juce::AudioBuffer<float> burstsOfKey (int channels, double seconds)
    {
        juce::AudioBuffer<float> key (channels, (int) (seconds * 48000.0));
        for (int i = 0; i < key.getNumSamples(); ++i)
        {
            const auto t = i / 48000.0;
            const auto on = std::fmod (t, 1.0) < 0.5;
            const auto buzz = std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t)
                              + 0.5 * std::sin (2.0 * juce::MathConstants<double>::pi * 660.0 * t);
            for (int ch = 0; ch < channels; ++ch)
                key.setSample (ch, i, on ? (float) (0.25 * buzz * (ch == 0 ? 1.0 : 0.8)) : 0.0f);
        }
        return key;
    }

    /** The input keyed by the key through a hosted plug-in, its side chain laid out for the key. */
    juce::AudioBuffer<float> processKeyed (juce::AudioPluginInstance& p, const juce::AudioBuffer<float>& input,
                                           const juce::AudioBuffer<float>& key)
    {
        const auto setOf = [] (int n) { return n == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo(); };
        const juce::AudioProcessor::BusesLayout layout { { juce::AudioChannelSet::stereo(), setOf (key.getNumChannels()) },
                                                         { juce::AudioChannelSet::stereo() } };
        EXPECT_TRUE (p.setBusesLayout (layout)) << key.getNumChannels() << "-channel key";
        p.prepareToPlay (48000.0, 512);

        juce::AudioBuffer<float> all (2 + key.getNumChannels(), input.getNumSamples());
        for (int ch = 0; ch < all.getNumChannels(); ++ch)
            all.copyFrom (ch, 0, ch < 2 ? input : key, ch < 2 ? ch : ch - 2, 0, input.getNumSamples());
        helpers::runInBlocks (p, all);
        p.releaseResources();

        juce::AudioBuffer<float> output (2, input.getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom (ch, 0, all, ch, 0, input.getNumSamples());
        return output;
    }

    void setParameter (juce::AudioPluginInstance& p, const Format& f, const char* id, const char* text)
    {
        const auto params = parametersById (p, f);
        for (size_t i = 0; i < ParamIDs::all.size(); ++i)
            if (juce::String (ParamIDs::all[i]) == id)
                params[(int) i]->setValueNotifyingHost (params[(int) i]->getValueForText (text));
    }

    /** The level of the last half second of the first channel, in dB. */
    double tailDb (const juce::AudioBuffer<float>& a)
    {
        const auto n = a.getNumSamples() / 8;
        return juce::Decibels::gainToDecibels ((double) a.getRMSLevel (0, a.getNumSamples() - n, n), -200.0);
    }
}

// The input and a key (stereo, then mono) through the hosted FENLUX SC and through
// `fenlux render --key`, sample for sample.
TEST_P (SideChained, KeysAsTheShippedFenluxKeyDoes)
{
    TempDir tmp;
    const auto input = toBuffer (fenlux::demo::musicLike (48000.0, 4.0));
    ASSERT_TRUE (writeWav (tmp / "in.wav", input, 48000.0, 32));

    // An LV2 host cannot lay out a port group anew: its side chain is stereo. A VST3 host takes
    // a mono one too.
    for (const int keyChannels : isVst3 (GetParam()) ? std::vector<int> { 2, 1 } : std::vector<int> { 2 })
    {
        SCOPED_TRACE (juce::String (keyChannels) + "-channel key");
        const auto key = burstsOfKey (keyChannels, 4.0);
        ASSERT_TRUE (writeWav (tmp / "key.wav", key, 48000.0, 32));

        const auto run = runFenlux ({ "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(), "--key",
                                      (tmp / "key.wav").getFullPathName(), "--set", "threshold=-30", "--set", "ratio=8", "--float",
                                      "--block", "512", "--force" });
        ASSERT_EQ (run.exitCode, 0) << run.output;

        auto instance = load (GetParam());
        ASSERT_NE (instance, nullptr);
        setParameter (*instance, GetParam(), ParamIDs::threshold, "-30");
        setParameter (*instance, GetParam(), ParamIDs::ratio, "8");

        const auto expected = readAudio (tmp / "out.wav");
        EXPECT_TRUE (identical (processKeyed (*instance, input, key), expected));
        EXPECT_FALSE (identical (expected, input));
    }
}

// A silent key leaves the input as it is; a steady loud one brings it down by what the formulas
// give that key (a -10 dBFS tone against a -30 dB threshold at 8:1; the peak detector's 10 ms
// attack on a 1 kHz tone reads some 7 dB under its peak), in the double-precision reference.
TEST_P (SideChained, ASilentKeyLeavesTheInputAndALoudOneDucksItByTheCurve)
{
    const auto input = toBuffer (fenlux::demo::musicLike (48000.0, 4.0));
    juce::AudioBuffer<float> silent (2, input.getNumSamples()), loud (2, input.getNumSamples());
    silent.clear();
    for (int i = 0; i < loud.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            loud.setSample (ch, i, (float) (std::pow (10.0, -10.0 / 20.0) * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * i / 48000.0)));

    auto instance = load (GetParam());
    ASSERT_NE (instance, nullptr);
    setParameter (*instance, GetParam(), ParamIDs::threshold, "-30");
    setParameter (*instance, GetParam(), ParamIDs::ratio, "8");

    EXPECT_TRUE (identical (processKeyed (*instance, input, silent), input));

    reference::Settings settings;
    settings.threshold = -30.0f;
    settings.ratio = 8.0f;
    const std::vector<float> tone (loud.getReadPointer (0), loud.getReadPointer (0) + loud.getNumSamples());
    const auto exact = reference::process<double> (tone, tone, 48000.0, settings);
    juce::AudioBuffer<float> compressedTone (1, loud.getNumSamples());
    for (int i = 0; i < loud.getNumSamples(); ++i)
        compressedTone.setSample (0, i, (float) exact.left[(size_t) i]);
    const auto expectedDb = tailDb (compressedTone) - tailDb (loud);
    ASSERT_LT (expectedDb, -10.0);

    const auto ducked = processKeyed (*instance, input, loud);
    EXPECT_NEAR (tailDb (ducked) - tailDb (input), expectedDb, 0.05);
}

INSTANTIATE_TEST_SUITE_P (Formats, SideChained, testing::ValuesIn (sideChainFormats),
                          [] (const auto& info) { return std::string (info.param.name); });

// With its side chain switched off by the host, FENLUX SC is FENLUX, bit for bit. (An LV2 host
// cannot switch off a port group: this is VST3's.)
TEST (HostingSideChainVST3, WithTheSideChainOffIsTheMainPlugInBitForBit)
{
    const auto input = toBuffer (fenlux::demo::musicLike (48000.0, 4.0));
    auto plain = load (formats[0]);
    auto keyed = load (sideChainFormats[0]);
    ASSERT_TRUE (plain != nullptr && keyed != nullptr);
    setUnusualSettings (*plain, formats[0]);
    setUnusualSettings (*keyed, sideChainFormats[0]);

    const juce::AudioProcessor::BusesLayout off { { juce::AudioChannelSet::stereo(), juce::AudioChannelSet::disabled() },
                                                  { juce::AudioChannelSet::stereo() } };
    ASSERT_TRUE (keyed->setBusesLayout (off));
    EXPECT_EQ (keyed->getTotalNumInputChannels(), 2);

    EXPECT_TRUE (identical (processThrough (*keyed, input), processThrough (*plain, input)));
}

// A state saved by either plug-in restores the same values in the other. (An LV2 host keeps each
// plug-in's state under the plug-in's own URI, and never offers one plug-in's to another.)
TEST (HostingSideChainVST3, TakesTheMainPlugInsStatesAndGivesItTheirs)
{
    const auto& main = formats[0];
    const auto& sideChain = sideChainFormats[0];
    auto plain = load (main);
    auto keyed = load (sideChain);
    ASSERT_TRUE (plain != nullptr && keyed != nullptr);

    for (auto* p : { plain.get(), keyed.get() })
        p->prepareToPlay (48000.0, 512);

    setUnusualSettings (*plain, main);
    runOneBlock (*plain);
    juce::MemoryBlock state;
    plain->getStateInformation (state);
    keyed->setStateInformation (state.getData(), (int) state.getSize());
    runOneBlock (*keyed);
    EXPECT_EQ (valuesOf (parametersById (*keyed, sideChain)), valuesOf (parametersById (*plain, main)));

    auto back = load (main);
    ASSERT_NE (back, nullptr);
    back->prepareToPlay (48000.0, 512);
    keyed->getStateInformation (state);
    back->setStateInformation (state.getData(), (int) state.getSize());
    runOneBlock (*back);
    EXPECT_EQ (valuesOf (parametersById (*back, main)), valuesOf (parametersById (*keyed, sideChain)));
}

// FENLUX SC's VST3 takes the main layouts FENLUX takes, with a stereo or mono side chain or none,
// and refuses any other side chain.
TEST (HostingSideChainVST3, TakesAStereoMonoOrNoSideChainAndRefusesOthers)
{
    using Set = juce::AudioChannelSet;
    auto instance = load (sideChainFormats[0]);
    ASSERT_NE (instance, nullptr);

    const struct { Set main, sideChain; bool accepted; } cases[] {
        { Set::stereo(), Set::stereo(), true },  { Set::stereo(), Set::mono(), true }, { Set::stereo(), Set::disabled(), true },
        { Set::mono(), Set::stereo(), true },    { Set::mono(), Set::mono(), true },   { Set::mono(), Set::disabled(), true },
        { Set::stereo(), Set::quadraphonic(), false }, { Set::stereo(), Set::create5point1(), false },
        { Set::create5point1(), Set::stereo(), false },
    };
    for (const auto& k : cases)
    {
        const juce::AudioProcessor::BusesLayout layout { { k.main, k.sideChain }, { k.main } };
        EXPECT_EQ (instance->checkBusesLayoutSupported (layout), k.accepted)
            << k.main.getDescription() << " with a side chain of " << k.sideChain.getDescription();
    }
}
