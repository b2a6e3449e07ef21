#pragma once

// EBU R128 loudness of mono or stereo audio as it streams by, in constant memory (ITU-R BS.1770-4,
// EBU Tech 3341 and 3342): the integrated loudness, the loudness range, the loudest momentary
// (400 ms) and short-term (3 s) windows, and the true peak. The K-weighting runs in double
// precision with the channels side by side; the true peak's interpolator in float, its outputs
// across the vector's lanes. No JUCE: the same Highway vector paths as the engine.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace fenlux
{

struct Loudness
{
    std::optional<double> integratedLufs;   // none for audio that stays below the gate
    double rangeLu = 0, truePeakDbtp = -std::numeric_limits<double>::infinity();
    std::optional<double> maxMomentaryLufs, maxShortTermLufs;   // the loudest 400 ms and 3 s windows
};

/** Meters interleaved mono or stereo audio. The figures do not depend on how the audio is cut
    into calls to add(). */
class LoudnessMeter
{
public:
    LoudnessMeter (int numChannels, double sampleRate);

    /** numFrames interleaved frames of the channels given at construction. */
    void add (const float* interleaved, int numFrames);

    /** numFrames into each of two meters, as add() would put them (the same figures): two stereo
        meters at one rate are K-weighted side by side, in vectors twice as wide where the CPU has them. */
    static void addTogether (LoudnessMeter& a, const float* x, LoudnessMeter& b, const float* y, int numFrames);

    Loudness result() const;

    /** The K-weighting: a high shelf (its numerator and poles) and the RLB high-pass, whose
        numerator is the second difference (its poles). */
    struct KWeighting { double b0, b1, b2, a1, a2, highPassA1, highPassA2; };

    /** The interpolator's phases that are not the samples themselves, each `tapsPerPhase` long:
        (factor - 1) x 12 taps at 4x, 1 x 24 at 2x. No output is larger than `reach` times the
        largest magnitude among the samples it reads. */
    static constexpr int maxTaps = 36;
    struct Interpolator { int factor = 1, tapsPerPhase = 0; float reach = 1; std::array<float, maxTaps> taps {}; };

private:
    // Block loudness from -70 LUFS up, in 0.01 LU steps; each bin keeps its count and its blocks'
    // summed energy, so that the gated means are exact but for blocks at the gate itself.
    struct Histogram
    {
        static constexpr double lowest = -70.0, step = 0.01;
        std::vector<double> energy = std::vector<double> (10000);
        std::vector<std::int64_t> count = std::vector<std::int64_t> (10000);

        void add (double blockEnergy);
        /** The mean energy of the blocks at or above `lufs`, and how many there are. */
        std::pair<double, std::int64_t> above (double lufs) const;
        /** The loudness below which `fraction` of the blocks at or above `lufs` lie. */
        double percentile (double lufs, double fraction) const;
    };

    void measurePeak (const float* interleaved, int numFrames);
    void weighed (int numFrames);   // K-weighted so many more frames of the segment
    void endSegment();

    static constexpr int chunk = 1024, padding = 64;   // padding: a vector's width past the end

    int channels, segmentLength;   // 100 ms of frames
    KWeighting weighting {};
    std::array<double, 16> filterStates {};  // the K-weighting's eight states, the channels side by side
    std::array<double, 2> segmentSum {};     // the K-weighted energy of this 100 ms, per channel
    int segmentFilled = 0;
    std::array<double, 30> segments {};      // the last 3 s of 100 ms mean energies, channels summed
    std::int64_t numSegments = 0;
    Histogram momentaryBlocks, shortTermBlocks;
    std::optional<double> maxMomentary, maxShortTerm;

    Interpolator interpolator;
    std::vector<float> recent;   // interleaved: the last taps' frames, then a chunk's
    float peak = 0;
};

} // namespace fenlux
