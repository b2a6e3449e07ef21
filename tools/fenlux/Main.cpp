// fenlux: the Dravik Compressor from the command line. Renders audio files (one, or many at once)
// through the plug-in's own processor, measures its curves, lists its parameters, writes and reads
// saved states, and runs a demo.

#include "AudioFiles.h"
#include "Curve.h"
#include "TestSignals.h"

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace
{
    using fenlux::Problem;

    //==============================================================================
    /** A command's arguments (JUCE's list, without the command itself), with options taken out
        as they are read. fenlux's options take their values as the next word ("--set ID=VALUE"),
        where JUCE's long options would want "--set=ID=VALUE". */
    struct Arguments
    {
        explicit Arguments (const juce::ArgumentList& list) : args (list)
        {
            args.arguments.remove (0);   // the command
        }

        bool takeFlag (const char* name)  { return args.removeOptionIfFound (name); }

        juce::String takeValue (const char* name)
        {
            const auto index = args.indexOfOption (name);
            if (index < 0)
                return {};
            if (index + 1 >= args.size())
                throw Problem { juce::String (name) + " needs a value" };
            const auto value = args[index + 1].text;
            args.arguments.removeRange (index, 2);
            return value;
        }

        juce::StringArray takeAll (const char* name)
        {
            juce::StringArray values;
            for (auto value = takeValue (name); value.isNotEmpty(); value = takeValue (name))
                values.add (value);
            return values;
        }

        juce::String takeWord (const char* what)
        {
            if (args.size() == 0 || args[0].isOption())
                throw Problem { juce::String ("missing ") + what };
            const auto word = args[0].text;
            args.arguments.remove (0);
            return word;
        }

        /** Every word left, once the options have been taken. */
        juce::StringArray takeWords()
        {
            expectNoOptions();
            juce::StringArray words;
            for (const auto& a : args.arguments)
                words.add (a.text);
            args.arguments.clear();
            return words;
        }

        void expectNoOptions() const
        {
            for (const auto& a : args.arguments)
                if (a.isOption())
                    throw Problem { "unexpected argument '" + a.text + "'" };
        }

        bool contains (const char* name) const  { return args.containsOption (name); }
        bool isEmpty() const                    { return args.size() == 0; }

        void expectNothingElse() const
        {
            if (! isEmpty())
                throw Problem { "unexpected argument '" + args[0].text + "'" };
        }

        juce::ArgumentList args;
    };

    juce::File fileArgument (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    //==============================================================================
    /** Applies --state, then --set, to a fresh processor; returns the notes on clamped values. */
    juce::StringArray configure (DravikCompressor& processor, Arguments& args)
    {
        if (const auto state = args.takeValue ("--state"); state.isNotEmpty())
            fenlux::loadState (processor, fileArgument (state));

        return fenlux::applySettings (processor, args.takeAll ("--set"));
    }

    /** One line on the terminal that fills up as the work gets done, once it has taken half a
        second; nothing when standard error is not a terminal. */
    class ProgressBar
    {
    public:
        void show (double fraction)
        {
            visible = visible || (isTerminal && juce::Time::getMillisecondCounterHiRes() - started > 500.0);
            if (! visible)
                return;
            const auto filled = (int) (juce::jlimit (0.0, 1.0, fraction) * 40.0);
            std::cerr << "\rrendering [" << std::string ((size_t) filled, '#') << std::string ((size_t) (40 - filled), '.')
                      << "] " << (int) (fraction * 100.0) << " %" << std::flush;
        }

        void clear() const
        {
            if (visible)
                std::cerr << "\r" << std::string (60, ' ') << "\r" << std::flush;
        }

    private:
        const bool isTerminal = ::isatty (STDERR_FILENO) != 0;
        const double started = juce::Time::getMillisecondCounterHiRes();
        bool visible = false;
    };

    //==============================================================================
    /** One file of a batch, and what became of it. */
    struct BatchFile
    {
        juce::File input, output;
        juce::int64 length = 0;
        fenlux::Summary summary;
        double wallSeconds = 0;
        juce::String error;
    };

    juce::String describeInOneLine (const BatchFile& f)
    {
        const auto& s = f.summary;
        auto db = [] (float v) { return juce::String (v, 1); };
        return f.input.getFileName() + " -> " + f.output.getFileName() + ": peak in " + db (s.inputPeakDb) + " dBFS, out "
               + db (s.outputPeakDb) + " dBFS; gain reduction max " + db (std::max (0.0f, -s.maxGainReductionDb)) + " dB, mean "
               + db (std::max (0.0f, -s.meanGainReductionDb)) + " dB; "
               + juce::String (juce::roundToInt (s.seconds / std::max (f.wallSeconds, 1.0e-6))) + "x real time"
               + (s.notes.isEmpty() ? juce::String() : " (" + s.notes.joinIntoString ("; ") + ")");
    }

    /** Renders every input into its own output on `threads` threads, each file through its own
        processor restored from `settings`. Prints a line per file as it completes, one progress
        bar for the whole batch, and a total. Returns how many failed. */
    int renderBatch (std::vector<BatchFile>& files, const juce::MemoryBlock& settings, const fenlux::RenderOptions& options, int threads)
    {
        juce::int64 total = 0;
        for (auto& f : files)
        {
            try                          { f.length = fenlux::openInput (f.input)->lengthInSamples; }
            catch (const Problem&)       {}   // reported when its turn comes
            total += f.length;
        }

        std::atomic<size_t> next { 0 };
        std::atomic<juce::int64> done { 0 };
        std::mutex finishedLock;
        std::vector<size_t> finished;
        const auto started = juce::Time::getMillisecondCounterHiRes();

        const auto work = [&]
        {
            for (auto i = next++; i < files.size(); i = next++)
            {
                auto& f = files[i];
                juce::int64 reported = 0;
                const auto fileStarted = juce::Time::getMillisecondCounterHiRes();

                try
                {
                    DravikCompressor processor;
                    processor.setStateInformation (settings.getData(), (int) settings.getSize());
                    f.summary = fenlux::renderFile (processor, f.input, f.output, options, [&] (juce::int64 samples, juce::int64)
                    {
                        done += samples - reported;
                        reported = samples;
                    });
                }
                catch (const Problem& p)
                {
                    f.error = p.message;
                }

                done += f.length - reported;   // a failed file counts as done
                f.wallSeconds = (juce::Time::getMillisecondCounterHiRes() - fileStarted) / 1000.0;
                const std::lock_guard<std::mutex> lock (finishedLock);
                finished.push_back (i);
            }
        };

        std::vector<std::thread> workers;
        for (int t = 0; t < std::min (threads, (int) files.size()); ++t)
            workers.emplace_back (work);

        ProgressBar bar;
        int failed = 0;
        double audioSeconds = 0;

        for (size_t reported = 0; reported < files.size();)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            std::vector<size_t> now;
            {
                const std::lock_guard<std::mutex> lock (finishedLock);
                now.swap (finished);
            }

            if (! now.empty())
                bar.clear();

            for (auto i : now)
            {
                const auto& f = files[i];
                if (f.error.isNotEmpty())
                {
                    std::cerr << "fenlux: " << f.input.getFileName() << ": " << f.error << "\n";
                    ++failed;
                }
                else
                {
                    std::cout << describeInOneLine (f) << "\n";
                    audioSeconds += f.summary.seconds;
                }
                ++reported;
            }

            std::cout << std::flush;
            if (reported < files.size())
                bar.show (total > 0 ? (double) done / (double) total : 0.0);
        }

        for (auto& w : workers)
            w.join();

        const auto wall = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        std::cout << (int) files.size() - failed << " of " << (int) files.size() << " files rendered: "
                  << juce::String (audioSeconds, 1) << " s of audio in " << juce::String (wall, 1) << " s ("
                  << juce::roundToInt (audioSeconds / std::max (wall, 1.0e-6)) << "x real time) on " << threads
                  << (threads == 1 ? " thread" : " threads") << "; " << failed << " failed\n";
        return failed;
    }

    int render (Arguments& args)
    {
        const bool force = args.takeFlag ("--force");
        const bool asFloat = args.takeFlag ("--float");
        const auto bitsText = args.takeValue ("--bits");
        const auto blockText = args.takeValue ("--block");
        const auto plotPath = args.takeValue ("--plot");
        const auto outDir = args.takeValue ("--out-dir");
        const auto suffix = args.takeValue ("--suffix");
        const auto formatText = args.takeValue ("--format").toLowerCase();
        const auto jobsText = args.takeValue ("-j|--jobs");

        DravikCompressor processor;
        const auto notes = configure (processor, args);
        const auto words = args.takeWords();

        fenlux::RenderOptions options;
        options.force = force;
        options.bits = asFloat ? 32 : (bitsText.isEmpty() ? 24 : bitsText.getIntValue());
        if (bitsText.isNotEmpty() && ! juce::StringArray { "16", "24", "32" }.contains (bitsText.trim()))
            throw Problem { "--bits takes 16, 24 or 32" };

        options.blockSize = blockText.isEmpty() ? 512 : blockText.getIntValue();
        if (blockText.isNotEmpty() && (! blockText.containsOnly ("0123456789") || options.blockSize < 1 || options.blockSize > 65536))
            throw Problem { "--block takes a whole number of samples from 1 to 65536" };

        if (formatText.isNotEmpty() && ! juce::StringArray { "wav", "aif", "aiff", "flac" }.contains (formatText))
            throw Problem { "--format takes wav, aiff or flac" };

        const auto hardwareThreads = std::max (1, (int) std::thread::hardware_concurrency());
        const auto threads = jobsText.isEmpty() ? hardwareThreads : jobsText.getIntValue();
        if (jobsText.isNotEmpty() && (! jobsText.containsOnly ("0123456789") || threads < 1 || threads > fenlux::OutputFile::maxOpen))
            throw Problem { "-j takes a number of threads from 1 to " + juce::String (fenlux::OutputFile::maxOpen) };

        if (outDir.isEmpty())
        {
            // One file in, one file out, with the full summary.
            if (words.size() != 2)
                throw Problem { words.isEmpty() ? "missing INPUT" : (words.size() == 1 ? "missing OUTPUT" : "unexpected argument '" + words[2] + "' (many files go with --out-dir)") };
            if (suffix.isNotEmpty() || formatText.isNotEmpty() || jobsText.isNotEmpty())
                throw Problem { "--suffix, --format and -j go with --out-dir" };

            const auto input = fileArgument (words[0]);
            const auto output = fileArgument (words[1]);
            if (asFloat && ! output.hasFileExtension ("wav"))
                throw Problem { "--float writes WAV files only" };
            if (plotPath.isNotEmpty() && fileArgument (plotPath).exists() && ! force)
                throw Problem { fileArgument (plotPath).getFullPathName() + " exists (use --force to replace it)" };

            ProgressBar bar;
            const auto summary = fenlux::renderFile (processor, input, output, options, [&] (juce::int64 done, juce::int64 length)
            {
                bar.show ((double) done / (double) length);
            });
            bar.clear();

            if (plotPath.isNotEmpty())
                fenlux::writePlot ({ { summary, {} } }, fileArgument (plotPath), input.getFileName() + " through the Dravik Compressor");

            std::cout << fenlux::describe (summary, notes);
            return 0;
        }

        // Many files: each gets its own output in the folder, and its own processor.
        if (words.isEmpty())
            throw Problem { "missing INPUT" };
        if (plotPath.isNotEmpty())
            throw Problem { "--plot takes one input; leave out --out-dir" };
        if (asFloat && formatText.isNotEmpty() && formatText != "wav")
            throw Problem { "--float writes WAV files only" };

        const auto dir = fileArgument (outDir);
        std::vector<BatchFile> files;
        std::map<juce::String, juce::String> outputs;   // output path -> the input that writes it

        for (const auto& word : words)
        {
            BatchFile f;
            f.input = fileArgument (word);
            const auto extension = formatText.isNotEmpty() ? "." + formatText : (asFloat ? juce::String (".wav") : f.input.getFileExtension());
            f.output = dir.getChildFile (f.input.getFileNameWithoutExtension() + suffix + extension);

            if (const auto [it, isNew] = outputs.emplace (f.output.getFullPathName(), f.input.getFullPathName()); ! isNew)
                throw Problem { it->second + " and " + f.input.getFullPathName() + " would both write " + f.output.getFullPathName()
                                + " (nothing was rendered)" };
            files.push_back (f);
        }

        if (! dir.isDirectory() && ! dir.createDirectory())
            throw Problem { "cannot make the folder " + dir.getFullPathName() };

        for (const auto& note : notes)
            std::cout << "note: " << note << "\n";

        juce::MemoryBlock settings;
        processor.getStateInformation (settings);

        if (const auto failed = renderBatch (files, settings, options, threads); failed > 0)
            juce::ConsoleApplication::fail ("fenlux: " + juce::String (failed) + " of " + juce::String ((int) files.size())
                                                + " files failed", std::min (failed, 125));
        return 0;
    }

    int params (Arguments& args)
    {
        DravikCompressor processor;
        const auto notes = configure (processor, args);
        args.expectNothingElse();

        for (const auto& note : notes)
            std::cout << "note: " << note << "\n";

        std::cout << juce::String ("#").paddedLeft (' ', 2) << "  " << juce::String ("ID").paddedRight (' ', 14)
                  << juce::String ("Name").paddedRight (' ', 14) << juce::String ("Range").paddedRight (' ', 34)
                  << juce::String ("Default").paddedRight (' ', 14) << "Value\n";

        int index = 0;
        for (auto* id : ParamIDs::all)
        {
            auto* p = processor.apvts.getParameter (id);
            juce::String range;

            if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p))
                range = choice->choices.joinIntoString (" | ");
            else if (dynamic_cast<juce::AudioParameterBool*> (p) != nullptr)
                range = p->getText (0.0f, 64) + " | " + p->getText (1.0f, 64);
            else
                range = p->getText (0.0f, 64) + " to " + p->getText (1.0f, 64);

            std::cout << juce::String (index++).paddedLeft (' ', 2) << "  " << juce::String (id).paddedRight (' ', 14)
                      << p->getName (64).paddedRight (' ', 14) << range.paddedRight (' ', 34)
                      << p->getText (p->getDefaultValue(), 64).paddedRight (' ', 14) << p->getCurrentValueAsText() << "\n";
        }

        return 0;
    }

    int state (Arguments& args)
    {
        const auto action = args.takeWord ("state action (save or show)");
        const auto file = fileArgument (args.takeWord ("FILE"));

        if (action == "save")
        {
            const bool force = args.takeFlag ("--force");
            DravikCompressor processor;
            const auto notes = configure (processor, args);
            args.expectNothingElse();

            juce::MemoryBlock blob;
            processor.getStateInformation (blob);

            fenlux::OutputFile (file, force).commit (blob);

            for (const auto& note : notes)
                std::cout << "note: " << note << "\n";
            std::cout << "saved " << file.getFullPathName() << " (" << (int) blob.getSize() << " bytes)\n";
            return 0;
        }

        if (action == "show")
        {
            args.expectNothingElse();
            juce::MemoryBlock blob;

            if (! file.existsAsFile() || ! file.loadFileAsData (blob))
                throw Problem { "cannot read " + file.getFullPathName() };
            if (const auto why = fenlux::whyNotAState (blob); why.isNotEmpty())
                throw Problem { file.getFileName() + " is not a saved state: " + why };

            auto xml = DravikCompressor::readStateXml (blob.getData(), (int) blob.getSize());
            std::cout << xml->toString();
            return 0;
        }

        throw Problem { "state takes save or show, not '" + action + "'" };
    }

    int curve (Arguments& args)
    {
        const bool force = args.takeFlag ("--force");
        const auto plotPath = args.takeValue ("--plot");
        const auto rateText = args.takeValue ("--rate");
        DravikCompressor processor;
        const auto notes = configure (processor, args);
        args.expectNothingElse();

        const auto rate = rateText.isEmpty() ? 48000.0 : rateText.getDoubleValue();
        if (rateText.isNotEmpty() && (! rateText.containsOnly ("0123456789.") || rate < 8000.0 || rate > 384000.0))
            throw Problem { "--rate takes a sample rate from 8000 to 384000 Hz" };

        const auto plot = fileArgument (plotPath);
        if (plotPath.isNotEmpty() && plot.exists() && ! force)
            throw Problem { plot.getFullPathName() + " exists (use --force to replace it)" };

        const auto measured = fenlux::measureCurve (processor, rate);

        for (const auto& note : notes)
            std::cout << "note: " << note << "\n";
        std::cout << fenlux::describe (measured);

        if (plotPath.isNotEmpty())
        {
            fenlux::writePlot (measured, plot, "The Dravik Compressor, measured: static curve and time response");
            std::cout << "wrote " << plot.getFullPathName() << "\n";
        }
        return 0;
    }

    int demo (Arguments& args)
    {
        const bool settingsGiven = args.contains ("--set") || args.contains ("--state");
        DravikCompressor yours;
        auto notes = configure (yours, args);
        const auto dir = args.isEmpty() ? juce::File::getCurrentWorkingDirectory() : fileArgument (args.takeWord ("DIR"));
        args.expectNothingElse();

        // Without settings of its own, the demo sets the threshold where this mix crosses it.
        constexpr auto workingThreshold = "-24";
        if (! settingsGiven)
            notes = fenlux::applySettings (yours, { juce::String (ParamIDs::threshold) + "=" + workingThreshold });
        const auto yoursLabel = settingsGiven ? juce::String ("your settings")
                                              : juce::String ("the defaults with the threshold at ") + workingThreshold + " dB";

        if (! dir.isDirectory() && ! dir.createDirectory())
            throw Problem { "cannot make the folder " + dir.getFullPathName() };

        // Twelve seconds of a loud mix with a backbeat, peaking just below full scale.
        constexpr double rate = 48000.0;
        const auto signal = testsignals::musicLike (rate, 12.0, 1, { 0.8, 1.5, 0.42, 1.4 });
        juce::AudioBuffer<float> mix (2, (int) signal.left.size());
        mix.copyFrom (0, 0, signal.left.data(), mix.getNumSamples());
        mix.copyFrom (1, 0, signal.right.data(), mix.getNumSamples());

        const auto inputFile = dir.getChildFile ("fenlux-demo-input.wav");
        const auto defaultsFile = dir.getChildFile ("fenlux-demo-defaults.wav");
        const auto outputFile = dir.getChildFile ("fenlux-demo-output.wav");
        const auto plotFile = dir.getChildFile ("fenlux-demo.png");
        {
            fenlux::OutputFile out (inputFile, true);
            auto writer = out.createWriter (rate, 2, 32);
            if (! writer->writeFromAudioSampleBuffer (mix, 0, mix.getNumSamples()))
                throw Problem { "cannot write " + inputFile.getFullPathName() };
            out.commit (std::move (writer));
        }

        fenlux::RenderOptions options;
        options.force = true;
        DravikCompressor defaults;
        const auto atDefaults = fenlux::renderFile (defaults, inputFile, defaultsFile, options);
        const auto withYours = fenlux::renderFile (yours, inputFile, outputFile, options);

        fenlux::writePlot ({ { atDefaults, "Default settings (threshold -6 dB)" }, { withYours, yoursLabel.substring (0, 1).toUpperCase() + yoursLabel.substring (1) } },
                           plotFile, "fenlux demo: the built-in mix through the Dravik Compressor");

        std::cout << "wrote " << inputFile.getFullPathName() << " (the mix)\n      " << defaultsFile.getFullPathName()
                  << " (default settings)\n      " << outputFile.getFullPathName() << " (" << yoursLabel << ")\n      "
                  << plotFile.getFullPathName() << " (both, one above the other)\n\n"
                  << "default settings:\n" << fenlux::describe (atDefaults, {}) << "\n"
                  << yoursLabel << ":\n" << fenlux::describe (withYours, notes);

        if (! settingsGiven)
            std::cout << "\nThe default threshold (-6 dB, on a high-passed key) leaves a mix like this almost untouched;\n"
                         "at " << workingThreshold << " dB the compressor works. Try your own: fenlux demo --set threshold=-30 --set ratio=6\n";
        return 0;
    }
}

