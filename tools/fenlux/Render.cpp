#include "Render.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace fenlux
{

namespace
{
    float toDb (double level)  { return level > 1.0e-5 ? (float) (20.0 * std::log10 (level)) : -100.0f; }

    /** The sum of the squares, in eight float partial sums that the compiler can keep in one
        vector register, added up in double. */
    double sumOfSquares (const float* x, int n)
    {
        float partial[8] = {};
        int i = 0;
        for (; i + 8 <= n; i += 8)
            for (int k = 0; k < 8; ++k)
                partial[k] += x[i + k] * x[i + k];

        double sum = 0;
        for (auto p : partial)
            sum += p;
        for (; i < n; ++i)
            sum += (double) x[i] * x[i];
        return sum;
    }

    /** The peak and RMS of a stream of audio, overall and per hop. */
    struct Meter
    {
        Meter (juce::int64 samplesPerHop, int channels) : hop (samplesPerHop), numChannels (channels) {}

        void add (const juce::AudioBuffer<float>& audio, int numSamples)
        {
            for (int start = 0; start < numSamples;)
            {
                const auto n = (int) std::min<juce::int64> (numSamples - start, hop - samplesInHop);

                for (int ch = 0; ch < numChannels; ++ch)
                {
                    const auto* x = audio.getReadPointer (ch, start);
                    const auto range = juce::FloatVectorOperations::findMinAndMax (x, n);
                    peak = std::max ({ peak, -(double) range.getStart(), (double) range.getEnd() });
                    hopSquares += sumOfSquares (x, n);
                }

                start += n;
                samplesInHop += n;
                if (samplesInHop == hop)
                    endHop();
            }
        }

        void finish()
        {
            if (samplesInHop > 0)
                endHop();
        }

        float peakDb() const  { return toDb (peak); }
        float rmsDb() const   { return toDb (std::sqrt (squares / (double) std::max<juce::int64> (1, samples * numChannels))); }

        const juce::int64 hop;
        const int numChannels;
        double peak = 0, squares = 0, hopSquares = 0;
        juce::int64 samples = 0, samplesInHop = 0;
        std::vector<float> hopDb;

    private:
        void endHop()
        {
            hopDb.push_back (toDb (std::sqrt (hopSquares / (double) (samplesInHop * numChannels))));
            squares += hopSquares;
            samples += samplesInHop;
            hopSquares = 0;
            samplesInHop = 0;
        }
    };

    /** A stretch of audio on its way from the reader through the processor to the writer. */
    struct Chunk
    {
        juce::AudioBuffer<float> audio;
        int numSamples = 0;
    };

    /** Chunks passed from one stage to the next, in order. Once closed, it hands out what it
        still holds and then nullptr. */
    class Handoff
    {
    public:
        void push (Chunk* chunk)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                chunks.push_back (chunk);
            }
            ready.notify_one();
        }

        Chunk* pop()
        {
            std::unique_lock<std::mutex> lock (mutex);
            ready.wait (lock, [this] { return closed || ! chunks.empty(); });
            if (chunks.empty())
                return nullptr;
            auto* chunk = chunks.front();
            chunks.pop_front();
            return chunk;
        }

        void close()
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                closed = true;
            }
            ready.notify_all();
        }

    private:
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<Chunk*> chunks;
        bool closed = false;
    };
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
void prepare (DravikCompressor& processor, double sampleRate, int numChannels, int blockSize)
{
    const auto set = numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    processor.setBusesLayout ({ { set }, { set } });
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
}

