/*
 * Runs the whole processor on synthetic audio and holds its output to reference formulas computed
 * in double precision, or to another render of the same audio. Settings are applied, the bus
 * layout chosen, the processor prepared, and only then is audio sent through in blocks that are
 * overwritten in place. Most checks render with a processor built for that one call, so no state
 * leaks between them; those that change settings mid-stream keep one processor alive and cut the
 * blocks themselves. Checks against the formulas allow a small distance, while renders that differ
 * only in block cuts, empty blocks or an earlier use must match to the bit.
 */
#include "DravikCompressor.h"
#include "ProcessorHelpers.h"
#include "VectorPaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace
{
    // The rate music() is made at and the default of process(). A test at another rate has to hand
    // that rate to the signal generator, to process() and to the formulas alike, or they no longer
    // describe the same audio.
    constexpr double rate = 48000.0;
    using Engine = DravikCompressor::CompressorEngine;

    using helpers::apply;
    using helpers::set;

    // Overwrites s with the output, so a caller that still needs the input has to keep a copy. The
    // processor must already be prepared; it keeps its state afterwards, which lets a test call
    // this again to continue the same stream.
    void run (DravikCompressor& c, fenlux::demo::Stereo& s, const std::vector<int>& blockSizes = { 512 })
    {
        helpers::runInBlocks (c, s, blockSizes);
    }

    // Takes the signal by value: the copy is processed and returned, and the caller's signal stays
    // untouched to be compared with. The processor lives for this one call, so two calls with
    // equal arguments both start from the same state.
    fenlux::demo::Stereo process (const reference::Settings& r, fenlux::demo::Stereo s,
                                 std::vector<int> blockSizes = { 512 }, double sampleRate = rate)
    {
        DravikCompressor c;
        apply (c, r);

        // An empty right channel is how a signal says it is mono throughout these tests. The
        // layout has to be set before prepareToPlay, which prepares for the layout in force.
        if (s.right.empty())
            c.setBusesLayout ({ { juce::AudioChannelSet::mono() }, { juce::AudioChannelSet::mono() } });

        c.prepareToPlay (sampleRate, 4096);
        run (c, s, std::move (blockSizes));
        return s;
    }

    // Goes by the length of a, so b must be at least as long. Both samples are widened to double
    // before the subtraction, so a float output is compared with a double one without rounding the
    // latter first. Two empty channels are 0 apart.
    template <typename A, typename B>
    double maxDifference (const std::vector<A>& a, const std::vector<B>& b)
    {
        double m = 0;
        for (size_t i = 0; i < a.size(); ++i)
            m = std::max (m, std::abs ((double) a[i] - (double) b[i]));
        return m;
    }

    // For anything with a left and a right, whether Stereo or a reference output. With mono
    // signals the right channels are empty and add 0, so the left one alone decides.
    template <typename A, typename B>
    double maxDifference (const A& a, const B& b)
    {
        return std::max (maxDifference (a.left, b.left), maxDifference (a.right, b.right));
    }

    /** Holds the processor's output to the formulas in double precision: no further from them
        than the formulas in float, as reference::allowedDeviation says. Prints both distances. */
    void expectAsExactAsTheFormulas (const fenlux::demo::Stereo& actual, const reference::Output<float>& inFloat,
                                     const reference::Output<double>& exact, const std::string& what)
    {
        // Both distances are taken from the same double-precision output. The float formulas'
        // distance shows what rounding costs with this signal and these settings, and the engine's
        // limit follows from it, so a case that is hard on float arithmetic gets a wider limit.
        const auto engine = maxDifference (actual, exact);
        const auto formulas = maxDifference (inFloat, exact);
        std::printf ("  %-58s engine %8.2e   float formulas %8.2e\n", what.c_str(), engine, formulas);
        // EXPECT rather than ASSERT, so one case out of bounds does not hide the figures of the
        // cases after it.
        EXPECT_LE (engine, reference::allowedDeviation (formulas)) << what;
    }

    const fenlux::demo::Stereo& music()
    {
        // Built at the first call and shared by every test after that. It is handed out as const,
        // so a test that wants to alter it has to copy it first.
        static const auto signal = fenlux::demo::musicLike (rate, 6.0);
        return signal;
    }
}

TEST (Processor, AcceptsMonoAndStereoOnly)
{
    using Set = juce::AudioChannelSet;
    auto cases = helpers::layoutCases();
    // Here the input bus exists but is switched off. That differs from noInput below, where the
    // list of input buses is empty and code that reads its first entry would find none.
    cases.push_back ({ Set::disabled(), Set::stereo(), false });
    cases.push_back ({ Set::disabled(), Set::disabled(), false });

    DravikCompressor c;
    for (const auto& k : cases)
        EXPECT_EQ (helpers::takesLayout (c, k.in, k.out), k.accepted) << k.in.getDescription() << " -> " << k.out.getDescription();

    // A host with no input bus at all is refused too.
    juce::AudioProcessor::BusesLayout noInput;
    noInput.outputBuses.add (Set::stereo());
    EXPECT_FALSE (c.checkBusesLayoutSupported (noInput));
}

