// The loudness meter: its two loops (the K-weighting, the true peak's interpolator) compiled for
// every instruction set this build runs, as the engine's block path is, and the gating around them.

// The interpolator keeps its sums in an array of vectors, which the sizeless vectors of SVE and
// RISC-V's V cannot be: on arm64 the meter runs on NEON.
#ifndef HWY_DISABLED_TARGETS
 #define HWY_DISABLED_TARGETS (HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128 | HWY_RVV)
#endif

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "LoudnessMeter.cpp"
#include <hwy/foreach_target.h>   // must come before highway.h
#include <hwy/highway.h>

#include "LoudnessMeter.h"

HWY_BEFORE_NAMESPACE();

namespace fenlux::loudness::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

/** Each frame's samples as the K-weighting's lanes take them: mono in every lane, a stereo pair,
    or two stereo pairs side by side. */
struct Mono
{
    const float* in;
    template <class D> hn::Vec<D> operator() (D d, int i) const  { return hn::Set (d, (double) in[i]); }
};

struct Stereo
{
    const float* in;
    template <class D> hn::Vec<D> operator() (D d, int i) const  { return hn::PromoteTo (d, hn::LoadU (hn::Rebind<float, D>(), in + 2 * i)); }
};

struct TwoStereo
{
    const float *first, *second;
    template <class D> hn::Vec<D> operator() (D d, int i) const
    {
        const hn::Half<D> half;
        return hn::Combine (d, Stereo { second } (half, i), Stereo { first } (half, i));
    }
};

/** Runs numFrames through the K-weighting, each channel in its own lane, and adds the squares of
    what comes out to sums. The high-pass's zeros come first (its numerator is the second
    difference), then the shelf's numerator, then each section's poles: so every output waits on
    the one before through a single multiply-add, all the rest being known a sample earlier. The
    eight states lie a vector's width apart. */
template <class D, class Input>
void kWeight (D d, const LoudnessMeter::KWeighting& k, double* states, Input input, int numFrames, double* sums)
{
    const auto lanes = hn::Lanes (d);
    const auto b0 = hn::Set (d, k.b0), b1 = hn::Set (d, k.b1), b2 = hn::Set (d, k.b2);
    const auto a1 = hn::Set (d, k.a1), a2 = hn::Set (d, k.a2), highA1 = hn::Set (d, k.highPassA1), highA2 = hn::Set (d, k.highPassA2);

    // The last input, first difference and second differences; the shelf's last two outputs; the
    // high-pass's last two.
    auto x1 = hn::LoadU (d, states), e1 = hn::LoadU (d, states + lanes), d1 = hn::LoadU (d, states + 2 * lanes), d2 = hn::LoadU (d, states + 3 * lanes);
    auto v1 = hn::LoadU (d, states + 4 * lanes), v2 = hn::LoadU (d, states + 5 * lanes), z1 = hn::LoadU (d, states + 6 * lanes), z2 = hn::LoadU (d, states + 7 * lanes);
    auto sum = hn::LoadU (d, sums);

    for (int i = 0; i < numFrames; ++i)
    {
        const auto x = input (d, i);
        const auto e = hn::Sub (x, x1);
        const auto dd = hn::Sub (e, e1);
        const auto u = hn::MulAdd (b2, d2, hn::MulAdd (b1, d1, hn::Mul (b0, dd)));
        const auto v = hn::NegMulAdd (a1, v1, hn::NegMulAdd (a2, v2, u));
        const auto z = hn::NegMulAdd (highA1, z1, hn::NegMulAdd (highA2, z2, v));
        sum = hn::MulAdd (z, z, sum);

        x1 = x;
        e1 = e;
        d2 = d1;
        d1 = dd;
        v2 = v1;
        v1 = v;
        z2 = z1;
        z1 = z;
    }

    for (const auto& [v, at] : { std::pair { x1, 0 }, { e1, 1 }, { d1, 2 }, { d2, 3 }, { v1, 4 }, { v2, 5 }, { z1, 6 }, { z2, 7 } })
        hn::StoreU (v, d, states + (size_t) at * lanes);
    hn::StoreU (sum, d, sums);
}