Summary render (DravikCompressor& processor, juce::AudioFormatReader& reader, juce::AudioFormatWriter& writer, int blockSize,
                const std::function<void (juce::int64 done, juce::int64 total)>& progress)
{
    const auto numChannels = (int) reader.numChannels;
    const auto length = reader.lengthInSamples;
    const auto sampleRate = reader.sampleRate;
    prepare (processor, sampleRate, numChannels, blockSize);

    Summary s;
    s.seconds = (double) length / sampleRate;
    s.hop = std::max ((juce::int64) std::lround (sampleRate * 0.01), (length + Summary::maxPoints - 1) / Summary::maxPoints);

    const auto numHops = (size_t) ((length + s.hop - 1) / s.hop);
    s.gainReductionDb.assign (numHops, 1.0f);   // 1: no reading yet

    // Chunks of whole blocks, so the processor sees the same blocks as it would in one pass.
    const auto chunkSize = blockSize * std::max (1, 65536 / blockSize);
    constexpr int numChunks = 4;
    Chunk chunks[numChunks];
    Handoff empty, toProcess, toWrite;

    for (auto& c : chunks)
    {
        c.audio.setSize (numChannels, chunkSize);
        empty.push (&c);
    }

    Meter in (s.hop, numChannels), out (s.hop, numChannels);
    std::mutex failureLock;
    juce::String failure;
    std::atomic<bool> stop { false };

    const auto fail = [&] (const juce::String& why)
    {
        {
            const std::lock_guard<std::mutex> lock (failureLock);
            if (failure.isEmpty())
                failure = why;
        }
        stop = true;
        for (auto* h : { &empty, &toProcess, &toWrite })
            h->close();
    };

    std::thread reading ([&]
    {
        for (juce::int64 pos = 0; pos < length && ! stop;)
        {
            auto* chunk = empty.pop();
            if (chunk == nullptr)
                break;

            chunk->numSamples = (int) std::min<juce::int64> (chunkSize, length - pos);
            if (! reader.read (&chunk->audio, 0, chunk->numSamples, pos, true, numChannels > 1))
                return fail ("cannot read the samples");

            in.add (chunk->audio, chunk->numSamples);
            pos += chunk->numSamples;
            toProcess.push (chunk);
        }
        toProcess.close();
    });

    std::thread writing ([&]
    {
        while (auto* chunk = toWrite.pop())
        {
            if (stop)
                break;
            out.add (chunk->audio, chunk->numSamples);
            if (! writer.writeFromAudioSampleBuffer (chunk->audio, 0, chunk->numSamples))
                return fail ("cannot write the output (is the disk full?)");
            empty.push (chunk);
        }
    });

    juce::MidiBuffer midi;
    double processing = 0, gainReductionSum = 0;
    juce::int64 done = 0;

    while (auto* chunk = toProcess.pop())
    {
        if (stop)
            break;

        const auto started = juce::Time::getMillisecondCounterHiRes();

        for (int pos = 0; pos < chunk->numSamples; pos += blockSize)
        {
            const auto n = std::min (blockSize, chunk->numSamples - pos);
            juce::AudioBuffer<float> block (chunk->audio.getArrayOfWritePointers(), numChannels, pos, n);
            processor.processBlock (block, midi);

            const auto meterReading = processor.getGainReductionDb();
            auto& hopReading = s.gainReductionDb[(size_t) ((done + pos + n - 1) / s.hop)];
            hopReading = std::min (hopReading, meterReading);
            gainReductionSum += (double) meterReading * n;
        }

        processing += juce::Time::getMillisecondCounterHiRes() - started;
        done += chunk->numSamples;
        toWrite.push (chunk);

        if (progress)
            progress (done, length);
    }

    toWrite.close();
    reading.join();
    writing.join();

    if (failure.isNotEmpty())
        throw Problem { failure };

    in.finish();
    out.finish();
    s.processingSeconds = processing / 1000.0;
    s.inputPeakDb = in.peakDb();
    s.outputPeakDb = out.peakDb();
    s.inputRmsDb = in.rmsDb();
    s.outputRmsDb = out.rmsDb();
    s.inputDb = std::move (in.hopDb);
    s.outputDb = std::move (out.hopDb);

    // Hops without a block end of their own hold the last reading.
    float last = 0.0f;
    for (auto& gr : s.gainReductionDb)
    {
        gr = gr > 0.5f ? last : gr;
        last = gr;
        s.maxGainReductionDb = std::min (s.maxGainReductionDb, gr);
    }

    s.meanGainReductionDb = length > 0 ? (float) (gainReductionSum / (double) length) : 0.0f;
    return s;
}

juce::String describe (const Summary& s, const juce::StringArray& notes)
{
    auto db = [] (float v) { return juce::String (v, 1) + " dB"; };
    juce::String text;

    for (const auto& note : notes)
        text << "note: " << note << "\n";
    for (const auto& note : s.notes)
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
