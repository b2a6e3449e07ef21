// The loudness meter held to libebur128 (its exact mode, every block kept) on the same signals: EBU
// Tech 3341's and 3342's cases, synthesised from their descriptions, and music-like and speech-like
// audio at 44.1 to 192 kHz, mono and stereo, on every vector path this CPU has. Cross builds, which
// have no libebur128 for their target, hold it to the documents' own figures alone.

#include "DemoMix.h"
#include "LoudnessMeter.h"
#include "VectorPaths.h"

#include <gtest/gtest.h>

#ifndef FENLUX_LOUDNESS_ORACLE
 #define FENLUX_LOUDNESS_ORACLE 1
#endif
#if FENLUX_LOUDNESS_ORACLE
 #include <ebur128.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
using fenlux::Loudness;
using fenlux::LoudnessMeter;

constexpr double twoPi = 6.283185307179586;

struct Signal
{
    int channels;
    double rate;
    std::vector<float> interleaved;

    int frames() const  { return (int) (interleaved.size() / (size_t) channels); }
};

/** Stretches of a 1 kHz sine (or another frequency and phase), each at its level in dBFS, the
    channels alike. */
struct Tone { double seconds, dbfs, hz = 1000.0, phase = 0.0; };

Signal tones (int channels, double rate, const std::vector<Tone>& parts)
{
    Signal s { channels, rate, {} };
    for (const auto& t : parts)
        for (int i = 0; i < (int) (t.seconds * rate); ++i)
        {
            const auto x = (float) (std::pow (10.0, t.dbfs / 20.0) * std::sin (twoPi * t.hz * i / rate + t.phase));
            for (int ch = 0; ch < channels; ++ch)
                s.interleaved.push_back (x);
        }
    return s;
}

Signal music (int channels, double rate, double seconds)
{
    const auto mix = fenlux::demo::musicLike (rate, seconds, 7);
    Signal s { channels, rate, {} };
    for (size_t i = 0; i < mix.left.size(); ++i)
    {
        s.interleaved.push_back (mix.left[i]);
        if (channels == 2)
            s.interleaved.push_back (mix.right[i]);
    }
    return s;
}

/** Speech-like: noise through two formant resonators that wander, in syllables about four a
    second, phrases of a few seconds between pauses; the channels differ a little. */
Signal speech (int channels, double rate, double seconds)
{
    Signal s { channels, rate, {} };
    std::uint32_t state = 12345u;
    const auto noise = [&state]
    {
        state = state * 1664525u + 1013904223u;
        return (double) (state >> 8) / (double) (1u << 24) * 2.0 - 1.0;
    };

    struct Resonator { double y1 = 0, y2 = 0; };
    Resonator first, second;
    const auto resonate = [rate] (Resonator& r, double x, double hz)
    {
        const auto pole = std::exp (-twoPi * 120.0 / rate), c = 2.0 * pole * std::cos (twoPi * hz / rate);
        const auto y = (1.0 - pole) * x + c * r.y1 - pole * pole * r.y2;
        r.y2 = r.y1;
        r.y1 = y;
        return y;
    };

    for (int i = 0; i < (int) (seconds * rate); ++i)
    {
        const auto t = i / rate;
        const auto phrase = std::fmod (t, 4.7);
        const auto talking = phrase < 3.5 ? 1.0 : 0.0;
        const auto syllable = std::pow (std::sin (twoPi * 2.1 * t), 2.0) * (0.6 + 0.4 * std::sin (twoPi * 0.23 * t));
        const auto source = noise() * talking * syllable;
        const auto voice = 3.0 * resonate (first, source, 500.0 + 200.0 * std::sin (twoPi * 1.3 * t))
                         + 2.0 * resonate (second, source, 1500.0 + 600.0 * std::sin (twoPi * 0.9 * t));
        for (int ch = 0; ch < channels; ++ch)
            s.interleaved.push_back ((float) (voice * (ch == 0 ? 1.0 : 0.8)));
    }
    return s;
}

