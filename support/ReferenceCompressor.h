#pragma once

// A deliberately plain compressor, written straight from the formulas of the design, one sample
// at a time and one stage per line, with nothing cached and nothing shared with the shipped code.
// It is a template on its sample type: in float it is the formulas as written, in double the
// stand-in for their exact mathematics, which the plug-in is held to.

#include <algorithm>
#include <cmath>
#include <vector>

namespace reference
{

struct Settings
{
    float threshold = -6.0f, ratio = 4.0f, attack = 10.0f, release = 200.0f, makeup = 0.0f;
    bool hardKnee = false;
    float kneeWidth = 9.0f;
    bool rms = false;
    float rmsWindowMs = 20.0f;
    bool feedback = false;
    bool scEnable = true;
    float scFreq = 120.0f;
    bool stereoLink = true;
    bool linkMax = false;
    float postSmoothMs = 2.0f, progRelease = 0.7f;
    bool outputMinus12dBV = false;
    float sidAmount = 0.0f;
    int sidTarget = 0;
};

constexpr double twoPi = 6.283185307179586;

/** How far the plug-in may be from the formulas in double precision: twice as far as the same
    formulas in float are on the same input, at least 1e-6 (where the float formulas happen to be
    exact) and never more than 1e-4 (-80 dBFS). */
inline double allowedDeviation (double floatFormulasDeviation)
{
    return std::min (std::max (2.0 * floatFormulasDeviation, 1.0e-6), 1.0e-4);
}

template <typename T> T dbToGain (T db)    { return db > T (-100) ? std::pow (T (10), db * T (0.05)) : T (0); }
template <typename T> T levelToDb (T lvl)  { return std::max (T (20) * std::log10 (std::max (lvl, T (1.0e-8))), T (-100)); }
template <typename T> T smoothingWeight (T ms, T fs) { return T (1) - std::exp (T (-1) / (ms * T (0.001) * fs)); }

template <typename T>
T staticCurve (T levelDb, T thr, T ratio, T width)
{
    const T over = levelDb - thr;
    const T slope = T (1) / ratio - T (1);

    if (width <= T (0))
        return over <= T (0) ? T (0) : over * slope;

    const T half = T (0.5) * width;
    if (over <= -half) return T (0);
    if (over >= half)  return over * slope;
    return slope * ((over + half) * (over + half)) / (T (2) * width);
}

template <typename T>
struct Channel
{
    T fs;
    Settings p;

    T rmsMeanSquare = 0, peakEnvelope = 0, gainReductionDb = 0, postGain = 1, lastOutput = 0;
    T hpf = 0, sid60 = 0, sid100 = 0, sidEnvelope = 0;

    Channel (double sampleRate, const Settings& settings) : fs ((T) sampleRate), p (settings) {}