// The check against the formulas over seconds of music-like audio, at settings that exercise every
// path of the engine and the processor, each on three kinds of material at three rates, cut into
// blocks from one sample to 4096, on each vector path this CPU runs.
TEST (Processor, IsAsExactAsTheFormulasOnMusic)
{
    struct Case { const char* name; reference::Settings s; };

    // Each case starts from default settings and names only what it changes. A new default in
    // reference::Settings therefore alters what these cases cover, without any of them being
    // edited.
    auto with = [] (auto change) { reference::Settings s; change (s); return s; };

    const Case cases[] = {
        { "defaults",            {} },
        { "peers' settings",     with ([] (auto& s) { s.threshold = -20; s.ratio = 4; s.attack = 10; s.release = 200; }) },
        { "RMS, hard knee",      with ([] (auto& s) { s.threshold = -24; s.rms = true; s.hardKnee = true; s.rmsWindowMs = 50; }) },
        { "feedback, max link",  with ([] (auto& s) { s.threshold = -24; s.feedback = true; s.linkMax = true; }) },
        { "feedback, RMS, unlinked", with ([] (auto& s) { s.threshold = -24; s.feedback = true; s.rms = true; s.stereoLink = false; }) },
        { "unlinked, no HPF",    with ([] (auto& s) { s.threshold = -30; s.stereoLink = false; s.scEnable = false; s.ratio = 10; }) },
        { "SID threshold",       with ([] (auto& s) { s.threshold = -24; s.sidAmount = 1; s.sidTarget = 0; }) },
        { "SID attack",          with ([] (auto& s) { s.threshold = -24; s.sidAmount = 0.6f; s.sidTarget = 1; s.attack = 80; }) },
        { "SID release",         with ([] (auto& s) { s.threshold = -24; s.sidAmount = 1; s.sidTarget = 2; s.release = 900; }) },
        { "no post smoothing",   with ([] (auto& s) { s.threshold = -24; s.postSmoothMs = 0; s.progRelease = 0; }) },
        { "extremes",            with ([] (auto& s) { s.threshold = -40; s.ratio = 20; s.attack = 0.1f; s.release = 10; s.kneeWidth = 24;
                                                      s.scFreq = 500; s.postSmoothMs = 20; s.progRelease = 1; s.makeup = 20; }) },
        { "ratio 20, 1 s release", with ([] (auto& s) { s.threshold = -24; s.ratio = 20; s.release = 1000; }) },
        { "-12 dBV, make-up",    with ([] (auto& s) { s.threshold = -12; s.makeup = -7.5f; s.outputMinus12dBV = true; s.scFreq = 30; }) },
        { "RMS, SID attack",     with ([] (auto& s) { s.threshold = -30; s.rms = true; s.sidAmount = 1; s.sidTarget = 1; s.linkMax = true; }) },
        { "RMS, SID release",    with ([] (auto& s) { s.threshold = -30; s.rms = true; s.sidAmount = 0.5f; s.sidTarget = 2; s.progRelease = 0; }) },
        { "unlinked, SID",       with ([] (auto& s) { s.threshold = -30; s.stereoLink = false; s.sidAmount = 1; s.sidTarget = 2; }) },
    };

    // The loud flag says whether a case with a threshold under -6 must visibly change the signal.
    // The quiet mix is exempt, since it may stay under some of the thresholds and pass through
    // almost unchanged.
    struct Material { const char* name; double rate; fenlux::demo::Mix mix; std::uint32_t seed; std::vector<int> blocks; bool loud; };
    const Material materials[] = {
        { "mix, 48 kHz, 512-sample blocks",        48000.0, {},                     1, { 512 },                  true },
        { "bright loud mix, 44.1 kHz, ragged blocks", 44100.0, { 0.3, 1.6, 1.0, 1.0 }, 2, { 1, 37, 4096, 256, 3 }, true },
        { "quiet bass-heavy mix, 96 kHz, big blocks", 96000.0, { 1.5, 0.4, 0.3, 0.0 }, 3, { 4096, 64 },             false },
    };

    onEveryVectorPath ([&] (const char* path)
    {
        std::printf ("Largest distance from the formulas in double precision, %s path:\n", path);

        for (const auto& m : materials)
        {
            // Made once per material and only read by the cases, at the material's own rate, which
            // then goes to process() and both reference runs.
            const auto input = fenlux::demo::musicLike (m.rate, 3.0, m.seed, m.mix);

            for (const auto& k : cases)
            {
                const auto actual = process (k.s, input, m.blocks, m.rate);
                expectAsExactAsTheFormulas (actual, reference::process<float> (input.left, input.right, m.rate, k.s),
                                            reference::process<double> (input.left, input.right, m.rate, k.s),
                                            std::string (k.name) + ", " + m.name);

                // Below the default threshold, the settings really do compress the louder material.
                if (m.loud && k.s.threshold < -6.0f)
                {
                    // Guards the comparison against being empty: if the signal stayed under the
                    // threshold, engine and formulas would agree simply because neither did
                    // anything.
                    EXPECT_GT (maxDifference (actual.left, input.left), 0.01) << k.name << ", " << m.name;
                }
            }
        }

        // A mono bus runs the left engine alone, keyed by its own signal.
        auto mono = music();
        // Clearing the right channel makes process() choose a mono bus and gives the formulas an
        // empty right channel too, so both sides take their mono route.
        mono.right.clear();
        const reference::Settings defaults;
        expectAsExactAsTheFormulas (process (defaults, mono), reference::process<float> (mono.left, mono.right, rate, defaults),
                                    reference::process<double> (mono.left, mono.right, rate, defaults), "mono, defaults");
    });
}

