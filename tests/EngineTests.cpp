#include "CompressorEngine.h"
#include "DemoMix.h"
#include "ReferenceCompressor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using Engine = fenlux::CompressorEngine;

namespace
{
    constexpr double rate = 48000.0;
    constexpr float pi = 3.14159265f;

    /** The engine's settings for the reference's (whose defaults are the plug-in's). */
    Engine::Settings settingsOf (const reference::Settings& r)
    {
        Engine::Settings s;
        s.threshold = r.threshold;
        s.ratio = r.ratio;
        s.attack = r.attack;
        s.release = r.release;
        s.hardKnee = r.hardKnee;
        s.kneeWidth = r.kneeWidth;
        s.rmsMode = r.rms;
        s.rmsWindowMs = r.rmsWindowMs;
        s.postSmoothMs = r.postSmoothMs;
        s.progRelease = r.progRelease;
        s.topology = r.feedback ? Engine::Topology::feedback : Engine::Topology::feedForward;
        s.scEnable = r.scEnable;
        s.scFreq = r.scFreq;
        s.sidAmount = r.sidAmount;
        s.sidTarget = (Engine::SidTarget) r.sidTarget;
        return s;
    }

    /** Settings that leave the static curve alone: key unfiltered, no SID, no post smoothing. */
    Engine::Settings plain()
    {
        auto s = settingsOf ({});
        s.scEnable = false;
        s.postSmoothMs = 0.0f;
        s.attack = 0.1f;
        s.release = 10.0f;
        return s;
    }

    Engine prepared (const Engine::Settings& s)
    {
        Engine e;
        e.prepare (rate);
        e.updateParameters (s);
        return e;
    }

    float amplitudeOf (float dB)  { return std::pow (10.0f, dB / 20.0f); }

    /** Holds a constant key until the gain has settled; returns the settled gain change in dB. */
    float settledReduction (const Engine::Settings& s, float keyDb)
    {
        auto e = prepared (s);
        for (int i = 0; i < 48000; ++i)
            e.processSample (0.0f, amplitudeOf (keyDb));
        return e.getGainReductionDb();
    }

    /** Samples until the gain change first comes within `fraction` of the way from `from` to `to`. */
    template <typename Step>
    int samplesUntil (Engine& e, float from, float to, float fraction, Step step)
    {
        for (int i = 1; i < 10 * 48000; ++i)
        {
            step();
            if (std::abs (e.getGainReductionDb() - from) >= fraction * std::abs (to - from))
                return i;
        }
        return -1;
    }
}

TEST (Engine, StaticCurveHasTheDesignedKneePieces)
{
    struct Case { float width; bool hardKnee; float ratio; float overDb; float expectedDb; };

    const Case cases[] = {
        { 0.0f, false, 4.0f,   0.0f,  0.0f },      // hard knee: exactly at the threshold, nothing
        { 0.0f, false, 4.0f,  10.0f, -7.5f },
        { 0.0f, false, 4.0f,  -5.0f,  0.0f },
        { 6.0f, false, 4.0f,  -3.0f,  0.0f },      // soft knee starts half its width below
        { 6.0f, false, 4.0f,   0.0f, -0.5625f },
        { 6.0f, false, 4.0f,   3.0f, -2.25f },     // and meets the straight line at the other edge
        { 6.0f, false, 4.0f,  12.0f, -9.0f },
        { 9.0f, false, 4.0f,   1.0f, -0.75f * 5.5f * 5.5f / 18.0f },
        { 9.0f, true,  4.0f,   1.0f, -0.75f },     // "Hard Knee" ignores the width
        { 9.0f, true,  4.0f,  -1.0f,  0.0f },
        { 6.0f, false, 1.0f,  20.0f,  0.0f },      // ratio 1 never compresses
        { 0.0f, false, 20.0f, 20.0f, -19.0f },
    };

    for (const auto& k : cases)
    {
        auto s = plain();
        s.threshold = -20.0f;
        s.kneeWidth = k.width;
        s.hardKnee = k.hardKnee;
        s.ratio = k.ratio;
        EXPECT_NEAR (settledReduction (s, s.threshold + k.overDb), k.expectedDb, 2.0e-3f)
            << "width " << k.width << (k.hardKnee ? " hard" : "") << " ratio " << k.ratio << " over " << k.overDb;
    }
}

