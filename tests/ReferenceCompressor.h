/*
 * Compresses a mono or stereo signal in place. For each frame the free process function derives a
 * key and hands it to one Channel per side; there the key passes through the high-pass, the
 * sidechain envelope, the level detector, the static curve and the gain smoothing before the gain
 * meets the input sample. Make-up and output level are applied last, outside the Channel.
 * Everything remembered between samples lives in the Channel, so samples must arrive in time order
 * and each side needs its own object.
 */
#pragma once

// A deliberately plain compressor, written straight from the formulas of the design, one sample
// at a time and one stage per line, with nothing cached and nothing shared with the shipped code.
// Tests (and benchmarks) hold the plug-in to it.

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

inline float dbToGain (float db)    { return db > -100.0f ? std::pow (10.0f, db * 0.05f) : 0.0f; }
// The inner floor keeps log10 away from zero: silence becomes 1e-8, which is -160 dB, and is then
// raised to -100 dB.
inline float levelToDb (float lvl)  { return std::max (20.0f * std::log10 (std::max (lvl, 1.0e-8f)), -100.0f); }
// One-pole weight for a time constant in milliseconds: 10 ms at 48000 Hz is 480 samples, which
// gives about 0.0021 per sample.
inline float smoothingWeight (float ms, float fs) { return 1.0f - std::exp (-1.0f / (ms * 0.001f * fs)); }

// Returns a gain change in dB, zero or negative for ratios from 1 up. With threshold -6, ratio 4
// and width 9, a level of 0 dB is 6 over, past the half width of 4.5, so the result is 6 * -0.75 =
// -4.5 dB.
inline float staticCurve (float levelDb, float thr, float ratio, float width)
{
    const float over = levelDb - thr;
    const float slope = 1.0f / ratio - 1.0f;

    if (width <= 0.0f)
        return over <= 0.0f ? 0.0f : over * slope;

    const float half = 0.5f * width;
    if (over <= -half) return 0.0f;
    if (over >= half)  return over * slope;
    // The parabola joins both neighbours without a step: it is 0 at -half, and slope * half at
    // +half.
    return slope * ((over + half) * (over + half)) / (2.0f * width);
}

struct Channel
{
    float fs;
    Settings p;

    float rmsMeanSquare = 0, peakEnvelope = 0, gainReductionDb = 0, postGain = 1, lastOutput = 0;
    float hpf = 0, sid60 = 0, sid100 = 0, sidEnvelope = 0;

    Channel (float sampleRate, const Settings& settings) : fs (sampleRate), p (settings) {}

    float process (float x, float key)
    {
        // In feedback mode the key argument is ignored, and the first sample sees a key of 0.
        float k = p.feedback ? lastOutput : key;

        if (p.scEnable)
        {
            const float c = std::exp (-6.2831855f * std::clamp (p.scFreq, 0.0f, 500.0f) / fs);
            hpf = c * hpf + (1.0f - c) * k;
            k = k - hpf;
        }

        const float c60 = std::exp (-376.99112f / fs);
        const float c100 = std::exp (-628.31854f / fs);
        sid60 = c60 * sid60 + (1.0f - c60) * k;
        sid100 = c100 * sid100 + (1.0f - c100) * (k - sid60);

        const float m = std::abs (sid100);
        const float envWeight = m > sidEnvelope ? 1.0f - std::exp (-1.0f / (0.01f * fs))
                                                : 1.0f - std::exp (-1.0f / (0.2f * fs));
        sidEnvelope = sidEnvelope + (m - sidEnvelope) * envWeight;

        float thr = p.threshold, atk = p.attack, rel = p.release;

        if (p.sidAmount > 0.0001f)
        {
            // The amount saturates once the envelope reaches 0.25. With sidAmount 0.5 and an
            // envelope of 0.1, s is 0.2 and the threshold rises by 1.2 dB.
            const float s = p.sidAmount * std::min (std::max (4.0f * sidEnvelope, 0.0f), 1.0f);
            if (p.sidTarget == 0) thr = p.threshold + 6.0f * s;
            if (p.sidTarget == 1) atk = std::clamp (p.attack * (1.0f - 0.8f * s), 0.1f, 200.0f);
            if (p.sidTarget == 2) rel = std::clamp (p.release * (1.0f - 0.8f * s), 10.0f, 3000.0f);
        }

        // Taken after the sidechain adjustment, because both the peak detector and the gain
        // smoothing use this attack.
        const float a = smoothingWeight (atk, fs);
        float level;

        if (p.rms)
        {
            const float r = std::exp (-1.0f / (std::max (p.rmsWindowMs, 0.5f) * 0.001f * fs));
            rmsMeanSquare = r * rmsMeanSquare + (1.0f - r) * k * k;
            level = std::sqrt (std::max (rmsMeanSquare, 0.0f));
        }
        else
        {
            const float pk = std::abs (k);
            const float w = pk > peakEnvelope ? a : 1.0f - std::exp (-1.0f / (0.001f * rel * fs));
            peakEnvelope = peakEnvelope + (pk - peakEnvelope) * w;
            level = peakEnvelope;
        }

        const float target = staticCurve (levelToDb (level), thr, std::max (p.ratio, 1.0f),
                                          p.hardKnee ? 0.0f : p.kneeWidth);
        float w;

        // Both values are zero or negative, so being above the target means more reduction is
        // needed.
        if (gainReductionDb > target)
        {
            w = a;
        }
        else
        {
            const float P = p.progRelease;
            // Deeper reduction shortens the release. With P 0.7, rel 200 and target -12, d is 0.5
            // and relEff is 60 + 0.675 * 140 = 154.5 ms.
            const float d = std::min (-target, 24.0f) / 24.0f;
            const float relEff = (1.0f - P) * rel + (1.0f - 0.65f * d) * rel * P;
            w = smoothingWeight (relEff, fs);
        }

        gainReductionDb = gainReductionDb + (target - gainReductionDb) * w;
        float g = dbToGain (gainReductionDb);

        if (p.postSmoothMs > 0.0f)
        {
            postGain = postGain + (g - postGain) * smoothingWeight (p.postSmoothMs, fs);
            g = postGain;
        }
        else
        {
            postGain = g;
        }

        // Stored before make-up and output level, so feedback detection does not depend on either.
        lastOutput = g * x;
        return lastOutput;
    }
};

/** Runs a whole stereo (or mono, when right is empty) signal through the reference, in place. */
inline void process (std::vector<float>& left, std::vector<float>& right, float fs, const Settings& p)
{
    Channel l (fs, p), r (fs, p);
    const bool stereo = ! right.empty();
    const float outGain = dbToGain (p.makeup) * ((p.outputMinus12dBV ? 0.316f : 1.23f) / 1.23f);

    for (size_t i = 0; i < left.size(); ++i)
    {
        if (stereo && p.stereoLink)
        {
            // Both levels are read before either sample is overwritten, so the two sides get the
            // same key.
            const float a = std::abs (left[i]), b = std::abs (right[i]);
            const float key = p.linkMax ? std::max (a, b) : (a + b) * 0.5f;
            left[i] = l.process (left[i], key);
            right[i] = r.process (right[i], key);
        }
        else
        {
            left[i] = l.process (left[i], left[i]);
            if (stereo)
                right[i] = r.process (right[i], right[i]);
        }

        left[i] *= outGain;
        if (stereo)
            right[i] *= outGain;
    }
}

} // namespace reference
