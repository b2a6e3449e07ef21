// The arithmetic the engine's stages are written in: Highway's operations on its vectors, spelt so
// that a formula reads as one (add, mul, madd...), with a plain float on either side taken on
// every lane. Vectors are only ever locals, arguments and results, as Highway asks, so that the
// same code builds for the sizeless vectors of SVE.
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

#include <type_traits>

HWY_BEFORE_NAMESPACE();

namespace fenlux::engine::HWY_NAMESPACE
{
namespace hn = hwy::HWY_NAMESPACE;

/** As many floats as a vector of this instruction set holds: the passes over samples that carry
    no state take that many at a time. */
using Wide = hn::ScalableTag<float>;

/** Whether this instruction set rounds a multiply-add once, as Highway says it does. */
constexpr bool fusesMultiplyAdds = HWY_NATIVE_FMA != 0;

/** The vector type of an operation on a and b: whichever of them is a vector. */
template <class A, class B>
using VecOf = std::conditional_t<std::is_same_v<A, float>, B, A>;

/** x on every lane of a V, or x itself. */
template <class V> HWY_INLINE V lanes (float x)  { return hn::Set (hn::DFromV<V>(), x); }
template <class V> HWY_INLINE V lanes (V x)      { return x; }

template <class A, class B> HWY_INLINE VecOf<A, B> add (A a, B b)  { using V = VecOf<A, B>; return hn::Add (lanes<V> (a), lanes<V> (b)); }
template <class A, class B> HWY_INLINE VecOf<A, B> sub (A a, B b)  { using V = VecOf<A, B>; return hn::Sub (lanes<V> (a), lanes<V> (b)); }
template <class A, class B> HWY_INLINE VecOf<A, B> mul (A a, B b)  { using V = VecOf<A, B>; return hn::Mul (lanes<V> (a), lanes<V> (b)); }
template <class A, class B> HWY_INLINE VecOf<A, B> div (A a, B b)  { using V = VecOf<A, B>; return hn::Div (lanes<V> (a), lanes<V> (b)); }
template <class A, class B> HWY_INLINE VecOf<A, B> minOf (A a, B b) { using V = VecOf<A, B>; return hn::Min (lanes<V> (a), lanes<V> (b)); }
template <class A, class B> HWY_INLINE VecOf<A, B> maxOf (A a, B b) { using V = VecOf<A, B>; return hn::Max (lanes<V> (a), lanes<V> (b)); }

template <class A, class B> HWY_INLINE auto greater (A a, B b)      { using V = VecOf<A, B>; return hn::Gt (lanes<V> (a), lanes<V> (b)); }
template <class A, class B> HWY_INLINE auto atLeast (A a, B b)      { using V = VecOf<A, B>; return hn::Ge (lanes<V> (a), lanes<V> (b)); }

/** a * b + c, rounded once where the instruction set fuses (fusesMultiplyAdds), twice elsewhere. */
template <class V, class B, class C>
HWY_INLINE V madd (V a, B b, C c)  { return hn::MulAdd (a, lanes<V> (b), lanes<V> (c)); }

/** a where m holds, b elsewhere. */
template <class M, class A, class B>
HWY_INLINE VecOf<A, B> select (M m, A a, B b)  { using V = VecOf<A, B>; return hn::IfThenElse (m, lanes<V> (a), lanes<V> (b)); }

template <class V> HWY_INLINE V clampOf (V x, float lo, float hi)  { return minOf (maxOf (x, lo), hi); }

} // namespace fenlux::engine::HWY_NAMESPACE

HWY_AFTER_NAMESPACE();

#endif // FENLUX_ENGINE_LANES_H_
