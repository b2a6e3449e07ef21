#pragma once

// EBU R128 loudness through libebur128: integrated loudness, loudness range and true peak, the
// figures delivery specs are written in.

#include <juce_core/juce_core.h>

#include <ebur128.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace fenlux
{

struct Loudness
{
    std::optional<double> integratedLufs;   // none for audio that stays below the gate
    double rangeLu = 0, truePeakDbtp = -std::numeric_limits<double>::infinity();
    std::optional<double> maxMomentaryLufs, maxShortTermLufs;   // the loudest 400 ms and 3 s windows
};

/** Meters interleaved audio as it streams by, in constant memory (libebur128's histogram mode). The
    momentary (400 ms) and short-term (3 s) loudness are read every 100 ms, as EBU Tech 3341 has a
    meter update them, and their maxima kept: from the energy of each 100 ms, the mean of the last
    4 and of the last 30 (summing 3 s of samples ten times a second would cost more than the rest
    of the metering). */
class LoudnessMeter
{
public:
    LoudnessMeter (int numChannels, double sampleRate)
        : state (ebur128_init ((unsigned int) numChannels, (unsigned long) sampleRate,
                               EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM)),
          channels (numChannels), hop (std::max (1, (int) std::lround (sampleRate / 10.0)))
    {
    }

    void add (const float* interleaved, int numFrames)
    {
        if (state == nullptr)
            return;

        for (int done = 0; done < numFrames;)
        {
            const auto n = std::min (numFrames - done, hop - filled);
            ebur128_add_frames_float (state.get(), interleaved + (size_t) done * (size_t) channels, (size_t) n);
            done += n;
            filled += n;

            if (filled == hop)
            {
                filled = 0;
                double lufs = 0;
                const auto energy = ebur128_loudness_window (state.get(), 100, &lufs) == EBUR128_SUCCESS && std::isfinite (lufs)
                                        ? std::pow (10.0, (lufs + 0.691) / 10.0) : 0.0;
                newest = (newest + 1) % energies.size();
                energies[newest] = energy;

                double last4 = 0, last30 = 0;
                for (size_t k = 0; k < energies.size(); ++k)
                {
                    const auto e = energies[(newest + energies.size() - k) % energies.size()];
                    last30 += e;
                    last4 += k < 4 ? e : 0.0;
                }
                const auto keepLoudest = [] (std::optional<double>& loudest, double meanEnergy)
                {
                    if (meanEnergy > 0)
                        loudest = std::max (loudest.value_or (-HUGE_VAL), -0.691 + 10.0 * std::log10 (meanEnergy));
                };
                keepLoudest (maxMomentary, last4 / 4.0);
                keepLoudest (maxShortTerm, last30 / 30.0);
            }
        }
    }

    Loudness result() const
    {
        Loudness l;
        if (state == nullptr)
            return l;

        double v = 0;
        if (ebur128_loudness_global (state.get(), &v) == EBUR128_SUCCESS && std::isfinite (v))
            l.integratedLufs = v;
        if (ebur128_loudness_range (state.get(), &v) == EBUR128_SUCCESS && std::isfinite (v))
            l.rangeLu = v;

        double peak = 0;
        for (int ch = 0; ch < channels; ++ch)
            if (ebur128_true_peak (state.get(), (unsigned int) ch, &v) == EBUR128_SUCCESS)
                peak = std::max (peak, v);
        l.truePeakDbtp = peak > 0 ? 20.0 * std::log10 (peak) : -std::numeric_limits<double>::infinity();
        l.maxMomentaryLufs = maxMomentary;
        l.maxShortTermLufs = maxShortTerm;
        return l;
    }

private:
    struct Destroy { void operator() (ebur128_state* s) const { ebur128_destroy (&s); } };
    std::unique_ptr<ebur128_state, Destroy> state;
    int channels, hop, filled = 0;
    std::array<double, 30> energies {};   // of the last 3 s, 100 ms each
    size_t newest = 0;
    std::optional<double> maxMomentary, maxShortTerm;
};

} // namespace fenlux
