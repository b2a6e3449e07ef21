#pragma once

// Floats shortened to an integer word length, as the output file holds them: vector code on
// Highway, built as the engine is, and no JUCE.

#include <array>
#include <cstddef>
#include <cstdint>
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
        the float each stands for (may be `samples` itself). Returns how many were past full scale
        (beyond +-1), and so clipped. */
    std::int64_t run (const float* samples, std::int32_t* integers, float* values, std::size_t n);

    /** The same up to 16 bits, left-justified in 16. */
    std::int64_t run (const float* samples, std::int16_t* integers, float* values, std::size_t n);

    Quantiser (const Quantiser&) = delete;
    Quantiser& operator= (const Quantiser&) = delete;

    // Marsaglia's xorshift128 on 32-bit words, one generator to each of 8 lanes in each of two
    // banks: sample s of the stream takes lane s mod 8 of both, its dither the difference of
    // their draws. Eight lanes side by side run as vectors.
    static constexpr std::size_t lanes = 8;
    struct Bank { std::array<std::uint32_t, lanes> x, y, z, w; };

    /** The word length and its scale (2^(bits - 1)). */
    struct Word { int bits; double scale; };

private:
    Word word {};
    const Dither dither;
    std::array<Bank, 2> banks;
    std::vector<std::int32_t> draws;        // the dither, in steps of 2^-31 of a step
    std::array<std::int32_t, lanes> group;  // the draws of the samples to come, from `next` on
    std::size_t next = lanes;

    void drawDither (std::size_t n);
};

} // namespace fenlux
