#!/usr/bin/python3
"""The engine's fast maths, made again: each polynomial of engine/EngineMath.h is the minimax fit of
its degree on its interval, for the relative error of the function it stands in for, by Remez's
exchange algorithm in 40-digit arithmetic (mpmath), its coefficients then rounded to the nearest
float. Writes engine/EngineMathCoefficients.h; with --check, says whether that file is what this
script makes (a test runs it so).

    scripts/fast-maths.py [--check]

Needs python3-mpmath (Debian's package).
"""

import os
import sys

import mpmath as mp
from mpmath import mpf

mp.mp.dps = 40
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine", "EngineMathCoefficients.h")


def remez(g, w, a, b, degree, iterations=30, grid=4000):
    """Coefficients c0..c_degree of the polynomial p that makes max |w(x) (p(x) - g(x))| on [a, b]
    least, and that maximum."""
    n = degree + 1
    # Start from the Chebyshev extrema, n + 1 of them.
    ref = [(a + b) / 2 + (b - a) / 2 * mp.cos(mp.pi * (n - i) / n) for i in range(n + 1)]
    ref = [x if abs(x) > (b - a) / 1000 else (b - a) / 1000 for x in ref]   # no point where the weight vanishes
    xs = [a + (b - a) * mpf(i) / grid for i in range(grid + 1)]
    for _ in range(iterations):
        # p(x_i) - g(x_i) = (-1)^i E / w(x_i): n + 1 equations in the n coefficients and E.
        rows = [[x ** j for j in range(n)] + [(-1) ** i / w(x)] for i, x in enumerate(ref)]
        solution = mp.lu_solve(mp.matrix(rows), mp.matrix([g(x) for x in ref]))
        coefficients = [solution[j] for j in range(n)]
        error = lambda x: w(x) * (sum(c * x ** j for j, c in enumerate(coefficients)) - g(x))

        # The new reference: the largest error of each run of one sign, refined by golden section.
        values = [error(x) for x in xs]
        runs, start = [], 0
        for i in range(1, len(xs) + 1):
            if i == len(xs) or mp.sign(values[i]) != mp.sign(values[start]):
                best = max(range(start, i), key=lambda k: abs(values[k]))
                runs.append(best)
                start = i
        extrema = []
        for k in runs:
            lo, hi = xs[max(k - 1, 0)], xs[min(k + 1, grid)]
            sign = mp.sign(values[k])
            for _ in range(40):
                m1, m2 = lo + (hi - lo) * mpf(0.382), lo + (hi - lo) * mpf(0.618)
                if sign * error(m1) > sign * error(m2):
                    hi = m2
                else:
                    lo = m1
            extrema.append((lo + hi) / 2)
        # Keep n + 1 of them, alternating, the largest first where there are more.
        while len(extrema) > n + 1:
            ends = [abs(error(extrema[0])), abs(error(extrema[-1]))]
            extrema.pop(0 if ends[0] < ends[1] else -1)
        if len(extrema) < n + 1:
            break
        # Done once the errors at the new reference are level to a millionth.
        levels = [abs(error(x)) for x in extrema]
        ref = extrema
        if max(levels) - min(levels) <= mpf("1e-6") * max(levels):
            break
    largest = max(abs(error(x)) for x in xs)
    return coefficients, largest


def to_float(x):
    """The nearest float (single precision) to x."""
    m, e = mp.frexp(x)
    return mp.ldexp(mp.nint(mp.ldexp(m, 24)), e - 24)


def literal(x):
    """A float literal that reads back to the float x exactly."""
    text = mp.nstr(x, 11, min_fixed=1, max_fixed=0)
    if "e" not in text:
        text = mp.nstr(x, 11, min_fixed=-1, max_fixed=0)
    mantissa, _, exponent = text.partition("e")
    if "." not in mantissa:
        mantissa += ".0"
    text = mantissa + ("e" + str(int(exponent)) if exponent else "")
    assert to_float(mpf(text)) == x, text
    return text + "f"


def near_zero(f, series):
    """f, or where x is too near 0 for it to be computed well, its series."""
    return lambda x: series(x) if abs(x) < mpf("1e-8") else f(x)


# e^r = 1 + r + r^2 P(r), |r| <= ln 2 / 2: P fitted to (e^r - 1 - r) / r^2 for e^r's relative error.
exp_g = near_zero(lambda r: (mp.exp(r) - 1 - r) / r ** 2, lambda r: mpf(1) / 2 + r / 6)
exp_w = lambda r: r ** 2 / mp.exp(r)
# 2^r = 1 + r Q(r), |r| <= 1/2: Q fitted to (2^r - 1) / r for 2^r's relative error.
exp2_g = near_zero(lambda r: (mp.power(2, r) - 1) / r, lambda r: mp.ln(2) + r * mp.ln(2) ** 2 / 2)
exp2_w = lambda r: abs(r) / mp.power(2, r) if r != 0 else mpf("1e-30")
# ln(1 + f) = f + f^2 T(f), f from sqrt(1/2) - 1 to sqrt(2) - 1: T fitted for ln(1 + f)'s relative error.
log_g = near_zero(lambda f: (mp.log1p(f) - f) / f ** 2, lambda f: -mpf(1) / 2 + f / 3)
log_w = lambda f: f ** 2 / abs(mp.log1p(f)) if f != 0 else mpf("1e-30")

SETS = [
    ("exp", "e^r = 1 + r + r^2 P(r) for |r| <= ln 2 / 2, P of degree 5 (the form of Cephes' expf, by Stephen L.\n"
            "    Moshier): the minimax fit for the relative error of e^r", exp_g, exp_w, -mp.ln(2) / 2, mp.ln(2) / 2, 5),
    ("exp2", "2^r = 1 + r Q(r) for |r| <= 1/2, Q of degree 5: the minimax fit for the relative error of 2^r",
     exp2_g, exp2_w, mpf(-0.5), mpf(0.5), 5),
    ("log", "ln(1 + f) = f + f^2 T(f) for f from sqrt(1/2) - 1 to sqrt(2) - 1, T of degree 7: the minimax fit for\n"
            "    the relative error of ln(1 + f)", log_g, log_w, mp.sqrt(0.5) - 1, mp.sqrt(2) - 1, 7),
]


def header():
    lines = ["#pragma once", "",
             "// The coefficients of the engine's fast maths (EngineMath.h), made by scripts/fast-maths.py, which",
             "// fits each polynomial again from its interval and degree (python3-mpmath): not to be edited by",
             "// hand. Each set lowest power first, every value a float.", "",
             "namespace fenlux::engine::coefficients", "{"]
    for name, comment, g, w, a, b, degree in SETS:
        coefficients, largest = remez(g, w, a, b, degree)
        floats = [to_float(c) for c in coefficients]
        lines += ["", "/** " + comment + " (" + mp.nstr(largest, 3) + " at most before rounding to float). */",
                  "constexpr float " + name + "[] = { " + ", ".join(literal(f) for f in floats) + " };"]
    lines += ["", "} // namespace fenlux::engine::coefficients", ""]
    return "\n".join(lines)


if __name__ == "__main__":
    made = header()
    if "--check" in sys.argv:
        with open(HEADER) as f:
            if f.read() != made:
                sys.exit("fast-maths: engine/EngineMathCoefficients.h is not what scripts/fast-maths.py makes: run it")
        print("fast-maths: the coefficients in the code are the fits the script makes")
    else:
        with open(HEADER, "w") as f:
            f.write(made)
        print(made)
