#include "Render.h"

#include <cmath>

namespace fenlux
{

namespace
{
    float toDb (double level)  { return level > 1.0e-5 ? (float) (20.0 * std::log10 (level)) : -100.0f; }
}

//==============================================================================
juce::String whyNotAState (const juce::MemoryBlock& blob)
{
    juce::String why;
    DravikCompressor::readStateXml (blob.getData(), (int) std::min<size_t> (blob.getSize(), (size_t) std::numeric_limits<int>::max()), &why);
    return why;
}

void loadState (DravikCompressor& processor, const juce::File& stateFile)
{
    juce::MemoryBlock blob;

    if (! stateFile.existsAsFile() || ! stateFile.loadFileAsData (blob))
        throw Problem { "cannot read state file " + stateFile.getFullPathName() };

    if (const auto why = whyNotAState (blob); why.isNotEmpty())
        throw Problem { stateFile.getFileName() + " is not a saved state: " + why };

    processor.setStateInformation (blob.getData(), (int) blob.getSize());
}

juce::StringArray applySettings (DravikCompressor& processor, const juce::StringArray& settings)
{
    juce::StringArray notes;

    for (const auto& setting : settings)
    {
        const auto id = setting.upToFirstOccurrenceOf ("=", false, false).trim();
        const auto text = setting.fromFirstOccurrenceOf ("=", false, false).trim();

        if (! setting.containsChar ('=') || id.isEmpty())
            throw Problem { "--set wants ID=VALUE, not '" + setting + "'" };

        auto* parameter = processor.apvts.getParameter (id);

        if (parameter == nullptr)
            throw Problem { "unknown parameter '" + id + "' (fenlux params lists them)" };

        const auto& range = parameter->getNormalisableRange();
        double wanted = 0;   // the real value asked for, before the range limits it
        float normalised = 0;

        const auto isSwitch = dynamic_cast<juce::AudioParameterBool*> (parameter) != nullptr;
        const auto textValue = parameter->getValueForText (text);
        const auto typed = DravikCompressor::readTypedValue (id, text);

        if (parameter->getText (textValue, 64).equalsIgnoreCase (text)
            || (isSwitch && juce::StringArray { "on", "off", "yes", "no", "true", "false" }.contains (text, true)))
        {
            // One of the parameter's own texts ("Off", "Feedback", "+6 dBu", "on"), even where
            // it starts like a number.
            normalised = textValue;
            wanted = parameter->convertFrom0to1 (normalised);
        }
        else if (typed.has_value())
        {
            // A number, read as a value box reads it; NaN stands for the default.
            wanted = std::isnan (*typed) ? (double) parameter->convertFrom0to1 (parameter->getDefaultValue()) : *typed;
            normalised = parameter->convertTo0to1 ((float) juce::jlimit ((double) range.start, (double) range.end, wanted));
        }
        else
        {
            throw Problem { "'" + text + "' is not a value of " + id + " (for example: "
                            + parameter->getText (parameter->getDefaultValue(), 64) + ")" };
        }

        parameter->setValueNotifyingHost (normalised);

        if (wanted < range.start || wanted > range.end)
            notes.add (id + " " + juce::String (wanted) + " is outside " + juce::String (range.start) + " to "
                       + juce::String (range.end) + ": clamped to " + parameter->getText (parameter->getValue(), 64));
    }

    return notes;
}

//==============================================================================
Summary render (DravikCompressor& processor, juce::AudioBuffer<float>& audio, double sampleRate, int blockSize,
                std::function<void (double)> progress)
{
    const auto numChannels = audio.getNumChannels();
    const auto numSamples = audio.getNumSamples();
    const auto set = numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();

    processor.setBusesLayout ({ { set }, { set } });
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    Summary s;
    s.seconds = numSamples / sampleRate;
    s.hop = std::max (1, (int) std::lround (sampleRate * 0.01));   // meter every 10 ms

    const auto numHops = (size_t) ((numSamples + s.hop - 1) / s.hop);
    s.gainReductionDb.assign (numHops, 1.0f);   // 1: no reading yet

    struct Meter
    {
        double peak = 0, sumOfSquares = 0;
        std::vector<double> hopSquares;

        void add (const juce::AudioBuffer<float>& block, int firstSample, int hop)
        {
            for (int ch = 0; ch < block.getNumChannels(); ++ch)
            {
                const auto* x = block.getReadPointer (ch);
                for (int i = 0; i < block.getNumSamples(); ++i)
                {
                    const auto v = (double) x[i];
                    peak = std::max (peak, std::abs (v));
                    sumOfSquares += v * v;
                    hopSquares[(size_t) ((firstSample + i) / hop)] += v * v;
                }
            }
        }
    };

    Meter in { 0, 0, std::vector<double> (numHops) }, out { 0, 0, std::vector<double> (numHops) };
    juce::MidiBuffer midi;
    double processing = 0;

    for (int pos = 0; pos < numSamples; pos += blockSize)
    {
        const auto n = std::min (blockSize, numSamples - pos);
        juce::AudioBuffer<float> view (audio.getArrayOfWritePointers(), numChannels, pos, n);

        in.add (view, pos, s.hop);
        const auto started = juce::Time::getMillisecondCounterHiRes();
        processor.processBlock (view, midi);
        processing += juce::Time::getMillisecondCounterHiRes() - started;
        out.add (view, pos, s.hop);

        auto& reading = s.gainReductionDb[(size_t) ((pos + n - 1) / s.hop)];
        reading = std::min (reading, processor.getGainReductionDb());

        if (progress && (pos / blockSize) % 256 == 0)
            progress ((double) (pos + n) / numSamples);
    }

    if (progress)
        progress (1.0);

    s.processingSeconds = processing / 1000.0;
    const auto count = (double) std::max (1, numSamples * numChannels);
    s.inputPeakDb = toDb (in.peak);
    s.outputPeakDb = toDb (out.peak);
    s.inputRmsDb = toDb (std::sqrt (in.sumOfSquares / count));
    s.outputRmsDb = toDb (std::sqrt (out.sumOfSquares / count));

    // Hops without a block end of their own hold the last reading.
    float last = 0.0f;
    double grSum = 0;
    for (size_t h = 0; h < numHops; ++h)
    {
        auto& gr = s.gainReductionDb[h];
        gr = gr > 0.5f ? last : gr;
        last = gr;
        grSum += gr;
        s.maxGainReductionDb = std::min (s.maxGainReductionDb, gr);

        const auto samplesInHop = (double) std::min (s.hop, numSamples - (int) h * s.hop) * numChannels;
        s.inputDb.push_back (toDb (std::sqrt (in.hopSquares[h] / samplesInHop)));
        s.outputDb.push_back (toDb (std::sqrt (out.hopSquares[h] / samplesInHop)));
    }

    s.meanGainReductionDb = numHops > 0 ? (float) (grSum / (double) numHops) : 0.0f;
    return s;
}

juce::String describe (const Summary& s, const juce::StringArray& notes)
{
    auto db = [] (float v) { return juce::String (v, 1) + " dB"; };
    juce::String text;

    for (const auto& note : notes)
        text << "note: " << note << "\n";

    text << "duration        " << juce::String (s.seconds, 2) << " s\n"
         << "input           peak " << db (s.inputPeakDb) << "FS, RMS " << db (s.inputRmsDb) << "FS\n"
         << "output          peak " << db (s.outputPeakDb) << "FS, RMS " << db (s.outputRmsDb) << "FS\n"
         << "gain reduction  max " << db (std::max (0.0f, -s.maxGainReductionDb))
         << ", mean " << db (std::max (0.0f, -s.meanGainReductionDb)) << "\n"
         << "speed           " << (s.processingSeconds > 0 ? juce::String (juce::roundToInt (s.seconds / s.processingSeconds)) : juce::String ("-"))
         << " x real time\n";
    return text;
}

} // namespace fenlux
