#include "Stream.h"
#include "Meters.h"
#include "Resampler.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace fenlux
{

namespace
{
    /** A stretch of audio on its way from the reader through the processor to the writer, with
        a copy of it as read, for the gain reduction meter. */
    struct Stretch
    {
        juce::AudioBuffer<float> audio, dry;
        juce::AudioBuffer<float> key;    // a side-chain render's key, in step with the audio
        std::vector<int> exact;          // the input's own 32-bit integers, where a float cannot hold them
        std::vector<float> interleaved;  // as read, for the input's loudness meter
        int numSamples = 0;
    };

    /** What the writer wrote, interleaved, on its way to the output's loudness meter; and, where
        the output keeps the input's rate, the same stretch as read, for the input's. */
    struct Written
    {
        std::vector<float> samples, input;
        int numFrames = 0;
        bool withInput = false;   // `input` holds the same numFrames as read
    };

    /** Stretches passed from one stage to the next, in order. Once closed, it hands out what it
        still holds and then nullptr. */
    template <typename Item>
    class Handoff
    {
    public:
        void push (Item* chunk)
        {
            {
                const std::lock_guard<std::mutex> lock (mutex);
                chunks.push_back (chunk);
            }
            ready.notify_one();
        }

        Item* pop()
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
        std::deque<Item*> chunks;
        bool closed = false;
    };
}

Summary stream (DravikCompressor& processor, SoundInput& input, SoundOutput* output, const RenderOptions& options, float gain,
                double outputRate, const std::function<void (double, double)>& progress, KeyInput* key)
{
    const auto numChannels = input.getNumChannels();
    const auto length = input.getLength();
    const auto sampleRate = input.getSampleRate();
    const auto blockSize = options.blockSize;
    const auto keyChannels = key != nullptr ? key->getNumChannels() : 0;
    prepare (processor, sampleRate, numChannels, blockSize, keyChannels);

    Summary s;
    const auto tenMs = (juce::int64) std::lround (sampleRate * 0.01);
    const auto hop = length < 0 ? tenMs : std::max (tenMs, (length + History::maxPoints - 1) / History::maxPoints);

    const auto chunkSize = blockSize * std::max (1, 65536 / blockSize);
    constexpr int numChunks = 4;
    Stretch chunks[numChunks];
    Handoff<Stretch> empty, toProcess, toWrite;

    for (auto& c : chunks)
    {
        c.audio.setSize (numChannels, chunkSize);
        c.dry.setSize (numChannels, chunkSize);
        c.key.setSize (keyChannels, chunkSize);
        empty.push (&c);
    }

    // The output is metered as written: at its own rate, where it is resampled.
    const auto resampled = ! juce::exactlyEqual (outputRate, sampleRate);
    const auto outputHop = resampled ? std::max<juce::int64> (1, std::llround ((double) hop * outputRate / sampleRate)) : hop;
    LevelMeter in (hop, numChannels), out (outputHop, numChannels);
    GainReductionMeter gainReduction (hop, processor.getOutputGain());
    std::optional<LoudnessMeter> inLoudness, outLoudness;
    if (options.measureLoudness || options.loudnessTarget.has_value())
    {
        inLoudness.emplace (numChannels, sampleRate);
        outLoudness.emplace (numChannels, outputRate);
    }

    // The loudness is measured on a thread of its own, from what the writer wrote (their
    // buffers exchanged), so that the writer only writes. At one rate the input's is measured
    // there too, beside the output's, from the buffers the reader read into.
    Written written[numChunks];
    Handoff<Written> unmeasured, toMeasure;
    for (auto& w : written)
        unmeasured.push (&w);

    std::mutex failureLock;
    std::optional<Problem> failure;
    std::atomic<bool> stop { false };
    juce::int64 clipped = 0, totalRead = 0;

    const auto fail = [&] (const Problem& why)
    {
        {
            const std::lock_guard<std::mutex> lock (failureLock);
            if (! failure.has_value())
                failure = why;
        }
        stop = true;
        for (auto* h : { &empty, &toProcess, &toWrite })
            h->close();
        unmeasured.close();
    };

    std::thread reading ([&]
    {
        try
        {
            for (bool more = true; more && ! stop;)
            {
                auto* chunk = empty.pop();
                if (chunk == nullptr)
                    break;

                chunk->numSamples = input.read (chunk->audio.getArrayOfWritePointers(), chunkSize, &chunk->exact);
                more = chunk->numSamples == chunkSize;
                if (key != nullptr)
                {
                    key->read (chunk->key.getArrayOfWritePointers(), chunk->numSamples);
                    if (! more)
                        key->finish();
                }
                if (inLoudness.has_value() && resampled)
                    inLoudness->add (input.getInterleaved(), chunk->numSamples);
                else if (inLoudness.has_value())
                    input.exchangeInterleaved (chunk->interleaved);
                in.add (chunk->audio, chunk->numSamples);
                for (int ch = 0; ch < numChannels; ++ch)
                    chunk->dry.copyFrom (ch, 0, chunk->audio, ch, 0, chunk->numSamples);
                totalRead += chunk->numSamples;
                toProcess.push (chunk);
            }
        }
        catch (const Problem& p)
        {
            return fail (p);
        }
        toProcess.close();
    });

    std::thread measuring;
    if (outLoudness.has_value())
    {
        measuring = std::thread ([&]
        {
            while (auto* w = toMeasure.pop())
            {
                if (w->withInput)
                    LoudnessMeter::addTogether (*inLoudness, w->input.data(), *outLoudness, w->samples.data(), w->numFrames);
                else
                    outLoudness->add (w->samples.data(), w->numFrames);
                unmeasured.push (w);
            }
        });
    }

    std::thread writing ([&]
    {
        std::optional<Resampler> resampler;
        if (resampled)
            resampler.emplace (sampleRate, outputRate, numChannels);
        juce::AudioBuffer<float> resampledAudio;

        // A stretch of the output as it is written: metered, then written (or, with no
        // output, only metered as it would be).
        const auto emit = [&] (const juce::AudioBuffer<float>& audio, int n, const std::vector<int>* exact, Stretch* read)
        {
            out.add (audio, n);

            if (output != nullptr)
                clipped += output->write (audio.getArrayOfReadPointers(), n, exact);

            if (outLoudness.has_value())
            {
                auto* w = unmeasured.pop();
                if (w == nullptr)   // stopped
                    return;

                // What was written goes to the meter as it stands, in exchange for the buffer
                // it measured last; with no output, the samples as they would be written.
                if (output != nullptr)
                {
                    output->exchangeInterleaved (w->samples);
                }
                else
                {
                    w->samples.resize ((size_t) (n * numChannels));
                    interleave (audio.getArrayOfReadPointers(), numChannels, n, w->samples.data());
                }
                w->numFrames = n;
                w->withInput = read != nullptr;
                if (w->withInput)
                    std::swap (w->input, read->interleaved);
                toMeasure.push (w);
            }
        };

        const auto emitResampled = [&] (const float* const* channels, int numFrames)
        {
            const auto made = resampler->process (channels, numFrames);
            if (made > 0)
            {
                resampledAudio.setDataToReferTo (const_cast<float**> (resampler->getOutput()), numChannels, made);
                emit (resampledAudio, made, nullptr, nullptr);
            }
            return made;
        };

        try
        {
            while (auto* chunk = toWrite.pop())
            {
                if (stop)
                    break;

                const auto n = chunk->numSamples;
                gainReduction.add (chunk->dry, chunk->audio, n);
                if (! juce::exactlyEqual (gain, 1.0f))
                    chunk->audio.applyGain (0, n, gain);

                if (resampler.has_value())
                    emitResampled (chunk->audio.getArrayOfReadPointers(), n);
                else
                    emit (chunk->audio, n, &chunk->exact, chunk);

                empty.push (chunk);
            }

            // What the resampler's filter still holds.
            if (resampler.has_value() && ! stop)
                while (emitResampled (nullptr, 0) > 0) {}
        }
        catch (const Problem& p)
        {
            fail (p);
        }
    });

    juce::MidiBuffer midi;
    double processing = 0;
    juce::int64 done = 0;

    while (auto* chunk = toProcess.pop())
    {
        if (stop)
            break;

        const auto started = juce::Time::getMillisecondCounterHiRes();

        // The input's channels, then the key's: the processor's buses in order.
        float* channels[4] {};
        for (int ch = 0; ch < numChannels; ++ch)
            channels[ch] = chunk->audio.getWritePointer (ch);
        for (int ch = 0; ch < keyChannels; ++ch)
            channels[numChannels + ch] = chunk->key.getWritePointer (ch);

        for (int pos = 0; pos < chunk->numSamples; pos += blockSize)
        {
            const auto n = std::min (blockSize, chunk->numSamples - pos);
            juce::AudioBuffer<float> block (channels, numChannels + keyChannels, pos, n);
            processor.processBlock (block, midi);
        }

        processing += juce::Time::getMillisecondCounterHiRes() - started;
        done += chunk->numSamples;
        toWrite.push (chunk);

        if (progress)
            progress ((double) done / sampleRate, length < 0 ? -1.0 : (double) length / sampleRate);
    }

    toWrite.close();
    reading.join();
    writing.join();
    toMeasure.close();
    if (measuring.joinable())
        measuring.join();

    if (failure.has_value())
        throw *failure;

    s.seconds = (double) totalRead / sampleRate;
    s.processingSeconds = processing / 1000.0;
    s.inputPeakDb = in.peakDb();
    s.outputPeakDb = out.peakDb();
    s.inputRmsDb = in.rmsDb();
    s.outputRmsDb = out.rmsDb();
    s.hop = in.history.getHop();
    s.inputDb = in.history.values();
    s.outputDb = out.history.values();
    s.gainReductionDb = gainReduction.history.values();
    s.maxGainReductionDb = gainReduction.maxDb();
    s.meanGainReductionDb = gainReduction.meanDb();
    s.clippedSamples = clipped;
    s.nonFiniteSamples = input.getNonFiniteCount();
    if (inLoudness.has_value())
    {
        s.inputLoudness = inLoudness->result();
        s.outputLoudness = outLoudness->result();
    }
    return s;
}

} // namespace fenlux
