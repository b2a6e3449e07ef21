#include "Render.h"
#include "Names.h"
#include "Outputs.h"
#include "Resampler.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace fenlux
{

namespace
{
    /** A level in dBFS, -inf for silence. */
    float toDb (double level)  { return level > 0 ? (float) (20.0 * std::log10 (level)) : -std::numeric_limits<float>::infinity(); }

    /** A level as a plot draws it: nothing below -100 dBFS. */
    float toPlotDb (double level)  { return std::max (-100.0f, toDb (level)); }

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

    /** The gain reduction each sample received, read from what the processor made of it: its
        output over its input, less the gain after the engines (the lower of the two channels'). A
        sample at or near zero says nothing of the gain and is passed over. So the figures are the
        same however the stream is cut into blocks. */
    class GainReductionMeter
    {
    public:
        GainReductionMeter (juce::int64 hop, float gainAfterEngines)
            : history (History::Kind::minimum, hop), inverseOutputGain (1.0 / (double) gainAfterEngines) {}

        void add (const juce::AudioBuffer<float>& dry, const juce::AudioBuffer<float>& wet, int n)
        {
            // Each sample's output over its input, the lower channel's; infinite where no channel
            // says anything. Each loop one job over plain arrays, so that it runs in vectors.
            constexpr auto nothing = std::numeric_limits<float>::infinity();
            ratios.resize ((size_t) n);
            auto* ratio = ratios.data();
            for (int ch = 0; ch < dry.getNumChannels(); ++ch)
            {
                const auto* x = dry.getReadPointer (ch);
                const auto* y = wet.getReadPointer (ch);
                for (int i = 0; i < n; ++i)
                {
                    const auto quotient = y[i] / x[i];   // taken only where the input says something
                    const auto r = std::abs (x[i]) > 1.0e-20f ? quotient : nothing;
                    ratio[i] = ch == 0 ? r : std::min (ratio[i], r);
                }
            }

            // The gains: unity where nothing was said, no deeper than -180 dB, rounding never above unity.
            size_t said = 0;
            for (int i = 0; i < n; ++i)
                said += ratio[i] < nothing ? 1 : 0;
            counted += (juce::int64) said;

            const auto inverse = (float) inverseOutputGain;
            for (int i = 0; i < n; ++i)
                ratio[i] = ratio[i] < nothing ? std::min (1.0f, std::max (1.0e-9f, ratio[i] * inverse)) : 1.0f;

            // The deepest of each point of the history, whose points lie where they lie in the stream.
            for (int start = 0; start < n;)
            {
                const auto span = (int) std::min<juce::int64> (n - start, history.room());
                const auto lowest = (double) lowestOf (ratios.data() + start, span);
                deepest = std::min (deepest, lowest);
                history.add (span, 20.0 * std::log10 (lowest));
                start += span;
            }

            // The mean in dB, from the logarithms of products of 32 gains in eight lanes (no smaller
            // than 10^-36 each, a float's range), taken at the same samples however blocks fall.
            pending.insert (pending.end(), ratios.begin(), ratios.begin() + n);
            size_t done = 0;
            for (; done + 32 <= pending.size(); done += 32)
            {
                float product[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
                for (size_t j = 0; j < 32; j += 8)
                    for (size_t k = 0; k < 8; ++k)
                        product[k] *= pending[done + j + k];
                for (size_t k = 0; k < 8; ++k)
                    products[k] *= product[k];
                if (++inProducts == 8)   // eight such products: no smaller than 10^-288, within a double
                    flush();
            }
            pending.erase (pending.begin(), pending.begin() + (std::ptrdiff_t) done);
        }

        float maxDb()  const  { return (float) (20.0 * std::log10 (deepest)); }
        float meanDb()
        {
            flush();
            for (const auto g : pending)
                logSum += std::log10 ((double) g);
            pending.clear();
            return counted > 0 ? (float) (20.0 * logSum / (double) counted) : 0.0f;
        }

        History history;

    private:
        static float lowestOf (const float* x, int n)
        {
            float lowest[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
            int i = 0;
            for (; i + 8 <= n; i += 8)
                for (int k = 0; k < 8; ++k)
                    lowest[k] = std::min (lowest[k], x[i + k]);
            for (; i < n; ++i)
                lowest[0] = std::min (lowest[0], x[i]);
            return *std::min_element (std::begin (lowest), std::end (lowest));
        }

        void flush()
        {
            for (auto& p : products)
            {
                logSum += std::log10 (p);
                p = 1.0;
            }
            inProducts = 0;
        }

        const double inverseOutputGain;
        std::vector<float> ratios, pending;
        double deepest = 1.0, logSum = 0, products[8] = { 1, 1, 1, 1, 1, 1, 1, 1 };
        juce::int64 counted = 0;
        int inProducts = 0;
    };

    /** A stretch of audio on its way from the reader through the processor to the writer, with
        a copy of it as read, for the gain reduction meter. */
    struct Chunk
    {
        juce::AudioBuffer<float> audio, dry;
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

    /** Chunks passed from one stage to the next, in order. Once closed, it hands out what it
        still holds and then nullptr. */
    template <typename Chunk>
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

    /** Streams the input through the processor into the output (or, without one, only measures
        what would be written), with a constant gain after the processor. Reading, processing and
        writing overlap in chunks of whole blocks, so the processor sees the blocks it would see in
        one pass, and memory stays the same whatever the length. */
    Summary stream (DravikCompressor& processor, SoundInput& input, SoundOutput* output, const RenderOptions& options,
                    float gain, double outputRate, const std::function<void (double, double)>& progress)
    {
        const auto numChannels = input.getNumChannels();
        const auto length = input.getLength();
        const auto sampleRate = input.getSampleRate();
        const auto blockSize = options.blockSize;
        prepare (processor, sampleRate, numChannels, blockSize);

        Summary s;
        const auto tenMs = (juce::int64) std::lround (sampleRate * 0.01);
        const auto hop = length < 0 ? tenMs : std::max (tenMs, (length + History::maxPoints - 1) / History::maxPoints);

        const auto chunkSize = blockSize * std::max (1, 65536 / blockSize);
        constexpr int numChunks = 4;
        Chunk chunks[numChunks];
        Handoff<Chunk> empty, toProcess, toWrite;

        for (auto& c : chunks)
        {
            c.audio.setSize (numChannels, chunkSize);
            c.dry.setSize (numChannels, chunkSize);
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
            const auto emit = [&] (const juce::AudioBuffer<float>& audio, int n, const std::vector<int>* exact, Chunk* read)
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

            for (int pos = 0; pos < chunk->numSamples; pos += blockSize)
            {
                const auto n = std::min (blockSize, chunk->numSamples - pos);
                juce::AudioBuffer<float> block (chunk->audio.getArrayOfWritePointers(), numChannels, pos, n);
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

//==============================================================================
LevelMeter::LevelMeter (juce::int64 hop, int channels) : history (History::Kind::power, hop), numChannels (channels)
{
}

void LevelMeter::add (const juce::AudioBuffer<float>& audio, int numSamples)
{
    for (int start = 0; start < numSamples;)
    {
        const auto n = (int) std::min<juce::int64> (numSamples - start, history.room());
        double squares = 0;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto* x = audio.getReadPointer (ch, start);
            const auto range = juce::FloatVectorOperations::findMinAndMax (x, n);
            peak = std::max ({ peak, -(double) range.getStart(), (double) range.getEnd() });
            squares += sumOfSquares (x, n);
        }

        history.add (n, squares, (double) n * numChannels);
        totalSquares += squares;
        samples += n;
        start += n;
    }
}

float LevelMeter::peakDb() const  { return toDb (peak); }
float LevelMeter::rmsDb() const   { return toDb (std::sqrt (totalSquares / (double) std::max<juce::int64> (1, samples * numChannels))); }

//==============================================================================
History::History (Kind k, juce::int64 samplesPerPoint)
    : kind (k), hop (std::max<juce::int64> (1, samplesPerPoint)), accumulated (k == Kind::power ? 0.0 : 1.0e9)
{
}

void History::add (juce::int64 numSamples, double value, double count)
{
    jassert (numSamples <= room());
    accumulated = kind == Kind::power ? accumulated + value : std::min (accumulated, value);
    counted += count;
    filled += numSamples;
    if (filled == hop)
        endPoint();
}

void History::endPoint()
{
    points.push_back ({ accumulated, counted });
    accumulated = kind == Kind::power ? 0.0 : 1.0e9;
    counted = 0;
    filled = 0;

    if ((juce::int64) points.size() < 2 * maxPoints)
        return;

    // Neighbours merge, and every point from here on covers twice as much.
    for (size_t i = 0; i < points.size() / 2; ++i)
    {
        const auto& [a, ca] = points[2 * i];
        const auto& [b, cb] = points[2 * i + 1];
        points[i] = { kind == Kind::power ? a + b : std::min (a, b), ca + cb };
    }
    points.resize (points.size() / 2);
    hop *= 2;
}

std::vector<float> History::values() const
{
    auto all = points;
    if (filled > 0)
        all.push_back ({ accumulated, counted });

    std::vector<float> result;
    for (const auto& [v, count] : all)
        result.push_back (kind == Kind::power ? toPlotDb (std::sqrt (v / std::max (1.0, count))) : (float) v);
    return result;
}

//==============================================================================
void prepare (DravikCompressor& processor, double sampleRate, int numChannels, int blockSize)
{
    const auto set = numChannels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
    processor.setBusesLayout ({ { set }, { set } });
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
}

OutputSpec RenderOptions::specFor (const juce::String& outputPath) const
{
    OutputSpec spec;
    spec.format = format != nullptr ? format
                                    : OutputFormat::forExtension (juce::File::createFileWithoutCheckingPath (outputPath).getFileExtension());
    if (spec.format == nullptr)
        throw usageProblem ("cannot tell the format of " + outputPath + " from its extension: use one of "
                            + OutputFormat::listExtensions() + " (or --format)");

    if (isStandardStream (outputPath) && ! spec.format->streamable)
        throw usageProblem (spec.format->name + " cannot be streamed to standard output: use --format with one of "
                            + OutputFormat::listExtensions (true));

    if (sampleRate.has_value() && ! spec.format->takes (*sampleRate))
    {
        juce::StringArray rates;
        for (const auto r : spec.format->sampleRates)
            rates.add (juce::String (r));
        throw usageProblem ("--rate " + juce::String (*sampleRate, 0) + ": " + spec.format->name + " takes "
                            + (rates.isEmpty() ? "up to " + juce::String (spec.format->highestRate) : "only " + rates.joinIntoString (", ")) + " Hz");
    }

    spec.isFloat = isFloat;
    spec.bits = bits;

    if (spec.format->lossy)
    {
        if (isFloat)
            throw usageProblem ("--float: " + spec.format->name + " has no word length");
        spec.bits = 0;
        spec.dither = Dither::none;
        return spec;
    }

    if (isFloat && ! spec.format->canFloat)
        throw usageProblem (spec.format->name + " holds no floating-point samples: leave out --float");
    if (! isFloat && std::find (spec.format->integerBits.begin(), spec.format->integerBits.end(), bits) == spec.format->integerBits.end())
        throw usageProblem (spec.format->name + " cannot hold " + juce::String (bits) + "-bit samples");

    spec.dither = isFloat ? Dither::none : dither.value_or (bits <= 16 ? Dither::tpdf : Dither::none);
    return spec;
}

Summary renderFile (const juce::MemoryBlock& settings, const juce::String& inputPath, const juce::String& outputPath,
                    const RenderOptions& options, const juce::String& plotPath,
                    const std::function<void (double doneSeconds, double totalSeconds)>& progress)
{
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto spec = options.specFor (outputPath);
    const auto toStdout = isStandardStream (outputPath);
    const auto cwd = currentFolder();

    // The invocation's FilePlan has ruled out any output that is an input, or another output.
    OutputFiles outputs;
    OutputFile* audioFile = toStdout ? nullptr : &outputs.add (cwd.getChildFile (outputPath), options.force);
    OutputFile* plotFile = plotPath.isEmpty() ? nullptr : &outputs.add (cwd.getChildFile (plotPath), options.force);

    const auto fresh = [&settings]
    {
        auto p = std::make_unique<DravikCompressor>();
        p->setStateInformation (settings.getData(), (int) settings.getSize());
        return p;
    };

    const auto inputName = isStandardStream (inputPath) ? inputPath : cwd.getChildFile (inputPath).getFullPathName();
    std::optional<SoundInput> opened;
    opened.emplace (inputName);

    // With a loudness target, a first pass measures what the processor makes of the input; the
    // second writes it with the one gain that meets the target, or stops at the true-peak ceiling.
    float gain = 1.0f;
    std::optional<double> gainDb;
    bool stoppedAtTruePeak = false;

    // The output's rate: the input's, or --rate; a codec that cannot take the input's gets the
    // nearest it can.
    const auto inputRate = opened->getSampleRate();
    auto outputRate = options.sampleRate.value_or (inputRate);
    juce::StringArray rateNotes;
    if (! spec.format->takes (outputRate))
    {
        outputRate = spec.format->nearestRate (inputRate);
        rateNotes.add (spec.format->name + " takes no " + juce::String (inputRate, 0) + " Hz: resampled to "
                       + juce::String (outputRate, 0) + " Hz (libsoxr, very high quality)");
    }

    if (options.loudnessTarget.has_value())
    {
        if (isStandardStream (inputPath) || opened->getLength() < 0)
            throw usageProblem ("--loudness reads its input twice: give a file, not standard input");

        const auto measured = stream (*fresh(), *opened, nullptr, options, 1.0f, outputRate, {}).outputLoudness;
        if (measured.has_value() && measured->integratedLufs.has_value())
        {
            auto db = *options.loudnessTarget - *measured->integratedLufs;
            if (measured->truePeakDbtp + db > options.truePeakCeiling)
            {
                db = options.truePeakCeiling - measured->truePeakDbtp;
                stoppedAtTruePeak = true;
            }
            gainDb = db;
            gain = (float) std::pow (10.0, db / 20.0);
        }

        opened.reset();
        opened.emplace (inputName);
    }

    std::unique_ptr<SoundOutput> output;
    Summary summary;
    const auto renderOnce = [&]
    {
        auto& input = *opened;
        output.reset();
        if (toStdout)
        {
            output = std::make_unique<SoundOutput> (spec, outputRate, input.getNumChannels(), input.getMetadata());
        }
        else
        {
            if (audioFile->getSize() > 0 && ! audioFile->truncate (0))
                audioFile->throwIfFailed();
            output = std::make_unique<SoundOutput> (*audioFile, spec, outputRate, input.getNumChannels(), input.getMetadata(),
                                                    input.getLength() < 0 ? -1 : (juce::int64) std::ceil ((double) input.getLength() * outputRate / inputRate));
        }
        summary = stream (*fresh(), input, output.get(), options, gain, outputRate, progress);
        output->close();
    };
    renderOnce();

    // A lossy output's figures are those of what it delivers, as a player decodes it. Under a
    // true-peak ceiling, an encode that decodes past it is made again, the gain lowered by the
    // overshoot, until it holds.
    juce::StringArray encodeNotes;
    if (spec.format->lossy && audioFile != nullptr)
    {
        constexpr int mostEncodes = 4;
        for (int encodes = 1;; ++encodes)
        {
            const auto delivered = output->decode (options.measureLoudness || options.loudnessTarget.has_value());
            summary.outputPeakDb = delivered.peakDb;
            summary.outputRmsDb = delivered.rmsDb;
            summary.outputLoudness = delivered.loudness;

            const auto overshoot = gainDb.has_value() && delivered.loudness.has_value() ? delivered.loudness->truePeakDbtp - options.truePeakCeiling : 0.0;
            if (overshoot <= 0)
                break;
            if (encodes == mostEncodes)
                throw audioFile->problem ("decoded, its true peak is " + formatDb (delivered.loudness->truePeakDbtp) + " dBTP, above the ceiling of "
                                          + formatDb (options.truePeakCeiling) + " dBTP, after " + juce::String (encodes) + " encodes; nothing was written "
                                          "(lower --true-peak, or write a lossless format)");

            // A little more than the overshoot (more each time: an encoder does not scale with the
            // gain exactly), so that the next encode lands below.
            const auto lower = overshoot + 0.01 * (1 << encodes);
            *gainDb -= lower;
            gain = (float) std::pow (10.0, *gainDb / 20.0);
            stoppedAtTruePeak = true;
            encodeNotes.add ("the " + spec.format->name + " encode decoded to a true peak of " + juce::String (delivered.loudness->truePeakDbtp, 2)
                             + " dBTP, past the ceiling: encoded again " + juce::String (lower, 2) + " dB lower");
            opened.reset();
            opened.emplace (inputName);
            renderOnce();
        }
    }
    else if (spec.format->lossy)
    {
        encodeNotes.add ("the output's figures are of the audio before the " + spec.format->name
                         + " encoder: what goes to standard output cannot be read back");
    }

    auto& input = *opened;
    output->finishMetadata (input.getMetadata(), summary.outputLoudness, summary.outputPeakDb);
    output->checkWhenFinished();

    summary.input = inputPath;
    summary.output = outputPath;
    summary.inputFormat = input.describeFormat();
    summary.outputFormat = output->describe();
    summary.oversKept = spec.isFloat;
    summary.dither = spec.format->lossy || spec.isFloat ? juce::String() : (spec.dither == Dither::tpdf ? "TPDF" : "none");
    summary.loudnessTarget = options.loudnessTarget;
    summary.loudnessGainDb = gainDb;
    summary.stoppedAtTruePeak = stoppedAtTruePeak;
    summary.inputSampleRate = inputRate;
    summary.outputSampleRate = outputRate;
    summary.notes.addArray (input.getNotes());
    summary.notes.addArray (rateNotes);
    summary.notes.addArray (output->getNotes());
    summary.notes.addArray (encodeNotes);
    if (options.loudnessTarget.has_value() && ! gainDb.has_value())
        summary.notes.add ("the output stays below the loudness gate: no gain was applied");

    if (plotFile != nullptr)
        writePlot ({ { summary, {} } }, *plotFile, juce::File::createFileWithoutCheckingPath (inputPath).getFileName()
                                                      + " through the Dravik Compressor");

    input.checkUnchanged();
    outputs.commit();
    summary.wallSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return summary;
}

//==============================================================================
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