// The check against the formulas at every rate hosts use, from 8 to 384 kHz, on every vector path,
// in one table. The settings reach the shortest times at every rate (0.1 ms is 3 to 4 samples at
// 32 kHz, where the forms of the smoothers' weights change), with the SID band on each target, and
// its attack from 0.5 ms and its release from 50 ms, shortened by the band down to the shortest,
// so that the weights meet every form on the way there.
TEST (Processor, IsAsExactAsTheFormulasAtEveryRate)
{
    struct Case { const char* name; reference::Settings s; };
    auto with = [] (auto change) { reference::Settings s; change (s); return s; };
    const Case cases[] = {
        { "shortest",      with ([] (auto& s) { s.threshold = -30; s.ratio = 20; s.attack = 0.1f; s.release = 10; s.progRelease = 1; s.postSmoothMs = 0.1f; }) },
        { "SID threshold", with ([] (auto& s) { s.threshold = -30; s.attack = 0.1f; s.release = 10; s.sidAmount = 1; s.sidTarget = 0; }) },
        { "SID attack",    with ([] (auto& s) { s.threshold = -30; s.attack = 0.1f; s.release = 10; s.sidAmount = 1; s.sidTarget = 1; s.progRelease = 1; }) },
        { "SID release",   with ([] (auto& s) { s.threshold = -30; s.attack = 0.1f; s.release = 10; s.sidAmount = 1; s.sidTarget = 2; s.progRelease = 1; }) },
        { "SID attack 0.5 ms", with ([] (auto& s) { s.threshold = -30; s.attack = 0.5f; s.release = 10; s.sidAmount = 1; s.sidTarget = 1; s.progRelease = 1; }) },
        { "SID release 50 ms", with ([] (auto& s) { s.threshold = -30; s.attack = 0.1f; s.release = 50; s.sidAmount = 1; s.sidTarget = 2; s.progRelease = 1; }) },
        { "RMS, SID",      with ([] (auto& s) { s.threshold = -30; s.rms = true; s.rmsWindowMs = 5; s.attack = 0.1f; s.sidAmount = 1; s.sidTarget = 2; s.stereoLink = false; }) },
        { "feedback",      with ([] (auto& s) { s.threshold = -30; s.feedback = true; s.attack = 0.1f; s.release = 10; s.sidAmount = 1; s.sidTarget = 1; }) },
    };
    const double rates[] = { 8000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000, 384000 };

    onEveryVectorPath ([&] (const char* path)
    {
        std::printf ("Largest distance from the formulas in double precision, %s path: engine / float formulas\n%-8s", path, "kHz");
        for (const auto& k : cases)
            std::printf ("  %-21s", k.name);
        std::printf ("\n");

        for (const auto sampleRate : rates)
        {
            std::printf ("%-8g", sampleRate / 1000.0);
            // Half a second at each rate, so the sample count grows with it: 4000 samples at 8
            // kHz, 192000 at 384 kHz.
            const auto input = fenlux::demo::musicLike (sampleRate, 0.5, 7, { 1.2, 1.4, 1.0, 1.0 });
            for (const auto& k : cases)
            {
                const auto actual = process (k.s, input, { 256, 37 }, sampleRate);
                const auto exact = reference::process<double> (input.left, input.right, sampleRate, k.s);
                // The same check as expectAsExactAsTheFormulas, written out because that helper
                // prints a full line for each case, which would break up the row of the table.
                const auto engine = maxDifference (actual, exact);
                const auto formulas = maxDifference (reference::process<float> (input.left, input.right, sampleRate, k.s), exact);
                std::printf ("  %8.1e / %8.1e  ", engine, formulas);
                EXPECT_LE (engine, reference::allowedDeviation (formulas)) << k.name << " at " << sampleRate << " Hz, " << path << " path";
            }
            std::printf ("\n");
        }
    });
}

// The output cannot depend on how the host cuts the stream, down to one-sample blocks, on any path.
TEST (Processor, OutputDoesNotDependOnTheBlockSize)
{
    reference::Settings peak, rmsUnlinked, feedback, sid;
    peak.threshold = rmsUnlinked.threshold = feedback.threshold = sid.threshold = -24.0f;
    rmsUnlinked.rms = true;
    rmsUnlinked.stereoLink = false;
    feedback.feedback = true;
    sid.sidAmount = 1.0f;
    sid.sidTarget = 1;

    // The 0 puts an empty block in the middle of a stream. It moves the position by nothing while
    // the block counter still advances, so a schedule needs at least one size above 0 for
    // linkedAfterUnlinked to reach the end.
    const std::vector<std::vector<int>> schedules = { { 1 }, { 32 }, { 512 }, { 2048 }, { 1, 7, 0, 300, 4096, 13 }, { 100, 128, 96, 200 } };

    // Linking switched on after an unlinked second: the two engines run apart until their states
    // meet, which may happen inside a block in one schedule and at a block's start in another.
    auto linkedAfterUnlinked = [&rmsUnlinked] (const std::vector<int>& blocks)
    {
        auto linked = rmsUnlinked;
        linked.stereoLink = true;
        linked.linkMax = true;

        DravikCompressor c;
        apply (c, rmsUnlinked);
        c.prepareToPlay (rate, 4096);
        auto signal = music();
        const auto switchAt = (int) rate;
        juce::MidiBuffer midi;

        for (int pos = 0, b = 0; pos < (int) signal.left.size(); ++b)
        {
            // An exact match is enough, because the block before is cut short to end on switchAt.
            // If an empty block falls here, the same settings are simply applied twice.
            if (pos == switchAt)
                apply (c, linked);

            auto n = std::min (blocks[(size_t) b % blocks.size()], (int) signal.left.size() - pos);
            // Makes every schedule switch at the same sample; otherwise the renders would differ
            // because of the settings and not the cuts. With blocks of 2048, 23 of them end at
            // 47104, and the next is shortened to 896 to end at 48000.
            if (pos < switchAt)
                n = std::min (n, switchAt - pos);

            // The buffer is laid over the signal's own samples and owns none, so processBlock
            // writes its output straight into signal, which is returned at the end.
            float* channels[] = { signal.left.data() + pos, signal.right.data() + pos };
            juce::AudioBuffer<float> buffer (channels, 2, n);
            c.processBlock (buffer, midi);
            pos += n;
        }

        return signal;
    };

    onEveryVectorPath ([&] (const char*)
    {
        for (const auto* s : { &peak, &rmsUnlinked, &feedback, &sid })
        {
            // The yardstick is rendered anew on each path and compared only with renders on that
            // path. Across paths the last bits may differ, so one yardstick for all of them could
            // not be held to exact equality.
            const auto whole = process (*s, music(), { (int) music().left.size() });

            for (const auto& blocks : schedules)
            {
                const auto cut = process (*s, music(), blocks);
                EXPECT_EQ (cut.left, whole.left) << "first block size " << blocks[0];
                EXPECT_EQ (cut.right, whole.right) << "first block size " << blocks[0];
            }
        }

        // One block size as long as the signal leaves just the cut at the switch: a block of 48000
        // samples, then one with all the rest. Both exceed the 4096 announced to prepareToPlay, so
        // the processor has to cope with blocks larger than it was told to expect.
        const auto whole = linkedAfterUnlinked ({ (int) music().left.size() });
        for (const auto& blocks : schedules)
        {
            const auto cut = linkedAfterUnlinked (blocks);
            EXPECT_EQ (cut.left, whole.left) << "linked after unlinked, first block size " << blocks[0];
            EXPECT_EQ (cut.right, whole.right) << "linked after unlinked, first block size " << blocks[0];
        }
    });
}

