#include "Meters.h"

#include <cmath>

namespace fenlux
{

namespace
{
    /** A level in dBFS, -inf for silence. */
    float toDb (double level)  { return level > 0 ? (float) (20.0 * std::log10 (level)) : -std::numeric_limits<float>::infinity(); }

    /** A level as a plot draws it: nothing below -100 dBFS. */
    float toPlotDb (double level)  { return std::max (-100.0f, toDb (level)); }

    /** The sum of the squares, in eight float partial sums that the compiler can keep in one
        vector register, added up in double. */
    double sumOfSquares (const float* x, int n)
    {
        float partial[8] = {};
        int i = 0;
        for (; i + 8 <= n; i += 8)
            for (int k = 0; k < 8; ++k)
                partial[k] += x[i + k] * x[i + k];

        double sum = 0;
        for (auto p : partial)
            sum += p;
        for (; i < n; ++i)
            sum += (double) x[i] * x[i];
        return sum;
    }
}

LevelMeter::LevelMeter (juce::int64 hop, int channels) : history (History::Kind::power, hop), numChannels (channels)
{
}

void LevelMeter::add (const juce::AudioBuffer<float>& audio, int numSamples)
{
    for (int start = 0; start < numSamples;)
    {
        const auto n = (int) std::min<juce::int64> (numSamples - start, history.room());
        double squares = 0;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto* x = audio.getReadPointer (ch, start);
            const auto range = juce::FloatVectorOperations::findMinAndMax (x, n);
            peak = std::max ({ peak, -(double) range.getStart(), (double) range.getEnd() });
            squares += sumOfSquares (x, n);
        }

        history.add (n, squares, (double) n * numChannels);
        totalSquares += squares;
        samples += n;
        start += n;
    }
}

float LevelMeter::peakDb() const  { return toDb (peak); }
float LevelMeter::rmsDb() const   { return toDb (std::sqrt (totalSquares / (double) std::max<juce::int64> (1, samples * numChannels))); }

//==============================================================================
History::History (Kind k, juce::int64 samplesPerPoint)
    : kind (k), hop (std::max<juce::int64> (1, samplesPerPoint)), accumulated (k == Kind::power ? 0.0 : 1.0e9)
{
}

void History::add (juce::int64 numSamples, double value, double count)
{
    jassert (numSamples <= room());
    accumulated = kind == Kind::power ? accumulated + value : std::min (accumulated, value);
    counted += count;
    filled += numSamples;
    if (filled == hop)
        endPoint();
}

void History::endPoint()
{
    points.push_back ({ accumulated, counted });
    accumulated = kind == Kind::power ? 0.0 : 1.0e9;
    counted = 0;
    filled = 0;

    if ((juce::int64) points.size() < 2 * maxPoints)
        return;

    // Neighbours merge, and every point from here on covers twice as much.
    for (size_t i = 0; i < points.size() / 2; ++i)
    {
        const auto& [a, ca] = points[2 * i];
        const auto& [b, cb] = points[2 * i + 1];
        points[i] = { kind == Kind::power ? a + b : std::min (a, b), ca + cb };
    }
    points.resize (points.size() / 2);
    hop *= 2;
}

std::vector<float> History::values() const
{
    auto all = points;
    if (filled > 0)
        all.push_back ({ accumulated, counted });

    std::vector<float> result;
    for (const auto& [v, count] : all)
        result.push_back (kind == Kind::power ? toPlotDb (std::sqrt (v / std::max (1.0, count))) : (float) v);
    return result;
}

} // namespace fenlux