TEST (Engine, SilentKeyReadsAsMinus100DbAndNeverCompresses)
{
    auto s = plain();
    s.threshold = -99.0f;
    s.kneeWidth = 0.0f;
    auto e = prepared (s);

    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ (e.processSample (0.5f, 0.0f), 0.5f);

    EXPECT_EQ (e.getGainReductionDb(), 0.0f);
}

TEST (Engine, RatioOneLeavesTheSignalAlone)
{
    auto s = plain();
    s.ratio = 1.0f;
    s.threshold = -40.0f;
    auto e = prepared (s);

    for (int i = 0; i < 4800; ++i)
    {
        const auto x = 0.9f * std::sin (2.0f * pi * 440.0f * (float) i / (float) rate);
        ASSERT_EQ (e.processSample (x, x), x);
    }
}

TEST (Engine, DetectorsMeasurePeakAndRms)
{
    // A 1 kHz sine at -6 dBFS peak: the peak detector reads -6 dB, the RMS detector 3 dB less.
    for (bool rms : { false, true })
    {
        auto s = plain();
        s.rmsMode = rms;
        s.threshold = -30.0f;
        s.kneeWidth = 0.0f;
        s.ratio = 2.0f;
        s.attack = 5.0f;
        s.release = 1000.0f;
        auto e = prepared (s);

        double sum = 0;
        const int n = 96000, tail = 24000;
        for (int i = 0; i < n; ++i)
        {
            e.processSample (0.0f, 0.5f * std::sin (2.0f * pi * 1000.0f * (float) i / (float) rate));
            if (i >= n - tail)
                sum += e.getGainReductionDb();
        }

        const auto levelDb = 20.0f * std::log10 (0.5f) - (rms ? 3.0103f : 0.0f);
        EXPECT_NEAR (sum / tail, (levelDb - s.threshold) * -0.5f, 0.1) << (rms ? "RMS" : "peak");
    }
}

TEST (Engine, AttackAndReleaseSetTheSpeedOfTheGain)
{
    // The RMS detector with a tiny window leaves the gain smoother as the only slow stage, so a
    // step of the key moves the gain change by 63 % in about one time constant.
    auto s = plain();
    s.rmsMode = true;
    s.rmsWindowMs = 0.5f;
    s.threshold = -40.0f;
    s.kneeWidth = 0.0f;
    s.attack = 10.0f;
    s.release = 300.0f;
    s.progRelease = 0.0f;
    auto e = prepared (s);

    const auto target = 40.0f * (1.0f / 4.0f - 1.0f);
    const auto attackSamples = samplesUntil (e, 0.0f, target, 0.632f, [&] { e.processSample (0.0f, 1.0f); });
    EXPECT_NEAR (attackSamples, 0.010 * rate, 0.1 * 0.010 * rate);

    for (int i = 0; i < 48000; ++i)
        e.processSample (0.0f, 1.0f);

    const auto releaseSamples = samplesUntil (e, target, 0.0f, 0.632f, [&] { e.processSample (0.0f, 0.0f); });
    EXPECT_NEAR (releaseSamples, 0.300 * rate, 0.1 * 0.300 * rate);
}

TEST (Engine, ProgramDependentReleaseShortensRecoveryUnderHeavyReduction)
{
    // Recovering from -38 dB towards a target still beyond -24 dB: full depth, so a release
    // amount of 1 runs at 0.35 times the release time, an amount of 0 at the time as set.
    auto recovery = [] (float amount)
    {
        auto s = plain();
        s.rmsMode = true;
        s.rmsWindowMs = 0.5f;
        s.threshold = -40.0f;
        s.kneeWidth = 0.0f;
        s.ratio = 20.0f;
        s.release = 500.0f;
        s.progRelease = amount;
        auto e = prepared (s);

        for (int i = 0; i < 48000; ++i)
            e.processSample (0.0f, 1.0f);

        const auto from = e.getGainReductionDb();
        return samplesUntil (e, from, 34.0f * -0.95f, 0.632f, [&] { e.processSample (0.0f, amplitudeOf (-6.0f)); });
    };

    const auto slow = recovery (0.0f);
    const auto fast = recovery (1.0f);
    EXPECT_NEAR (slow, 0.5 * rate, 0.05 * 0.5 * rate);
    EXPECT_NEAR ((double) fast / slow, 0.35, 0.02);
}

