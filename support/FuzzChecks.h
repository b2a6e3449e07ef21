#pragma once

// What must hold after any input: the plug-in still saves a state it would restore, every
// parameter holds a value in its range, and it still processes audio into finite samples; a host
// session of any events and audio gets output no louder than its input times the output gain,
// finite once the input has been, and the same whatever the block schedule. A failure aborts,
// which libFuzzer reports as a crash with the input that caused it.

#include "DravikCompressor.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace fuzzchecks
{

/** JUCE initialised for the life of the process, as each fuzzer's LLVMFuzzerInitialize asks. Never
    destroyed: among the exit handlers it would run after JUCE's own statics are gone. */
inline void initialiseJuce()
{
    static const auto* initialiser = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (initialiser);
}

inline void require (bool condition, const char* what)
{
    if (! condition)
    {
        std::fprintf (stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

inline void checkStillWorks (DravikCompressor& c)
{
    juce::MemoryBlock state;
    c.getStateInformation (state);
    const auto xml = DravikCompressor::readStateXml (state.getData(), (int) state.getSize());
    require (xml != nullptr, "the saved state reads back");

    for (auto* id : ParamIDs::all)
    {
        auto* p = c.apvts.getParameter (id);
        const auto v = p->getValue();
        const auto real = p->convertFrom0to1 (v);
        require (v >= 0.0f && v <= 1.0f, "normalised values lie in 0 to 1");
        require (real >= p->getNormalisableRange().start && real <= p->getNormalisableRange().end, "values lie in their ranges");

        const auto* element = xml->getChildByAttribute ("id", id);
        require (element != nullptr && element->hasAttribute ("value"), "the saved state holds every value");
    }

    c.prepareToPlay (48000.0, 64);
    juce::AudioBuffer<float> buffer (2, 64);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            buffer.setSample (ch, i, 0.8f * std::sin (0.2f * (float) i + (float) ch));

    juce::MidiBuffer midi;
    c.processBlock (buffer, midi);

    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            require (std::isfinite (buffer.getSample (ch, i)), "the output is finite");
}

/** One processor of each variant for the life of the process. */
struct Shared
{
    DravikCompressor& processor;
    const juce::MemoryBlock& freshState;   // what it saved when new
    bool& restored;                        // a state has been restored into it since
};

inline Shared sharedProcessor (DravikCompressor::Variant variant = DravikCompressor::Variant::main)
{
    struct Kept
    {
        explicit Kept (DravikCompressor::Variant v) : processor (new DravikCompressor (v))  { processor->getStateInformation (freshState); }

        DravikCompressor* processor;   // never deleted: among the exit handlers it would outlive JUCE's statics
        juce::MemoryBlock freshState;
        bool restored = false;
    };

    static Kept main (DravikCompressor::Variant::main);
    auto& kept = variant == DravikCompressor::Variant::main ? main : []() -> Kept& { static Kept sc (DravikCompressor::Variant::sideChain); return sc; }();
    return { *kept.processor, kept.freshState, kept.restored };
}

/** A state restored into the shared processor. */
inline void restoreInto (DravikCompressor& c, const void* data, int size)
{
    sharedProcessor().restored = true;
    c.setStateInformation (data, size);
}

/** The shared processor of a variant, brought back to exactly what a fresh one is: stereo (and a
    stereo side chain), every parameter at its default, the engines cleared. Building a processor for every input cost the fuzzers four
    fifths of their time. Once a state has been restored into it, its parameter tree may hold other
    elements and the fresh state is restored too; otherwise the defaults are enough, and cheaper. */
inline DravikCompressor& freshProcessor (DravikCompressor::Variant variant = DravikCompressor::Variant::main)
{
    auto shared = sharedProcessor (variant);
    auto& c = shared.processor;

    auto layout = c.getBusesLayout();
    for (auto& bus : layout.inputBuses)
        bus = juce::AudioChannelSet::stereo();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::stereo();
    if (layout != c.getBusesLayout())
        c.setBusesLayout (layout);

    if (shared.restored)
        c.setStateInformation (shared.freshState.getData(), (int) shared.freshState.getSize());
    else
        for (auto* p : c.getParameters())
            p->setValueNotifyingHost (p->getDefaultValue());

    shared.restored = false;
    c.prepareToPlay (48000.0, 512);
    return c;
}

/** A saved state as it may arrive from a damaged project file, a hostile host or random bytes. */
inline void restoreState (const uint8_t* data, size_t size)
{
    auto& c = freshProcessor();
    restoreInto (c, data, (int) std::min<size_t> (size, 1 << 20));
    checkStillWorks (c);
}

/** Text typed into a value box or a host's parameter field: the first byte picks the parameter,
    the rest is the text. Whatever is typed, the parameter lands on a value in its range and shows
    a text that reads back to itself. */
inline void typeText (const uint8_t* data, size_t size)
{
    if (size == 0)
        return;

    auto& c = freshProcessor();
    auto* p = c.apvts.getParameter (ParamIDs::all[data[0] % ParamIDs::all.size()]);
    // Hosts and text boxes hand over proper strings; each byte becomes one character (Latin-1),
    // so every input is one.
    juce::String text;
    for (size_t i = 1; i < size; ++i)
        text += (juce::juce_wchar) data[i];

    const auto normalised = p->getValueForText (text);
    require (normalised >= 0.0f && normalised <= 1.0f, "typed text reads as a value in the range");
    p->setValueNotifyingHost (normalised);

    // What the box then shows reads back to the same value.
    const auto shown = p->getCurrentValueAsText();
    p->setValueNotifyingHost (p->getValueForText (shown));
    require (p->getCurrentValueAsText() == shown, "a shown text reads back to itself");

    checkStillWorks (c);
}

//==============================================================================
/** A host session read from bytes: a bus layout (FENLUX mono or stereo, or FENLUX SC with a mono,
    stereo or disabled side chain, whose key takes its share of the block's floats), then events. Each event is a byte naming it and
    its operands: set a parameter to a raw normalised value (any float: NaN and infinities too),
    change the block size (0 to 4096), prepare at another rate, save and restore the state, or
    process a block whose samples repeat up to 32 raw floats (denormals, huge values, NaN and
    infinities included). Up to 64 events, weighted as a host sends them (automation and audio
    most), and up to two state round trips: the hit counts of JUCE's XML code would lead a fuzzer
    to sessions of ever more round trips, which reach nothing new at many times the cost. Bytes
    run out as zeros. */
struct Session
{
    enum class Kind { setParameter, blockSize, prepare, saveAndRestore, process };

    struct Event
    {
        Kind kind = Kind::process;
        int index = 0;              // parameter, block size or rate
        float value = 0.0f;
        std::vector<float> samples;
    };

    bool mono = false;
    int keyChannels = -1;   // FENLUX: -1; FENLUX SC: its side chain's channels, 0 when disabled
    std::vector<Event> events;

    static constexpr double rates[] = { 8000.0, 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0, 384000.0 };
    static constexpr int maxFrames = 4096;   // per session: one block of the largest size, and each input short
    static constexpr int maxRoundTrips = 2;

    Session (const uint8_t* data, size_t size)
    {
        size_t at = 0;
        auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
        auto nextFloat = [&]
        {
            uint32_t bits = 0;
            for (int i = 0; i < 4; ++i)
                bits |= (uint32_t) next() << (8 * i);
            float f;
            std::memcpy (&f, &bits, sizeof (f));
            return f;
        };

        const auto layout = next();
        mono = (layout & 1) != 0;
        keyChannels = (layout >> 1 & 3) - 1;
        int roundTrips = 0;

        while (at < size && events.size() < 64)
        {
            constexpr Kind kinds[] = { Kind::setParameter, Kind::setParameter, Kind::blockSize, Kind::prepare,
                                       Kind::saveAndRestore, Kind::process, Kind::process, Kind::process };
            Event e;
            e.kind = kinds[next() % std::size (kinds)];

            switch (e.kind)
            {
                case Kind::setParameter:   e.index = next() % (int) ParamIDs::all.size(); e.value = nextFloat(); break;
                case Kind::blockSize:
                {
                    const int low = next();   // read in turn: the operands of | have no order
                    e.index = (low | next() << 8) % 4097;
                    break;
                }
                case Kind::prepare:        e.index = next() % (int) std::size (rates); break;
                case Kind::saveAndRestore:
                    if (++roundTrips > maxRoundTrips)
                        continue;   // dropped
                    break;
                case Kind::process:
                    e.samples.resize ((size_t) (next() % 33));
                    for (auto& x : e.samples)
                        x = nextFloat();
                    break;
            }

            events.push_back (std::move (e));
        }
    }

    /** Runs the session from a fresh processor, each block as given (no pieces) or cut into
        pieces of the sizes given in turn, and returns every output sample. Holds the output to
        its input, times the block's output gain, sample by sample. */
    std::vector<float> run (const std::vector<int>& pieces) const
    {
        using Variant = DravikCompressor::Variant;
        auto& c = freshProcessor (keyChannels < 0 ? Variant::main : Variant::sideChain);
        const auto numChannels = mono ? 1 : 2;
        const auto withKey = numChannels + std::max (keyChannels, 0);
        const auto setOf = [] (int n) { return n == 0 ? juce::AudioChannelSet::disabled() : juce::AudioChannelSet::canonicalChannelSet (n); };

        auto layout = c.getBusesLayout();
        layout.inputBuses.getReference (0) = setOf (numChannels);
        layout.outputBuses.getReference (0) = layout.inputBuses[0];
        if (keyChannels >= 0)
            layout.inputBuses.getReference (1) = setOf (keyChannels);
        require (c.setBusesLayout (layout), "the layout is taken");

        auto* makeup = c.apvts.getParameter (ParamIDs::makeup);
        auto* outputZero = c.apvts.getParameter (ParamIDs::outputZero);
        int blockSize = 512;
        double rate = 48000.0;
        c.prepareToPlay (rate, blockSize);

        std::vector<float> output;
        output.reserve ((size_t) (maxFrames * numChannels));
        juce::AudioBuffer<float> buffer (withKey, 4096), input (withKey, 4096);
        juce::MidiBuffer midi;
        size_t piece = 0;
        double finiteFor = 0.0;   // seconds of finite input so far

        for (const auto& e : events)
        {
            switch (e.kind)
            {
                case Kind::setParameter:
                    c.getParameters()[e.index]->setValueNotifyingHost (e.value);   // host order
                    break;

                case Kind::blockSize:
                    blockSize = e.index;
                    break;

                case Kind::prepare:
                    rate = rates[e.index];
                    c.prepareToPlay (rate, pieces.empty() ? blockSize : 4096);
                    break;

                case Kind::saveAndRestore:
                {
                    // Its own state: the tree keeps its elements in their order, so resetting
                    // the processor afterwards needs no restore of the fresh state.
                    juce::MemoryBlock state;
                    c.getStateInformation (state);
                    c.setStateInformation (state.getData(), (int) state.getSize());
                    break;
                }

                case Kind::process:
                {
                    const auto frames = std::min (blockSize, maxFrames - (int) output.size() / numChannels);

                    for (int done = 0; done < frames;)
                    {
                        const auto n = pieces.empty() ? frames : std::min (frames - done, pieces[piece++ % pieces.size()]);
                        buffer.setSize (withKey, n, false, false, true);
                        input.setSize (withKey, n, false, false, true);

                        // The key's channels after the input's, interleaved with them in the floats.
                        for (int i = 0; i < n; ++i)
                            for (int ch = 0; ch < withKey; ++ch)
                                input.setSample (ch, i, e.samples.empty() ? 0.0f
                                                                           : e.samples[(size_t) ((done + i) * withKey + ch) % e.samples.size()]);

                        for (int ch = 0; ch < withKey; ++ch)
                            buffer.copyFrom (ch, 0, input, ch, 0, n);

                        const auto gain = outputGain (*makeup, *outputZero);
                        c.processBlock (buffer, midi);

                        for (int i = 0; i < n; ++i)
                        {
                            bool finiteInput = true;

                            for (int ch = 0; ch < numChannels; ++ch)
                            {
                                const auto in = (double) input.getSample (ch, i), out = (double) buffer.getSample (ch, i);
                                finiteInput = finiteInput && std::isfinite (in);
                                // Within float rounding; past the largest float, the product is infinite.
                                auto bound = std::abs (in) * gain * (1.0 + 1.0e-6);
                                bound = bound < FLT_MAX ? bound : HUGE_VAL;

                                if (std::abs (out) > bound)
                                    std::fprintf (stderr, "frame %d of a block of %d, channel %d: in %g, out %g, output gain %g\n",
                                                  done + i, frames, ch, in, out, gain);
                                require (! (std::abs (out) > bound), "no output sample is louder than its input times the output gain");
                                if (finiteFor >= 0.1 && bound < HUGE_VAL)
                                    require (std::isfinite (out), "once the input has been finite for 100 ms, so is the output");
                                output.push_back (buffer.getSample (ch, i));
                            }

                            finiteFor = finiteInput ? finiteFor + 1.0 / rate : 0.0;
                        }

                        done += n;
                    }

                    break;
                }
            }
        }

        return output;
    }

    /** The make-up and output-reference gain that a block takes, as the parameters hold them now. */
    static double outputGain (const juce::RangedAudioParameter& makeup, const juce::RangedAudioParameter& outputZero)
    {
        auto real = [] (const juce::RangedAudioParameter& p) { return (double) p.convertFrom0to1 (p.getValue()); };
        const auto reference = real (outputZero) > 0.5 ? 0.316 / 1.23 : 1.0;
        return std::pow (10.0, real (makeup) / 20.0) * reference;
    }
};

/** A host session (see Session), run as given and again with every block cut into other pieces:
    the output must be the same, bit for bit. */
inline void hostSession (const uint8_t* data, size_t size)
{
    const Session session (data, size);
    const auto asGiven = session.run ({});
    const auto cut = session.run ({ 1, 7, 64, 3, 250, 32, 1021 });
    require (asGiven.size() == cut.size()
                 && std::memcmp (asGiven.data(), cut.data(), asGiven.size() * sizeof (float)) == 0,
             "the output does not depend on the block schedule");
}

} // namespace fuzzchecks
