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
    std::vector<int> draws;   // the dither, in steps of 2^-31 of a step

    // Marsaglia's xorshift128 on 32-bit words, one generator to each of 8 lanes in each of two
    // banks: sample s of the stream takes lane s mod 8 of both, its dither the difference of
    // their draws. Eight lanes side by side run as vectors.
    static constexpr size_t lanes = 8;
    struct Bank { std::array<juce::uint32, lanes> x, y, z, w; };
    std::array<Bank, 2> banks;
    juce::uint64 drawn = 0;   // samples dithered so far

    void drawDither (size_t n);

    JUCE_DECLARE_NON_COPYABLE (Quantiser)
};

} // namespace fenlux