//==============================================================================
namespace
{
    struct CommandText
    {
        const char* name;
        const char* arguments;
        const char* details;
        int (*run) (Arguments&);
    };

    const CommandText commands[] = {
        { "render", "render INPUT OUTPUT [--set ID=VALUE]... [--state FILE] [--block N]\n"
                    "                           [--bits 16|24|32] [--float] [--plot PNG] [--force]\n"
                    "  fenlux render INPUT... --out-dir DIR [--suffix TEXT] [--format wav|aiff|flac] [-j N]\n"
                    "                           [--set ID=VALUE]... [--state FILE] [--block N] [--bits ...] [--float] [--force]",
          "Runs WAV (RIFF or RF64), AIFF or FLAC files (mono or stereo, any length) through the\n"
          "compressor, streamed in constant memory, and writes OUTPUT in the format its extension\n"
          "names (.wav, .aif/.aiff, .flac), 24-bit unless --bits or --float say otherwise (32-bit WAV\n"
          "is floating point; WAV over 4 GB is written as RF64). VALUE is a real value (threshold=-20)\n"
          "or the text a host would type (release=1.5 s, postSmoothMs=Off). --state loads a saved\n"
          "state first; --set values apply after it. An existing output is kept unless --force is\n"
          "given; an output appears only once complete.\n"
          "With --out-dir, every INPUT gets its own processor and its own output in DIR, named after\n"
          "it (plus --suffix; in the --format given, or the input's own), on N threads at once\n"
          "(default: one per core). A file that fails is reported and the others go on; the exit\n"
          "status is the number that failed.",
          render },
        { "params", "params [--state FILE] [--set ID=VALUE]...",
          "The nineteen parameters in host order: ID, name, range, default and current value.",
          params },
        { "state", "state save FILE [--state FILE] [--set ID=VALUE]... [--force]\n"
                   "  fenlux state show FILE",
          "Writes a saved state, the same bytes a host keeps; or prints the XML inside one, or says\n"
          "why it is not one.",
          state },
        { "curve", "curve [--set ID=VALUE]... [--state FILE] [--plot PNG] [--rate HZ] [--force]",
          "Measures what the settings do, on the processor itself: the static curve (a steady 1 kHz\n"
          "tone swept from -60 to 0 dBFS) and the time response (the tone stepping from -60 to 0 dBFS\n"
          "and back). Prints the measured ratio above the knee, the knee, and the attack and release\n"
          "times to 63 %; --plot draws both, with threshold, knee and ratio marked.",
          curve },
        { "demo", "demo [DIR] [--set ID=VALUE]... [--state FILE]",
          "Renders a built-in music-like signal (kick, bass, snare, chords, loud and quiet passages)\n"
          "twice, with the default settings and with the threshold at -24 dB (or the settings given),\n"
          "and writes the input, both outputs and one plot of both into DIR (default: the current\n"
          "folder).",
          demo },
    };

