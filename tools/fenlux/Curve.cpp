/*
 * Runs sine tones through fresh DravikCompressor instances and turns what comes out into figures.
 * measureCurve first sweeps steady levels, one process call per level, and fits the ratio and then
 * the knee to the pairs of input and output level. A second tone with two level steps then gives
 * the gain over time through gainTrace, and from it the attack and release times. The results
 * gather in one CurveMeasurement, which describe and toJson only format. As process builds a new
 * processor for each call, no gain state carries from one level to the next.
 */
#include "Curve.h"

#include <cmath>

namespace fenlux
{

namespace
{
    constexpr double toneHz = 1000.0;
    // This makes 121 levels. Half a dB is exact in binary, so adding it 120 times lands on 0 dB
    // without drift.
    constexpr float sweepTopDb = 0.0f, sweepBottomDb = -60.0f, sweepStepDb = 0.5f;

    // Polarity is dropped, and the floor of 1e-9 keeps the logarithm finite: silence reads as -180
    // dB.
    float gainToDb (double gain)  { return (float) (20.0 * std::log10 (std::max (std::abs (gain), 1.0e-9))); }

    // getValue gives a position from 0 to 1, which is mapped back to the parameter's own units.
    // The id must be one the processor's parameter tree holds.
    float valueOf (DravikCompressor& p, const char* id)
    {
        auto* param = p.apvts.getParameter (id);
        return param->convertFrom0to1 (param->getValue());
    }

    /** A tone at a stepped level: `levelsDb[k]` from `startSamples[k]` on. */
    struct Tone
    {
        // The two run in parallel: amplitudes[i] is the peak level in force at samples[i], which
        // gainTrace needs to tell a zero crossing from a quiet passage.
        std::vector<float> samples, amplitudes;

        Tone (double rate, const std::vector<std::pair<int, float>>& segments)
        {
            for (const auto& [length, levelDb] : segments)
            {
                const auto amplitude = (float) std::pow (10.0, levelDb / 20.0);
                for (int i = 0; i < length; ++i)
                {
                    // Counted from the start of the whole tone, not of the segment, so the sine
                    // runs on unbroken through a level step and only its amplitude jumps.
                    const auto n = samples.size();
                    const auto phase = juce::MathConstants<double>::twoPi * toneHz * (double) n / rate;
                    samples.push_back (amplitude * (float) std::sin (phase));
                    amplitudes.push_back (amplitude);
                }
            }
        }
    };

    /** The tone on both channels through a fresh processor with the settings of `configured`, in
        blocks of 512; the left output. */
    std::vector<float> process (DravikCompressor& configured, double rate, const std::vector<float>& input)
    {
        juce::MemoryBlock state;
        configured.getStateInformation (state);
        // The settings travel as a state block, so `configured` is only read and its own gain
        // state never sees the tone.
        DravikCompressor processor;
        processor.setStateInformation (state.getData(), (int) state.getSize());

        prepare (processor, rate, 2, 512);

        std::vector<float> output (input.size());
        juce::AudioBuffer<float> block (2, 512);
        juce::MidiBuffer midi;

        for (size_t pos = 0; pos < input.size(); pos += 512)
        {
            const auto n = (int) std::min<size_t> (512, input.size() - pos);
            // The last block may be shorter: 48000 samples make 93 full blocks and one of 384. The
            // final argument keeps the memory already allocated when the buffer shrinks.
            block.setSize (2, n, false, false, true);
            block.copyFrom (0, 0, input.data() + pos, n);
            block.copyFrom (1, 0, input.data() + pos, n);
            processor.processBlock (block, midi);
            std::copy (block.getReadPointer (0), block.getReadPointer (0) + n, output.begin() + (std::ptrdiff_t) pos);
        }

        return output;
    }