// The paths are equally exact but not the same numbers: AVX2 and AVX-512 fuse multiplies and adds
// in the recursions, SSE4 cannot. On the same input they part by about the float formulas' own
// distance from the exact ones, never more than the accuracy test allows either.
TEST (Processor, VectorPathsAreEquallyExact)
{
    if (fenlux::vectors::numVectorPaths() < 2)
        GTEST_SKIP() << "one vector path runs on this CPU (or in this build): nothing to compare it with";

    reference::Settings s;
    s.threshold = -24.0f;
    const auto exact = reference::process<double> (music().left, music().right, rate, s);

    // One render per path, in the order onEveryVectorPath visits them. The comparison below takes
    // the first as the best path and the last as the least, so it depends on that order; paths in
    // between are only printed.
    std::vector<fenlux::demo::Stereo> outputs;
    onEveryVectorPath ([&] (const char* path)
    {
        outputs.push_back (process (s, music()));
        std::printf ("  %-10s engine %8.2e from the exact formulas\n", path, maxDifference (outputs.back(), exact));
    });

    // The best path may fuse where the least (SSE4 on x86-64) does not: they may part, by little.
    const auto apart = maxDifference (outputs.front(), outputs.back());
    std::printf ("  the best and the least path part by %8.2e\n", apart);
    // An absolute limit in sample values: 1.0e-4 is 80 dB below full scale.
    EXPECT_LE (apart, 1.0e-4);
}

TEST (Processor, EmptyBlocksTouchNothing)
{
    // Both get the same settings and the same audio, and only one is also sent the empty blocks.
    // Any difference in the output can then come from nothing else.
    DravikCompressor withEmpty, without;
    for (auto* c : { &withEmpty, &without })
    {
        set (*c, ParamIDs::threshold, -30.0f);
        c->prepareToPlay (rate, 512);
    }

    auto a = music(), b = music();
    juce::MidiBuffer midi;

    // Only full blocks are processed. A remainder shorter than 512 samples would stay as it was in
    // both signals and so compare equal.
    for (int pos = 0; pos + 512 <= (int) a.left.size(); pos += 512)
    {
        float* ca[] = { a.left.data() + pos, a.right.data() + pos };
        float* cb[] = { b.left.data() + pos, b.right.data() + pos };
        juce::AudioBuffer<float> blockA (ca, 2, 512), blockB (cb, 2, 512);

        // Blocks without samples or without channels, as some hosts send them.
        if (pos == 512 * 40)
        {
            // Sent 20480 samples in, when the detectors and smoothers are already at work. An
            // empty block that cleared or advanced their state would show in the audio that
            // follows; at the very start there would be little state to disturb.
            juce::AudioBuffer<float> noSamples (ca, 2, 0), noChannels (ca, 0, 0);
            withEmpty.processBlock (noSamples, midi);
            withEmpty.processBlock (noChannels, midi);
        }

        withEmpty.processBlock (blockA, midi);
        without.processBlock (blockB, midi);
    }

    EXPECT_EQ (a.left, b.left);
    EXPECT_EQ (a.right, b.right);
}

TEST (Processor, LinkedChannelsShareOneGainAndUnlinkedOnesDoNot)
{
    // Loud left, quiet right.
    fenlux::demo::Stereo s { std::vector<float> (48000), std::vector<float> (48000) };
    // At 48 kHz these are sines of about 458 Hz on the left and 84 Hz on the right. The right one
    // peaks at -40 dBFS, 20 dB under the threshold set below, so it would not be compressed on its
    // own account.
    for (size_t i = 0; i < s.left.size(); ++i)
    {
        s.left[i] = 0.9f * std::sin (0.06f * (float) i);
        s.right[i] = 0.01f * std::sin (0.011f * (float) i);
    }

    reference::Settings linked;
    linked.threshold = -20.0f;
    const auto l = process (linked, s);
    for (size_t i = 1000; i < s.left.size(); i += 97)
    {
        // Output over input is the gain at that sample, and linking means both channels show the
        // same one. Near a zero crossing of the quiet channel the division would magnify rounding,
        // or divide by zero, so those samples are passed over.
        if (std::abs (s.right[i]) > 1.0e-3f)
        {
            ASSERT_NEAR (l.left[i] / s.left[i], l.right[i] / s.right[i], 1.0e-5f) << i;
        }
    }

    auto unlinked = linked;
    unlinked.stereoLink = false;
    const auto u = process (unlinked, s);
    EXPECT_EQ (u.right, s.right);                                  // the quiet channel keeps unity gain
    // The input peaks at 0.9, so a difference of 0.9 or more would mean a sample silenced at its
    // peak or turned over. The lower bound needs a difference above 0.3 somewhere, which takes a
    // gain under two thirds, about 3.5 dB of reduction.
    EXPECT_LT (maxDifference (u.left, s.left), 0.9f);
    EXPECT_GT (maxDifference (u.left, s.left), 0.3f);              // the loud one is compressed
}

