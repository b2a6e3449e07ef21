// The feedback path's chain, stage by stage. In feedback each sample's key is the previous output,
// so a sample costs the latency of every stage in turn: here each stage runs 4096 times in a row on
// a stereo pair in one register, as the feedback loop runs it (steps towards the input), its output
// turned back into its next input by one multiply-add. A chain of that multiply-add alone is timed
// too: take it off each stage's figure. Built for the instruction set this file is compiled for
// (AVX2, see CMakeLists.txt), nothing of it run before the CPU is known to have it.

#include "EngineStages.h"

#include <benchmark/benchmark.h>

#if HWY_TARGET == HWY_AVX2
namespace
{
    using namespace fenlux::engine;
    using namespace fenlux::engine::HWY_NAMESPACE;
    constexpr auto form = OnePoleForm::towardsInput;
    constexpr int steps = 4096;

    /** The next input from an output: one multiply-add, out * scale + offset. */
    struct Fold { float scale, offset; };

    template <typename Stage>
    Pair chain (Stage stage, Fold fold, Pair x)
    {
        for (int i = 0; i < steps; ++i)
            x = madd (stage (x), fold.scale, fold.offset);
        return x;
    }

    template <typename Stage>
    void timed (benchmark::State& state, Stage stage, Fold fold, float start)
    {
        auto x = Pair (start);
        for (auto _ : state)
        {
            x = chain (stage, fold, x);
            benchmark::DoNotOptimize (x);
        }
        state.counters["ns per step"] = benchmark::Counter ((double) steps * (double) state.iterations(),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    // Each stage as the feedback loop meets it, in its order; the state it keeps is its own. The
    // settings of the feedback benchmark: 48 kHz, threshold -24 dB, 4:1, 9 dB knee, 10 ms attack,
    // 200 ms release, 70 % program-dependent release, 120 Hz side-chain filter, 2 ms post
    // smoothing; the weights those of the stages' own formulas.
    struct Stages
    {
        static constexpr float samplesPerMs = 48.0f;
        const Pair attackWeight = Pair (1.0f - std::exp (-1.0f / (10.0f * samplesPerMs)));
        const Pair releaseWeight = Pair (1.0f - std::exp (-1.0f / (200.0f * samplesPerMs)));
        const Pair hpfPole = Pair (std::exp (-2.0f * (float) pi * 120.0f / 48000.0f));
        const Pair postWeight = Pair (1.0f - std::exp (-1.0f / (2.0f * samplesPerMs)));
        Pair hpfState {}, envelope {}, gainReduction {}, postGain = Pair (1.0f);

        static Pair fold (Pair x)  { return x; }
        static Pair keyLimits (Pair key)  { return limitedKey (key); }
        Pair sideChainFilter (Pair key)
        {
            return highPass (hpfState, key, hpfPole);
        }
        Pair detector (Pair key)
        {
            const auto p = absOf (key);
            envelope = attackOrRelease<form> (p > envelope, envelope, p, attackWeight, releaseWeight);
            return envelope;
        }
        static Pair levelToDecibels (Pair level)  { return levelInDecibels (level, false); }
        static Pair curve (Pair dB)  { return staticCurve (dB, -24.0f, 1.0f / 4.0f - 1.0f, 9.0f); }
        static Pair releaseWeightFor (Pair target)
        {
            return weightForLongTime (effectiveRelease (200.0f * samplesPerMs, 0.7f, target, 0.5f));   // 5232 samples at least
        }
        Pair gainSmoothing (Pair target)
        {
            gainReduction = attackOrRelease<form> (gainReduction > target, gainReduction, target, attackWeight, releaseWeight);
            return gainReduction;
        }
        static Pair decibelsToGainOf (Pair dB)  { return decibelsToGain (dB); }
        Pair postSmoother (Pair gain)
        {
            postGain = onePole<form> (postGain, gain, postWeight);
            return postGain;
        }
        static Pair timesInput (Pair gain)  { return gain * Pair (0.3f); }
    };

    // Each with a fold that keeps its input where the music keeps it.
    #define FENLUX_CHAIN(name, call, scale, offset, start) \
        void name (benchmark::State& state)                                                                       \
        {                                                                                                         \
            if ((hwy::SupportedTargets() & HWY_AVX2) == 0)                                                        \
                return state.SkipWithError ("this CPU has no AVX2");                                              \
            Stages s;                                                                                             \
            timed (state, [&s] (Pair x) { return s.call (x); }, { scale, offset }, start);                        \
        }                                                                                                         \
        BENCHMARK (name);

    FENLUX_CHAIN (chain00_foldAlone, fold, 0.5f, 0.25f, 0.5f)
    FENLUX_CHAIN (chain01_keyLimits, keyLimits, 0.5f, 0.25f, 0.5f)
    FENLUX_CHAIN (chain02_sideChainFilter, sideChainFilter, 0.5f, 0.25f, 0.5f)
    FENLUX_CHAIN (chain03_detector, detector, 0.5f, 0.25f, 0.5f)
    FENLUX_CHAIN (chain04_levelToDecibels, levelToDecibels, 0.002f, 0.3f, 0.5f)
    FENLUX_CHAIN (chain05_staticCurve, curve, 0.5f, -20.0f, -20.0f)
    FENLUX_CHAIN (chain06_releaseWeight, releaseWeightFor, -1000.0f, 0.0f, -6.0f)
    FENLUX_CHAIN (chain07_gainSmoothing, gainSmoothing, 0.5f, -3.0f, -6.0f)
    FENLUX_CHAIN (chain08_decibelsToGain, decibelsToGainOf, -6.0f, 0.0f, -6.0f)
    FENLUX_CHAIN (chain09_postSmoother, postSmoother, 0.5f, 0.25f, 0.5f)
    FENLUX_CHAIN (chain10_timesInput, timesInput, 1.0f, 0.25f, 0.5f)
}
#endif
