#pragma once

// The lanes the engine computes on: one float, a pair of floats (two engines side by side), or a
// wide vector of samples, with the few operations every stage needs written once for all of them.
// Private to the engine: CompressorEngine.cpp includes it through CompressorPipeline.h, and the
// tests of the fast maths include it directly.

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#if defined (__GNUC__) || defined (__clang__)
 // Every function here is inlined into the block path of one instruction set, so no vector ever
 // crosses a call: the warning about vector calling conventions does not apply.
 #pragma GCC diagnostic ignored "-Wpsabi"
 #define FENLUX_INLINE inline __attribute__ ((always_inline))
#else
 #define FENLUX_INLINE __forceinline
#endif

namespace fenlux::engine
{
// Lanes. GCC and clang's vector extensions give +, -, *, /, comparisons and the conditional
// operator on whole vectors; a plain float is the one-lane case.

typedef float Floats4 __attribute__ ((vector_size (16)));
typedef float Floats8 __attribute__ ((vector_size (32)));
typedef float Floats16 __attribute__ ((vector_size (64)));
typedef std::int32_t Ints4 __attribute__ ((vector_size (16)));
typedef std::int32_t Ints8 __attribute__ ((vector_size (32)));
typedef std::int32_t Ints16 __attribute__ ((vector_size (64)));

using Pair = Floats4;   // left and right, in the first two of the four lanes a register holds

template <typename V> struct LaneTraits;
template <> struct LaneTraits<float>    { using Int = std::int32_t; };
template <> struct LaneTraits<Floats4>  { using Int = Ints4; };
template <> struct LaneTraits<Floats8>  { using Int = Ints8; };
template <> struct LaneTraits<Floats16> { using Int = Ints16; };

template <int width> struct FloatLanes;
template <> struct FloatLanes<4>  { using Type = Floats4; };
template <> struct FloatLanes<8>  { using Type = Floats8; };
template <> struct FloatLanes<16> { using Type = Floats16; };

/** A vector of `width` floats. */
template <int width> using Floats = typename FloatLanes<width>::Type;

template <typename V> using IntLanes = typename LaneTraits<V>::Int;

template <typename V> FENLUX_INLINE V splat (float x) noexcept  { return V {} + x; }

/** x on every lane of V: a plain float spread, lanes as they are. */
template <typename V, typename T>
FENLUX_INLINE V lanesOf (T x) noexcept
{
    if constexpr (std::is_same_v<T, V>)
        return x;
    else
        return splat<V> (x);
}

template <typename To, typename From>
FENLUX_INLINE To bitCast (From from) noexcept
{
    static_assert (sizeof (To) == sizeof (From));
    To to;
    std::memcpy (&to, &from, sizeof (to));
    return to;
}

template <typename V> FENLUX_INLINE V load (const float* p) noexcept  { V v; std::memcpy (&v, p, sizeof (v)); return v; }
template <typename V> FENLUX_INLINE void store (float* p, V v) noexcept  { std::memcpy (p, &v, sizeof (v)); }

template <typename V> FENLUX_INLINE V minOf (V a, V b) noexcept  { return a < b ? a : b; }
template <typename V> FENLUX_INLINE V maxOf (V a, V b) noexcept  { return a > b ? a : b; }
template <typename V> FENLUX_INLINE V clampOf (V x, float lo, float hi) noexcept  { return minOf (maxOf (x, splat<V> (lo)), splat<V> (hi)); }

template <typename V>
FENLUX_INLINE V absOf (V x) noexcept
{
    return bitCast<V> (bitCast<IntLanes<V>> (x) & 0x7fffffff);
}

template <typename V>
FENLUX_INLINE auto isFinite (V x) noexcept
{
    return (bitCast<IntLanes<V>> (x) & 0x7f800000) != 0x7f800000;
}

template <typename V>
FENLUX_INLINE V toFloats (IntLanes<V> x) noexcept
{
    if constexpr (std::is_same_v<V, float>)
        return (float) x;
    else
        return __builtin_convertvector (x, V);
}

//==============================================================================
// A stereo pair's samples between two vectors of channels and two vectors of interleaved frames.

template <typename V> constexpr int numLanesOf = (int) (sizeof (V) / sizeof (float));

template <int from, typename V, int... i>
FENLUX_INLINE V takenInTurn (V a, V b, std::integer_sequence<int, i...>) noexcept
{
    return __builtin_shufflevector (a, b, (i % 2 == 0 ? from + i / 2 : numLanesOf<V> + from + i / 2)...);
}

template <int from, typename V, int... i>
FENLUX_INLINE V everyOther (V low, V high, std::integer_sequence<int, i...>) noexcept
{
    return __builtin_shufflevector (low, high, (from + 2 * i)...);
}

/** a0 b0 a1 b1 ...: the frames of channels a and b, the first half's then the second half's. */
template <typename V>
FENLUX_INLINE std::pair<V, V> interleave (V a, V b) noexcept
{
    constexpr auto lanes = std::make_integer_sequence<int, numLanesOf<V>>();
    return { takenInTurn<0> (a, b, lanes), takenInTurn<numLanesOf<V> / 2> (a, b, lanes) };
}

/** The channels of interleaved frames: the even lanes of low and high, then the odd lanes. */
template <typename V>
FENLUX_INLINE std::pair<V, V> deinterleave (V low, V high) noexcept
{
    constexpr auto lanes = std::make_integer_sequence<int, numLanesOf<V>>();
    return { everyOther<0> (low, high, lanes), everyOther<1> (low, high, lanes) };
}

} // namespace fenlux::engine