// Settings that change between blocks: linking on and off, the link mode, the topology, the SID
// band, times and thresholds. The formulas, switched the same way, are the yardstick.
TEST (Processor, SettingsChangedBetweenBlocksAreAsExactAsTheFormulas)
{
    struct Step { const char* name; reference::Settings s; };
    // The threshold is set before the change, so a step can still override it, as "faster, lower"
    // does with -32.
    auto with = [] (auto change) { reference::Settings s; s.threshold = -26; change (s); return s; };

    // Each step is a complete set of settings built from the defaults, not an edit of the step
    // before. That is why "linked again" needs no change of its own to undo "unlinked", and why
    // SID is off again after its step.
    const Step schedule[] = {
        { "linked",              with ([] (auto&) {}) },
        { "unlinked",            with ([] (auto& s) { s.stereoLink = false; }) },
        { "linked again",        with ([] (auto&) {}) },
        { "max link",            with ([] (auto& s) { s.linkMax = true; }) },
        { "feedback",            with ([] (auto& s) { s.feedback = true; }) },
        { "feed-forward, SID",   with ([] (auto& s) { s.sidAmount = 0.8f; s.sidTarget = 2; }) },
        { "faster, lower",       with ([] (auto& s) { s.threshold = -32; s.attack = 2; s.release = 60; }) },
        { "unlinked feedback",   with ([] (auto& s) { s.stereoLink = false; s.feedback = true; }) },
        { "RMS, unlinked",       with ([] (auto& s) { s.rms = true; s.stereoLink = false; }) },
        { "RMS, linked",         with ([] (auto& s) { s.rms = true; }) },
    };

    const auto input = fenlux::demo::musicLike (rate, 4.0, 5);
    const int blockSizes[] = { 512, 2048, 100, 4096, 37 };

    onEveryVectorPath ([&] (const char* path)
    {
        auto actual = input;
        reference::Output<float> inFloat { { input.left.begin(), input.left.end() }, { input.right.begin(), input.right.end() } };
        reference::Output<double> exact { { input.left.begin(), input.left.end() }, { input.right.begin(), input.right.end() } };

        // Prepared with its default settings and given the first step just before its first block,
        // while the formulas are built with that step. The two agree only if a change made before
        // any audio leaves no trace.
        DravikCompressor c;
        c.prepareToPlay (rate, 4096);
        reference::Processor<float> floatFormulas (rate, schedule[0].s);
        reference::Processor<double> exactFormulas (rate, schedule[0].s);
        juce::MidiBuffer midi;

        for (int pos = 0, b = 0; pos < (int) input.left.size(); ++b)
        {
            // The step is chosen by where a block starts, so a change waits for the next block.
            // The second step is due at sample 19200, but the block from 16246 to 20342 holds that
            // sample, so it takes effect at 20342. Ten steps of 19200 samples fill the 4 seconds
            // exactly once.
            const auto& r = schedule[(size_t) (pos / 19200) % std::size (schedule)].s;   // a new step every 0.4 s
            const auto n = std::min (blockSizes[(size_t) b % std::size (blockSizes)], (int) input.left.size() - pos);

            apply (c, r);
            float* channels[] = { actual.left.data() + pos, actual.right.data() + pos };
            juce::AudioBuffer<float> buffer (channels, 2, n);
            c.processBlock (buffer, midi);

            // The formulas are switched at the same block start as the processor. Switching them
            // at the nominal 0.4 s would compare two different settings for the rest of that
            // block.
            floatFormulas.setSettings (r);
            exactFormulas.setSettings (r);

            for (auto i = (size_t) pos; i < (size_t) (pos + n); ++i)
            {
                floatFormulas.process (inFloat.left[i], &inFloat.right[i]);
                exactFormulas.process (exact.left[i], &exact.right[i]);
            }

            pos += n;
        }

        expectAsExactAsTheFormulas (actual, inFloat, exact, std::string ("settings changed between blocks, ") + path);
        EXPECT_GT (maxDifference (actual.left, input.left), 0.05);   // it did compress
    });
}

