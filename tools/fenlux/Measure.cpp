#include "Measure.h"
#include "Render.h"

namespace fenlux
{

FileLevels measureFile (const juce::String& path)
{
    SoundInput input (path);
    FileLevels f;
    f.file = path;
    f.format = input.describeFormat();
    f.sampleRate = input.getSampleRate();
    f.numChannels = input.getNumChannels();

    // Full scale as the file's word holds it: its largest integer either way, or 1.0 for floats.
    const auto bits = input.getIntegerBits();
    const auto top = bits > 0 ? (float) (1.0 - std::ldexp (1.0, 1 - bits)) : 1.0f;

    constexpr int chunk = 65536;
    juce::AudioBuffer<float> audio (f.numChannels, chunk);
    LevelMeter meter (chunk, f.numChannels);
    LoudnessMeter loudness (f.numChannels, f.sampleRate);
    juce::int64 frames = 0;

    for (int n = chunk; n == chunk;)
    {
        n = input.read (audio.getArrayOfWritePointers(), chunk);
        meter.add (audio, n);
        loudness.add (input.getInterleaved(), n);
        for (int ch = 0; ch < f.numChannels; ++ch)
            for (const auto x : juce::Span<const float> (audio.getReadPointer (ch), (size_t) n))
                f.fullScaleSamples += (x >= top || x <= -1.0f) ? 1 : 0;
        frames += n;
    }

    input.checkUnchanged();
    f.seconds = (double) frames / f.sampleRate;
    f.peakDb = meter.peakDb();
    f.rmsDb = meter.rmsDb();
    f.loudness = loudness.result();
    f.nonFiniteSamples = input.getNonFiniteCount();
    f.notes = input.getNotes();
    return f;
}

juce::String describe (const FileLevels& f)
{
    const auto& l = f.loudness;
    const auto lufs = [] (const std::optional<double>& v) { return v.has_value() ? formatDb (*v) + " LUFS" : juce::String ("below the gate"); };

    juce::String text;
    text << f.file << "\n"
         << "  format          " << f.format << ", " << juce::String (f.sampleRate, 0) << " Hz, "
         << (f.numChannels == 1 ? "mono" : "stereo") << ", " << juce::String (f.seconds, 2) << " s\n"
         << "  peak            " << formatDb (f.peakDb) << " dBFS, true peak " << formatDb (l.truePeakDbtp) << " dBTP\n"
         << "  RMS             " << formatDb (f.rmsDb) << " dBFS\n"
         << "  loudness        " << lufs (l.integratedLufs) << ", range " << formatDb (l.rangeLu) << " LU\n"
         << "  loudest         momentary " << lufs (l.maxMomentaryLufs) << ", short-term " << lufs (l.maxShortTermLufs) << "\n"
         << "  at full scale   " << f.fullScaleSamples << " samples" << "\n";
    if (f.nonFiniteSamples > 0)
        text << "  not numbers     " << f.nonFiniteSamples << " samples (NaN or infinity)\n";
    return text;
}

juce::String toJson (const FileLevels& f)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("file", f.file);
    o->setProperty ("format", f.format);
    o->setProperty ("sampleRate", f.sampleRate);
    o->setProperty ("channels", f.numChannels);
    o->setProperty ("seconds", f.seconds);
    addLevels (*o, f.peakDb, f.rmsDb, f.loudness);
    o->setProperty ("fullScaleSamples", f.fullScaleSamples);
    o->setProperty ("nonFiniteSamples", f.nonFiniteSamples);
    juce::Array<juce::var> notes;
    for (const auto& n : f.notes)
        notes.add (n);
    o->setProperty ("notes", notes);
    return juce::JSON::toString (juce::var (o), true, 3);
}

} // namespace fenlux