TEST (Engine, FeedbackIsKeyedByItsOwnPreviousOutput)
{
    auto s = plain();
    s.topology = Engine::Topology::feedback;
    s.threshold = -20.0f;
    auto e = prepared (s);

    // The key argument is ignored: a loud key on a silent input compresses nothing.
    for (int i = 0; i < 4800; ++i)
        EXPECT_EQ (e.processSample (0.0f, 1.0f), 0.0f);
    EXPECT_EQ (e.getGainReductionDb(), 0.0f);

    // A loud input with a silent key compresses, by less than feed-forward would, as the key is
    // the already reduced output.
    float y = 0.0f;
    for (int i = 0; i < 48000; ++i)
        y = e.processSample (1.0f, 0.0f);

    auto ff = plain();
    ff.threshold = -20.0f;
    EXPECT_LT (e.getGainReductionDb(), -1.0f);
    EXPECT_GT (e.getGainReductionDb(), settledReduction (ff, 0.0f));
    EXPECT_NEAR (y, amplitudeOf (e.getGainReductionDb()), 1.0e-6f);
}

TEST (Engine, SideChainHighPassKeepsLowEndOutOfTheDetector)
{
    auto s = plain();
    s.threshold = -20.0f;

    s.scEnable = true;
    s.scFreq = 120.0f;
    EXPECT_NEAR (settledReduction (s, 0.0f), 0.0f, 1.0e-3f);    // DC never reaches the detector

    s.scFreq = 0.0f;                                             // a pole of 1: the key passes
    auto unfiltered = plain();
    unfiltered.threshold = -20.0f;
    EXPECT_FLOAT_EQ (settledReduction (s, 0.0f), settledReduction (unfiltered, 0.0f));
}

TEST (Engine, SidOnThresholdRaisesTheThresholdBySixDbUnderSteadyLowEnd)
{
    auto settledOn80Hz = [] (Engine::Settings s)
    {
        auto e = prepared (s);
        double sum = 0;
        for (int i = 0; i < 96000; ++i)
        {
            e.processSample (0.0f, std::sin (2.0f * pi * 80.0f * (float) i / (float) rate));
            if (i >= 48000)
                sum += e.getGainReductionDb();
        }
        return sum / 48000;
    };

    auto s = plain();
    s.threshold = -20.0f;
    s.attack = 5.0f;
    s.release = 500.0f;

    auto withSid = s;
    withSid.sidAmount = 1.0f;
    withSid.sidTarget = Engine::SidTarget::threshold;

    auto higherThreshold = s;
    higherThreshold.threshold = -14.0f;

    EXPECT_NEAR (settledOn80Hz (withSid), settledOn80Hz (higherThreshold), 1.0e-3);
    EXPECT_LT (settledOn80Hz (s), settledOn80Hz (withSid) - 3.0);
}

TEST (Engine, SidAmountAtOrBelowTheFloorModulatesNothing)
{
    for (int target = 0; target < 3; ++target)
    {
        auto s = plain();
        s.threshold = -30.0f;
        s.sidTarget = (Engine::SidTarget) target;
        auto off = prepared (s);
        s.sidAmount = 0.0001f;
        auto floor = prepared (s);

        for (int i = 0; i < 48000; ++i)
        {
            const auto x = std::sin (2.0f * pi * 70.0f * (float) i / (float) rate);
            ASSERT_EQ (off.processSample (x, x), floor.processSample (x, x));
        }
    }
}

TEST (Engine, PostSmoothingSwitchedOnResumesFromTheCurrentGain)
{
    auto s = plain();
    s.threshold = -30.0f;
    auto e = prepared (s);

    float before = 0;
    for (int i = 0; i < 4800; ++i)
        before = e.processSample (1.0f, 1.0f);
    ASSERT_LT (before, 0.2f);

    s.postSmoothMs = 20.0f;
    e.updateParameters (s);
    EXPECT_NEAR (e.processSample (1.0f, 1.0f), before, 1.0e-4f);
}