/** The meter's figures, the audio given to it in pieces of `piece` frames (the whole of it by default). */
Loudness measure (const Signal& s, int piece = 0)
{
    LoudnessMeter meter (s.channels, s.rate);
    piece = piece > 0 ? piece : std::max (1, s.frames());
    for (int done = 0; done < s.frames(); done += piece)
        meter.add (s.interleaved.data() + (size_t) done * (size_t) s.channels, std::min (piece, s.frames() - done));
    return meter.result();
}

struct Case
{
    std::string name;
    Signal signal;
    std::optional<double> integrated = {}, range = {}, truePeak = {};   // what the case's document says, where it says
};

void expectAsDocumented (const Case& c)
{
    onEveryVectorPath ([&] (const char* path)
    {
        const auto l = measure (c.signal);
        const auto what = c.name + " on " + path;
        if (c.integrated.has_value())
            EXPECT_NEAR (l.integratedLufs.value_or (0.0), *c.integrated, 0.1) << what << ", integrated as documented";
        if (c.range.has_value())
            EXPECT_NEAR (l.rangeLu, *c.range, 1.0) << what << ", range as documented";
        if (c.truePeak.has_value())
            EXPECT_NEAR (l.truePeakDbtp, *c.truePeak, 0.4) << what << ", true peak as documented";
    });
}

#if FENLUX_LOUDNESS_ORACLE
/** libebur128's figures, with the loudest momentary and short-term loudness read every 100 ms. */
Loudness oracle (const Signal& s)
{
    auto* st = ebur128_init ((unsigned) s.channels, (unsigned long) s.rate,
                             EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_M | EBUR128_MODE_S);
    Loudness l;
    const auto hop = (int) ((s.rate + 5.0) / 10.0);
    for (int done = 0; done + hop <= s.frames(); done += hop)
    {
        ebur128_add_frames_float (st, s.interleaved.data() + (size_t) done * (size_t) s.channels, (size_t) hop);
        double v = 0;
        if (ebur128_loudness_momentary (st, &v) == EBUR128_SUCCESS && std::isfinite (v))
            l.maxMomentaryLufs = std::max (l.maxMomentaryLufs.value_or (-HUGE_VAL), v);
        if (ebur128_loudness_shortterm (st, &v) == EBUR128_SUCCESS && std::isfinite (v))
            l.maxShortTermLufs = std::max (l.maxShortTermLufs.value_or (-HUGE_VAL), v);
    }

    double v = 0;
    if (ebur128_loudness_global (st, &v) == EBUR128_SUCCESS && std::isfinite (v))
        l.integratedLufs = v;
    if (ebur128_loudness_range (st, &v) == EBUR128_SUCCESS)
        l.rangeLu = v;
    double peak = 0;
    for (int ch = 0; ch < s.channels; ++ch)
        if (ebur128_true_peak (st, (unsigned) ch, &v) == EBUR128_SUCCESS)
            peak = std::max (peak, v);
    if (peak > 0)
        l.truePeakDbtp = 20.0 * std::log10 (peak);
    ebur128_destroy (&st);
    return l;
}

void expectNear (const std::optional<double>& meter, const std::optional<double>& reference, double tolerance, const std::string& what)
{
    ASSERT_EQ (meter.has_value(), reference.has_value()) << what;
    if (reference.has_value())
        EXPECT_NEAR (*meter, *reference, tolerance) << what;
}