    T process (T x, T key)
    {
        T k = p.feedback ? lastOutput : key;

        if (p.scEnable)
        {
            const T c = std::exp (-T (twoPi) * std::clamp (T (p.scFreq), T (0), T (500)) / fs);
            hpf = c * hpf + (T (1) - c) * k;
            k = k - hpf;
        }

        const T c60 = std::exp (-T (twoPi * 60) / fs);
        const T c100 = std::exp (-T (twoPi * 100) / fs);
        sid60 = c60 * sid60 + (T (1) - c60) * k;
        sid100 = c100 * sid100 + (T (1) - c100) * (k - sid60);

        const T m = std::abs (sid100);
        const T envWeight = m > sidEnvelope ? T (1) - std::exp (T (-1) / (T (0.01) * fs))
                                            : T (1) - std::exp (T (-1) / (T (0.2) * fs));
        sidEnvelope = sidEnvelope + (m - sidEnvelope) * envWeight;

        T thr = p.threshold, atk = p.attack, rel = p.release;

        if (p.sidAmount > 0.0001f)
        {
            const T s = T (p.sidAmount) * std::min (std::max (T (4) * sidEnvelope, T (0)), T (1));
            if (p.sidTarget == 0) thr = T (p.threshold) + T (6) * s;
            if (p.sidTarget == 1) atk = std::clamp (T (p.attack) * (T (1) - T (0.8) * s), T (0.1), T (200));
            if (p.sidTarget == 2) rel = std::clamp (T (p.release) * (T (1) - T (0.8) * s), T (10), T (3000));
        }

        const T a = smoothingWeight (atk, fs);
        T level;

        if (p.rms)
        {
            const T r = std::exp (T (-1) / (std::max (T (p.rmsWindowMs), T (0.5)) * T (0.001) * fs));
            rmsMeanSquare = r * rmsMeanSquare + (T (1) - r) * k * k;
            level = std::sqrt (std::max (rmsMeanSquare, T (0)));
        }
        else
        {
            const T pk = std::abs (k);
            const T w = pk > peakEnvelope ? a : T (1) - std::exp (T (-1) / (T (0.001) * rel * fs));
            peakEnvelope = peakEnvelope + (pk - peakEnvelope) * w;
            level = peakEnvelope;
        }

        const T target = staticCurve (levelToDb (level), thr, std::max (T (p.ratio), T (1)),
                                      p.hardKnee ? T (0) : T (p.kneeWidth));
        T w;

        if (gainReductionDb > target)
        {
            w = a;
        }
        else
        {
            const T P = p.progRelease;
            const T d = std::min (-target, T (24)) / T (24);
            const T relEff = (T (1) - P) * rel + (T (1) - T (0.65) * d) * rel * P;
            w = smoothingWeight (relEff, fs);
        }

        gainReductionDb = gainReductionDb + (target - gainReductionDb) * w;
        T g = dbToGain (gainReductionDb);

        if (p.postSmoothMs > 0.0f)
        {
            postGain = postGain + (g - postGain) * smoothingWeight (T (p.postSmoothMs), fs);
            g = postGain;
        }
        else
        {
            postGain = g;
        }

        lastOutput = g * x;
        return lastOutput;
    }
};

/** Two channels as the processor runs them, linked or not, with the block's output gain. The
    settings may change between calls. */
template <typename T>
struct Processor
{
    Processor (double sampleRate, const Settings& settings) : left (sampleRate, settings), right (sampleRate, settings) {}

    void setSettings (const Settings& s)  { left.p = right.p = s; }

    /** One frame; a mono bus passes right == nullptr. The key is the frame itself, or an external
        key's: keyRight null for a mono key, which is both channels' key on a stereo bus. Two key
        channels link as two input channels do. */
    void process (T& l, T* r, const float* keyLeft = nullptr, const float* keyRight = nullptr)
    {
        const auto& p = left.p;
        const T kl = keyLeft != nullptr ? T (*keyLeft) : l;
        const T kr = keyRight != nullptr ? T (*keyRight) : keyLeft != nullptr ? kl : (r != nullptr ? *r : l);
        const bool twoKeys = r != nullptr || keyRight != nullptr;

        if (twoKeys && p.stereoLink)
        {
            const T a = std::abs (kl), b = std::abs (kr);
            const T key = p.linkMax ? std::max (a, b) : (a + b) * T (0.5);
            l = left.process (l, key);
            if (r != nullptr)
                *r = right.process (*r, key);
        }
        else
        {
            l = left.process (l, kl);
            if (r != nullptr)
                *r = right.process (*r, kr);
        }

        const T outGain = dbToGain (T (p.makeup)) * ((p.outputMinus12dBV ? T (0.316) : T (1.23)) / T (1.23));
        l *= outGain;
        if (r != nullptr)
            *r *= outGain;
    }

    Channel<T> left, right;
};

/** A stereo (or mono, when right is empty) signal as the reference leaves it, in T. */
template <typename T = float>
struct Output
{
    std::vector<T> left, right;
};

/** A stereo (or mono, when right is empty) signal through the reference, in T: keyed by itself,
    or by an external key as long as it (keyRight empty for a mono key). */
template <typename T = float>
Output<T> process (const std::vector<float>& left, const std::vector<float>& right, double fs, const Settings& p,
                   const std::vector<float>& keyLeft = {}, const std::vector<float>& keyRight = {})
{
    Output<T> out { { left.begin(), left.end() }, { right.begin(), right.end() } };
    Processor<T> processor (fs, p);
    const bool stereo = ! right.empty();

    for (size_t i = 0; i < out.left.size(); ++i)
        processor.process (out.left[i], stereo ? &out.right[i] : nullptr, keyLeft.empty() ? nullptr : &keyLeft[i],
                           keyRight.empty() ? nullptr : &keyRight[i]);

    return out;
}

/** In place, in float. */
inline void process (std::vector<float>& left, std::vector<float>& right, float fs, const Settings& p)
{
    auto out = process<float> (left, right, fs, p);
    left = std::move (out.left);
    right = std::move (out.right);
}

} // namespace reference
