#pragma once

// The coefficients of the engine's fast maths (EngineMath.h), made by scripts/fast-maths.py, which
// fits each polynomial again from its interval and degree (python3-mpmath): not to be edited by
// hand. Each set lowest power first, every value a float.

namespace fenlux::engine::coefficients
{

/** e^r = 1 + r + r^2 P(r) for |r| <= ln 2 / 2, P of degree 5 (the form of Cephes' expf, by Stephen L.
    Moshier): the minimax fit for the relative error of e^r (2.78e-8 at most before rounding to float). */
constexpr float exp[] = { 5.0e-1f, 1.6666667163e-1f, 4.1666675359e-2f, 8.333333768e-3f, 1.3861082261e-3f, 2.1512445528e-4f };

/** 2^r = 1 + r Q(r) for |r| <= 1/2, Q of degree 5: the minimax fit for the relative error of 2^r (1.97e-9 at most before rounding to float). */
constexpr float exp2[] = { 6.9314718246e-1f, 2.4022647738e-1f, 5.5503323674e-2f, 9.6184369177e-3f, 1.3398873853e-3f, 1.535336196e-4f };

/** ln(1 + f) = f + f^2 T(f) for f from sqrt(1/2) - 1 to sqrt(2) - 1, T of degree 7: the minimax fit for
    the relative error of ln(1 + f) (3.0e-8 at most before rounding to float). */
constexpr float log[] = { -4.9999991059e-1f, 3.3333951235e-1f, -2.5001755357e-1f, 1.9962072372e-1f, -1.657050848e-1f, 1.4917972684e-1f, -1.4307522774e-1f, 8.734844625e-2f };

} // namespace fenlux::engine::coefficients
