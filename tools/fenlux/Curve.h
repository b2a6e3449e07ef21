#pragma once

// What the settings do, measured on the processor itself: its static curve under a steady tone,
// and its gain over time when the tone's level steps up and back down.

#include "Render.h"

namespace fenlux
{

struct CurveMeasurement
{
    /** What the settings say, for marking the plot. */
    float thresholdDb = 0, kneeWidthDb = 0, ratio = 1, attackMs = 0, releaseMs = 0;

    /** Static curve: a steady 1 kHz tone at each input level (dBFS, of its peak), and the output
        level once the gain has settled. */
    std::vector<float> inputDb, outputDb;

    /** Input/output level ratio above the knee (from aboveKneeFromDb to the top of the sweep),
        from a straight line fitted there; 0 when the knee still runs at the top of the sweep. */
    float measuredRatio = 0, aboveKneeFromDb = 0;

    /** The ratio at the top of the sweep, in the knee or above it. */
    float topRatio = 1;

    /** Where the measured slope starts to fall from 1:1 and where it reaches the ratio (dBFS);
        equal for a hard knee, within one step of the sweep. */
    float kneeStartDb = 0, kneeEndDb = 0;
    float sweepStepDb = 0;

    /** Time response: the tone steps from lowDb up to highDb at stepUpSeconds and back at
        stepDownSeconds; the gain in dB over time, one point per secondsPerPoint. */
    float lowDb = 0, highDb = 0;
    double stepUpSeconds = 0, stepDownSeconds = 0, secondsPerPoint = 0;
    std::vector<float> gainDb;

    /** Time to 63 % of the gain change after each step (ms); negative when the step changes the
        gain by less than 0.1 dB. */
    double measuredAttackMs = -1, measuredReleaseMs = -1;
};

/** Measures a processor with the settings of `configured` (which is left as it was) at this rate. */
CurveMeasurement measureCurve (DravikCompressor& configured, double sampleRate);

/** The figures as the lines `fenlux curve` prints. */
juce::String describe (const CurveMeasurement&);

/** The figures as one JSON object on one line. */
juce::String toJson (const CurveMeasurement&);

/** The static curve and the time response side by side, as a PNG. */
void writePlot (const CurveMeasurement&, OutputFile& png, const juce::String& title);

} // namespace fenlux
