// The built plug-ins as a host sees them, loaded through JUCE's VST3 and LV2 hosting.

#include "DravikCompressor.h"
#include "TestSignals.h"

#include <gtest/gtest.h>

namespace
{
    struct Format
    {
        const char* name;
        const char* bundle;
    };

    const Format formats[] = { { "VST3", FENLUX_VST3_BUNDLE }, { "LV2", FENLUX_LV2_BUNDLE } };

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
                                           : juce::String (FENLUX_LV2_URI) + ":" + id;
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

    /** Unusual settings, as real values, in host order. */
    const std::vector<float> unusualSettings { -27.3f, 6.5f, 3.3f, 420.0f, 2.5f, 0.0f, 4.5f, 1.0f, 12.0f, 0.0f,
                                               1.0f, 80.0f, 1.0f, 0.0f, 1.5f, 0.9f, 0.0f, 0.6f, 1.0f };

    /** A real value as the format's normalised value: VST3 uses the plug-in's own mapping, LV2
        knows only the range, so its host maps linearly. */
    float normalised (const Format& f, const juce::RangedAudioParameter& local, float realValue)
    {
        const auto& r = local.getNormalisableRange();
        return isVst3 (f) ? local.convertTo0to1 (realValue) : (realValue - r.start) / (r.end - r.start);
    }

    void applySettings (juce::Array<juce::AudioProcessorParameter*> params, const Format& f)
    {
        DravikCompressor local;
        for (size_t i = 0; i < unusualSettings.size(); ++i)
            params[(int) i]->setValueNotifyingHost (normalised (f, *local.apvts.getParameter (ParamIDs::all[i]), unusualSettings[i]));
    }

    /** Parameter changes and restored states reach an LV2 plug-in, and come back from it, only
        while it runs: run one silent block, as a host's audio thread would. */
    void runOneBlock (juce::AudioPluginInstance& p)
    {
        juce::AudioBuffer<float> silence (2, 512);
        silence.clear();
        juce::MidiBuffer midi;
        p.processBlock (silence, midi);
    }

    testsignals::Stereo processThrough (juce::AudioProcessor& p, testsignals::Stereo s)
    {
        p.setPlayConfigDetails (2, 2, 48000.0, 512);
        p.prepareToPlay (48000.0, 512);
        juce::MidiBuffer midi;

        for (size_t pos = 0; pos < s.left.size(); pos += 512)
        {
            const auto n = (int) std::min<size_t> (512, s.left.size() - pos);
            juce::AudioBuffer<float> buffer (2, n);
            buffer.copyFrom (0, 0, s.left.data() + pos, n);
            buffer.copyFrom (1, 0, s.right.data() + pos, n);
            p.processBlock (buffer, midi);
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + n, s.left.data() + pos);
            std::copy (buffer.getReadPointer (1), buffer.getReadPointer (1) + n, s.right.data() + pos);
        }

        p.releaseResources();
        return s;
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

TEST (Hosting, HostIdentifiersAreTheStringHashOfTheIDs)
{
    EXPECT_EQ (hostIdentifierOf ("threshold"), 602006635u);
    EXPECT_EQ (hostIdentifierOf ("ratio"), 108285963u);
}

TEST_P (Hosted, SeesTheNineteenParametersWithTheirNamesAndDefaults)
{
    auto instance = load (GetParam());
    ASSERT_NE (instance, nullptr);

    DravikCompressor local;
    ASSERT_EQ (ownParameters (*instance).size(), 19);
    const auto params = parametersById (*instance, GetParam());

    for (int i = 0; i < 19; ++i)
    {
        const auto* expected = local.getParameters()[i];
        SCOPED_TRACE (ParamIDs::all[(size_t) i]);
        ASSERT_NE (params[i], nullptr);

        const auto& localParam = *local.apvts.getParameter (ParamIDs::all[(size_t) i]);
        const auto defaultValue = localParam.convertFrom0to1 (localParam.getDefaultValue());
        EXPECT_EQ (params[i]->getName (100), expected->getName (100));
        EXPECT_NEAR (params[i]->getDefaultValue(), normalised (GetParam(), localParam, defaultValue), 1.0e-6f);
        EXPECT_NEAR (params[i]->getValue(), normalised (GetParam(), localParam, defaultValue), 1.0e-6f);

        // VST3 keeps our order and asks the plug-in for its value texts.
        if (isVst3 (GetParam()))
        {
            EXPECT_EQ (params[i], ownParameters (*instance)[i]);
            EXPECT_EQ (params[i]->getCurrentValueAsText(), expected->getCurrentValueAsText());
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

    applySettings (parametersById (*first, GetParam()), GetParam());
    runOneBlock (*first);

    juce::MemoryBlock state;
    first->getStateInformation (state);
    second->setStateInformation (state.getData(), (int) state.getSize());
    runOneBlock (*second);

    DravikCompressor local;
    const auto restored = parametersById (*second, GetParam());
    for (size_t i = 0; i < unusualSettings.size(); ++i)
    {
        const auto& localParam = *local.apvts.getParameter (ParamIDs::all[i]);
        EXPECT_NEAR (restored[(int) i]->getValue(), normalised (GetParam(), localParam, unusualSettings[i]), 1.0e-6f)
            << ParamIDs::all[i];
    }
}

TEST_P (Hosted, ProcessesAudioExactlyAsTheProcessorDoes)
{
    auto instance = load (GetParam());
    ASSERT_NE (instance, nullptr);

    DravikCompressor local;
    applySettings (parametersById (*instance, GetParam()), GetParam());
    applySettings (local.getParameters(), Format { "VST3", "" });

    const auto music = testsignals::musicLike (48000.0, 4.0);
    const auto hosted = processThrough (*instance, music);
    const auto expected = processThrough (local, music);

    EXPECT_EQ (hosted.left, expected.left);
    EXPECT_EQ (hosted.right, expected.right);
    EXPECT_NE (expected.left, music.left);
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

    using Set = juce::AudioChannelSet;
    struct Case { Set in, out; bool accepted; };
    const Case cases[] = {
        { Set::mono(),   Set::mono(),   true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(),   Set::stereo(), false },
        { Set::stereo(), Set::mono(),   false },
        { Set::create5point1(), Set::create5point1(), false },
    };

    for (const auto& k : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (k.in);
        layout.outputBuses.add (k.out);
        EXPECT_EQ (instance->checkBusesLayoutSupported (layout), k.accepted)
            << k.in.getDescription() << " -> " << k.out.getDescription();
    }
}