TEST (Engine, PrepareClearsEveryRunningState)
{
    auto s = plain();
    s.scEnable = true;
    s.sidAmount = 1.0f;
    s.postSmoothMs = 5.0f;
    s.topology = Engine::Topology::feedback;

    auto used = prepared (s);
    for (int i = 0; i < 48000; ++i)
        used.processSample (std::sin ((float) i * 0.01f), 1.0f);
    used.prepare (rate);
    used.updateParameters (s);

    auto fresh = prepared (s);
    for (int i = 0; i < 48000; ++i)
    {
        const auto x = std::sin ((float) i * 0.003f);
        ASSERT_EQ (used.processSample (x, x), fresh.processSample (x, x));
    }
}

// One NaN or infinite sample must not leave the engine broken: once the bad samples have passed,
// it carries on exactly as if they had been silence.
TEST (Engine, NonFiniteSamplesPassLikeSilence)
{
    const float bad[] = { std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity() };

    for (int topology : { 0, 1 })
        for (bool rms : { false, true })
            for (bool sid : { false, true })
                for (float value : bad)
                {
                    SCOPED_TRACE (testing::Message() << "topology " << topology << " rms " << rms << " sid " << sid << " value " << value);
                    auto s = plain();
                    s.scEnable = true;
                    s.postSmoothMs = 2.0f;
                    s.topology = (Engine::Topology) topology;
                    s.rmsMode = rms;
                    s.sidAmount = sid ? 1.0f : 0.0f;
                    s.threshold = -30.0f;

                    auto hit = prepared (s);
                    auto silent = prepared (s);
                    constexpr int length = 48000, burst = 20000, block = 480;
                    std::vector<float> a ((size_t) length), b ((size_t) length);

                    for (int i = 0; i < length; ++i)
                    {
                        const bool inBurst = i >= burst && i < burst + 10;
                        a[(size_t) i] = inBurst ? value : 0.8f * std::sin (2.0f * pi * 90.0f * (float) i / (float) rate);
                        b[(size_t) i] = inBurst ? 0.0f : a[(size_t) i];
                    }

                    // Each engine keyed by its own mono input, in blocks.
                    for (int done = 0; done < length; done += block)
                    {
                        Engine::process (hit, hit, a.data() + done, nullptr, block, Engine::KeyLink::own, 1.0f);
                        Engine::process (silent, silent, b.data() + done, nullptr, block, Engine::KeyLink::own, 1.0f);
                    }

                    for (int i = 0; i < length; ++i)
                    {
                        if (i < burst || i >= burst + 10)
                        {
                            ASSERT_EQ (a[(size_t) i], b[(size_t) i]) << "sample " << i;
                        }
                    }

                    EXPECT_TRUE (std::isfinite (hit.getGainReductionDb()));
                }
}

TEST (Engine, AbsurdlyLargeKeysKeepTheStateFinite)
{
    for (bool rms : { false, true })
    {
        auto s = plain();
        s.rmsMode = rms;
        s.scEnable = true;
        s.sidAmount = 1.0f;
        auto e = prepared (s);

        for (int i = 0; i < 100; ++i)
            EXPECT_TRUE (std::isfinite (e.processSample (1.0e30f, (i % 2 ? -1.0f : 1.0f) * 3.0e38f)));

        for (int i = 0; i < 10 * 48000; ++i)
            e.processSample (0.0f, 0.0f);

        EXPECT_NEAR (e.getGainReductionDb(), 0.0f, 1.0e-3f) << (rms ? "RMS" : "peak");
        EXPECT_NEAR (e.processSample (0.5f, 0.0f), 0.5f, 1.0e-4f);
    }
}

