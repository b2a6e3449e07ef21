// The LV2 bundle as Linux hosts load it: through lilv, with only the features it asks for.

#include "Bundles.h"
#include "DravikCompressor.h"
#include "LilvHost.h"

#include <lilv/lilv.h>
#include "DemoMix.h"

#include <gtest/gtest.h>

namespace
{
    // Shared by the hosted and the in-process runs, whose outputs are compared exactly, so both
    // must use the same rate.
    constexpr double rate = 48000.0;

    /** Runs a stereo signal through the lilv-hosted plug-in in blocks cycling through `sizes`. */
    fenlux::demo::Stereo runHosted (LilvHost& host, fenlux::demo::Stereo s, const std::vector<int>& sizes)
    {
        // Block sizes repeat until the signal is used up, and the last block shrinks to fit: 1000
        // samples with sizes 64, 512, 1, 300 run as 64, 512, 1, 300, 64, 59. A size of 0 would
        // never advance `pos`.
        for (size_t pos = 0, b = 0; pos < s.left.size(); ++b)
        {
            const auto n = std::min ((size_t) sizes[b % sizes.size()], s.left.size() - pos);
            // The pointers lead into `s`, a by-value copy, so processing happens in place and the
            // caller's signal stays intact for the comparison.
            float* channels[] = { s.left.data() + pos, s.right.data() + pos };
            host.run (channels, 2, (int) n);
            pos += n;
        }
        return s;
    }

    // The reference for runHosted: the same processor called directly, in fixed blocks of 512 with
    // a shorter last one if needed. Parameters are set before this call, so prepareToPlay already
    // sees them.
    fenlux::demo::Stereo runInProcess (DravikCompressor& c, fenlux::demo::Stereo s)
    {
        c.prepareToPlay (rate, 512);
        juce::MidiBuffer midi;
        for (size_t pos = 0; pos < s.left.size(); pos += 512)
        {
            const auto n = (int) std::min<size_t> (512, s.left.size() - pos);
            float* channels[] = { s.left.data() + pos, s.right.data() + pos };
            // This buffer refers to the given channel memory without copying, so processBlock
            // writes straight into `s`.
            juce::AudioBuffer<float> buffer (channels, 2, n);
            c.processBlock (buffer, midi);
        }
        return s;
    }
}

TEST (Lilv, InstantiatesTheBuiltBundleWithStereoPortsAndNoLatency)
{
    LilvHost host (helpers::lv2Bundle (FENLUX_LV2_BUNDLE), FENLUX_LV2_URI, rate, 512);
    ASSERT_EQ (host.getError(), "");
    EXPECT_EQ (host.getNumAudioInputs(), 2);
    EXPECT_EQ (host.getNumAudioOutputs(), 2);

    // Both vectors start as zeros and make four blocks of 512. The latency is read after they have
    // run, because a plug-in writes its output control ports while running.
    fenlux::demo::Stereo silence { std::vector<float> (2048), std::vector<float> (2048) };
    runHosted (host, silence, { 512 });
    EXPECT_EQ (host.getControl ("latency"), 0.0f);
}

TEST (Lilv, ProcessesAudioExactlyAsTheProcessorDoes)
{
    // Values are in each parameter's own units, not normalised; parameters not listed keep their
    // defaults on both sides.
    const std::pair<const char*, float> settings[] = {
        { ParamIDs::threshold, -28.0f }, { ParamIDs::ratio, 5.5f }, { ParamIDs::attack, 2.0f }, { ParamIDs::release, 350.0f },
        { ParamIDs::makeup, 3.0f }, { ParamIDs::kneeWidth, 6.0f }, { ParamIDs::scFreq, 90.0f }, { ParamIDs::linkMode, 0.0f },
        { ParamIDs::sidAmount, 0.7f }, { ParamIDs::sidTarget, 2.0f }, { ParamIDs::progRelease, 1.0f },
    };

    // The reference always uses blocks of 512, so the second list also shows that the output does
    // not depend on how the signal is split. No size may exceed the 512 given to the host.
    for (const auto& sizes : std::vector<std::vector<int>> { { 512 }, { 64, 512, 1, 300 } })
    {
        LilvHost host (helpers::lv2Bundle (FENLUX_LV2_BUNDLE), FENLUX_LV2_URI, rate, 512);
        ASSERT_EQ (host.getError(), "");
        // Host and processor are new for each list, so no envelope or filter state carries over
        // from the previous pass.
        DravikCompressor local;

        for (const auto& [id, value] : settings)
        {
            host.setParameter (std::string (FENLUX_LV2_URI) + ":" + id, value);
            auto* p = local.apvts.getParameter (id);
            // The host takes the plain value, but setValueNotifyingHost expects 0 to 1, hence the
            // conversion.
            p->setValueNotifyingHost (p->convertTo0to1 (value));
        }

        const auto music = fenlux::demo::musicLike (rate, 4.0, 7);
        const auto hosted = runHosted (host, music, sizes);
        const auto expected = runInProcess (local, music);

        EXPECT_EQ (hosted.left, expected.left) << "first block " << sizes[0];
        EXPECT_EQ (hosted.right, expected.right) << "first block " << sizes[0];
        // Rules out a match where both sides merely pass the music through unchanged.
        EXPECT_NE (expected.left, music.left);
    }
}

