#pragma once

// The mix `fenlux demo` plays: deterministic audio that behaves like music (a kick and a bass line
// with a lot of low end, a brighter chord layer, loud and quiet passages, a stereo image), so that
// the compressor attacks, releases and keeps working rather than idling on silence or a sine. The
// tests and the benchmarks play it too.

#include <cmath>
#include <cstdint>
#include <vector>

namespace fenlux::demo
{

struct Stereo
{
    std::vector<float> left, right;
};

/** The balance of the layers: `low` scales the kick and bass, `bright` the chords and hats,
    `snare` a backbeat snare on beats two and four (none by default). */
struct Mix
{
    double low = 1.0, bright = 1.0, level = 0.85, snare = 0.0;
};

inline Stereo musicLike (double sampleRate, double seconds, std::uint32_t seed = 1, Mix mix = {})
{
    constexpr double twoPi = 6.283185307179586;
    const auto n = (size_t) (sampleRate * seconds);
    Stereo out { std::vector<float> (n), std::vector<float> (n) };

    std::uint32_t noiseState = seed * 2654435761u + 1u;
    auto noise = [&noiseState]
    {
        noiseState = noiseState * 1664525u + 1013904223u;
        return (double) (noiseState >> 8) / (double) (1u << 24) * 2.0 - 1.0;
    };

    const double beat = 0.5;                                // 120 bpm
    const double bassNotes[] = { 41.2, 41.2, 55.0, 49.0, 36.7, 41.2, 61.7, 55.0 };
    const double chordRoots[] = { 220.0, 196.0, 174.6, 196.0 };
    double bassPhase = 0, kickPhase = 0;

    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / sampleRate;
        const double inBeat = std::fmod (t, beat);
        const int beatIndex = (int) (t / beat);

        // Loud and quiet passages: four bars loud, two quiet, with a slow swell in between.
        const double bar = t / (4.0 * beat);
        const double section = std::fmod (bar, 6.0) < 4.0 ? 1.0 : 0.18;
        const double swell = 0.75 + 0.25 * std::sin (twoPi * t / 7.3);

        // Kick: a falling sine with a fast decay on every beat.
        const double kickFreq = 45.0 + 90.0 * std::exp (-inBeat * 30.0);
        kickPhase += twoPi * kickFreq / sampleRate;
        const double kick = std::sin (kickPhase) * std::exp (-inBeat * 9.0);

        // Bass line: a soft-clipped saw-ish tone, one note per beat.
        const double bassFreq = bassNotes[beatIndex % 8];
        bassPhase += twoPi * bassFreq / sampleRate;
        const double bass = std::tanh (2.0 * (std::sin (bassPhase) + 0.3 * std::sin (2.0 * bassPhase)))
                          * (0.6 + 0.4 * std::exp (-inBeat * 4.0));

        // Chords: three voices with a few harmonics, changing every bar; hats from noise.
        const double root = chordRoots[(int) bar % 4];
        double chord = 0;
        for (double ratio : { 1.0, 1.25, 1.5 })
            for (int h = 1; h <= 4; ++h)
                chord += std::sin (twoPi * root * ratio * h * t + ratio) / (3.0 * h * h);
        const double hat = noise() * std::exp (-std::fmod (t, beat * 0.5) * 60.0);

        // Snare: a short tone and a noise burst on the backbeat.
        const double snare = beatIndex % 2 == 1 ? (0.5 * std::sin (twoPi * 190.0 * inBeat) * std::exp (-inBeat * 35.0)
                                                   + 0.8 * noise() * std::exp (-inBeat * 22.0))
                                                : 0.0;

        const double common = mix.low * section * swell * (0.5 * kick + 0.3 * bass) + mix.snare * section * snare;
        out.left[i]  = (float) (mix.level * (common + mix.bright * section * (0.30 * chord + 0.15 * hat)));
        out.right[i] = (float) (mix.level * (common + mix.bright * section * (0.24 * chord - 0.18 * hat)));
    }

    return out;
}

} // namespace fenlux::demo
