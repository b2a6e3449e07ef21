#pragma once

// Floats shortened to an integer word length, as the output file holds them.

#include <juce_core/juce_core.h>

#include <array>
#include <vector>

namespace fenlux
{

/** How samples are shortened to an integer word length. */
enum class Dither { none, tpdf };

/** Shortens samples to `bits` (8 to 32): scales by a power of two, adds TPDF dither if chosen (the
    difference of two uniform draws, in steps: white noise carrying nothing of the signal), rounds
    to the nearest step (half to even) and clips at the word's limits. Without dither, a float that
    is a step already (every sample read from a file of that word length, up to 24 bits) comes out
    as the very integer it came from. */
class Quantiser
{
public:
    Quantiser (int bits, Dither);

    /** n samples: the integers left-justified in 32 bits as libsndfile takes them, and in `values`
        the float each stands for (may be `samples` itself). Returns how many were clipped. */
    juce::int64 run (const float* samples, int* integers, float* values, size_t n);

private:
    const int bits;
    const Dither dither;
    std::vector<double> draws;

    // xorshift64*, two uniform 31-bit draws per sample from each step (31 bits convert as signed
    // integers, in vectors): four generators take the samples in turn, so that their steps run
    // side by side.
    std::array<juce::uint64, 4> noise { 0x9e3779b97f4a7c15ull, 0xbf58476d1ce4e5b9ull, 0x94d049bb133111ebull, 0x2545f4914f6cdd1dull };
    juce::uint64 drawn = 0;   // samples dithered so far

    JUCE_DECLARE_NON_COPYABLE (Quantiser)
};

} // namespace fenlux