// What a lilv-based host reads from the description before it runs anything: the nineteen
// parameters with their names, ranges and defaults.
TEST (Lilv, DescribesTheNineteenParameters)
{
    auto* world = lilv_world_new();
    // A bundle URI names a directory and must end in a slash, since relative URIs in its data
    // resolve against it.
    auto* bundle = lilv_new_file_uri (world, nullptr, (std::string (helpers::lv2Bundle (FENLUX_LV2_BUNDLE)) + "/").c_str());
    lilv_world_load_bundle (world, bundle);

    auto* pluginUri = lilv_new_uri (world, FENLUX_LV2_URI);
    auto* writable = lilv_new_uri (world, "http://lv2plug.in/ns/ext/patch#writable");
    auto* label = lilv_new_uri (world, "http://www.w3.org/2000/01/rdf-schema#label");
    auto* minimum = lilv_new_uri (world, "http://lv2plug.in/ns/lv2core#minimum");
    auto* maximum = lilv_new_uri (world, "http://lv2plug.in/ns/lv2core#maximum");
    auto* defaultValue = lilv_new_uri (world, "http://lv2plug.in/ns/lv2core#default");

    // Plug-in data files load on demand, as in any lilv host.
    lilv_world_load_resource (world, pluginUri);
    // The null object is a wildcard: this collects every value of patch:writable declared for the
    // plug-in.
    auto* parameters = lilv_world_find_nodes (world, pluginUri, writable, nullptr);
    EXPECT_EQ (lilv_nodes_size (parameters), 19u);

    DravikCompressor local;
    for (auto* id : ParamIDs::all)
    {
        SCOPED_TRACE (id);
        auto* parameter = lilv_new_uri (world, (std::string (FENLUX_LV2_URI) + ":" + id).c_str());
        EXPECT_TRUE (lilv_nodes_contains (parameters, parameter));

        // Copies the text before freeing the node that owns it; a property that is absent reads as
        // an empty string.
        auto read = [&] (LilvNode* property)
        {
            auto* node = lilv_world_get (world, parameter, property, nullptr);
            std::string text = node != nullptr ? lilv_node_as_string (node) : "";
            lilv_node_free (node);
            return text;
        };

        const auto& p = *local.apvts.getParameter (id);
        const auto& range = p.getNormalisableRange();
        EXPECT_EQ (read (label), p.getName (100).toStdString());
        EXPECT_NEAR (std::strtof (read (minimum).c_str(), nullptr), range.start, 1.0e-6f);
        EXPECT_NEAR (std::strtof (read (maximum).c_str(), nullptr), range.end, 1.0e-6f);
        // The description holds the default in the parameter's units, while getDefaultValue is
        // normalised, so it is converted back first.
        EXPECT_NEAR (std::strtof (read (defaultValue).c_str(), nullptr), p.convertFrom0to1 (p.getDefaultValue()), 1.0e-5f);
        lilv_node_free (parameter);
    }

    lilv_nodes_free (parameters);
    // Nodes belong to the world, so they are freed before it.
    for (auto* node : { bundle, pluginUri, writable, label, minimum, maximum, defaultValue })
        lilv_node_free (node);
    lilv_world_free (world);
}
