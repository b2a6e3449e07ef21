// The lanes the engine computes on, over Highway's vectors: one float (a mono bus, or a linked pair
// in step), a pair of floats (two engines side by side), or a whole vector of samples. Lanes<D>
// gives each the arithmetic of plain floats (a float on either side is taken on every lane), so
// that the stages read as their formulas; a float is the case the design's values are worked out on.
//
// Compiled once for each instruction set the engine is built for (Highway's foreach_target), so
// this header is included again for each: its guard toggles with HWY_TARGET_TOGGLE. Private to the
// engine.

#if defined (FENLUX_ENGINE_LANES_H_) == defined (HWY_TARGET_TOGGLE)
#ifdef FENLUX_ENGINE_LANES_H_
 #undef FENLUX_ENGINE_LANES_H_
#else
 #define FENLUX_ENGINE_LANES_H_
#endif

#include <hwy/highway.h>

#include <cmath>
#include <type_traits>

HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

#define FENLUX_INLINE HWY_INLINE HWY_FLATTEN

/** A vector of floats, as Highway's tag D describes it, with the operators of a float. */
template <class D>
struct Lanes
{
    using Tag = D;
    static constexpr int count = (int) hn::MaxLanes (D());

    hn::Vec<D> v;

    Lanes() = default;   // value-initialised ({}), zero on every lane
    FENLUX_INLINE Lanes (hn::Vec<D> x) : v (x) {}
    FENLUX_INLINE Lanes (float x) : v (hn::Set (D(), x)) {}

    FENLUX_INLINE friend Lanes operator+ (Lanes a, Lanes b) { return a.v + b.v; }
    FENLUX_INLINE friend Lanes operator- (Lanes a, Lanes b) { return a.v - b.v; }
    FENLUX_INLINE friend Lanes operator* (Lanes a, Lanes b) { return a.v * b.v; }
    FENLUX_INLINE friend Lanes operator/ (Lanes a, Lanes b) { return a.v / b.v; }
    FENLUX_INLINE friend Lanes operator- (Lanes a)          { return hn::Neg (a.v); }

    FENLUX_INLINE friend hn::Mask<D> operator< (Lanes a, Lanes b)  { return a.v < b.v; }
    FENLUX_INLINE friend hn::Mask<D> operator> (Lanes a, Lanes b)  { return a.v > b.v; }
    FENLUX_INLINE friend hn::Mask<D> operator>= (Lanes a, Lanes b) { return a.v >= b.v; }
};

template <class D> FENLUX_INLINE Lanes<D> load (D, const float* p)    { return hn::LoadU (D(), p); }
template <class D> FENLUX_INLINE void store (float* p, Lanes<D> x)    { hn::StoreU (x.v, D(), p); }

/** A mono bus's lane; two engines side by side; as many samples as a vector holds. */
using One = Lanes<hn::FixedTag<float, 1>>;
using Pair = Lanes<hn::FixedTag<float, 2>>;
using Wide = Lanes<hn::ScalableTag<float>>;

/** Whether this instruction set rounds a multiply-add once. */
constexpr bool fusesMultiplyAdds = (HWY_TARGET & (HWY_SCALAR | HWY_EMU128 | HWY_SSSE3 | HWY_SSE4
                                                 | HWY_WASM | HWY_WASM_EMU256)) == 0
                                && ! (HWY_ARCH_ARM_V7 && HWY_TARGET == HWY_NEON);

//==============================================================================
// The operations every stage needs, on lanes and on plain floats.

FENLUX_INLINE float select (bool m, float a, float b)                 { return m ? a : b; }
template <class D, class M>
FENLUX_INLINE Lanes<D> select (M m, Lanes<D> a, Lanes<D> b)           { return hn::IfThenElse (m, a.v, b.v); }

FENLUX_INLINE float minOf (float a, float b)                          { return a < b ? a : b; }
FENLUX_INLINE float maxOf (float a, float b)                          { return a > b ? a : b; }
template <class D> FENLUX_INLINE Lanes<D> minOf (Lanes<D> a, Lanes<D> b) { return hn::Min (a.v, b.v); }
template <class D> FENLUX_INLINE Lanes<D> maxOf (Lanes<D> a, Lanes<D> b) { return hn::Max (a.v, b.v); }

template <typename V> FENLUX_INLINE V clampOf (V x, float lo, float hi) { return minOf (maxOf (x, V (lo)), V (hi)); }

FENLUX_INLINE float absOf (float x)                                   { return std::fabs (x); }
template <class D> FENLUX_INLINE Lanes<D> absOf (Lanes<D> x)          { return hn::Abs (x.v); }

template <class D> FENLUX_INLINE auto isFinite (Lanes<D> x)           { return hn::IsFinite (x.v); }

/** a * b + c, rounded once where the instruction set fuses (fusesMultiplyAdds), twice elsewhere;
    a plain float's always twice, as the design's values are worked out everywhere. b and c may be
    plain floats, taken on every lane. */
template <typename V, typename B, typename C>
FENLUX_INLINE V madd (V a, B b, C c)
{
    if constexpr (std::is_same_v<V, float>)
        return a * b + c;
    else
        return hn::MulAdd (a.v, V (b).v, V (c).v);
}

/** A float's bits as an integer and back, on every lane. */
template <class D> FENLUX_INLINE auto bitsOf (Lanes<D> x)             { return hn::BitCast (hn::RebindToSigned<D>(), x.v); }
template <class D, class I> FENLUX_INLINE Lanes<D> fromBits (D, I i)  { return hn::BitCast (D(), i); }

} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#endif // FENLUX_ENGINE_LANES_H_
