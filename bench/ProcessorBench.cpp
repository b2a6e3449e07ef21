// Cost of the compressor, in CPU time per stereo frame, on music-like input that keeps it working.
// Run: build/release/bench/fenlux_bench [--benchmark_filter=...]. Not part of the tests.

#include "DravikCompressor.h"
#include "VectorPath.h"
#include "ProcessorHelpers.h"

#include <benchmark/benchmark.h>

namespace
{
    struct Mode
    {
        const char* name;
        reference::Settings settings;
    };

    // Starts from the default settings, so a mode names only what it changes. The lambdas in the
    // table capture nothing, which is what lets them convert to this plain function pointer.
    reference::Settings with (void (*change) (reference::Settings&))
    {
        reference::Settings s;
        change (s);
        return s;
    }

    // The position in this table is the benchmarks' first argument, and vectorPaths picks 0, 1, 5
    // and 6 by number: defaults, peers, rmsUnlinked and feedback. Add new modes at the end or
    // change those numbers too. The table must also stay above the BENCHMARK lines, whose
    // registration reads its size while statics are being set up.
    const std::vector<Mode> modes = {
        { "defaults",      {} },
        { "peers",         with ([] (auto& s) { s.threshold = -20; s.ratio = 4; s.attack = 10; s.release = 200; }) },
        { "rms",           with ([] (auto& s) { s.threshold = -24; s.rms = true; }) },
        { "linkMax",       with ([] (auto& s) { s.threshold = -24; s.linkMax = true; }) },
        { "unlinked",      with ([] (auto& s) { s.threshold = -24; s.stereoLink = false; }) },
        { "rmsUnlinked",   with ([] (auto& s) { s.threshold = -24; s.rms = true; s.stereoLink = false; }) },
        { "feedback",      with ([] (auto& s) { s.threshold = -24; s.feedback = true; }) },
        { "sidThreshold",  with ([] (auto& s) { s.threshold = -24; s.sidAmount = 1; s.sidTarget = 0; }) },
        { "sidAttack",     with ([] (auto& s) { s.threshold = -24; s.sidAmount = 1; s.sidTarget = 1; }) },
        { "sidRelease",    with ([] (auto& s) { s.threshold = -24; s.sidAmount = 1; s.sidTarget = 2; }) },
        { "postSmoothOff", with ([] (auto& s) { s.threshold = -24; s.postSmoothMs = 0; }) },
        { "scHpfOff",      with ([] (auto& s) { s.threshold = -24; s.scEnable = false; }) },
    };

    const fenlux::demo::Stereo& musicAt (double rate)
    {
        // Both signals are made on the first call, whichever rate it asks for, and kept for the
        // rest of the run. The callers fetch them before their timed loops, so making them is not
        // counted.
        static const auto at48 = fenlux::demo::musicLike (48000.0, 10.0);
        static const auto at96 = fenlux::demo::musicLike (96000.0, 10.0);
        return rate > 50000.0 ? at96 : at48;
    }

