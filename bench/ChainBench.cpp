// The feedback path's chain, stage by stage. In feedback each sample's key is the previous output,
// so a sample costs the latency of every stage in turn: here each stage runs 4096 times in a row on
// a stereo pair in one register, as the feedback loop runs it (the AVX2 path's fused arithmetic,
// steps towards the input), its output turned back into its next input by one multiply-add. A
// chain of that multiply-add alone is timed too: take it off each stage's figure.

#include "EngineStages.h"
#include "VectorPath.h"

#include <benchmark/benchmark.h>

#if (defined (__x86_64__) || defined (_M_X64)) && (! defined (FENLUX_RUNTIME_DISPATCH) || FENLUX_RUNTIME_DISPATCH)
namespace
{
    using namespace fenlux::engine;
    constexpr auto arithmetic = MultiplyAdd::fused;
    constexpr auto form = OnePoleForm::towardsInput;
    constexpr int steps = 4096;

    // The settings of the feedback benchmark: 48 kHz, threshold -24 dB, 4:1, 9 dB knee, 10 ms
    // attack, 200 ms release, 70 % program-dependent release, 120 Hz side-chain filter, 2 ms post
    // smoothing. The weights are those of the stages' own formulas.
    const float samplesPerMs = 48.0f;
    const Pair attackWeight = splat<Pair> (1.0f - std::exp (-1.0f / (10.0f * samplesPerMs)));
    const Pair releaseWeight = splat<Pair> (1.0f - std::exp (-1.0f / (200.0f * samplesPerMs)));
    const Pair hpfWeight = splat<Pair> (1.0f - std::exp (-2.0f * (float) pi * 120.0f / 48000.0f));
    const Pair postWeight = splat<Pair> (1.0f - std::exp (-1.0f / (2.0f * samplesPerMs)));

    /** The next input from an output: one multiply-add, out * scale + offset. */
    struct Fold { float scale, offset; };

    template <typename Stage>
    __attribute__ ((target ("avx2,fma"))) Pair chain (Stage stage, Fold fold, Pair x)
    {
        constexpr MultiplyAdds<arithmetic> madd;
        for (int i = 0; i < steps; ++i)
            x = madd (stage (x), fold.scale, fold.offset);
        return x;
    }

    template <typename Stage>
    void timed (benchmark::State& state, Stage stage, Fold fold, float start)
    {
        if (! isSupported (VectorPath::avx2))
            return state.SkipWithError ("this CPU has no AVX2");

        auto x = splat<Pair> (start);
        for (auto _ : state)
        {
            x = chain (stage, fold, x);
            benchmark::DoNotOptimize (x);
        }
        state.counters["ns per step"] = benchmark::Counter ((double) steps * (double) state.iterations(),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    // Each stage as the feedback loop meets it, in its order; the state it keeps is its own.
    struct Stages
    {
        Pair hpfState {}, envelope {}, gainReduction {}, postGain = splat<Pair> (1.0f);

        static Pair fold (Pair x)  { return x; }
        static Pair keyLimits (Pair key)  { return limitedKey (key); }
        Pair sideChainFilter (Pair key)
        {
            hpfState = onePole<form, arithmetic> (hpfState, key, hpfWeight);
            return key - hpfState;
        }
        Pair detector (Pair key)
        {
            const auto p = absOf (key);
            envelope = attackOrRelease<form, arithmetic> (p > envelope, envelope, p, attackWeight, releaseWeight);
            return envelope;
        }
        static Pair levelToDecibels (Pair level)  { return levelInDecibels<arithmetic> (level, false); }
        static Pair curve (Pair dB)  { return staticCurve (dB - -24.0f, 1.0f / 4.0f - 1.0f, 9.0f); }
        static Pair releaseWeightFor (Pair target)
        {
            return weightBySeries<5, arithmetic> (effectiveRelease<arithmetic> (splat<Pair> (200.0f), 0.7f, target) * samplesPerMs);
        }
        Pair gainSmoothing (Pair target)
        {
            gainReduction = attackOrRelease<form, arithmetic> (gainReduction > target, gainReduction, target, attackWeight, releaseWeight);
            return gainReduction;
        }
        static Pair decibelsToGainOf (Pair dB)  { return decibelsToGain<arithmetic> (dB); }
        Pair postSmoother (Pair gain)
        {
            postGain = onePole<form, arithmetic> (postGain, gain, postWeight);
            return postGain;
        }
        static Pair timesInput (Pair gain)  { return gain * splat<Pair> (0.3f); }
    };

    // Each with a fold that keeps its input where the music keeps it.
    #define FENLUX_CHAIN(name, call, scale, offset, start) \
        void name (benchmark::State& state)  { Stages s; timed (state, [&s] (Pair x) { return s.call (x); }, { scale, offset }, start); } \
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