/** Two stereo meters' K-weighting: their four channels side by side where a vector holds four
    doubles (the recursions' latency then serves both), one meter after the other where it holds
    two. The same arithmetic in each lane either way. */
template <class D>
void kWeightTwo (D d, const LoudnessMeter::KWeighting& k, double* firstStates, const float* first, double* secondStates,
                 const float* second, int n, double* firstSums, double* secondSums)
{
    if constexpr (hn::MaxLanes (d) >= 4)
    {
        double states[8 * 4], sums[4];
        for (size_t j = 0; j < 8 * 2; ++j)
        {
            states[j / 2 * 4 + j % 2] = firstStates[j];
            states[j / 2 * 4 + 2 + j % 2] = secondStates[j];
        }
        for (size_t c = 0; c < 2; ++c)
        {
            sums[c] = firstSums[c];
            sums[2 + c] = secondSums[c];
        }

        kWeight (d, k, states, TwoStereo { first, second }, n, sums);

        for (size_t j = 0; j < 8 * 2; ++j)
        {
            firstStates[j] = states[j / 2 * 4 + j % 2];
            secondStates[j] = states[j / 2 * 4 + 2 + j % 2];
        }
        for (size_t c = 0; c < 2; ++c)
        {
            firstSums[c] = sums[c];
            secondSums[c] = sums[2 + c];
        }
    }
    else
    {
        kWeight (hn::FixedTag<double, 2>(), k, firstStates, Stereo { first }, n, firstSums);
        kWeight (hn::FixedTag<double, 2>(), k, secondStates, Stereo { second }, n, secondSums);
    }
}

static void kWeightMono (const LoudnessMeter::KWeighting& k, double* states, const float* in, int n, double* sums)
{
    kWeight (hn::FixedTag<double, 2>(), k, states, Mono { in }, n, sums);
}

static void kWeightStereo (const LoudnessMeter::KWeighting& k, double* states, const float* in, int n, double* sums)
{
    kWeight (hn::FixedTag<double, 2>(), k, states, Stereo { in }, n, sums);
}

static void kWeightTwoStereo (const LoudnessMeter::KWeighting& k, double* firstStates, const float* first, double* secondStates,
                              const float* second, int n, double* firstSums, double* secondSums)
{
    kWeightTwo (hn::CappedTag<double, 4>(), k, firstStates, first, secondStates, second, n, firstSums, secondSums);
}

/** The largest magnitude among x[0..n) and the interpolator's other phases there, each output in
    a lane of its own: y[p](i) = sum over k of taps[p][k] x[i - k stride]. x holds interleaved
    channels (stride of them), so each lane filters its own channel; it holds taps - 1 frames
    before it and a vector's width after n. A stretch whose samples, those before it that its
    outputs read included, are all too small for any output to reach the peak so far (reach times
    the largest of them below it) is passed over: the peak comes out the same. */
