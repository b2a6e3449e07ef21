// The engine's fast maths on their own: e^x, 2^x, 20 log10 x and the one-pole weights, over the
// whole range each is valid for, on every instruction set the CPU runs (as the engine runs them),
// in units in the last place of the exact value, the C library's in double.

#include "VectorPath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace
{
    using namespace fenlux::vectors;

    template <typename To, typename From>
    To bitCast (From from)
    {
        To to;
        std::memcpy (&to, &from, sizeof (to));
        return to;
    }

    /** How far a float result is from the exact value, in units of the last place of the float
        nearest that value. */
    double ulps (float got, double exact)
    {
        const auto nearest = std::fabs ((float) exact);
        const auto ulp = (double) std::nextafter (nearest, std::numeric_limits<float>::infinity()) - (double) nearest;
        return std::fabs ((double) got - exact) / ulp;
    }

    /** Every `stride`th float from `from` to `to` (same sign), and both ends. */
    std::vector<float> floatsBetween (float from, float to, std::uint32_t stride)
    {
        std::vector<float> xs;
        auto a = bitCast<std::uint32_t> (from), b = bitCast<std::uint32_t> (to);
        if (a > b)
            std::swap (a, b);
        for (auto bits = a; bits < b; bits += std::min (stride, b - bits))
            xs.push_back (bitCast<float> (bits));
        xs.push_back (bitCast<float> (b));
        return xs;
    }

    /** The worst error over the inputs, in ulps, of a function on every path the CPU runs. */
    void expectWithin (double bound, const std::vector<float>& inputs, FastMath function,
                       const std::function<double (double)>& exact, const char* what)
    {
        auto padded = inputs;
        padded.resize ((padded.size() + 15) / 16 * 16, inputs.back());
        std::vector<float> out (padded.size());

        for (int path = 0; useVectorPath (path); ++path)
        {
            const auto* name = vectorPathName (path);
            applyFastMath (function, padded.data(), out.data(), (int) padded.size());

            double worst = 0;
            float worstAt = 0;
            for (size_t i = 0; i < inputs.size(); ++i)
            {
                const auto e = ulps (out[i], exact ((double) inputs[i]));
                if (! (e <= worst))
                {
                    worst = e;
                    worstAt = inputs[i];
                }
            }

            std::printf ("  %-10s %-8s worst %.2f ulp (at %.9g)\n", what, name, worst, (double) worstAt);
            EXPECT_LE (worst, bound) << what << " on " << name << " at " << worstAt;
        }

        useBestVectorPath();
    }
}

TEST (EngineMath, ExponentialIsWithinOneAndAHalfUlpsFromMinus87To88)
{
    auto xs = floatsBetween (0.0f, 88.0f, 997);
    const auto negative = floatsBetween (-0.0f, -87.0f, 997);
    xs.insert (xs.end(), negative.begin(), negative.end());
    for (float edge : { 0.0f, -0.0f, 1.0e-45f, -1.0e-45f, 1.0e-38f, 0.693147181f, -0.693147181f, 1.0f, -1.0f })
        xs.push_back (edge);

    expectWithin (1.5, xs, FastMath::exponential, [] (double x) { return std::exp (x); }, "exp");

    // Outside the range the input is held at its ends: no infinity, no denormal, no NaN.
    std::vector<float> beyond { -1.0e30f, -100.0f, -87.5f, 88.5f, 100.0f, 1.0e30f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, out (16);
    applyFastMath (FastMath::exponential, beyond.data(), out.data(), 16);
    EXPECT_EQ (out[0], out[1]);
    EXPECT_GE (out[0], std::numeric_limits<float>::min());
    EXPECT_TRUE (std::isfinite (out[5]));
}

// 2^x, as dB become a gain: a product with the whole number nearest it taken off, whatever the
// rounding of that nearest (the halves).
TEST (EngineMath, PowerOfTwoIsWithinTwoUlpsFromMinus125To127)
{
    auto xs = floatsBetween (0.0f, 127.0f, 997);
    const auto negative = floatsBetween (-0.0f, -125.0f, 997);
    xs.insert (xs.end(), negative.begin(), negative.end());
    for (float edge : { 0.5f, -0.5f, 0.49999997f, -0.50000006f, 1.5f, -16.5f, -16.609640f, 1.0e-38f })
        xs.push_back (edge);

    expectWithin (2.0, xs, FastMath::powerOfTwo, [] (double x) { return std::exp2 (x); }, "2^x");
}

TEST (EngineMath, DecibelsOfALevelAreWithinThreeUlpsOverEveryNormalFloat)
{
    auto xs = floatsBetween (std::numeric_limits<float>::min(), std::numeric_limits<float>::max(), 997);
    // The levels the detector reads: the floors (a level, and a mean square), and near 1.
    for (float edge : { 1.0e-8f, 1.0e-16f, 0.70710677f, 0.70710683f, 1.0f, 1.0000001f, 0.99999994f, 1.41421354f, 2.0f })
        xs.push_back (edge);

    expectWithin (3.0, xs, FastMath::decibels, [] (double x) { return 20.0 * std::log10 (x); }, "dB");
}

// A one-pole weight, 1 - e^(-1/T) for a time constant of T samples. 1 / (T + 1/2) is used from
// 4096 samples up, the series from 256 (degree 3), 16 (5) or 4 (degree 8), the exponential below;
// the longest times are some 3000 ms at 768 kHz.
TEST (EngineMath, WeightsAreWithinTheirBoundsOverTheirRanges)
{
    const auto timeConstants = [] (double from, double to)
    {
        std::vector<float> ts;
        for (double t = from; t <= to; t *= 1.0001)
            ts.push_back ((float) t);
        return ts;
    };
    const auto exact = [] (double t) { return -std::expm1 (-1.0 / t); };

    expectWithin (2.5, timeConstants (4096.0, 3.0e6), FastMath::longTime, exact, "1/(T+.5)");
    expectWithin (2.5, timeConstants (256.0, 3.0e6), FastMath::series3, exact, "series 3");
    expectWithin (2.5, timeConstants (16.0, 3.0e6), FastMath::series5, exact, "series 5");
    expectWithin (2.5, timeConstants (4.0, 3.0e6), FastMath::series8, exact, "series 8");

    // 1 - e^(-1/T) cancels as T grows: the exponential's own last place becomes some 0.6 T of the
    // weight's, which is why the series takes over for the longer times.
    expectWithin (10.0, timeConstants (0.5, 16.0), FastMath::weight, exact, "1 - exp");
}