TEST (Engine, IsAsExactAsThePlainFormulasOnASweptTone)
{
    // Engine against the formulas in double precision per channel, with the key being the signal
    // itself, across the modes that change the engine's path; it may be no further from them than
    // the same formulas in float. The processor-level test covers linking.
    for (int mode = 0; mode < 8; ++mode)
    {
        reference::Settings r;
        r.threshold = -24.0f;
        r.rms = mode & 1;
        r.feedback = mode & 2;
        r.sidAmount = (mode & 4) ? 0.8f : 0.0f;
        r.sidTarget = mode % 3;
        r.stereoLink = false;

        const auto s = settingsOf (r);

        auto e = prepared (s);
        reference::Channel<float> inFloat (rate, r);
        reference::Channel<double> exact (rate, r);
        double engineDeviation = 0, floatDeviation = 0;

        double phase = 0;
        for (int i = 0; i < 96000; ++i)
        {
            phase += 2.0 * 3.141592653589793 * (30.0 + 2000.0 * i / 96000.0) / rate;
            const auto x = (float) (0.9 * std::sin (phase) * (0.5 + 0.5 * std::sin (i * 0.0003)));
            const auto expected = exact.process (x, x);
            engineDeviation = std::max (engineDeviation, std::abs (e.processSample (x, x) - expected));
            floatDeviation = std::max (floatDeviation, std::abs (inFloat.process (x, x) - expected));
        }

        EXPECT_LE (engineDeviation, reference::allowedDeviation (floatDeviation)) << "mode " << mode;
    }
}

// A stereo pair through the block path, in every mode that changes its schedule: the same bits
// however the stream is cut into blocks, and no further from the formulas in double precision than
// the same formulas in float. What the cross-compiled builds run on arm64 and Windows.
TEST (Engine, StereoPairsGiveTheSameBitsAtAnyBlockCutAndAreAsExactAsTheFormulas)
{
    struct Mode { const char* name; bool link, linkMax, rms, feedback; float sidAmount; int sidTarget; };
    const Mode modes[] = {
        { "linked, average", true, false, false, false, 0.0f, 0 },  { "linked, max", true, true, false, false, 0.0f, 0 },
        { "unlinked", false, false, false, false, 0.0f, 0 },        { "RMS, linked", true, false, true, false, 0.0f, 0 },
        { "feedback", true, false, false, true, 0.0f, 0 },          { "SID on the release", true, false, false, false, 0.8f, 2 },
        { "SID on the attack, unlinked", false, false, false, false, 0.8f, 1 },
    };
    const std::vector<std::vector<int>> cuts = { { 4096 }, { 1 }, { 37, 512, 100, 3 }, { 64 }, { 32, 128 } };
    const auto input = fenlux::demo::musicLike (rate, 1.5, 4);
    const auto n = (int) input.left.size();

    for (const auto& m : modes)
    {
        reference::Settings r;
        r.threshold = -26.0f;
        r.stereoLink = m.link;
        r.linkMax = m.linkMax;
        r.rms = m.rms;
        r.feedback = m.feedback;
        r.sidAmount = m.sidAmount;
        r.sidTarget = m.sidTarget;

        const auto s = settingsOf (r);
        const auto link = ! m.link ? Engine::KeyLink::own : (m.linkMax ? Engine::KeyLink::max : Engine::KeyLink::average);

        std::vector<float> firstLeft, firstRight;
        for (const auto& cut : cuts)
        {
            auto left = input.left, right = input.right;
            auto l = prepared (s), rr = prepared (s);
            for (int pos = 0, b = 0; pos < n; ++b)
            {
                const auto length = std::min (cut[(size_t) b % cut.size()], n - pos);
                Engine::process (l, rr, left.data() + pos, right.data() + pos, length, link, 1.0f);
                pos += length;
            }

            if (firstLeft.empty())
            {
                firstLeft = left;
                firstRight = right;
                continue;
            }
            EXPECT_EQ (std::memcmp (left.data(), firstLeft.data(), left.size() * sizeof (float)), 0) << m.name << ", cut " << cut[0];
            EXPECT_EQ (std::memcmp (right.data(), firstRight.data(), right.size() * sizeof (float)), 0) << m.name << ", cut " << cut[0];
        }

        reference::Processor<float> inFloat (rate, r);
        reference::Processor<double> exact (rate, r);
        double engineDeviation = 0, floatDeviation = 0;
        for (size_t i = 0; i < (size_t) n; ++i)
        {
            float fl = input.left[i], fr = input.right[i];
            double dl = input.left[i], dr = input.right[i];
            inFloat.process (fl, &fr);
            exact.process (dl, &dr);
            floatDeviation = std::max ({ floatDeviation, std::abs (fl - dl), std::abs (fr - dr) });
            engineDeviation = std::max ({ engineDeviation, std::abs (firstLeft[i] - dl), std::abs (firstRight[i] - dr) });
        }
        EXPECT_LE (engineDeviation, reference::allowedDeviation (floatDeviation)) << m.name;
    }
}