    void printUsage (std::ostream& out)
    {
        out << "usage:\n";
        for (const auto& c : commands)
        {
            out << "  fenlux " << c.arguments << "\n";
            for (const auto& line : juce::StringArray::fromLines (c.details))
                out << "      " << line << "\n";
        }
        out << "  fenlux --help\n      This text.\n";
    }
}

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juce;   // the parameter tree and the plot's fonts need it

    juce::ConsoleApplication app;

    for (const auto& c : commands)
    {
        app.addCommand ({ c.name, c.arguments, c.details, {}, [run = c.run] (const juce::ArgumentList& list)
        {
            // A command's problems end it with "fenlux: ..." and exit status 1.
            try
            {
                Arguments args (list);
                run (args);
            }
            catch (const Problem& p)
            {
                juce::ConsoleApplication::fail ("fenlux: " + p.message, 1);
            }
        } });
    }

    app.addCommand ({ "--help|-h", "--help", "This text.", {}, [] (const juce::ArgumentList&) { printUsage (std::cout); } });

    const juce::ArgumentList arguments (argc, argv);
    const auto known = std::any_of (std::begin (commands), std::end (commands),
                                    [&] (const CommandText& c) { return arguments.size() > 0 && arguments[0] == c.name; });

    if (! known && ! (arguments.size() > 0 && arguments[0] == "--help|-h"))
    {
        if (arguments.size() > 0)
            std::cerr << "fenlux: unknown command '" << arguments[0].text << "'\n";
        printUsage (std::cerr);
        return 2;
    }

    return app.findAndRunCommand (arguments, true);
}
