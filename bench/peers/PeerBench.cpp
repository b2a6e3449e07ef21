// Times this compressor's LV2 build beside the open-source LV2 compressors Debian ships, in one
// host (tests/lv2host), on the same music-like signal, at matching settings (about -20 dB
// threshold, 4:1, 10 ms attack, 200 ms release). Counts only the CPU time of the plug-ins' run
// calls, alternates the plug-ins round-robin across runs and reports each one's fastest run: on a
// shared machine the other load comes and goes (slowing every plug-in by up to 1.7 x in some runs),
// and only ever adds time.
// Run through bench/peers.sh, which installs the peers first.

#include "LilvHost.h"
#include "DemoMix.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
    struct Plugin
    {
        std::string name, bundle, uri;
        std::vector<std::pair<std::string, float>> controls;     // control port symbol, value
        std::vector<std::pair<std::string, float>> parameters;   // patch parameter URI, value
        bool keyed = false;                                       // its side chain fed the key
    };

    std::vector<Plugin> plugins (const std::string& ourBundle, const std::string& ourUri)
    {
        auto ours = [&] (const char* id) { return ourUri + ":" + id; };
        const std::string scUri = FENLUX_SC_LV2_URI;
        auto sc = [&] (const char* id) { return scUri + ":" + id; };
        const std::string lib = "/usr/lib/lv2/";
        const std::vector<std::pair<std::string, float>> peerSettings {
            { ours ("threshold"), -20.0f }, { ours ("ratio"), 4.0f }, { ours ("attack"), 10.0f }, { ours ("release"), 200.0f } };
        auto oursWith = [&] (std::vector<std::pair<std::string, float>> more)
        {
            auto all = peerSettings;
            for (auto& [id, value] : more)
                all.emplace_back (ours (id.c_str()), value);
            return all;
        };

        return {
            { "FENLUX Dravik Compressor (defaults)", ourBundle, ourUri, {}, {} },
            { "FENLUX Dravik Compressor", ourBundle, ourUri, {}, peerSettings },
            { "FENLUX, RMS detector", ourBundle, ourUri, {}, oursWith ({ { "mode", 1.0f } }) },
            { "FENLUX, Max link", ourBundle, ourUri, {}, oursWith ({ { "linkMode", 0.0f } }) },
            { "FENLUX, post smoothing off", ourBundle, ourUri, {}, oursWith ({ { "postSmoothMs", 0.0f } }) },
            { "FENLUX, side-chain filter off", ourBundle, ourUri, {}, oursWith ({ { "scEnable", 0.0f } }) },
            { "FENLUX, unlinked", ourBundle, ourUri, {}, oursWith ({ { "stereoLink", 0.0f } }) },
            { "FENLUX, RMS unlinked", ourBundle, ourUri, {}, oursWith ({ { "mode", 1.0f }, { "stereoLink", 0.0f } }) },
            { "FENLUX, SID on the threshold", ourBundle, ourUri, {}, oursWith ({ { "sidAmount", 1.0f }, { "sidTarget", 0.0f } }) },
            { "FENLUX, SID on the attack", ourBundle, ourUri, {}, oursWith ({ { "sidAmount", 1.0f }, { "sidTarget", 1.0f } }) },
            { "FENLUX, SID on the release", ourBundle, ourUri, {}, oursWith ({ { "sidAmount", 1.0f }, { "sidTarget", 2.0f } }) },
            { "FENLUX, feedback", ourBundle, ourUri, {}, oursWith ({ { "topology", 1.0f } }) },
            { "FENLUX SC, keyed", FENLUX_SC_LV2_BUNDLE, scUri, {},
              { { sc ("threshold"), -20.0f }, { sc ("ratio"), 4.0f }, { sc ("attack"), 10.0f }, { sc ("release"), 200.0f } }, true },
            { "LSP Compressor Stereo", lib + "lsp-plugins.lv2", "http://lsp-plug.in/plugins/lv2/compressor_stereo",
              { { "al", 0.1f }, { "cr", 4.0f }, { "at", 10.0f }, { "rt", 200.0f } }, {} },
            { "LSP Compressor Stereo, feedback", lib + "lsp-plugins.lv2", "http://lsp-plug.in/plugins/lv2/compressor_stereo",
              { { "al", 0.1f }, { "cr", 4.0f }, { "at", 10.0f }, { "rt", 200.0f }, { "sct", 1.0f } }, {} },
            { "ZamCompX2", lib + "ZamCompX2.lv2", "urn:zamaudio:ZamCompX2",
              { { "thr", -20.0f }, { "rat", 4.0f }, { "att", 10.0f }, { "rel", 200.0f } }, {} },
            { "Calf Compressor", lib + "calf.lv2", "http://calf.sourceforge.net/plugins/Compressor",
              { { "bypass", 0.0f }, { "threshold", 0.1f }, { "ratio", 4.0f }, { "attack", 10.0f }, { "release", 200.0f }, { "makeup", 1.0f } }, {} },
            { "x42 darc", lib + "darc.lv2", "http://gareus.org/oss/lv2/darc#stereo",
              { { "enable", 1.0f }, { "threshold", -20.0f }, { "Ratio", 0.75f }, { "attack", 0.01f }, { "release", 0.2f } }, {} },
            { "SWH SC4", lib + "sc4-swh.lv2", "http://plugin.org.uk/swh-plugins/sc4",
              { { "rms_peak", 0.0f }, { "threshold", -20.0f }, { "ratio", 4.0f }, { "attack", 10.0f }, { "release", 200.0f }, { "makeup_gain", 0.0f } }, {} },
            { "MDA Dynamics", lib + "mda.lv2", "http://drobilla.net/plugins/mda/Dynamics",
              { { "thresh", 0.5f }, { "ratio", 0.6f }, { "attack", 0.1f }, { "release", 0.5f }, { "gate_thr", 0.0f }, { "limiter", 1.0f }, { "mix", 1.0f } }, {} },
        };
    }

    // The two figures mean something only while error is empty.
    struct RunResult
    {
        double nsPerFrame = 0;
        double gainRangeDb = 0;   // spread of the per-block gain: a compressor at work varies it
        std::string error;
    };

    double rms (const float* x, int n)
    {
        double sum = 0;
        for (int i = 0; i < n; ++i)
            sum += (double) x[i] * x[i];
        // The max keeps an empty stretch from dividing by zero: it gives 0.
        return std::sqrt (sum / std::max (n, 1));
    }

    RunResult runOnce (const Plugin& p, const fenlux::demo::Stereo& signal, const fenlux::demo::Stereo& key, double rate, int block)
    {
        LilvHost host (p.bundle, p.uri, rate, block);
        if (! host.getError().empty())
            return { 0, 0, host.getError() };

        for (const auto& [symbol, value] : p.controls)
            if (! host.setControl (symbol, value))
                return { 0, 0, "no control port " + symbol };

        for (const auto& [uri, value] : p.parameters)
            host.setParameter (uri, value);

        const auto total = (int) signal.left.size();
        std::vector<float> left ((size_t) total), right ((size_t) total);
        // A keyed plug-in's side-chain ports (its third and fourth inputs) take the key.
        const float* inputs[] = { signal.left.data(), signal.right.data(), key.left.data(), key.right.data() };
        float* outputs[] = { left.data(), right.data(), nullptr, nullptr };
        const auto cpu = host.runThrough (inputs, outputs, p.keyed ? 4 : 2, total, block);
        const auto frames = total - block;   // the first block, with the settings, is not timed
        double minGain = 1e9, maxGain = -1e9;

        // Per-block gain, over the louder blocks only (after the first second, once settled).
        for (int pos = 0; pos + block <= total; pos += block)
        {
            const auto in = rms (signal.left.data() + pos, block) + rms (signal.right.data() + pos, block);
            const auto out = rms (left.data() + pos, block) + rms (right.data() + pos, block);
            if (pos > (int) rate && in > 0.05)
            {
                const auto g = 20.0 * std::log10 (std::max (out, 1e-9) / in);
                minGain = std::min (minGain, g);
                maxGain = std::max (maxGain, g);
            }
        }

        return { cpu / frames, maxGain - minGain, {} };
    }

    // Gives 0 when there are no times, as when every run of a plug-in failed.
    double fastest (const std::vector<double>& v)
    {
        return v.empty() ? 0.0 : *std::min_element (v.begin(), v.end());
    }
}

