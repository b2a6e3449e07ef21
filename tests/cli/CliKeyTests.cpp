// fenlux render --key: the input compressed by another file's level, as the FENLUX SC plug-in does
// in a host; the key read in step with the input, whatever its rate, length or channels, and
// refused where it cannot be.

#include "DravikCompressor.h"
#include "FileHelpers.h"
#include "LilvHost.h"
#include "DemoMix.h"

#include <gtest/gtest.h>

namespace
{
    using namespace helpers;

    CommandRun runFenlux (const juce::StringArray& arguments)  { return runCommand (FENLUX_CLI, arguments); }

    juce::AudioBuffer<float> music (double seconds)  { return toBuffer (fenlux::demo::musicLike (48000.0, seconds, 4)); }

    /** A voice-like key: half a second of a buzzing 180 Hz tone at about -12 dBFS, half a second
        of silence, at the rate and with the channels given. */
    juce::AudioBuffer<float> speakingKey (int channels, double seconds, double rate = 48000.0)
    {
        juce::AudioBuffer<float> key (channels, (int) std::lround (seconds * rate));
        for (int i = 0; i < key.getNumSamples(); ++i)
        {
            const auto t = i / rate;
            const auto buzz = std::sin (juce::MathConstants<double>::twoPi * 180.0 * t) + 0.4 * std::sin (juce::MathConstants<double>::twoPi * 540.0 * t);
            for (int ch = 0; ch < channels; ++ch)
                key.setSample (ch, i, std::fmod (t, 1.0) < 0.5 ? (float) (0.25 * buzz) : 0.0f);
        }
        return key;
    }

    const juce::StringArray ducking { "--set", "threshold=-30", "--set", "ratio=8", "--float", "--force" };

    struct Keyed
    {
        CommandRun run;
        juce::AudioBuffer<float> output;
    };

    /** The input keyed by the key, each written as a 32-bit float WAV (the key at its own rate). */
    Keyed renderKeyed (const TempDir& tmp, const juce::AudioBuffer<float>& input, const juce::AudioBuffer<float>& key,
                       double keyRate = 48000.0, const juce::StringArray& more = {})
    {
        EXPECT_TRUE (writeWav (tmp / "in.wav", input, 48000.0, 32));
        EXPECT_TRUE (writeWav (tmp / "key.wav", key, keyRate, 32));
        auto arguments = juce::StringArray { "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(), "--key",
                                             (tmp / "key.wav").getFullPathName() };
        arguments.addArray (ducking);
        arguments.addArray (more);
        Keyed k { runFenlux (arguments), {} };
        if (k.run.exitCode == 0)
            k.output = readAudio (tmp / "out.wav");
        return k;
    }
}

// The built FENLUX SC LV2, its side-chain ports fed the key in our lilv host, gives what
// `fenlux render --key` gives, sample for sample.
TEST (CliKey, RenderEqualsTheSideChainLv2InAHost)
{
    TempDir tmp;
    const auto input = music (4.0);
    const auto key = speakingKey (2, 4.0);
    const auto keyed = renderKeyed (tmp, input, key);
    ASSERT_EQ (keyed.run.exitCode, 0) << keyed.run.output;

    LilvHost host (FENLUX_SC_LV2_BUNDLE, FENLUX_SC_LV2_URI, 48000.0, 512);
    ASSERT_EQ (host.getError(), "");
    ASSERT_EQ (host.getNumAudioInputs(), 4);
    host.setParameter (std::string (FENLUX_SC_LV2_URI) + ":threshold", -30.0f);
    host.setParameter (std::string (FENLUX_SC_LV2_URI) + ":ratio", 8.0f);

    auto hosted = input;
    for (int pos = 0; pos < hosted.getNumSamples(); pos += 512)
    {
        auto* keyLeft = const_cast<float*> (key.getReadPointer (0, pos));
        auto* keyRight = const_cast<float*> (key.getReadPointer (1, pos));
        float* channels[] = { hosted.getWritePointer (0, pos), hosted.getWritePointer (1, pos), keyLeft, keyRight };
        host.run (channels, 4, std::min (512, hosted.getNumSamples() - pos));
    }

    EXPECT_TRUE (identical (keyed.output, hosted));
    EXPECT_FALSE (identical (keyed.output, input));
}