    void setFramesPerSecond (benchmark::State& state, int64_t framesPerIteration)
    {
        // Gives frames per second as the library's items rate; the counter below gives the same
        // measurement inverted, as time per frame.
        state.SetItemsProcessed (state.iterations() * framesPerIteration);
        state.counters["ns_per_frame"] = benchmark::Counter ((double) (state.iterations() * framesPerIteration),
                                                             benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    }

    // Args: mode index, block size, sample rate.
    void processBlock (benchmark::State& state)
    {
        const auto& mode = modes[(size_t) state.range (0)];
        const auto blockSize = (int) state.range (1);
        const auto rate = (double) state.range (2);
        const auto& music = musicAt (rate);

        DravikCompressor c;
        helpers::apply (c, mode.settings);
        c.prepareToPlay (rate, blockSize);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        // Keeps a whole block readable from any position below it. With 480000 frames and blocks
        // of 512 it is 479488, so the last possible start, 479487, reads up to frame 479998.
        const auto length = (int) music.left.size() - blockSize;
        int pos = 0;

        for (auto _ : state)
        {
            // The compressor writes its output over the buffer, so fresh input is copied in each
            // time; otherwise it would be fed its own output. The copy is part of the time
            // measured.
            buffer.copyFrom (0, 0, music.left.data() + pos, blockSize);
            buffer.copyFrom (1, 0, music.right.data() + pos, blockSize);
            c.processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
            // Wraps by remainder instead of going back to zero, so later passes may cut the music
            // at other places: with 480000 frames and blocks of 512, position 479232 is followed
            // by 256.
            pos = (pos + blockSize) % length;
        }

        setFramesPerSecond (state, blockSize);
        state.SetLabel (mode.name);
    }

    // The plain sample-by-sample formulas, for the speed-up of the shipped engine over them.
    void referenceFormulas (benchmark::State& state)
    {
        const auto& mode = modes[(size_t) state.range (0)];
        const auto blockSize = (int) state.range (1);
        const auto rate = (double) state.range (2);
        const auto& music = musicAt (rate);

        // Made once outside the loop, so its state runs on from block to block, as the
        // compressor's does in processBlock.
        reference::Processor<float> formulas (rate, mode.settings);
        const auto length = (int) music.left.size() - blockSize;
        std::vector<float> l ((size_t) blockSize), r ((size_t) blockSize);
        int pos = 0;

        for (auto _ : state)
        {
            // The same copying as in processBlock, so both figures carry that cost and can be set
            // against each other.
            std::copy_n (music.left.data() + pos, blockSize, l.data());
            std::copy_n (music.right.data() + pos, blockSize, r.data());
            for (size_t i = 0; i < (size_t) blockSize; ++i)
                formulas.process (l[i], &r[i]);
            benchmark::DoNotOptimize (l.data());
            pos = (pos + blockSize) % length;
        }

        setFramesPerSecond (state, blockSize);
        state.SetLabel (mode.name);
    }

    // Args: mode index, block size, sample rate, vector path (0 the best this CPU runs, then the
    // lesser ones: on x86-64 AVX-512, AVX2, SSE4).
    void vectorPaths (benchmark::State& state)
    {
        const auto path = (int) state.range (3);

        // Skips with an error when the path is refused; timing on would give another path's speed
        // under this one's name.
        if (! fenlux::vectors::useVectorPath (path))
        {
            state.SkipWithError ("this CPU does not run that path");
            return;
        }

        processBlock (state);
        // Has to follow processBlock, which sets the label to the mode's name alone; this one
        // replaces it.
        state.SetLabel (std::string (modes[(size_t) state.range (0)].name) + " " + fenlux::vectors::vectorPathName (path));

        // The choice of path outlives this benchmark, so the best is put back for those that run
        // after it.
        fenlux::vectors::useBestVectorPath();
    }

    void modesBlocksAndRates (benchmark::internal::Benchmark* b)
    {
        // The order in Args must match the range (0), (1) and (2) read by the benchmarks. Twelve
        // modes, four block sizes and two rates make 96 runs of each benchmark this is applied to.
        for (int m = 0; m < (int) modes.size(); ++m)
            for (int block : { 32, 128, 512, 4096 })
                for (int rate : { 48000, 96000 })
                    b->Args ({ m, block, rate });
    }

    // A one-sample block: the per-block parameter snapshot, pushed into both engines, plus one frame.
    void oneSampleBlock (benchmark::State& state)
    {
        DravikCompressor c;
        c.prepareToPlay (48000.0, 1);
        juce::AudioBuffer<float> buffer (2, 1);
        juce::MidiBuffer midi;

        for (auto _ : state)
        {
            // Written anew each time because the block is processed in place.
            buffer.setSample (0, 0, 0.5f);
            buffer.setSample (1, 0, -0.5f);
            c.processBlock (buffer, midi);
            benchmark::DoNotOptimize (buffer.getReadPointer (0));
        }
    }

    // One engine working out new settings (two that differ in every field, taken in turn, so
    // nothing is skipped as unchanged).
    void updateParameters (benchmark::State& state)
    {
        DravikCompressor::CompressorEngine engine;
        engine.prepare (48000.0);

        DravikCompressor::CompressorEngine::Settings a, b;
        b.threshold = -20; b.ratio = 8; b.attack = 3; b.release = 120; b.hardKnee = true; b.kneeWidth = 4;
        b.rmsMode = true; b.rmsWindowMs = 30; b.postSmoothMs = 5; b.progRelease = 0.3f; b.topology = DravikCompressor::CompressorEngine::Topology::feedback;
        b.scEnable = false; b.scFreq = 200; b.sidAmount = 0.5f;
        b.sidTarget = DravikCompressor::CompressorEngine::SidTarget::release;
        bool flip = false;

        for (auto _ : state)
        {
            // flip is turned before it is read, so b goes first, then a, and so on. Passing one
            // set twice running would only time the comparison at the top of the engine's
            // updateParameters.
            engine.updateParameters ((flip = ! flip) ? b : a);
            // Makes the compiler treat memory as read here, so the engine's stores of its
            // worked-out settings count as needed.
            benchmark::ClobberMemory();
        }
    }

    void getState (benchmark::State& state)
    {
        DravikCompressor c;
        for (auto _ : state)
        {
            // A new block each time, so the figure includes allocating its memory, as well as
            // writing the state.
            juce::MemoryBlock blob;
            c.getStateInformation (blob);
            benchmark::DoNotOptimize (blob.getData());
        }
    }

    void setState (benchmark::State& state)
    {
        // The state comes from a second, untouched compressor and is saved once before the loop,
        // so only the restoring is timed. Each pass restores the same bytes.
        DravikCompressor source, c;
        juce::MemoryBlock blob;
        source.getStateInformation (blob);

        for (auto _ : state)
            c.setStateInformation (blob.getData(), (int) blob.getSize());
    }
}

BENCHMARK (processBlock)->Apply (modesBlocksAndRates);
BENCHMARK (referenceFormulas)->Apply (modesBlocksAndRates);
// Every combination of the lists: four modes at one block size and one rate on three paths, twelve
// runs.
BENCHMARK (vectorPaths)->ArgsProduct ({ { 0, 1, 5, 6 }, { 512 }, { 48000 }, { 0, 1, 2 } });
BENCHMARK (oneSampleBlock);
BENCHMARK (updateParameters);
BENCHMARK (getState);
BENCHMARK (setState);

int main (int argc, char** argv)
{
    // Must be alive before the first processor is made and until the last is gone: JUCE's message
    // manager and other shared objects are set up here and taken down when main returns.
    juce::ScopedJuceInitialiser_GUI juce;
    // Takes the library's own options, such as the filter, out of argv, and must come before the
    // benchmarks are run.
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
