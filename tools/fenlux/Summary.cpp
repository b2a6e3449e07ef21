#include "Summary.h"

#include <cmath>

namespace fenlux
{

namespace
{
    juce::var levelsJson (float peakDb, float rmsDb, const std::optional<Loudness>& loudness)
    {
        auto* o = new juce::DynamicObject();
        addLevels (*o, peakDb, rmsDb, loudness);
        return o;
    }
}

void addLevels (juce::DynamicObject& o, float peakDb, float rmsDb, const std::optional<Loudness>& loudness)
{
    const auto orNull = [] (std::optional<double> v) { return v.has_value() && std::isfinite (*v) ? juce::var (*v) : juce::var(); };
    o.setProperty ("peakDbfs", orNull (peakDb));
    o.setProperty ("rmsDbfs", orNull (rmsDb));
    if (loudness.has_value())
    {
        o.setProperty ("integratedLufs", orNull (loudness->integratedLufs));
        o.setProperty ("rangeLu", loudness->rangeLu);
        o.setProperty ("truePeakDbtp", orNull (loudness->truePeakDbtp));
        o.setProperty ("maxMomentaryLufs", orNull (loudness->maxMomentaryLufs));
        o.setProperty ("maxShortTermLufs", orNull (loudness->maxShortTermLufs));
    }
}

juce::String formatDb (double v)
{
    return std::isfinite (v) ? juce::String (v, 1) : juce::String (v > 0 ? "inf" : "-inf");
}

juce::String describe (const Summary& s)
{
    const auto db = formatDb;
    auto loudness = [&] (const std::optional<Loudness>& l)
    {
        if (! l.has_value())
            return juce::String();
        return juce::String (", ") + (l->integratedLufs.has_value() ? db (*l->integratedLufs) + " LUFS" : juce::String ("below the gate"))
               + ", LRA " + db (l->rangeLu) + " LU, true peak "
               + (std::isfinite (l->truePeakDbtp) ? db (l->truePeakDbtp) + " dBTP" : juce::String ("-inf"));
    };

    juce::String text;
    if (s.key.isNotEmpty())
        text << "keyed by        " << s.key << " (" << s.keyFormat << ")\n";
    text << "duration        " << juce::String (s.seconds, 2) << " s\n"
         << "input           peak " << db (s.inputPeakDb) << " dBFS, RMS " << db (s.inputRmsDb) << " dBFS" << loudness (s.inputLoudness) << "\n"
         << "output          peak " << db (s.outputPeakDb) << " dBFS, RMS " << db (s.outputRmsDb) << " dBFS" << loudness (s.outputLoudness) << "\n"
         << "gain reduction  max " << db (std::max (0.0f, -s.maxGainReductionDb))
         << " dB, mean " << db (std::max (0.0f, -s.meanGainReductionDb)) << " dB\n";

    if (s.outputFormat.isNotEmpty())
        text << "written as      " << s.outputFormat << (s.dither.isNotEmpty() ? ", dither " + s.dither : juce::String())
             << (juce::exactlyEqual (s.outputSampleRate, s.inputSampleRate) ? juce::String()
                                                                             : ", at " + juce::String (s.outputSampleRate, 0) + " Hz (from "
                                                                                   + juce::String (s.inputSampleRate, 0) + " Hz)")
             << "\n";

    if (s.loudnessTarget.has_value() && s.loudnessGainDb.has_value())
    {
        text << "loudness        " << (*s.loudnessGainDb >= 0 ? "+" : "") << db (*s.loudnessGainDb) << " dB after the compressor";
        if (s.stoppedAtTruePeak && s.outputLoudness.has_value() && s.outputLoudness->integratedLufs.has_value())
            text << ", stopped at the true-peak ceiling: " << db (*s.outputLoudness->integratedLufs - *s.loudnessTarget)
                 << " LU from the target";
        text << "\n";
    }

    text << "speed           " << (s.processingSeconds > 0 ? juce::String (juce::roundToInt (s.seconds / s.processingSeconds)) : juce::String ("-"))
         << " x real time\n";
    return text;
}

juce::StringArray warnings (const Summary& s)
{
    juce::StringArray w;
    if (s.clippedSamples > 0 && s.oversKept)
        w.add (juce::String (s.clippedSamples) + " samples past full scale (output peak " + juce::String (s.outputPeakDb, 1)
               + " dBFS), kept as " + s.outputFormat + " holds them: players and converters to integers will clip them");
    else if (s.clippedSamples > 0)
        w.add (juce::String (s.clippedSamples) + " samples clipped at " + s.outputFormat + " (output peak "
               + juce::String (s.outputPeakDb, 1) + " dBFS): lower makeup, or write --float");
    if (s.nonFiniteSamples > 0)
        w.add (juce::String (s.nonFiniteSamples) + " input samples were not numbers (NaN or infinity); rendered as silence");
    return w;
}

juce::String toJson (const Summary& s)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("input", s.input);
    o->setProperty ("output", s.output);
    o->setProperty ("inputFormat", s.inputFormat);
    o->setProperty ("outputFormat", s.outputFormat);
    if (s.key.isNotEmpty())
    {
        o->setProperty ("key", s.key);
        o->setProperty ("keyFormat", s.keyFormat);
    }
    o->setProperty ("dither", s.dither.isEmpty() ? juce::var() : juce::var (s.dither.toLowerCase()));
    o->setProperty ("seconds", s.seconds);
    o->setProperty ("inputSampleRate", s.inputSampleRate);
    o->setProperty ("outputSampleRate", s.outputSampleRate);
    o->setProperty ("inputLevels", levelsJson (s.inputPeakDb, s.inputRmsDb, s.inputLoudness));
    o->setProperty ("outputLevels", levelsJson (s.outputPeakDb, s.outputRmsDb, s.outputLoudness));
    o->setProperty ("gainReductionMaxDb", std::max (0.0f, -s.maxGainReductionDb));
    o->setProperty ("gainReductionMeanDb", std::max (0.0f, -s.meanGainReductionDb));
    o->setProperty ("clippedSamples", s.clippedSamples);
    o->setProperty ("nonFiniteInputSamples", s.nonFiniteSamples);
    if (s.loudnessTarget.has_value())
    {
        o->setProperty ("loudnessTargetLufs", *s.loudnessTarget);
        o->setProperty ("loudnessGainDb", s.loudnessGainDb.has_value() ? juce::var (*s.loudnessGainDb) : juce::var());
        o->setProperty ("stoppedAtTruePeak", s.stoppedAtTruePeak);
    }
    o->setProperty ("realTimeFactor", s.processingSeconds > 0 ? s.seconds / s.processingSeconds : 0.0);

    juce::Array<juce::var> notes;
    for (const auto& n : s.notes)
        notes.add (n);
    o->setProperty ("notes", notes);
    return juce::JSON::toString (juce::var (o), true, 3);
}

} // namespace fenlux
