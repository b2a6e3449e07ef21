/*
 * Runs one input through the compressor into one output and collects the figures that describe the
 * run. specFor settles format, word length and dither first, so a bad combination is refused
 * before any file is opened; renderFile then hands the audio to stream, once to measure if a
 * loudness target is set and once or more to write. Each pass gets a new processor restored from
 * the same settings and its key opened afresh, so nothing carries over between passes. Files stay
 * pending in one OutputFiles until the commit at the end, so a Problem thrown earlier leaves the
 * targets as they were.
 */
#include "Render.h"
#include "Names.h"
#include "Outputs.h"
#include "Stream.h"

#include <cmath>

namespace fenlux
{

void prepare (DravikCompressor& processor, double sampleRate, int numChannels, int blockSize, int keyChannels)
{
    // Any count but 1 becomes stereo, so callers must pass 1 or 2.
    const auto setOf = [] (int n) { return n == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo(); };
    juce::AudioProcessor::BusesLayout layout { { setOf (numChannels) }, { setOf (numChannels) } };
    // JUCE expects a layout to list as many input buses as the processor has, so a side-chain bus
    // that nothing feeds is listed as disabled, not left out.
    if (processor.getBusCount (true) > 1)
        layout.inputBuses.add (keyChannels > 0 ? setOf (keyChannels) : juce::AudioChannelSet::disabled());
    processor.setBusesLayout (layout);
    // prepareToPlay does not itself record the rate and block size in the base class, and it may
    // size its buffers by channel count; hence layout first, then these details, then
    // prepareToPlay.
    processor.setRateAndBufferSizeDetails (sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);
}

// Checks run from the format outwards, since each later one consults spec.format. A failed check
// throws a usage Problem, which exits with status 1.
OutputSpec RenderOptions::specFor (const juce::String& outputPath) const
{
    OutputSpec spec;
    // --format wins over the extension. The path may be relative, which juce::File's ordinary
    // constructor asserts against; only its extension matters here.
    spec.format = format != nullptr ? format
                                    : OutputFormat::forExtension (juce::File::createFileWithoutCheckingPath (outputPath).getFileExtension());
    if (spec.format == nullptr)
        throw usageProblem ("cannot tell the format of " + outputPath + " from its extension: use one of "
                            + OutputFormat::listExtensions() + " (or --format)");

    if (isStandardStream (outputPath) && ! spec.format->streamable)
        throw usageProblem (spec.format->name + " cannot be streamed to standard output: use --format with one of "
                            + OutputFormat::listExtensions (true));

    // Only a rate asked for with --rate is refused. An input whose own rate the format cannot take
    // is resampled by renderFile instead.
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

    // Returns before the word-length checks: a lossy format ignores `bits` and any chosen dither,
    // and only --float is an error.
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

    // An explicit choice wins at any integer length. Left unset, 16 bits gives TPDF and 24 bits
    // gives none; float output is never dithered.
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
    // OutputFiles keeps each file behind a unique_ptr, so this pointer stays valid when the plot
    // is added. getChildFile leaves an absolute path as it is.
    OutputFile* audioFile = toStdout ? nullptr : &outputs.add (cwd.getChildFile (outputPath), options.force);
    OutputFile* plotFile = plotPath.isEmpty() ? nullptr : &outputs.add (cwd.getChildFile (plotPath), options.force);

    // Keyed, the processor is the side-chain variant, as the FENLUX SC plug-in is.
    const auto keyed = options.key.isNotEmpty();
    const auto fresh = [&settings, keyed]
    {
        auto p = std::make_unique<DravikCompressor> (keyed ? DravikCompressor::Variant::sideChain : DravikCompressor::Variant::main);
        p->setStateInformation (settings.getData(), (int) settings.getSize());
        return p;
    };

    const auto inputName = isStandardStream (inputPath) ? inputPath : cwd.getChildFile (inputPath).getFullPathName();
    // Optional so that it can be closed and opened again by name: a pass uses up its input.
    std::optional<SoundInput> opened;
    opened.emplace (inputName);

    // With a loudness target, a first pass measures what the processor makes of the input; the
    // second writes it with the one gain that meets the target, or stops at the true-peak ceiling.
    float gain = 1.0f;
    // Stays empty without a target, or when nothing could be measured; the gain is then 1 and the
    // encode loop below never repeats.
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

    // The key, opened again for each pass over the input.
    const auto keyName = ! keyed || isStandardStream (options.key) ? options.key : cwd.getChildFile (options.key).getFullPathName();
    std::optional<KeyInput> key;
    // Closes the previous key before opening the next, so a pointer from an earlier call is dead
    // after this one. Returns null when the render is not keyed.
    const auto openKey = [&]() -> KeyInput*
    {
        key.reset();
        if (! keyed)
            return nullptr;
        key.emplace (keyName, inputRate);
        return &*key;
    };

    if (options.loudnessTarget.has_value())
    {
        if (isStandardStream (inputPath) || opened->getLength() < 0)
            throw usageProblem ("--loudness reads its input twice: give a file, not standard input");
        if (isStandardStream (options.key))
            throw usageProblem ("--loudness reads its key twice: give a file, not standard input");

        // No output and unity gain: this pass only measures. It gets an empty progress callback,
        // so progress is heard from the writing passes alone.
        const auto measured = stream (*fresh(), *opened, nullptr, options, 1.0f, outputRate, {}, openKey()).outputLoudness;
        if (measured.has_value() && measured->integratedLufs.has_value())
        {
            // A gain moves loudness and true peak by the same number of dB. With a target of -14,
            // a measured -20 LUFS and -3 dBTP, db is 6; the peak would reach 3, over a ceiling of
            // -1, so db becomes 2 and the gain about 1.26, leaving the output at -18 LUFS.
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

    // Declared after `outputs`, so it is destroyed first, while the OutputFile it was built on
    // still exists.
    std::unique_ptr<SoundOutput> output;
    Summary summary;
    const auto renderOnce = [&]
    {
        auto& input = *opened;
        // The old writer must be gone before its file is cut, or it could still write into the new
        // encode.
        output.reset();
        if (toStdout)
        {
            output = std::make_unique<SoundOutput> (spec, outputRate, input.getNumChannels(), input.getMetadata());
        }
        else
        {
            // True only on a repeat. Cutting to nothing keeps the tail of a longer earlier encode
            // out of the new one.
            if (audioFile->getSize() > 0 && ! audioFile->truncate (0))
                audioFile->throwIfFailed();
            // The expected length in output samples, rounded up: 441001 samples at 44100 Hz become
            // 480002 at 48000 Hz. It is -1 when the input does not say its length.
            output = std::make_unique<SoundOutput> (*audioFile, spec, outputRate, input.getNumChannels(), input.getMetadata(),
                                                    input.getLength() < 0 ? -1 : (juce::int64) std::ceil ((double) input.getLength() * outputRate / inputRate));
        }
        summary = stream (*fresh(), input, output.get(), options, gain, outputRate, progress, openKey());
        output->close();
    };
    renderOnce();

    // A lossy output's figures are those of what it delivers, as a player decodes it. Under a
    // true-peak ceiling, an encode that decodes past it is made again, the gain lowered by the
    // overshoot, until it holds.
    juce::StringArray encodeNotes;
    if (spec.format->lossy && audioFile != nullptr)
    {
        // Counts the first encode too, so at most three repeats.
        constexpr int mostEncodes = 4;
        for (int encodes = 1;; ++encodes)
        {
            const auto delivered = output->decode (options.measureLoudness || options.loudnessTarget.has_value());
            summary.outputPeakDb = delivered.peakDb;
            summary.outputRmsDb = delivered.rmsDb;
            summary.outputLoudness = delivered.loudness;

            // Zero when no loudness gain was set, so such a file is decoded once for its figures
            // and kept.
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
            // Recomputed from gainDb, which gathers every reduction and is the figure reported. An
            // overshoot of 0.30 dB after the first encode lowers it by 0.32; the margin is 0.04
            // after the second and 0.08 after the third.
            gain = (float) std::pow (10.0, *gainDb / 20.0);
            stoppedAtTruePeak = true;
            encodeNotes.add ("the " + spec.format->name + " encode decoded to a true peak of " + juce::String (delivered.loudness->truePeakDbtp, 2)
                             + " dBTP, past the ceiling: encoded again " + juce::String (lower, 2) + " dB lower");
            // Opening again by name works because an overshoot needs a loudness target, and
            // standard input was refused for that above.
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

    // Bound only now, since each emplace above replaced the SoundInput.
    auto& input = *opened;
    // Waits for the final loudness and peak, which for a lossy file come from its last decode.
    output->finishMetadata (input.getMetadata(), summary.outputLoudness, summary.outputPeakDb);
    output->checkWhenFinished();

    summary.input = inputPath;
    summary.output = outputPath;
    summary.inputFormat = input.describeFormat();
    summary.outputFormat = output->describe();
    summary.oversKept = spec.isFloat;
    // Empty where dither does not apply, "none" where it could have been used but was not.
    summary.dither = spec.format->lossy || spec.isFloat ? juce::String() : (spec.dither == Dither::tpdf ? "TPDF" : "none");
    summary.loudnessTarget = options.loudnessTarget;
    summary.loudnessGainDb = gainDb;
    summary.stoppedAtTruePeak = stoppedAtTruePeak;
    summary.inputSampleRate = inputRate;
    summary.outputSampleRate = outputRate;
    summary.notes.addArray (input.getNotes());
    if (key.has_value())
    {
        summary.key = options.key;
        summary.keyFormat = key->describeFormat();
        summary.notes.addArray (key->getNotes());
        // Builds a processor just to read the restored topology parameter; above 0.5 it means
        // feedback.
        if (fresh()->apvts.getRawParameterValue (ParamIDs::topology)->load() > 0.5f)
            summary.notes.add ("feedback: the detector hears the compressor's own output, so the key is not used");
    }
    summary.notes.addArray (rateNotes);
    summary.notes.addArray (output->getNotes());
    summary.notes.addArray (encodeNotes);
    if (options.loudnessTarget.has_value() && ! gainDb.has_value())
        summary.notes.add ("the output stays below the loudness gate: no gain was applied");

    // Drawn once the figures and notes are complete, but before the commit, so that plot and audio
    // appear together. wallSeconds is not yet set here.
    if (plotFile != nullptr)
        writePlot ({ { summary, {} } }, *plotFile, juce::File::createFileWithoutCheckingPath (inputPath).getFileName()
                                                      + " through the Dravik Compressor");

    // Must precede the commit: a Problem thrown here still leaves every target untouched, though
    // bytes already sent to standard output cannot be recalled.
    input.checkUnchanged();
    if (key.has_value())
        key->checkUnchanged();
    outputs.commit();
    // Taken after the commit, so the time includes syncing and reading back the files.
    summary.wallSeconds = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
    return summary;
}

} // namespace fenlux
