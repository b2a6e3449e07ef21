#pragma once

// A change of sample rate on the way to the output, through libsoxr at its very high quality.

#include "Problems.h"

#include <soxr.h>

#include <vector>

namespace fenlux
{

/** Streams channels from one rate to another; its output lines up with its input in time (the
    filter's delay is taken out) and ends, once flushed, with as many frames as the rates' ratio
    gives. */
class Resampler
{
public:
    Resampler (double fromRate, double toRate, int numChannels);
    ~Resampler();

    /** Takes numFrames of each channel (none to flush the end) and returns how many frames it
        made, in getOutput(). */
    int process (const float* const* channels, int numFrames);

    const float* const* getOutput() const  { return outputPointers.data(); }

    /** "libsoxr-0.1.3" */
    static juce::String version();

private:
    soxr_t soxr = nullptr;
    const double ratio;
    const int numChannels;
    std::vector<std::vector<float>> output;
    std::vector<float*> outputPointers;

    JUCE_DECLARE_NON_COPYABLE (Resampler)
};

} // namespace fenlux