void expectAsLibebur128 (const Case& c)
{
    const auto reference = oracle (c.signal);
    std::array<double, 5> worst {};   // integrated, momentary, short-term, range, true peak
    const auto distance = [] (const std::optional<double>& a, const std::optional<double>& b)
    {
        return a.has_value() && b.has_value() ? std::abs (*a - *b) : 0.0;
    };

    onEveryVectorPath ([&] (const char* path)
    {
        const auto l = measure (c.signal);
        const auto what = c.name + " on " + path;
        const std::array<double, 5> now { distance (l.integratedLufs, reference.integratedLufs),
                                          distance (l.maxMomentaryLufs, reference.maxMomentaryLufs),
                                          distance (l.maxShortTermLufs, reference.maxShortTermLufs),
                                          std::abs (l.rangeLu - reference.rangeLu),
                                          distance (l.truePeakDbtp, reference.truePeakDbtp) };
        for (size_t i = 0; i < worst.size(); ++i)
            worst[i] = std::max (worst[i], now[i]);
        expectNear (l.integratedLufs, reference.integratedLufs, 0.01, what + ", integrated");
        expectNear (l.maxMomentaryLufs, reference.maxMomentaryLufs, 0.01, what + ", loudest momentary");
        expectNear (l.maxShortTermLufs, reference.maxShortTermLufs, 0.01, what + ", loudest short-term");
        EXPECT_NEAR (l.rangeLu, reference.rangeLu, 0.05) << what << ", range";
        EXPECT_NEAR (l.truePeakDbtp, reference.truePeakDbtp, 0.05) << what << ", true peak";
    });

    std::printf ("loudness %s: from libebur128 by %.1e LU integrated, %.1e momentary, %.1e short-term, "
                 "%.1e range, %.1e dB true peak\n", c.name.c_str(), worst[0], worst[1], worst[2], worst[3], worst[4]);
}
#else
void expectAsLibebur128 (const Case&) {}
#endif
} // namespace

// EBU Tech 3341: stereo sines, gated stretches around a loud one, a true peak between samples (and
// that peak again where its samples are lower than one before: the interpolator may not pass it over).
TEST (Loudness, ReadsTech3341CasesAsLibebur128AndAsDocumented)
{
    const Case cases[] {
        { "1 kHz at -23 dBFS", tones (2, 48000, { { 20, -23 } }), -23.0 },
        { "1 kHz at -33 dBFS", tones (2, 48000, { { 20, -33 } }), -33.0 },
        { "-36, -23, -36 dBFS: the relative gate", tones (2, 48000, { { 10, -36 }, { 60, -23 }, { 10, -36 } }), -23.0 },
        { "-72 to -23 dBFS and back: both gates", tones (2, 48000, { { 10, -72 }, { 10, -36 }, { 60, -23 }, { 10, -36 }, { 10, -72 } }), -23.0 },
        { "12 kHz at 45 degrees: the peak between samples", tones (2, 48000, { { 5, -6.0, 12000.0, twoPi / 8.0 } }), {}, {}, -6.0 },
        { "1 kHz at 0 dBFS, mono at 44.1 kHz", tones (1, 44100, { { 5, 0.0 } }), {}, {}, 0.0 },
        { "12 kHz at 45 degrees, its samples below an earlier peak", tones (2, 48000, { { 1, -2.0, 1000.0, twoPi / 4.0 }, { 5, -1.0, 12000.0, twoPi / 8.0 } }), {}, {}, -1.0 },
    };
    for (const auto& c : cases)
    {
        expectAsDocumented (c);
        expectAsLibebur128 (c);
    }
}

// EBU Tech 3342: the loudness range of level steps, 20 s each.
TEST (Loudness, ReadsTech3342CasesAsLibebur128AndAsDocumented)
{
    const Case cases[] {
        { "-20 then -30 dBFS", tones (2, 48000, { { 20, -20 }, { 20, -30 } }), {}, 10.0 },
        { "-20 then -15 dBFS", tones (2, 48000, { { 20, -20 }, { 20, -15 } }), {}, 5.0 },
        { "-40 then -20 dBFS", tones (2, 48000, { { 20, -40 }, { 20, -20 } }), {}, 20.0 },
        { "-50 to -20 dBFS and back in 15 dB steps", tones (2, 48000, { { 20, -50 }, { 20, -35 }, { 20, -20 }, { 20, -35 }, { 20, -50 } }), {}, 15.0 },
    };
    for (const auto& c : cases)
    {
        expectAsDocumented (c);
        expectAsLibebur128 (c);
    }
}