    /** The gain at every sample, in dB: output over input where the tone is at least half its
        amplitude, held across its zero crossings. */
    std::vector<float> gainTrace (const Tone& tone, const std::vector<float>& output)
    {
        std::vector<float> gainDb (output.size());
        // Until the tone first reaches half its amplitude there is nothing to divide by, so the
        // trace starts at 0 dB.
        float last = 0.0f;
        for (size_t i = 0; i < output.size(); ++i)
        {
            // Near a zero crossing the quotient of two tiny numbers would swing wildly. A sine is
            // under half its peak for 60 degrees around each crossing, so a value is held for
            // about 8 samples at 48 kHz.
            if (std::abs (tone.samples[i]) >= 0.5f * tone.amplitudes[i])
                last = gainToDb ((double) output[i] / (double) tone.samples[i]);
            gainDb[i] = last;
        }
        return gainDb;
    }

    // The mean of the dB values themselves, `to` excluded; an empty range gives 0 rather than a
    // division by zero.
    float meanOf (const std::vector<float>& v, size_t from, size_t to)
    {
        double sum = 0;
        for (auto i = from; i < to; ++i)
            sum += v[i];
        return (float) (sum / (double) std::max<size_t> (1, to - from));
    }

    /** Milliseconds from `step` until the gain has made 63 % of its change towards `settled`. */
    double timeTo63Percent (const std::vector<float>& gainDb, size_t step, float before, float settled, double rate)
    {
        // So small a change would put the mark within the ripple of the trace. The -1 is what
        // describe words as "none" and toJson writes as null.
        if (std::abs (settled - before) < 0.1f)
            return -1.0;

        // 63 % is one time constant of an exponential approach. From 0 dB towards -10 dB the mark
        // is -6.3 dB; the comparison below turns round when the gain rises instead. A trace that
        // ends before the mark also gives -1.
        const auto mark = before + 0.63f * (settled - before);
        for (auto i = step; i < gainDb.size(); ++i)
            if ((settled < before) ? gainDb[i] <= mark : gainDb[i] >= mark)
                return 1000.0 * (double) (i - step) / rate;
        return -1.0;
    }
}

// The order matters: the knee is judged against the ratio fitted before it, and that against the
// slopes of the finished sweep.
CurveMeasurement measureCurve (DravikCompressor& configured, double rate)
{
    CurveMeasurement m;
    m.thresholdDb = valueOf (configured, ParamIDs::threshold);
    // The knee switch in its upper half means a hard knee, whatever width is set.
    m.kneeWidthDb = valueOf (configured, ParamIDs::knee) > 0.5f ? 0.0f : valueOf (configured, ParamIDs::kneeWidth);
    m.ratio = valueOf (configured, ParamIDs::ratio);
    m.attackMs = valueOf (configured, ParamIDs::attack);
    m.releaseMs = valueOf (configured, ParamIDs::release);
    m.sweepStepDb = sweepStepDb;

    const auto seconds = [rate] (double s) { return (int) std::lround (s * rate); };

    // The static curve: each level long enough for the gain to settle, measured over the last
    // 100 ms (a whole number of cycles of the tone).
    const auto settle = seconds (std::max (1.0, 0.5 + 0.02 * m.attackMs));
    // The tone lasts half a second plus twenty attack times (2.5 s for 100 ms) and at least 1 s,
    // so this window always fits inside it.
    const auto window = seconds (0.1);

    for (auto levelDb = sweepBottomDb; levelDb <= sweepTopDb + 1.0e-3f; levelDb += sweepStepDb)
    {
        const Tone tone (rate, { { settle, levelDb } });
        const auto output = process (configured, rate, tone.samples);
        double in = 0, out = 0;
        for (auto i = tone.samples.size() - (size_t) window; i < tone.samples.size(); ++i)
        {
            in += (double) tone.samples[i] * tone.samples[i];
            out += (double) output[i] * output[i];
        }
        m.inputDb.push_back (levelDb);
        // The root of the energy ratio is the RMS gain, added to the input's peak level so both
        // axes share one reference: half the RMS at -10 dBFS plots at about -16 dBFS.
        m.outputDb.push_back (levelDb + gainToDb (std::sqrt (out / in)));
    }

    // Above the knee, the slope between neighbouring levels stays what it is at the top of the
    // sweep: the ratio comes from a least-squares line through that run of levels.
    std::vector<float> slopes;
    // slopes[i] spans levels i to i + 1, so there is one slope fewer than levels. It is 1 where
    // the gain is constant and 0.25 at a ratio of 4:1.
    for (size_t i = 0; i + 1 < m.inputDb.size(); ++i)
        slopes.push_back ((m.outputDb[i + 1] - m.outputDb[i]) / (m.inputDb[i + 1] - m.inputDb[i]));

    const auto topSlope = slopes.back();
    auto first = slopes.size() - 1;
    // Walks down from the top while the slope stays alike. The tolerance grows with the distance
    // from 1:1: at 4:1 it is 0.01 + 0.02 * 0.75 = 0.025.
    while (first > 0 && std::abs (slopes[first - 1] - topSlope) <= 0.01f + 0.02f * std::abs (1.0f - topSlope))
        --first;

    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    // The run of slopes from `first` touches one level more than it has slopes, so at least two
    // points go into the line and its denominator is not zero.
    for (auto i = first; i < m.inputDb.size(); ++i)
    {
        const double x = m.inputDb[i], y = m.outputDb[i];
        n += 1; sx += x; sy += y; sxx += x * x; sxy += x * y;
    }

    const auto slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    m.aboveKneeFromDb = m.inputDb[first];
    // The slope is output dB per input dB, so its inverse is the ratio. The floor caps a flat or
    // falling curve at 1000:1.
    m.topRatio = (float) (1.0 / std::max (slope, 1.0e-3));
    // Two points mean that the slope was still changing at the last step, so no ratio has been
    // reached; 0 records that.
    m.measuredRatio = n >= 3 ? m.topRatio : 0.0f;

    // The knee: from the first step where the slope has made 10 % of its change from 1:1 towards
    // the ratio, to the first where it has made 90 % (or the top of the sweep).
    const auto lowerSlope = 1.0f / (m.measuredRatio > 0 ? m.measuredRatio : m.ratio);
    // Without a fitted ratio the set one stands in as the slope the knee is heading for. At a
    // ratio near 1:1 there is no bend to find, and both knee ends stay at the threshold.
    const auto change = 1.0f - lowerSlope;
    m.kneeStartDb = m.kneeEndDb = m.thresholdDb;

    if (change > 0.01f)
    {
        // At 4:1 the change is 0.75: the knee starts at the first slope under 0.925 and ends at
        // the first of 0.325 or less. The second search goes on from the first, so the end cannot
        // precede the start.
        size_t i = 0;
        while (i < slopes.size() && slopes[i] >= 1.0f - 0.1f * change)
            ++i;
        m.kneeStartDb = m.inputDb[std::min (i, slopes.size() - 1)];
        while (i < slopes.size() && slopes[i] > lowerSlope + 0.1f * change)
            ++i;
        // There is one level more than slopes, so a search that runs out lands on the top of the
        // sweep.
        m.kneeEndDb = m.inputDb[std::min (i, slopes.size())];
    }

    // The time response: quiet, a step up to full level, and back down.
    m.lowDb = sweepBottomDb;
    m.highDb = sweepTopDb;
    const auto before = seconds (0.25);
    // Ten attack times here and ten release times below, with a minimum for fast settings, let the
    // gain come close to rest before it is averaged.
    const auto high = seconds (std::max (0.5, 0.01 * m.attackMs));
    const auto after = seconds (std::max (1.0, 0.01 * m.releaseMs));
    const Tone step (rate, { { before, m.lowDb }, { high, m.highDb }, { after, m.lowDb } });
    const auto gainDb = gainTrace (step, process (configured, rate, step.samples));

    const auto upAt = (size_t) before, downAt = (size_t) (before + high), end = gainDb.size();
    const auto tail = (size_t) seconds (0.05);
    const auto quiet = meanOf (gainDb, upAt - tail, upAt);
    const auto loud = meanOf (gainDb, downAt - tail, downAt);
    // Release is timed towards the gain the trace ends on, not towards `quiet`.
    const auto recovered = meanOf (gainDb, end - tail, end);

    m.measuredAttackMs = timeTo63Percent (gainDb, upAt, quiet, loud, rate);
    m.measuredReleaseMs = timeTo63Percent (gainDb, downAt, loud, recovered, rate);
    m.stepUpSeconds = (double) upAt / rate;
    m.stepDownSeconds = (double) downAt / rate;

    // About one point per 0.5 ms, and at least one sample so the loop advances. At 44.1 kHz the
    // stride rounds to 22 samples, hence the spacing is taken from the stride itself.
    const auto stride = (size_t) std::max (1, seconds (0.0005));
    m.secondsPerPoint = (double) stride / rate;
    for (size_t i = 0; i < gainDb.size(); i += stride)
        m.gainDb.push_back (gainDb[i]);

    return m;
}

juce::String describe (const CurveMeasurement& m)
{
    auto db = [] (float v) { return juce::String (v, 1) + " dB"; };
    auto ms = [] (double v) { return v < 0 ? juce::String ("none (the step changes the gain by less than 0.1 dB)")
                                           : juce::String (v, v < 10.0 ? 2 : 1) + " ms"; };
    // The last level of the sweep is 0 dBFS, so the last pair gives the gain there; the sweep must
    // not be empty.
    const auto gainAt0 = m.outputDb.back() - m.inputDb.back();
    juce::String text;

    text << "settings        threshold " << db (m.thresholdDb) << ", "
         << (m.kneeWidthDb > 0 ? "soft knee " + db (m.kneeWidthDb) : juce::String ("hard knee")) << ", ratio "
         << juce::String (m.ratio, 1) << ":1, attack " << juce::String (m.attackMs, 1) << " ms, release "
         << juce::String (m.releaseMs, 0) << " ms\n"
         << "static curve    " << juce::String (toneHz / 1000.0, 0) << " kHz tone, " << juce::String (sweepBottomDb, 0)
         << " to " << juce::String (sweepTopDb, 0) << " dBFS in " << juce::String (m.sweepStepDb, 1) << " dB steps\n"
         << "  ratio above the knee  " << (m.measuredRatio > 0 ? juce::String (m.measuredRatio, 2) + ":1 (from "
                                                                      + db (m.aboveKneeFromDb) + "FS up)"
                                                                : "not reached: the knee runs on at 0 dBFS, where the ratio is "
                                                                      + juce::String (m.topRatio, 2) + ":1") << "\n"
         << "  knee                  ";

    if (m.kneeEndDb - m.kneeStartDb <= m.sweepStepDb + 1.0e-3f)
        text << "hard (the slope changes within one " << juce::String (m.sweepStepDb, 1) << " dB step, at " << db (m.kneeStartDb) << "FS)\n";
    else
        text << db (m.kneeStartDb) << "FS to " << db (m.kneeEndDb) << "FS (10 to 90 % of the slope change)\n";

    text << "  gain at 0 dBFS        " << db (gainAt0) << "\n"
         << "time response   tone steps " << juce::String (m.lowDb, 0) << " -> " << juce::String (m.highDb, 0) << " -> "
         << juce::String (m.lowDb, 0) << " dBFS\n"
         << "  attack to 63 %        " << ms (m.measuredAttackMs) << "\n"
         << "  release to 63 %       " << ms (m.measuredReleaseMs) << "\n";
    return text;
}

juce::String toJson (const CurveMeasurement& m)
{
    const auto orNull = [] (double v, bool known) { return known ? juce::var (v) : juce::var(); };
    // The var made from this pointer in the return statement takes shared ownership and frees the
    // object.
    auto* o = new juce::DynamicObject();
    o->setProperty ("thresholdDb", m.thresholdDb);
    o->setProperty ("kneeWidthDb", m.kneeWidthDb);
    o->setProperty ("ratio", m.ratio);
    o->setProperty ("measuredRatio", orNull (m.measuredRatio, m.measuredRatio > 0));
    o->setProperty ("ratioAtTop", m.topRatio);
    o->setProperty ("kneeStartDbfs", m.kneeStartDb);
    o->setProperty ("kneeEndDbfs", m.kneeEndDb);
    o->setProperty ("gainAt0DbfsDb", m.outputDb.back() - m.inputDb.back());
    o->setProperty ("attackTo63PercentMs", orNull (m.measuredAttackMs, m.measuredAttackMs >= 0));
    o->setProperty ("releaseTo63PercentMs", orNull (m.measuredReleaseMs, m.measuredReleaseMs >= 0));
    return juce::JSON::toString (juce::var (o), true, 3);
}

} // namespace fenlux