template <int phases, int taps>
float peakOf (const float* x, int n, int stride, const float* coefficients, float reach, float peak)
{
    const hn::ScalableTag<float> d;
    const auto lanes = (int) hn::Lanes (d);
    using V = decltype (hn::Zero (d));
    auto top = hn::Set (d, peak);
    constexpr int stretch = 256;   // floats: a whole number of vectors on every target

    for (int start = 0; start < n; start += stretch)
    {
        const auto end = std::min (n, start + stretch);

        if (phases > 0)
        {
            // Samples not below the limit, NaN among them, are not passed over.
            const auto limit = hn::Set (d, hn::GetLane (hn::MaxOfLanes (d, top)) / reach);
            auto notBelow = hn::FirstN (d, 0);
            for (int j = start - (taps - 1) * stride; j < end; j += lanes)
                notBelow = hn::Or (notBelow, hn::AndNot (hn::Lt (hn::Abs (hn::LoadU (d, x + j)), limit), hn::FirstN (d, (size_t) (end - j))));
            if (hn::AllFalse (d, notBelow))
                continue;
        }

        for (int i = start; i < end; i += lanes)
        {
            // A plain array: its vectors are made here, under this instruction set's attributes.
            V y[phases > 0 ? (size_t) phases : 1];
            for (int p = 0; p < phases; ++p)
                y[p] = hn::Zero (d);

            for (int k = 0; k < taps; ++k)
            {
                const auto earlier = hn::LoadU (d, x + i - k * stride);
                for (int p = 0; p < phases; ++p)
                    y[p] = hn::MulAdd (hn::Set (d, coefficients[p * taps + k]), earlier, y[p]);
            }

            auto magnitude = hn::Abs (hn::LoadU (d, x + i));
            for (int p = 0; p < phases; ++p)
                magnitude = hn::Max (magnitude, hn::Abs (y[p]));
            top = hn::Max (top, hn::IfThenElseZero (hn::FirstN (d, (size_t) (end - i)), magnitude));
        }
    }

    return hn::GetLane (hn::MaxOfLanes (d, top));
}

static float truePeak (const LoudnessMeter::Interpolator& q, const float* x, int n, int stride, float peak)
{
    switch (q.factor)
    {
        case 4:  return peakOf<3, 12> (x, n, stride, q.taps.data(), q.reach, peak);
        case 2:  return peakOf<1, 24> (x, n, stride, q.taps.data(), q.reach, peak);
        default: return peakOf<0, 0> (x, n, stride, q.taps.data(), q.reach, peak);
    }
}
} // namespace fenlux::loudness::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#if HWY_ONCE

#include <algorithm>
#include <cmath>
#include <cstring>


namespace fenlux
{
namespace loudness
{
    HWY_EXPORT (kWeightMono);
    HWY_EXPORT (kWeightStereo);
    HWY_EXPORT (kWeightTwoStereo);
    HWY_EXPORT (truePeak);

    constexpr double pi = 3.141592653589793;
    constexpr double absoluteGate = -70.0, integratedRelativeGate = -10.0, rangeRelativeGate = -20.0;