// Each gate with a stretch just above it and just below it, where a meter that gates at the wrong
// level, or compares the wrong way, takes or leaves it: the absolute gate (-70 LUFS) for both
// figures; the relative gates, -10 LU for the integrated loudness and -20 LU for the range. Of two
// equal stretches at L and Q, Q is at a relative gate of -g LU where its power is the mean power
// less g dB: Q = L - 10 log10 (2 10^(g/10) - 1).
TEST (Loudness, EachGateTakesWhatIsJustAboveItAndLeavesWhatIsJustBelow)
{
    const auto relativeGateOf = [] (double loud, double gate) { return loud - 10.0 * std::log10 (2.0 * std::pow (10.0, gate / 10.0) - 1.0); };
    const auto integratedGate = relativeGateOf (-23.0, 10.0), rangeGate = relativeGateOf (-20.0, 20.0);
    const auto pairAround = [] (double gate, auto signalAt)
    {
        const auto name = [gate] (const char* where)
        {
            char text[64];
            std::snprintf (text, sizeof (text), "just %s the gate at %.2f LUFS", where, gate);
            return std::string (text);
        };
        return std::array<Case, 2> { Case { name ("above"), signalAt (gate + 0.25) }, Case { name ("below"), signalAt (gate - 0.25) } };
    };

    const auto absolute = pairAround (-70.0, [] (double q) { return tones (2, 48000, { { 10, q } }); });
    const auto integrated = pairAround (integratedGate, [] (double q) { return tones (2, 48000, { { 20, -23 }, { 20, q } }); });
    const auto range = pairAround (rangeGate, [] (double q) { return tones (2, 48000, { { 20, -20 }, { 20, q } }); });

    for (const auto* pair : { &absolute, &integrated, &range })
        for (const auto& c : *pair)
            expectAsLibebur128 (c);

    // What each gate does with the stretch: counted above it, not below.
    EXPECT_TRUE (measure (absolute[0].signal).integratedLufs.has_value());
    EXPECT_FALSE (measure (absolute[1].signal).integratedLufs.has_value());
    EXPECT_LT (*measure (integrated[0].signal).integratedLufs, *measure (integrated[1].signal).integratedLufs - 2.0);
    EXPECT_GT (measure (range[0].signal).rangeLu, measure (range[1].signal).rangeLu + 10.0);
}

// Programme material at the rates and channel counts fenlux reads: each interpolator (4x, 2x, none)
// and both K-weighting lanes' uses.
TEST (Loudness, ReadsMusicAndSpeechAsLibebur128)
{
    if (! FENLUX_LOUDNESS_ORACLE)
        GTEST_SKIP() << "no libebur128 for this target";

    const Case cases[] {
        { "music, stereo, 44.1 kHz", music (2, 44100, 40) },
        { "music, mono, 48 kHz", music (1, 48000, 40) },
        { "music, stereo, 96 kHz", music (2, 96000, 40) },
        { "music, stereo, 192 kHz", music (2, 192000, 20) },
        { "speech, stereo, 48 kHz", speech (2, 48000, 40) },
        { "speech, mono, 44.1 kHz", speech (1, 44100, 40) },
        { "speech, mono, 88.2 kHz", speech (1, 88200, 40) },
    };
    for (const auto& c : cases)
        expectAsLibebur128 (c);
}

// The figures are a function of the audio: the same bits however it is cut into calls.
TEST (Loudness, FiguresDoNotDependOnHowTheAudioIsCut)
{
    for (const auto& s : { music (2, 48000, 8), speech (1, 96000, 8) })
    {
        const auto whole = measure (s);
        for (int piece : { 1, 7, 1023, 1025, 4800 })
        {
            const auto cut = measure (s, piece);
            EXPECT_EQ (cut.integratedLufs, whole.integratedLufs) << piece;
            EXPECT_EQ (cut.rangeLu, whole.rangeLu) << piece;
            EXPECT_EQ (cut.truePeakDbtp, whole.truePeakDbtp) << piece;
            EXPECT_EQ (cut.maxMomentaryLufs, whole.maxMomentaryLufs) << piece;
            EXPECT_EQ (cut.maxShortTermLufs, whole.maxShortTermLufs) << piece;
        }
    }
}