// A setting changed alone, mid-stream, reaches the audio: no parameter can be left out of what the
// processor compares between blocks. The base settings are ones where every parameter is at work.
TEST (Processor, EachParameterChangedAloneMidStreamChangesTheOutput)
{
    namespace ID = ParamIDs;
    struct Change { const char* id; float from, to; };
    // The `from` values do double duty: together they are the base that render() sets, so editing
    // one alters the base for every other entry too. A parameter that depends on a switch needs it
    // on there, as scFreq does with scEnable and linkMode with stereoLink.
    const Change changes[] = {
        { ID::threshold, -24.0f, -30.0f }, { ID::ratio, 4.0f, 6.0f },         { ID::attack, 10.0f, 30.0f },
        { ID::release, 200.0f, 500.0f },   { ID::makeup, 0.0f, 3.0f },        { ID::knee, 0.0f, 1.0f },
        { ID::kneeWidth, 9.0f, 18.0f },    { ID::mode, 1.0f, 0.0f },          { ID::rmsWindowMs, 20.0f, 50.0f },
        { ID::topology, 0.0f, 1.0f },      { ID::scEnable, 1.0f, 0.0f },      { ID::scFreq, 120.0f, 300.0f },
        { ID::stereoLink, 1.0f, 0.0f },    { ID::linkMode, 1.0f, 0.0f },      { ID::postSmoothMs, 2.0f, 8.0f },
        { ID::progRelease, 0.7f, 0.2f },   { ID::outputZero, 0.0f, 1.0f },    { ID::sidAmount, 0.5f, 1.0f },
        { ID::sidTarget, 0.0f, 1.0f },
    };

    // A parameter added to ID::all without an entry above fails here, so the table cannot fall
    // behind. Wrapping the id in a juce::String compares the text and not the addresses of two C
    // strings.
    for (auto* id : ID::all)
        EXPECT_TRUE (std::any_of (std::begin (changes), std::end (changes), [id] (const Change& c) { return juce::String (c.id) == id; })) << id;

    const auto input = fenlux::demo::musicLike (rate, 2.0, 3);
    const auto half = input.left.size() / 2;

    // Runs the first half on the base settings, changes one parameter at most, then sends the
    // second half through the same running processor. Only the second half is returned, since the
    // first is the same in every render. A null change gives the baseline.
    const auto render = [&] (const Change* change)
    {
        DravikCompressor c;
        for (const auto& base : changes)
            set (c, base.id, base.from);
        c.prepareToPlay (rate, 512);

        auto s = input;
        auto first = fenlux::demo::Stereo { { s.left.begin(), s.left.begin() + (long) half }, { s.right.begin(), s.right.begin() + (long) half } };
        auto second = fenlux::demo::Stereo { { s.left.begin() + (long) half, s.left.end() }, { s.right.begin() + (long) half, s.right.end() } };
        run (c, first);
        if (change != nullptr)
            set (c, change->id, change->to);
        run (c, second);
        return second;
    };

    const auto unchanged = render (nullptr);
    for (const auto& change : changes)
    {
        const auto changed = render (&change);
        // A change the processor failed to notice would leave the render identical to the
        // baseline, a difference of exactly 0, so a small limit is enough to tell the two apart.
        EXPECT_GT (maxDifference (changed, unchanged), 1.0e-4)
            << change.id << " " << change.from << " -> " << change.to;
    }
}

TEST (Processor, MaxAndAverageLinkDifferOnlyWhenTheChannelsDo)
{
    auto maxLink = [] { reference::Settings s; s.threshold = -30; s.linkMax = true; return s; }();
    auto avgLink = maxLink;
    avgLink.linkMax = false;

    // Equal magnitudes, opposite signs: the same key either way.
    fenlux::demo::Stereo same { music().left, music().left };
    for (auto& x : same.right)
        x = -x;
    // The key is made from magnitudes: with 0.5 and -0.5 the larger is 0.5 and the average is 0.5
    // as well. Averaging the signed samples would cancel to 0, and the two modes would part.
    EXPECT_EQ (process (maxLink, same).left, process (avgLink, same).left);

    // Right silent: "Average" keys at half of |L|, which is "Max" of a left channel 6 dB down.
    fenlux::demo::Stereo leftOnly { music().left, std::vector<float> (music().left.size()) };
    fenlux::demo::Stereo halfLeft { music().left, std::vector<float> (music().left.size()) };
    for (auto& x : halfLeft.left)
        x *= 0.5f;

    const auto avg = process (avgLink, leftOnly);
    // With a left sample of 0.8, averaging gives (0.8 + 0) / 2 = 0.4, and the halved signal gives
    // a maximum of 0.4 too. The keys match but the audio differs by a factor of two, so the loop
    // compares gains, each output divided by its own input.
    const auto half = process (maxLink, halfLeft);
    for (size_t i = 0; i < avg.left.size(); i += 101)
    {
        if (std::abs (leftOnly.left[i]) > 1.0e-3f)
        {
            ASSERT_NEAR (avg.left[i] / leftOnly.left[i], half.left[i] / halfLeft.left[i], 1.0e-5f) << i;
        }
    }
}

TEST (Processor, MakeupAndOutputReferenceScaleTheWholeBlock)
{
    DravikCompressor c;
    set (c, ParamIDs::ratio, 1.0f);             // the engines leave the signal alone
    set (c, ParamIDs::postSmoothMs, 0.0f);
    c.prepareToPlay (rate, 64);

    auto runBlock = [&c] (float value)
    {
        juce::AudioBuffer<float> buffer (2, 64);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), value, 64);
        juce::MidiBuffer midi;
        c.processBlock (buffer, midi);
        return buffer;
    };

    auto expectAll = [] (const juce::AudioBuffer<float>& b, float expected)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                ASSERT_FLOAT_EQ (b.getSample (ch, i), expected) << ch << ":" << i;
    };

    expectAll (runBlock (0.5f), 0.5f);

    set (c, ParamIDs::makeup, 6.0f);            // a step exactly at the next block, no ramp
    // 6 dB is a factor of about 1.995, so 0.5 becomes about 0.998. Every sample of the block is
    // checked, the first included, so even a short ramp from the old gain would fail.
    expectAll (runBlock (0.5f), 0.5f * std::pow (10.0f, 6.0f * 0.05f));

    // Make-up goes back to 0 first, so that the output reference is the only factor left in the
    // expected value.
    set (c, ParamIDs::makeup, 0.0f);
    set (c, ParamIDs::outputZero, 1.0f);
    expectAll (runBlock (0.5f), 0.5f * 0.2569106f);
}

TEST (Processor, HardKneeSwitchGivesAHardKnee)
{
    reference::Settings soft;
    soft.threshold = -24.0f;
    soft.kneeWidth = 18.0f;

    auto hard = soft;
    // The knee width stays at 18 while the switch is on, so the match with a width of 0 shows that
    // the switch overrides it. The comparison with the soft knee then makes sure the width matters
    // for this material at all.
    hard.hardKnee = true;
    auto zeroWidth = soft;
    zeroWidth.kneeWidth = 0.0f;

    const auto h = process (hard, music());
    EXPECT_EQ (h.left, process (zeroWidth, music()).left);
    EXPECT_GT (maxDifference (h.left, process (soft, music()).left), 1.0e-3f);
}