int main (int argc, char** argv)
{
    juce::ArgumentList args (argc, argv);
    const auto bundle = args.containsOption ("--bundle") ? args.getValueForOption ("--bundle").toStdString() : std::string (FENLUX_LV2_BUNDLE);
    const auto uri = std::string (FENLUX_LV2_URI);
    const auto seconds = args.containsOption ("--seconds") ? args.getValueForOption ("--seconds").getDoubleValue() : 60.0;
    const auto runs = args.containsOption ("--runs") ? std::max (1, args.getValueForOption ("--runs").getIntValue()) : 9;
    const double rate = 48000.0;
    juce::StringArray blockSizes;
    blockSizes.addTokens (args.containsOption ("--blocks") ? args.getValueForOption ("--blocks") : juce::String ("32,128,512"), ",", {});

    // The test signal, and a key of other music, each scaled to -13 dBFS RMS over its whole length.
    const auto scaled = [&] (std::uint32_t seed)
    {
        auto s = fenlux::demo::musicLike (rate, seconds, seed);
        double sum = 0;
        for (size_t i = 0; i < s.left.size(); ++i)
            sum += (double) s.left[i] * s.left[i] + (double) s.right[i] * s.right[i];
        const auto scale = (float) (std::pow (10.0, -13.0 / 20.0) / std::sqrt (sum / (2.0 * (double) s.left.size())));
        for (auto* channel : { &s.left, &s.right })
            for (auto& x : *channel)
                x *= scale;
        return s;
    };
    const auto signal = scaled (1), key = scaled (2);

    auto list = plugins (bundle, uri);

    // An earlier build's bundle beside this one, in the same rounds: each of our rows again.
    if (args.containsOption ("--before"))
    {
        const auto before = args.getValueForOption ("--before").toStdString();
        const auto ours = (size_t) std::count_if (list.begin(), list.end(), [&] (const Plugin& p) { return p.bundle == bundle; });

        for (size_t i = 0; i < ours; ++i)
        {
            auto earlier = list[i];
            earlier.name += " (before)";
            earlier.bundle = before;
            list.push_back (earlier);
        }
    }
    list.erase (std::remove_if (list.begin(), list.end(), [] (const Plugin& p) { return ! std::filesystem::exists (p.bundle); }),
                list.end());

    const auto darc = std::find_if (list.begin(), list.end(), [] (const Plugin& p) { return p.name == "x42 darc"; });
    bool allCompress = true;

    for (const auto& blockText : blockSizes)
    {
        const auto block = blockText.getIntValue();
        std::vector<std::vector<double>> times (list.size());
        std::vector<RunResult> last (list.size());

        for (int run = 0; run < runs; ++run)
        {
            // Round-robin, starting one further along each run, so no plug-in always goes first.
            for (size_t k = 0; k < list.size(); ++k)
            {
                const auto index = (k + (size_t) run) % list.size();
                last[index] = runOnce (list[index], signal, key, rate, block);
                if (last[index].error.empty())
                    times[index].push_back (last[index].nsPerFrame);
            }
        }

        const auto ours = fastest (times[1]);
        const auto darcTime = darc != list.end() ? fastest (times[(size_t) (darc - list.begin())]) : 0.0;
        std::printf ("\n%d runs of %.0f s, stereo, %.0f Hz, %d-frame blocks, -13 dBFS RMS music-like signal; CPU time of run() only\n\n",
                     runs, seconds, rate, block);
        std::printf ("| Plug-in | ns per frame (fastest run) | × ours | × x42 darc | gain range, dB | compresses |\n|---|---:|---:|---:|---:|---|\n");

        for (size_t i = 0; i < list.size(); ++i)
        {
            if (! last[i].error.empty())
            {
                std::printf ("| %s | failed: %s | | | | |\n", list[i].name.c_str(), last[i].error.c_str());
                continue;
            }

            const auto t = fastest (times[i]);
            // Every compressor set here acts on this signal; ours at its defaults (set nothing,
            // this build's or the one before) barely does.
            const bool compresses = last[i].gainRangeDb >= 1.0;
            const bool setToCompress = ! list[i].controls.empty() || ! list[i].parameters.empty();
            allCompress = allCompress && (compresses || ! setToCompress);
            std::printf ("| %s | %.2f | %.2f | %.2f | %.1f | %s |\n", list[i].name.c_str(), t, t / ours,
                         darcTime > 0.0 ? t / darcTime : 0.0, last[i].gainRangeDb, compresses ? "yes" : "no");
        }
    }

    return allCompress ? 0 : 1;
}