    static double lufsOf (double meanEnergy)   { return -0.691 + 10.0 * std::log10 (meanEnergy); }
}

using namespace loudness;

//==============================================================================
void LoudnessMeter::Histogram::add (double blockEnergy)
{
    if (! (blockEnergy > 0))
        return;

    const auto lufs = lufsOf (blockEnergy);
    if (lufs < lowest)
        return;

    const auto bin = std::min ((size_t) ((lufs - lowest) / step), energy.size() - 1);
    energy[bin] += blockEnergy;
    count[bin] += 1;
}

std::pair<double, std::int64_t> LoudnessMeter::Histogram::above (double lufs) const
{
    const auto first = (size_t) std::clamp (std::floor ((lufs - lowest) / step), 0.0, (double) energy.size());
    double sum = 0;
    std::int64_t n = 0;
    for (auto bin = first; bin < energy.size(); ++bin)
    {
        sum += energy[bin];
        n += count[bin];
    }
    return { n > 0 ? sum / (double) n : 0.0, n };
}

double LoudnessMeter::Histogram::percentile (double lufs, double fraction) const
{
    const auto first = (size_t) std::clamp (std::floor ((lufs - lowest) / step), 0.0, (double) count.size());
    std::int64_t total = 0;
    for (auto bin = first; bin < count.size(); ++bin)
        total += count[bin];

    const auto wanted = (std::int64_t) std::llround ((double) (total - 1) * fraction);
    std::int64_t seen = 0;
    for (auto bin = first; bin < count.size(); ++bin)
    {
        seen += count[bin];
        if (seen > wanted)
            return lowest + ((double) bin + 0.5) * step;
    }
    return lowest;
}

//==============================================================================
LoudnessMeter::LoudnessMeter (int numChannels, double sampleRate)
    : channels (std::clamp (numChannels, 1, 2)),
      segmentLength (std::max (1, (int) ((sampleRate + 5.0) / 10.0)))
{
    // The K-weighting: a high shelf (+4 dB above some 1.5 kHz) and the RLB high-pass (38 Hz),
    // from their analogue prototypes by the bilinear transform at this rate; at 48 kHz these are
    // BS.1770's published coefficients.
    {
        const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        const auto k = std::tan (pi * f0 / sampleRate);
        const auto vh = std::pow (10.0, gainDb / 20.0);
        const auto vb = std::pow (vh, 0.4996667741545416);
        const auto a0 = 1.0 + k / q + k * k;
        weighting.b0 = (vh + vb * k / q + k * k) / a0;
        weighting.b1 = 2.0 * (k * k - vh) / a0;
        weighting.b2 = (vh - vb * k / q + k * k) / a0;
        weighting.a1 = 2.0 * (k * k - 1.0) / a0;
        weighting.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const auto k = std::tan (pi * f0 / sampleRate);
        const auto a0 = 1.0 + k / q + k * k;
        weighting.highPassA1 = 2.0 * (k * k - 1.0) / a0;
        weighting.highPassA2 = (1.0 - k / q + k * k) / a0;
    }

    // The true peak's interpolator: 49 taps of a Hann-windowed sinc cut at the input's Nyquist
    // frequency, upsampling 4 times below 96 kHz, twice below 192 kHz; above, the samples alone.
    // Tap j belongs to phase j mod factor. Phase 0's sinc is zero but at its centre, where it is
    // 1: that phase is the samples themselves, so only the others are filtered.
    constexpr int length = 49;
    interpolator.factor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;
    const auto factor = interpolator.factor;
    interpolator.tapsPerPhase = factor > 1 ? (length - 1) / factor : 0;
    for (int j = 0; j < length; ++j)
    {
        if (j % factor == 0)
            continue;

        const auto m = (j - (length - 1) / 2) * pi / factor;
        const auto window = 0.5 * (1.0 - std::cos (2.0 * pi * j / (length - 1)));
        interpolator.taps[(size_t) ((j % factor - 1) * interpolator.tapsPerPhase + j / factor)] = (float) (std::sin (m) / m * window);
    }

    // How far an output can rise above the samples it reads: the largest sum of a phase's tap
    // magnitudes, and room for the float sum's rounding (some 1e-6 of it).
    double reach = 1.0;
    for (int p = 0; p < factor - 1; ++p)
    {
        double sum = 0;
        for (int k = 0; k < interpolator.tapsPerPhase; ++k)
            sum += std::abs ((double) interpolator.taps[(size_t) (p * interpolator.tapsPerPhase + k)]);
        reach = std::max (reach, sum);
    }
    interpolator.reach = (float) (reach * (1.0 + 1.0e-4));

    const auto history = std::max (0, interpolator.tapsPerPhase - 1) * channels;
    recent.assign ((size_t) (history + chunk * channels + padding), 0.0f);
}

void LoudnessMeter::add (const float* interleaved, int numFrames)
{
    for (int done = 0; done < numFrames;)
    {
        const auto n = std::min (chunk, numFrames - done);
        const auto* in = interleaved + (size_t) done * (size_t) channels;
        measurePeak (in, n);

        for (int i = 0; i < n;)
        {
            const auto m = std::min (n - i, segmentLength - segmentFilled);
            if (channels == 2)
                HWY_DYNAMIC_DISPATCH (kWeightStereo) (weighting, filterStates.data(), in + 2 * i, m, segmentSum.data());
            else
                HWY_DYNAMIC_DISPATCH (kWeightMono) (weighting, filterStates.data(), in + i, m, segmentSum.data());

            i += m;
            weighed (m);
        }

        done += n;
    }
}

void LoudnessMeter::addTogether (LoudnessMeter& a, const float* x, LoudnessMeter& b, const float* y, int numFrames)
{
    // Side by side, the two take the same K-weighting.
    if (a.channels != 2 || b.channels != 2 || std::memcmp (&a.weighting, &b.weighting, sizeof (KWeighting)) != 0)
    {
        a.add (x, numFrames);
        b.add (y, numFrames);
        return;
    }

    for (int done = 0; done < numFrames;)
    {
        const auto n = std::min (chunk, numFrames - done);
        a.measurePeak (x + 2 * done, n);
        b.measurePeak (y + 2 * done, n);

        for (int i = done; i < done + n;)
        {
            const auto m = std::min ({ done + n - i, a.segmentLength - a.segmentFilled, b.segmentLength - b.segmentFilled });
            HWY_DYNAMIC_DISPATCH (kWeightTwoStereo) (a.weighting, a.filterStates.data(), x + 2 * i, b.filterStates.data(), y + 2 * i, m,
                                                a.segmentSum.data(), b.segmentSum.data());
            i += m;
            a.weighed (m);
            b.weighed (m);
        }

        done += n;
    }
}

void LoudnessMeter::measurePeak (const float* in, int n)
{
    // The frames after the ones before them, then the newest of them kept for the next.
    const auto history = std::max (0, interpolator.tapsPerPhase - 1) * channels;
    const auto samples = n * channels;
    std::copy (in, in + samples, recent.begin() + history);
    peak = HWY_DYNAMIC_DISPATCH (truePeak) (interpolator, recent.data() + history, samples, channels, peak);
    std::memmove (recent.data(), recent.data() + samples, (size_t) history * sizeof (float));
}

void LoudnessMeter::weighed (int n)
{
    segmentFilled += n;
    if (segmentFilled == segmentLength)
        endSegment();
}

void LoudnessMeter::endSegment()
{
    // Mono runs in both lanes: its energy is the first's alone.
    segments[(size_t) (numSegments % 30)] = (segmentSum[0] + (channels == 2 ? segmentSum[1] : 0.0)) / segmentLength;
    segmentSum = {};
    segmentFilled = 0;
    ++numSegments;

    const auto meanOfLast = [this] (int n)   // silence before the start
    {
        double sum = 0;
        for (std::int64_t k = 0; k < std::min<std::int64_t> (n, numSegments); ++k)
            sum += segments[(size_t) ((numSegments - 1 - k) % 30)];
        return sum / n;
    };
    const auto keepLoudest = [] (std::optional<double>& loudest, double meanEnergy)
    {
        if (meanEnergy > 0)
            loudest = std::max (loudest.value_or (-HUGE_VAL), lufsOf (meanEnergy));
    };

    // The windows read every 100 ms, as a meter shows them: from the start, with silence before
    // it. The gating takes whole ones: a momentary block every 100 ms (75 % overlap) for the
    // integrated loudness, a short-term one every second (3 s windows overlapping by 2 s) for the
    // loudness range.
    const auto momentary = meanOfLast (4), shortTerm = meanOfLast (30);
    keepLoudest (maxMomentary, momentary);
    keepLoudest (maxShortTerm, shortTerm);

    if (numSegments >= 4)
        momentaryBlocks.add (momentary);
    if (numSegments >= 30 && numSegments % 10 == 0)
        shortTermBlocks.add (shortTerm);
}

Loudness LoudnessMeter::result() const
{
    Loudness l;

    if (const auto [mean, n] = momentaryBlocks.above (absoluteGate); n > 0)
        if (const auto [gated, m] = momentaryBlocks.above (lufsOf (mean) + integratedRelativeGate); m > 0)
            l.integratedLufs = lufsOf (gated);

    if (const auto [mean, n] = shortTermBlocks.above (absoluteGate); n > 0)
    {
        const auto gate = lufsOf (mean) + rangeRelativeGate;
        l.rangeLu = shortTermBlocks.percentile (gate, 0.95) - shortTermBlocks.percentile (gate, 0.10);
    }

    if (peak > 0)
        l.truePeakDbtp = 20.0 * std::log10 ((double) peak);
    l.maxMomentaryLufs = maxMomentary;
    l.maxShortTermLufs = maxShortTerm;
    return l;
}

} // namespace fenlux

#endif // HWY_ONCE
