#pragma once

// What a render meters as it goes: levels over time for the plot, peak and RMS, and the gain
// reduction each sample received.

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

namespace fenlux
{

/** A level over time, one point per `hop` samples and never more than maxPoints of them, however
    long the stream: when a stream of unknown length passes that, neighbouring points merge and the
    hop doubles. Callers add spans that stay within one point (room() samples at most). */
class History
{
public:
    enum class Kind { power, minimum };
    static constexpr juce::int64 maxPoints = 4000;

    History (Kind, juce::int64 hop);

    juce::int64 room() const  { return hop - filled; }

    /** A span of numSamples: its sum of squares and the count of samples in it (power), or a
        reading that held over it (minimum). */
    void add (juce::int64 numSamples, double value, double count = 1);

    /** The points in dB (power) or as read (minimum); the last, partial point included. */
    std::vector<float> values() const;

    juce::int64 getHop() const  { return hop; }

private:
    void endPoint();

    Kind kind;
    juce::int64 hop, filled = 0;
    double accumulated, counted = 0;
    std::vector<std::pair<double, double>> points;
};

/** The peak and RMS of a stream of audio, overall and over time. */
class LevelMeter
{
public:
    LevelMeter (juce::int64 hop, int numChannels);

    void add (const juce::AudioBuffer<float>&, int numSamples);

    /** In dBFS; -inf for silence. */
    float peakDb() const;
    float rmsDb() const;

    History history;

private:
    const int numChannels;
    double peak = 0, totalSquares = 0;
    juce::int64 samples = 0;
};

/** The gain reduction each sample received, read from what the processor made of it: its
    output over its input, less the gain after the engines (the lower of the two channels'). A
    sample at or near zero says nothing of the gain and is passed over. So the figures are the
    same however the stream is cut into blocks. */
class GainReductionMeter
{
public:
    GainReductionMeter (juce::int64 hop, float gainAfterEngines)
        : history (History::Kind::minimum, hop), inverseOutputGain (1.0 / (double) gainAfterEngines) {}

    void add (const juce::AudioBuffer<float>& dry, const juce::AudioBuffer<float>& wet, int n)
    {
        // Each sample's output over its input, the lower channel's; infinite where no channel
        // says anything. Each loop one job over plain arrays, so that it runs in vectors.
        constexpr auto nothing = std::numeric_limits<float>::infinity();
        ratios.resize ((size_t) n);
        auto* ratio = ratios.data();
        for (int ch = 0; ch < dry.getNumChannels(); ++ch)
        {
            const auto* x = dry.getReadPointer (ch);
            const auto* y = wet.getReadPointer (ch);
            for (int i = 0; i < n; ++i)
            {
                const auto quotient = y[i] / x[i];   // taken only where the input says something
                const auto r = std::abs (x[i]) > 1.0e-20f ? quotient : nothing;
                ratio[i] = ch == 0 ? r : std::min (ratio[i], r);
            }
        }

        // The gains: unity where nothing was said, no deeper than -180 dB, rounding never above unity.
        size_t said = 0;
        for (int i = 0; i < n; ++i)
            said += ratio[i] < nothing ? 1 : 0;
        counted += (juce::int64) said;

        const auto inverse = (float) inverseOutputGain;
        for (int i = 0; i < n; ++i)
            ratio[i] = ratio[i] < nothing ? std::min (1.0f, std::max (1.0e-9f, ratio[i] * inverse)) : 1.0f;

        // The deepest of each point of the history, whose points lie where they lie in the stream.
        for (int start = 0; start < n;)
        {
            const auto span = (int) std::min<juce::int64> (n - start, history.room());
            const auto lowest = (double) lowestOf (ratios.data() + start, span);
            deepest = std::min (deepest, lowest);
            history.add (span, 20.0 * std::log10 (lowest));
            start += span;
        }

        // The mean in dB, from the logarithms of products of 32 gains in eight lanes (no smaller
        // than 10^-36 each, a float's range), taken at the same samples however blocks fall.
        pending.insert (pending.end(), ratios.begin(), ratios.begin() + n);
        size_t done = 0;
        for (; done + 32 <= pending.size(); done += 32)
        {
            float product[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
            for (size_t j = 0; j < 32; j += 8)
                for (size_t k = 0; k < 8; ++k)
                    product[k] *= pending[done + j + k];
            for (size_t k = 0; k < 8; ++k)
                products[k] *= product[k];
            if (++inProducts == 8)   // eight such products: no smaller than 10^-288, within a double
                flush();
        }
        pending.erase (pending.begin(), pending.begin() + (std::ptrdiff_t) done);
    }

    float maxDb()  const  { return (float) (20.0 * std::log10 (deepest)); }
    float meanDb()
    {
        flush();
        for (const auto g : pending)
            logSum += std::log10 ((double) g);
        pending.clear();
        return counted > 0 ? (float) (20.0 * logSum / (double) counted) : 0.0f;
    }

    History history;

private:
    static float lowestOf (const float* x, int n)
    {
        float lowest[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
        int i = 0;
        for (; i + 8 <= n; i += 8)
            for (int k = 0; k < 8; ++k)
                lowest[k] = std::min (lowest[k], x[i + k]);
        for (; i < n; ++i)
            lowest[0] = std::min (lowest[0], x[i]);
        return *std::min_element (std::begin (lowest), std::end (lowest));
    }

    void flush()
    {
        for (auto& p : products)
        {
            logSum += std::log10 (p);
            p = 1.0;
        }
        inProducts = 0;
    }

    const double inverseOutputGain;
    std::vector<float> ratios, pending;
    double deepest = 1.0, logSum = 0, products[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
    juce::int64 counted = 0;
    int inProducts = 0;
};

} // namespace fenlux