TEST (Processor, NonFiniteInputLeavesLaterAudioUnharmed)
{
    for (bool feedback : { false, true })
    {
        reference::Settings s;
        s.threshold = -24.0f;
        s.feedback = feedback;

        auto poisoned = music();
        auto silenced = music();
        // Three samples a full second in, when the engines hold state that could be spoiled. The
        // twin signal has zeros in the same places and so shows what the later audio should be.
        for (size_t i = 48000; i < 48003; ++i)
        {
            poisoned.left[i] = std::numeric_limits<float>::quiet_NaN();
            poisoned.right[i] = std::numeric_limits<float>::infinity();
            silenced.left[i] = silenced.right[i] = 0.0f;
        }

        const auto a = process (s, poisoned);
        const auto b = process (s, silenced);
        // Compares from the first sample after the bad ones, with no time allowed for recovery.
        // Exact equality means nothing of the bad samples may linger in a filter, detector or
        // smoother.
        const std::vector<float> afterL (a.left.begin() + 48003, a.left.end());
        const std::vector<float> expectedL (b.left.begin() + 48003, b.left.end());
        EXPECT_EQ (afterL, expectedL) << (feedback ? "feedback" : "feed-forward");
        EXPECT_TRUE (std::all_of (afterL.begin(), afterL.end(), [] (float x) { return std::isfinite (x); }));
    }
}

TEST (Processor, PrepareAgainStartsFromAClearState)
{
    reference::Settings s;
    s.threshold = -30.0f;

    DravikCompressor c;
    apply (c, s);
    c.prepareToPlay (96000.0, 512);
    // Fills the state at twice the later rate, so both leftover state and coefficients kept from
    // 96 kHz would show after the second prepareToPlay. The yardstick is a new processor that was
    // told 4096 rather than 512, so the announced block size must not matter either.
    auto first = music();
    run (c, first);

    c.prepareToPlay (rate, 512);
    auto second = music();
    run (c, second);

    EXPECT_EQ (second.left, process (s, music()).left);
}