// The key is read in step with the input: a silent key leaves the input as it was; a mono key
// keys both channels as the same key in two would; a key at another rate is resampled to the
// input's, a shorter one padded with silence and a longer one cut, each with a note; the output is
// the input's length whatever the key's.
TEST (CliKey, TheKeyIsReadInStepWithTheInput)
{
    TempDir tmp;
    const auto input = music (3.0);

    juce::AudioBuffer<float> silence (2, input.getNumSamples());
    silence.clear();
    const auto silent = renderKeyed (tmp, input, silence);
    ASSERT_EQ (silent.run.exitCode, 0) << silent.run.output;
    EXPECT_TRUE (identical (silent.output, input));

    const auto mono = renderKeyed (tmp, input, speakingKey (1, 3.0));
    const auto two = renderKeyed (tmp, input, speakingKey (2, 3.0));
    ASSERT_EQ (mono.run.exitCode, 0) << mono.run.output;
    EXPECT_TRUE (identical (mono.output, two.output));

    const struct { const char* name; double seconds, rate; const char* note; } cases[] {
        { "at 44.1 kHz", 3.0, 44100.0, "the key's 44100 Hz resampled to the input's 48000 Hz" },
        { "shorter", 2.0, 48000.0, "the key ends 1.00 s before the input: padded with silence" },
        { "longer", 4.5, 48000.0, "the key runs 1.50 s past the input's end: cut there" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto k = renderKeyed (tmp, input, speakingKey (2, c.seconds, c.rate), c.rate);
        ASSERT_EQ (k.run.exitCode, 0) << k.run.output;
        EXPECT_TRUE (k.run.output.contains (c.note)) << k.run.output;
        EXPECT_EQ (k.output.getNumSamples(), input.getNumSamples());
        EXPECT_FALSE (identical (k.output, input));
    }

    // From standard input, with the input a file.
    const auto piped = runCommand ("/bin/sh", { "-c", "\"$0\" render \"$1\" \"$2\" --key - --set threshold=-30 --set ratio=8 --float --force < \"$3\"",
                                                FENLUX_CLI, (tmp / "in.wav").getFullPathName(), (tmp / "piped.wav").getFullPathName(),
                                                (tmp / "key.wav").getFullPathName() });
    ASSERT_EQ (piped.exitCode, 0) << piped.output;
    EXPECT_TRUE (identical (readAudio (tmp / "piped.wav"), readAudio (tmp / "out.wav")));
}

// What cannot be keyed is refused before anything is written, with the reason.
TEST (CliKey, WhatCannotBeKeyedIsRefusedWithTheReason)
{
    TempDir tmp;
    ASSERT_TRUE (writeWav (tmp / "in.wav", music (0.5), 48000.0, 24));
    juce::AudioBuffer<float> three (3, 4800);
    three.clear();
    ASSERT_TRUE (writeWav (tmp / "three.wav", three, 48000.0, 16));
    const auto in = (tmp / "in.wav").getFullPathName(), out = (tmp / "out.wav").getFullPathName();

    const struct { const char* name; juce::StringArray arguments; int status; const char* reason; } cases[] {
        { "three channels", { "render", in, out, "--key", (tmp / "three.wav").getFullPathName() }, 2, "has 3 channels" },
        { "a batch", { "render", in, "--out-dir", (tmp / "batch").getFullPathName(), "--key", in }, 1, "--key keys one render" },
        { "no such key", { "render", in, out, "--key", (tmp / "none.wav").getFullPathName() }, 2, "none.wav" },
        { "the key as the output", { "render", in, (tmp / "three.wav").getFullPathName(), "--key", (tmp / "three.wav").getFullPathName(), "--force" },
          1, "three.wav" },
        { "both on standard input", { "render", "-", out, "--key", "-" }, 1, "cannot both come on standard input" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto run = runFenlux (c.arguments);
        EXPECT_EQ (run.exitCode, c.status) << run.output;
        EXPECT_TRUE (run.output.contains (c.reason)) << run.output;
        EXPECT_FALSE ((tmp / "out.wav").exists());
    }
}

// The summary and the JSON name the key, and give the gain reduction the key makes; in feedback
// the key is said to go unused.
TEST (CliKey, TheSummaryNamesTheKeyAndFeedbackSaysItIsNotUsed)
{
    TempDir tmp;
    const auto input = music (2.0);
    const auto text = renderKeyed (tmp, input, speakingKey (2, 2.0));
    ASSERT_EQ (text.run.exitCode, 0) << text.run.output;
    EXPECT_TRUE (text.run.output.contains ("keyed by        " + (tmp / "key.wav").getFullPathName() + " (WAV, 32-bit float)")) << text.run.output;

    const auto json = renderKeyed (tmp, input, speakingKey (2, 2.0), 48000.0, { "--json" });
    ASSERT_EQ (json.run.exitCode, 0) << json.run.output;
    const auto o = juce::JSON::parse (json.run.output.fromFirstOccurrenceOf ("{", true, false));
    EXPECT_EQ (o["key"].toString(), (tmp / "key.wav").getFullPathName());
    EXPECT_EQ (o["keyFormat"].toString(), "WAV, 32-bit float");

    // The gain reduction is the key's: the deepest is what the key compressing itself is given
    // (each read off its own output over its input, so to a few hundredths of a dB).
    auto own = juce::StringArray { "render", (tmp / "key.wav").getFullPathName(), (tmp / "own.wav").getFullPathName(), "--json" };
    own.addArray (ducking);
    const auto self = runFenlux (own);
    ASSERT_EQ (self.exitCode, 0) << self.output;
    const auto s = juce::JSON::parse (self.output.fromFirstOccurrenceOf ("{", true, false));
    EXPECT_GT ((double) o["gainReductionMaxDb"], 6.0);
    EXPECT_NEAR ((double) o["gainReductionMaxDb"], (double) s["gainReductionMaxDb"], 0.1);

    const auto feedback = renderKeyed (tmp, input, speakingKey (2, 2.0), 48000.0, { "--set", "topology=Feedback" });
    ASSERT_EQ (feedback.run.exitCode, 0) << feedback.run.output;
    EXPECT_TRUE (feedback.run.output.contains ("feedback: the detector hears the compressor's own output, so the key is not used"))
        << feedback.run.output;
}