void expectSameFigures (const Loudness& a, const Loudness& b, const std::string& what)
{
    EXPECT_EQ (a.integratedLufs, b.integratedLufs) << what;
    EXPECT_EQ (a.rangeLu, b.rangeLu) << what;
    EXPECT_EQ (a.truePeakDbtp, b.truePeakDbtp) << what;
    EXPECT_EQ (a.maxMomentaryLufs, b.maxMomentaryLufs) << what;
    EXPECT_EQ (a.maxShortTermLufs, b.maxShortTermLufs) << what;
}

// Two meters fed together give each the figures it has alone, to the bit, on every path: in step
// or not (one fed a stretch of its own first, so that their 100 ms segments end apart), and where
// they cannot run side by side (mono, or two rates).
TEST (Loudness, MetersFedTogetherReadAsEachAlone)
{
    const struct { Signal first, second; int headStart; } cases[] {
        { music (2, 48000, 8), speech (2, 48000, 8), 0 },
        { music (2, 44100, 8), speech (2, 44100, 8), 1234 },
        { music (2, 48000, 8), speech (1, 48000, 8), 0 },
        { music (2, 48000, 8), music (2, 96000, 4), 0 },
    };
    onEveryVectorPath ([&] (const char* path)
    {
        for (const auto& c : cases)
        {
            const auto what = std::string (path) + ", " + std::to_string (c.first.channels) + " + " + std::to_string (c.second.channels)
                            + " channels, head start " + std::to_string (c.headStart);
            LoudnessMeter a (c.first.channels, c.first.rate), b (c.second.channels, c.second.rate);
            a.add (c.first.interleaved.data(), c.headStart);
            const auto frames = std::min (c.first.frames() - c.headStart, c.second.frames());
            for (int done = 0, piece = 1; done < frames; done += piece, piece = piece * 7 % 5003 + 1)
            {
                piece = std::min (piece, frames - done);
                LoudnessMeter::addTogether (a, c.first.interleaved.data() + (size_t) (c.headStart + done) * (size_t) c.first.channels,
                                            b, c.second.interleaved.data() + (size_t) done * (size_t) c.second.channels, piece);
            }

            Signal first = c.first, second = c.second;
            first.interleaved.resize ((size_t) (c.headStart + frames) * (size_t) first.channels);
            second.interleaved.resize ((size_t) frames * (size_t) second.channels);
            expectSameFigures (a.result(), measure (first), what + ", first");
            expectSameFigures (b.result(), measure (second), what + ", second");
        }
    });
}

// Too short or too quiet to gate: no integrated loudness and no range. A short sound still has a
// loudest momentary and short-term window, read with the silence before it; silence has neither,
// nor a peak.
TEST (Loudness, SilenceAndShortOrQuietAudioHaveNoLoudness)
{
    const struct { Signal signal; bool shortTerm; } cases[] {
        { { 2, 48000, {} }, false },
        { { 2, 48000, std::vector<float> (2 * 48000) }, false },
        { tones (1, 48000, { { 0.3, -20 } }), true },
        { tones (2, 44100, { { 5, -80 } }), true },
    };
    for (const auto& c : cases)
    {
        const auto l = measure (c.signal);
        EXPECT_FALSE (l.integratedLufs.has_value());
        EXPECT_EQ (l.rangeLu, 0.0);
        EXPECT_EQ (l.maxShortTermLufs.has_value(), c.shortTerm);
        EXPECT_EQ (l.maxMomentaryLufs.has_value(), c.shortTerm);
    }
    EXPECT_EQ (measure (cases[1].signal).truePeakDbtp, -HUGE_VAL);
}