TEST (Processor, AnswersHostsWithItsIdentity)
{
    DravikCompressor c;
    // A long release must not turn into a reported tail: it only shapes a gain, and a gain applied
    // to silence gives silence.
    set (c, ParamIDs::release, 1000.0f);
    c.prepareToPlay (rate, 512);
    EXPECT_EQ (c.getLatencySamples(), 0);
    EXPECT_EQ (c.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (c.getName(), "Dravik Compressor");
    EXPECT_FALSE (c.acceptsMidi());
    EXPECT_FALSE (c.producesMidi());
    EXPECT_EQ (c.getTotalNumInputChannels(), 2);
    EXPECT_EQ (c.getTotalNumOutputChannels(), 2);

    // One factory program, "Untitled", that nothing can change.
    EXPECT_EQ (c.getNumPrograms(), 1);
    EXPECT_EQ (c.getCurrentProgram(), 0);
    c.setCurrentProgram (0);
    c.changeProgramName (0, "Renamed");
    EXPECT_EQ (c.getProgramName (0), "Untitled");
    EXPECT_EQ (c.getProgramName (3), "");
    EXPECT_EQ (c.getCurrentProgram(), 0);
}

//==============================================================================
namespace
{
    /** The signal through the side-chain variant, keyed by `key` (mono where its right is empty)
        or, with `key` null, with its side chain disabled; in blocks cycling through blockSizes. */
    fenlux::demo::Stereo processKeyed (const reference::Settings& r, fenlux::demo::Stereo s, const fenlux::demo::Stereo* key,
                                       const std::vector<int>& blockSizes)
    {
        using Set = juce::AudioChannelSet;
        const auto setOf = [] (bool stereo) { return stereo ? Set::stereo() : Set::mono(); };
        const auto stereo = ! s.right.empty();
        // Zero channels stands for a switched-off side chain, one for a mono key and two for a
        // stereo key. The layout, and the channels added to the buffer below, both follow from
        // this number and must agree.
        const auto keyChannels = key == nullptr ? 0 : (key->right.empty() ? 1 : 2);

        DravikCompressor c (DravikCompressor::Variant::sideChain);
        apply (c, r);
        // Checked with EXPECT because an ASSERT returns without a value and so cannot be used in a
        // function that returns one.
        EXPECT_TRUE (c.setBusesLayout ({ { setOf (stereo), keyChannels == 0 ? Set::disabled() : setOf (keyChannels == 2) },
                                         { setOf (stereo) } }));
        c.prepareToPlay (rate, 4096);

        // A host's buffer holds the main input's channels, then the side chain's.
        std::vector<float*> channels { s.left.data() };
        if (stereo)
            channels.push_back (s.right.data());
        // The buffer needs writable pointers and the caller's key is const and used again for
        // other cases, so a copy goes in. Its vectors must not be resized after this, as channels
        // points into them. The key has to be at least as long as the signal.
        auto keyCopy = key != nullptr ? *key : fenlux::demo::Stereo {};
        if (keyChannels > 0)
            channels.push_back (keyCopy.left.data());
        if (keyChannels > 1)
            channels.push_back (keyCopy.right.data());

        juce::MidiBuffer midi;
        for (int pos = 0, b = 0; pos < (int) s.left.size(); ++b)
        {
            const auto n = std::min (blockSizes[(size_t) b % blockSizes.size()], (int) s.left.size() - pos);
            std::vector<float*> at;
            for (auto* channel : channels)
                at.push_back (channel + pos);
            // Stereo keyed by mono and mono keyed by stereo both make a buffer of three channels.
            // Only the bus layout set earlier tells the processor where the main input ends and
            // the key begins.
            juce::AudioBuffer<float> buffer (at.data(), (int) at.size(), n);
            c.processBlock (buffer, midi);
            pos += n;
        }
        return s;
    }

    // Compares by value with no tolerance, so a NaN in either signal makes it false.
    bool identical (const fenlux::demo::Stereo& a, const fenlux::demo::Stereo& b)  { return a.left == b.left && a.right == b.right; }
}

// The side-chain variant keyed by another signal is as exact as the formulas keyed by it, on every
// path: linked (average and louder), unlinked one to one, a mono key on a stereo bus (both
// channels' key) and a stereo key on a mono bus, RMS and SID; and the same bits at any block cut.
// Feedback keeps to its own output. With its side chain disabled it is the main plug-in, bit for bit.
TEST (ProcessorSideChain, IsAsExactAsTheFormulasKeyedAtAnyBlockCut)
{
    struct Case { const char* name; reference::Settings s; };
    // Threshold and ratio are set after the change, so no case can override them, and compression
    // is strong in all of them.
    auto with = [] (auto change) { reference::Settings s; change (s); s.threshold = -30; s.ratio = 8; return s; };
    const Case cases[] = {
        { "linked",     with ([] (auto&) {}) },
        { "max link",   with ([] (auto& s) { s.linkMax = true; }) },
        { "unlinked",   with ([] (auto& s) { s.stereoLink = false; }) },
        { "RMS, SID",   with ([] (auto& s) { s.rms = true; s.sidAmount = 1; s.sidTarget = 2; s.stereoLink = false; }) },
        { "SID attack", with ([] (auto& s) { s.sidAmount = 1; s.sidTarget = 1; s.attack = 0.1f; }) },
        { "feedback",   with ([] (auto& s) { s.feedback = true; }) },
    };

    const auto input = fenlux::demo::musicLike (rate, 2.0, 11);
    // A different seed and mix from the input, so an engine that listened to its own input instead
    // of the key would end up far from the formulas.
    const auto stereoKey = fenlux::demo::musicLike (rate, 2.0, 12, { 1.5, 0.4, 1.0, 1.0 });
    auto monoKey = stereoKey;
    monoKey.right.clear();
    auto monoInput = input;
    monoInput.right.clear();
    const struct { const char* name; const fenlux::demo::Stereo& in; const fenlux::demo::Stereo& key; } layouts[] {
        { "stereo keyed by stereo", input, stereoKey }, { "stereo keyed by mono", input, monoKey }, { "mono keyed by stereo", monoInput, stereoKey },
    };
    const std::vector<std::vector<int>> schedules = { { 512 }, { 1, 37, 4096, 256, 3 } };

    onEveryVectorPath ([&] (const char* path)
    {
        std::printf ("Keyed by a side chain, largest distance from the formulas in double precision, %s path:\n", path);

        for (const auto& layout : layouts)
        {
            for (const auto& k : cases)
            {
                const auto actual = processKeyed (k.s, layout.in, &layout.key, schedules[0]);
                const auto& in = layout.in;
                expectAsExactAsTheFormulas (actual, reference::process<float> (in.left, in.right, rate, k.s, layout.key.left, layout.key.right),
                                            reference::process<double> (in.left, in.right, rate, k.s, layout.key.left, layout.key.right),
                                            std::string (k.name) + ", " + layout.name);
                // The ragged cut is compared with the 512-sample render that was just held to the
                // formulas, so its accuracy follows without working the formulas out again.
                EXPECT_TRUE (identical (processKeyed (k.s, in, &layout.key, schedules[1]), actual)) << k.name << ", " << layout.name;
            }
        }

        // The two sides differ in both the plug-in variant and the block cut. The match therefore
        // also rests on the main plug-in's output not depending on block size, which has a test of
        // its own above.
        for (const auto& k : cases)
            EXPECT_TRUE (identical (processKeyed (k.s, input, nullptr, schedules[1]), process (k.s, input, schedules[0]))) << k.name << ", side chain off";
    });
}

// A key with NaN or infinite samples keys as if they were silence, at every sample.
TEST (ProcessorSideChain, NonFiniteKeySamplesKeyAsSilence)
{
    const auto input = fenlux::demo::musicLike (rate, 1.0, 11);
    auto poisoned = fenlux::demo::musicLike (rate, 1.0, 12);
    auto silenced = poisoned;
    for (size_t i = 24000; i < 24003; ++i)
    {
        poisoned.left[i] = std::numeric_limits<float>::quiet_NaN();
        poisoned.right[i] = -std::numeric_limits<float>::infinity();
        silenced.left[i] = silenced.right[i] = 0.0f;
    }

    // Linked, the two key channels are combined into one, where a single bad sample could spoil
    // both outputs; unlinked, each engine meets its own, NaN on the left and infinity on the
    // right.
    for (const bool linked : { true, false })
    {
        reference::Settings s;
        s.threshold = -30.0f;
        s.stereoLink = linked;
        const auto a = processKeyed (s, input, &poisoned, { 512 });
        // The whole output is compared, the bad samples' positions included. That is possible here
        // because only the key is spoiled and the audio itself stays finite, unlike in
        // NonFiniteInputLeavesLaterAudioUnharmed.
        EXPECT_TRUE (identical (a, processKeyed (s, input, &silenced, { 512 }))) << (linked ? "linked" : "unlinked");
        EXPECT_TRUE (std::all_of (a.left.begin(), a.left.end(), [] (float x) { return std::isfinite (x); }));
    }
}
