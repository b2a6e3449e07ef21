#pragma once

// EBU R128 loudness through libebur128: integrated loudness, loudness range and true peak, the
// figures delivery specs are written in.

#include <juce_core/juce_core.h>

#include <ebur128.h>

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
};

/** Meters interleaved audio as it streams by, in constant memory (libebur128's histogram mode). */
class LoudnessMeter
{
public:
    LoudnessMeter (int numChannels, double sampleRate)
        : state (ebur128_init ((unsigned int) numChannels, (unsigned long) sampleRate,
                               EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_HISTOGRAM)),
          channels (numChannels)
    {
    }

    void add (const float* interleaved, int numFrames)
    {
        if (state != nullptr && numFrames > 0)
            ebur128_add_frames_float (state.get(), interleaved, (size_t) numFrames);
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
        return l;
    }

private:
    struct Destroy { void operator() (ebur128_state* s) const { ebur128_destroy (&s); } };
    std::unique_ptr<ebur128_state, Destroy> state;
    int channels;
};

} // namespace fenlux
