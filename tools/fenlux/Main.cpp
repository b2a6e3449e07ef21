// fenlux: the Dravik Compressor from the command line. Renders audio files (one, many at once, or a
// pipe) through the plug-in's own processor, measures its curves, lists its parameters, writes and
// reads saved states, and runs a demo.

#include "Curve.h"
#include "Libsndfile.h"
#include "Measure.h"
#include "Outputs.h"
#include "Render.h"
#include "Resampler.h"
#include "Settings.h"
#include "TestSignals.h"

#include <atomic>
#include <csignal>
#include <cmath>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <unistd.h>

namespace
{
    using fenlux::Problem;
    using fenlux::usageProblem;

    //==============================================================================
    /** An option a command takes: its names ("-j|--jobs"), and whether it takes a value. */
    struct Option
    {
        const char* names;
        bool takesValue;
        bool repeatable = false;
    };

    const Option setOption { "--set", true, true }, stateOption { "--state", true }, forceOption { "--force", false },
                 jsonOption { "--json", false }, plotOption { "--plot", true }, helpOption { "-h|--help", false },
                 quietOption { "-q|--quiet", false };

    /** A command's arguments, read once against the options it takes. An option's value is the
        next word or follows '=' ("--set ID=VALUE", "--set=ID=VALUE"); "--" ends the options, so
        that a file may start with a dash; "-" is a word (standard input or output). */
    class Arguments
    {
    public:
        Arguments (const juce::StringArray& list, const std::vector<Option>& options, const juce::String& command)
        {
            bool onlyWords = false;

            for (int i = 0; i < list.size(); ++i)
            {
                const auto& a = list[i];
                if (onlyWords || a == "-" || ! a.startsWithChar ('-'))
                {
                    words.add (a);
                    continue;
                }
                if (a == "--")
                {
                    onlyWords = true;
                    continue;
                }

                const auto name = a.upToFirstOccurrenceOf ("=", false, false);
                const auto* option = find (options, name);
                if (option == nullptr)
                {
                    if (a.length() > 1 && juce::CharacterFunctions::isDigit (a[1]))
                        throw usageProblem ("unexpected argument '" + a + "' (a file whose name starts with a dash goes after --)");
                    throw usageProblem ("unknown option '" + name + "' for " + command + " (fenlux " + command + " --help lists them)");
                }

                const juce::String key (option->names);
                if (given.contains (key) && ! option->repeatable)
                    throw usageProblem (name + " is given twice");
                given.add (key);

                if (! option->takesValue)
                {
                    if (a.containsChar ('='))
                        throw usageProblem (name + " takes no value");
                    continue;
                }

                if (a.containsChar ('='))
                    values[key].add (a.fromFirstOccurrenceOf ("=", false, false));
                else if (i + 1 < list.size())
                    values[key].add (list[++i]);
                else
                    throw usageProblem (name + " needs a value");
            }
        }

        bool has (const Option& o) const                 { return given.contains (o.names); }
        juce::String value (const Option& o) const       { return values.count (o.names) > 0 ? values.at (o.names)[0] : juce::String(); }
        juce::StringArray all (const Option& o) const    { return values.count (o.names) > 0 ? values.at (o.names) : juce::StringArray(); }

        juce::StringArray words;

    private:
        static const Option* find (const std::vector<Option>& options, const juce::String& name)
        {
            for (const auto& o : options)
                if (juce::StringArray::fromTokens (o.names, "|", {}).contains (name))
                    return &o;
            return nullptr;
        }

        juce::StringArray given;
        std::map<juce::String, juce::StringArray> values;
    };

    /** A number typed for an option: plain decimal, within a range. */
    double numberOption (const juce::String& text, const juce::String& option, double min, double max, bool whole, const juce::String& unit)
    {
        static const std::regex plain (R"(^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$)");
        const auto v = std::regex_match (text.trim().toStdString(), plain) ? std::strtod (text.trim().toRawUTF8(), nullptr) : std::nan ("");

        if (! (v >= min && v <= max) || (whole && ! juce::exactlyEqual (v, std::floor (v))))
            throw usageProblem (option + " takes " + (whole ? "a whole number" : "a number") + " from " + juce::String (min) + " to "
                                + juce::String (max) + (unit.isEmpty() ? juce::String() : " " + unit) + ", not '" + text + "'");
        return v;
    }

    juce::File fileArgument (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    /** The files an invocation reads besides its audio: the saved state it starts from. */
    fenlux::FilePlan planOf (const Arguments& args)
    {
        fenlux::FilePlan plan;
        if (args.has (stateOption))
            plan.read (fileArgument (args.value (stateOption)));
        return plan;
    }

    /** Applies --state, then --set, to a fresh processor; returns the notes on clamped values. */
    juce::StringArray configure (DravikCompressor& processor, const Arguments& args)
    {
        juce::StringArray notes;
        if (args.has (stateOption))
            notes = fenlux::loadState (processor, fileArgument (args.value (stateOption)));

        notes.addArray (fenlux::applySettings (processor, args.all (setOption)));
        return notes;
    }

    juce::MemoryBlock stateOf (DravikCompressor& processor)
    {
        juce::MemoryBlock state;
        processor.getStateInformation (state);
        return state;
    }

    void printNotes (const juce::StringArray& notes, std::ostream& out)
    {
        for (const auto& note : notes)
            out << "note: " << note << "\n";
    }

    void printWarnings (const fenlux::Summary& s, const juce::String& prefix = {})
    {
        for (const auto& w : fenlux::warnings (s))
            std::cerr << "fenlux: warning: " << prefix << w << "\n";
    }

    /** One line on the terminal that fills up as the work gets done, once it has taken half a
        second; nothing when standard error is not a terminal. */
    class ProgressBar
    {
    public:
        void show (double fraction)
        {
            if (! shouldShow())
                return;
            const auto filled = (int) (juce::jlimit (0.0, 1.0, fraction) * 40.0);
            std::cerr << "\rrendering [" << std::string ((size_t) filled, '#') << std::string ((size_t) (40 - filled), '.')
                      << "] " << (int) (fraction * 100.0) << " %" << std::flush;
        }

        /** For a stream of unknown length: how much is done. */
        void showSeconds (double seconds)
        {
            if (shouldShow())
                std::cerr << "\rrendering " << juce::String (seconds, 1) << " s" << std::flush;
        }

        void clear() const
        {
            if (visible)
                std::cerr << "\r" << std::string (60, ' ') << "\r" << std::flush;
        }

    private:
        bool shouldShow()
        {
            visible = visible || (isTerminal && juce::Time::getMillisecondCounterHiRes() - started > 500.0);
            return visible;
        }

        const bool isTerminal = ::isatty (STDERR_FILENO) != 0;
        const double started = juce::Time::getMillisecondCounterHiRes();
        bool visible = false;
    };

    //==============================================================================
    /** One file of a batch, and what became of it. */
    struct BatchFile
    {
        juce::String input, output;
        double seconds = 0;
        fenlux::Summary summary;
        juce::String error;
    };

    juce::String describeInOneLine (const BatchFile& f)
    {
        const auto& s = f.summary;
        const auto db = fenlux::formatDb;
        auto lufs = [&] (const std::optional<fenlux::Loudness>& l)
        {
            return l.has_value() && l->integratedLufs.has_value() ? " (" + db (*l->integratedLufs) + " LUFS)" : juce::String();
        };
        return juce::File (f.input).getFileName() + " -> " + juce::File (f.output).getFileName() + ": peak in " + db (s.inputPeakDb)
               + " dBFS" + lufs (s.inputLoudness) + ", out " + db (s.outputPeakDb) + " dBFS" + lufs (s.outputLoudness)
               + "; gain reduction max " + db (std::max (0.0f, -s.maxGainReductionDb)) + " dB, mean "
               + db (std::max (0.0f, -s.meanGainReductionDb)) + " dB; "
               + juce::String (juce::roundToInt (s.seconds / std::max (s.wallSeconds, 1.0e-6))) + "x real time"
               + (s.notes.isEmpty() ? juce::String() : " (" + s.notes.joinIntoString ("; ") + ")");
    }

    juce::String errorJson (const BatchFile& f)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("input", f.input);
        o->setProperty ("output", f.output);
        o->setProperty ("error", f.error);
        return juce::JSON::toString (juce::var (o), true, 3);
    }

    /** Renders every input into its own output on `threads` threads, each file through its own
        processor restored from `settings`. Prints a line per file as it completes, one progress
        bar for the whole batch, and a total. Returns how many failed. */
    int renderBatch (std::vector<BatchFile>& files, const juce::MemoryBlock& settings, const fenlux::RenderOptions& options,
                     int threads, bool json, bool quiet)
    {
        double total = 0;
        for (auto& f : files)
        {
            try
            {
                const fenlux::SoundInput in (f.input);
                f.seconds = (double) std::max<juce::int64> (0, in.getLength()) / in.getSampleRate();
            }
            catch (const Problem&) {}   // reported when its turn comes
            total += f.seconds;
        }

        std::atomic<size_t> next { 0 };
        std::atomic<double> done { 0 };
        std::mutex finishedLock;
        std::vector<size_t> finished;
        const auto started = juce::Time::getMillisecondCounterHiRes();

        const auto work = [&]
        {
            for (auto i = next++; i < files.size(); i = next++)
            {
                auto& f = files[i];
                double reported = 0;

                try
                {
                    f.summary = fenlux::renderFile (settings, f.input, f.output, options, {}, [&] (double seconds, double)
                    {
                        done = done + (seconds - reported);
                        reported = seconds;
                    });
                }
                catch (const Problem& p)
                {
                    f.error = p.message;
                }

                done = done + (f.seconds - reported);   // a failed file counts as done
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
                    std::cerr << "fenlux: " << juce::File (f.input).getFileName() << ": " << f.error << "\n";
                    if (json)
                        std::cout << errorJson (f) << "\n";
                    ++failed;
                }
                else
                {
                    if (json || ! quiet)
                        std::cout << (json ? fenlux::toJson (f.summary) : describeInOneLine (f)) << "\n";
                    else
                        for (const auto& note : f.summary.notes)
                            std::cerr << "note: " << juce::File (f.input).getFileName() << ": " << note << "\n";
                    printWarnings (f.summary, juce::File (f.input).getFileName() + ": ");
                    audioSeconds += f.summary.seconds;
                }
                ++reported;
            }

            std::cout << std::flush;
            if (reported < files.size())
                bar.show (total > 0 ? done / total : 0.0);
        }

        for (auto& w : workers)
            w.join();

        const auto wall = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        if (quiet)
            return failed;
        (json ? std::cerr : std::cout) << (int) files.size() - failed << " of " << (int) files.size() << " files rendered: "
                                       << juce::String (audioSeconds, 1) << " s of audio in " << juce::String (wall, 1) << " s ("
                                       << juce::roundToInt (audioSeconds / std::max (wall, 1.0e-6)) << "x real time) on " << threads
                                       << (threads == 1 ? " thread" : " threads") << "; " << failed << " failed\n";
        return failed;
    }

    const Option floatOption { "--float", false }, bitsOption { "--bits", true }, blockOption { "--block", true },
                 outDirOption { "--out-dir", true }, suffixOption { "--suffix", true }, formatOption { "--format", true },
                 jobsOption { "-j|--jobs", true }, ditherOption { "--dither", true }, loudnessOption { "--loudness", true },
                 truePeakOption { "--true-peak", true }, noLoudnessOption { "--no-loudness", false }, rateOption { "--rate", true };

    int render (const Arguments& args)
    {
        DravikCompressor processor;
        const auto notes = configure (processor, args);
        const auto& words = args.words;
        const bool json = args.has (jsonOption);

        fenlux::RenderOptions options;
        options.force = args.has (forceOption);
        options.isFloat = args.has (floatOption);
        options.measureLoudness = ! args.has (noLoudnessOption);

        if (args.has (bitsOption))
        {
            if (options.isFloat)
                throw usageProblem ("--bits and --float each set the word length: give one");
            options.bits = (int) numberOption (args.value (bitsOption), "--bits", 8, 32, true, {});
            if (options.bits % 8 != 0)
                throw usageProblem ("--bits takes 8, 16, 24 or 32, not '" + args.value (bitsOption) + "'");
        }

        if (args.has (blockOption))
            options.blockSize = (int) numberOption (args.value (blockOption), "--block", 1, 65536, true, "samples");

        if (args.has (ditherOption))
        {
            const auto d = args.value (ditherOption).trim().toLowerCase();
            if (d != "none" && d != "tpdf")
                throw usageProblem ("--dither takes none or tpdf, not '" + args.value (ditherOption) + "'");
            options.dither = d == "tpdf" ? fenlux::Dither::tpdf : fenlux::Dither::none;
        }

        if (args.has (loudnessOption))
            options.loudnessTarget = numberOption (args.value (loudnessOption), "--loudness", -70, 0, false, "LUFS");
        if (args.has (truePeakOption))
        {
            if (! args.has (loudnessOption))
                throw usageProblem ("--true-peak is the ceiling for --loudness: give both");
            options.truePeakCeiling = numberOption (args.value (truePeakOption), "--true-peak", -20, 0, false, "dBTP");
        }
        if (args.has (noLoudnessOption) && args.has (loudnessOption))
            throw usageProblem ("--no-loudness and --loudness ask for opposite things: give one");

        if (args.has (rateOption))
            options.sampleRate = numberOption (args.value (rateOption), "--rate", 1000, 768000, true, "Hz");

        if (args.has (formatOption))
        {
            options.format = fenlux::OutputFormat::forExtension (args.value (formatOption));
            if (options.format == nullptr)
                throw usageProblem ("--format takes " + fenlux::OutputFormat::listExtensions() + ", not '" + args.value (formatOption) + "'");
        }

        const auto hardwareThreads = std::max (1, (int) std::thread::hardware_concurrency());
        const auto threads = args.has (jobsOption) ? (int) numberOption (args.value (jobsOption), "-j", 1, fenlux::OutputFiles::maxPending / 2, true, "threads")
                                                   : hardwareThreads;

        if (! args.has (outDirOption))
        {
            // One file in, one file out, with the full summary.
            if (words.size() != 2)
                throw usageProblem (words.isEmpty() ? "missing INPUT and OUTPUT" : (words.size() == 1 ? "missing OUTPUT" : "unexpected argument '" + words[2] + "' (many files go with --out-dir)"));
            if (args.has (suffixOption) || args.has (jobsOption))
                throw usageProblem ("--suffix and -j go with --out-dir");

            const auto& input = words[0];
            const auto& output = words[1];
            const auto toStdout = fenlux::isStandardStream (output);
            if (toStdout && json)
                throw usageProblem ("--json writes to standard output, which the audio takes: write the audio to a file");
            if (toStdout && options.format == nullptr)
                options.format = fenlux::OutputFormat::forExtension ("wav");
            if (! toStdout && options.format != nullptr && options.format != fenlux::OutputFormat::forExtension (juce::File (fileArgument (output)).getFileExtension()))
                throw usageProblem ("--format " + args.value (formatOption) + " goes with --out-dir or standard output; "
                                    "for one file, the output's extension names its format");

            auto plan = planOf (args);
            if (! fenlux::isStandardStream (input))
                plan.read (fileArgument (input));
            if (! toStdout)
                plan.write (fileArgument (output), "the render");
            if (args.has (plotOption))
                plan.write (fileArgument (args.value (plotOption)), "the plot");
            plan.check (options.force);

            const bool quiet = args.has (quietOption);
            auto& summaryStream = toStdout ? std::cerr : std::cout;
            printNotes (notes, toStdout || json || quiet ? std::cerr : std::cout);

            ProgressBar bar;
            const auto summary = fenlux::renderFile (stateOf (processor), input, output, options, args.value (plotOption),
                                                     [&] (double done, double length)
            {
                if (length > 0)
                    bar.show (done / length);
                else
                    bar.showSeconds (done);
            });
            bar.clear();

            if (json)
                std::cout << fenlux::toJson (summary) << "\n";
            else if (quiet)
                printNotes (summary.notes, std::cerr);
            else
                summaryStream << fenlux::describe (summary);
            printWarnings (summary);
            return 0;
        }

        // Many files: each gets its own output in the folder, and its own processor.
        if (words.isEmpty())
            throw usageProblem ("missing INPUT");
        if (args.has (plotOption))
            throw usageProblem ("--plot takes one input; leave out --out-dir");

        const auto dir = fileArgument (args.value (outDirOption));
        const auto suffix = args.value (suffixOption);
        if (suffix.containsAnyOf ("/"))
            throw usageProblem ("--suffix is added to a file's name: it cannot hold a '/'");

        std::vector<BatchFile> files;
        auto plan = planOf (args);

        for (const auto& word : words)
        {
            if (fenlux::isStandardStream (word))
                throw usageProblem ("'-' (standard input) renders alone, not in a batch");

            BatchFile f;
            const auto input = fileArgument (word);
            f.input = input.getFullPathName();
            const auto extension = options.format != nullptr ? options.format->extension : input.getFileExtension().substring (1);
            f.output = dir.getChildFile (input.getFileNameWithoutExtension() + suffix + "." + extension).getFullPathName();

            plan.read (input);
            plan.write (f.output, "the render of " + f.input);
            files.push_back (f);
        }

        plan.check (options.force);

        if (dir.existsAsFile())
            throw usageProblem ("--out-dir " + dir.getFullPathName() + " is a file, not a folder");
        if (! dir.isDirectory())
            if (const auto made = dir.createDirectory(); made.failed())
                throw usageProblem ("cannot make the folder " + dir.getFullPathName() + ": " + made.getErrorMessage());

        printNotes (notes, json ? std::cerr : std::cout);

        if (const auto failed = renderBatch (files, stateOf (processor), options, threads, json, args.has (quietOption)); failed > 0)
            throw Problem { juce::String (failed) + " of " + juce::String ((int) files.size()) + " files failed", fenlux::exitFailed };
        return 0;
    }

    int params (const Arguments& args)
    {
        DravikCompressor processor;
        const auto notes = configure (processor, args);
        if (! args.words.isEmpty())
            throw usageProblem ("unexpected argument '" + args.words[0] + "'");

        const bool json = args.has (jsonOption);
        printNotes (notes, json ? std::cerr : std::cout);

        if (! json)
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

            if (json)
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("index", index++);
                o->setProperty ("id", id);
                o->setProperty ("name", p->getName (64));
                o->setProperty ("range", range);
                o->setProperty ("min", p->getNormalisableRange().start);
                o->setProperty ("max", p->getNormalisableRange().end);
                o->setProperty ("default", p->convertFrom0to1 (p->getDefaultValue()));
                o->setProperty ("defaultText", p->getText (p->getDefaultValue(), 64));
                o->setProperty ("value", p->convertFrom0to1 (p->getValue()));
                o->setProperty ("valueText", p->getCurrentValueAsText());
                std::cout << juce::JSON::toString (juce::var (o), true, 3) << "\n";
                continue;
            }

            std::cout << juce::String (index++).paddedLeft (' ', 2) << "  " << juce::String (id).paddedRight (' ', 14)
                      << p->getName (64).paddedRight (' ', 14) << range.paddedRight (' ', 34)
                      << p->getText (p->getDefaultValue(), 64).paddedRight (' ', 14) << p->getCurrentValueAsText() << "\n";
        }

        return 0;
    }

    int state (const Arguments& args)
    {
        if (args.words.size() < 2)
            throw usageProblem (args.words.isEmpty() ? "missing the state action (save or show) and FILE" : "missing FILE");
        if (args.words.size() > 2)
            throw usageProblem ("unexpected argument '" + args.words[2] + "'");

        const auto action = args.words[0];
        const auto file = fileArgument (args.words[1]);

        if (action == "save")
        {
            DravikCompressor processor;
            const auto notes = configure (processor, args);
            const auto blob = stateOf (processor);

            auto plan = planOf (args);
            plan.write (file, "the saved state");
            plan.check (args.has (forceOption));
            fenlux::writeWholeFile (file, args.has (forceOption), blob.getData(), blob.getSize());

            const bool json = args.has (jsonOption);
            printNotes (notes, json || args.has (quietOption) ? std::cerr : std::cout);
            if (json)
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("saved", file.getFullPathName());
                o->setProperty ("bytes", (int) blob.getSize());
                std::cout << juce::JSON::toString (juce::var (o), true, 3) << "\n";
            }
            else if (! args.has (quietOption))
            {
                std::cout << "saved " << file.getFullPathName() << " (" << (int) blob.getSize() << " bytes)\n";
            }
            return 0;
        }

        if (action == "show")
        {
            if (args.has (setOption) || args.has (stateOption) || args.has (forceOption) || args.has (quietOption))
                throw usageProblem ("state show takes only FILE (and --json)");

            DravikCompressor scratch;
            printNotes (fenlux::loadState (scratch, file), std::cerr);   // or why it cannot be read, or is not a state

            if (args.has (jsonOption))
            {
                // What a host restores from it: each parameter's value in its own unit.
                auto* values = new juce::DynamicObject();
                for (auto* id : ParamIDs::all)
                    values->setProperty (id, scratch.apvts.getParameter (id)->convertFrom0to1 (scratch.apvts.getParameter (id)->getValue()));
                auto* o = new juce::DynamicObject();
                o->setProperty ("file", file.getFullPathName());
                o->setProperty ("parameters", juce::var (values));
                std::cout << juce::JSON::toString (juce::var (o), true, 3) << "\n";
                return 0;
            }

            juce::MemoryBlock blob;
            file.loadFileAsData (blob);
            std::cout << DravikCompressor::readStateXml (blob.getData(), (int) blob.getSize())->toString();
            return 0;
        }

        throw usageProblem ("state takes save or show, not '" + action + "'");
    }

    int curve (const Arguments& args)
    {
        DravikCompressor processor;
        const auto notes = configure (processor, args);
        if (! args.words.isEmpty())
            throw usageProblem ("unexpected argument '" + args.words[0] + "'");

        const auto rate = args.has (rateOption) ? numberOption (args.value (rateOption), "--rate", 8000, 384000, false, "Hz") : 48000.0;
        const bool json = args.has (jsonOption);

        auto plan = planOf (args);
        if (args.has (plotOption))
            plan.write (fileArgument (args.value (plotOption)), "the plot");
        plan.check (args.has (forceOption));

        fenlux::OutputFiles out;
        auto* plot = args.has (plotOption) ? &out.add (fileArgument (args.value (plotOption)), args.has (forceOption)) : nullptr;

        const auto measured = fenlux::measureCurve (processor, rate);

        if (plot != nullptr)
        {
            fenlux::writePlot (measured, *plot, "The Dravik Compressor, measured: static curve and time response");
            out.commit();
        }

        const bool quiet = args.has (quietOption);
        printNotes (notes, json || quiet ? std::cerr : std::cout);
        if (json)
            std::cout << fenlux::toJson (measured) << "\n";
        else if (! quiet)
            std::cout << fenlux::describe (measured)
                      << (args.has (plotOption) ? "wrote " + fileArgument (args.value (plotOption)).getFullPathName() + "\n" : juce::String());
        return 0;
    }

    int measure (const Arguments& args)
    {
        if (args.words.isEmpty())
            throw usageProblem ("missing FILE");

        const bool json = args.has (jsonOption);
        int failed = 0;
        for (const auto& word : args.words)
        {
            const auto path = fenlux::isStandardStream (word) ? word : fileArgument (word).getFullPathName();
            try
            {
                const auto levels = fenlux::measureFile (path);
                if (json)
                    std::cout << fenlux::toJson (levels) << "\n" << std::flush;
                else
                    std::cout << fenlux::describe (levels) << std::flush;
            }
            catch (const Problem& p)
            {
                std::cerr << "fenlux: " << p.message << "\n";
                if (json)
                {
                    auto* o = new juce::DynamicObject();
                    o->setProperty ("file", path);
                    o->setProperty ("error", p.message);
                    std::cout << juce::JSON::toString (juce::var (o), true, 3) << "\n";
                }
                ++failed;
            }
        }

        if (failed > 0)
            throw Problem { juce::String (failed) + " of " + juce::String (args.words.size()) + " files could not be measured" };
        return 0;
    }

    int demo (const Arguments& args)
    {
        const bool settingsGiven = args.has (setOption) || args.has (stateOption);
        DravikCompressor yours;
        auto notes = configure (yours, args);
        if (args.words.size() > 1)
            throw usageProblem ("unexpected argument '" + args.words[1] + "'");
        const auto dir = args.words.isEmpty() ? juce::File::getCurrentWorkingDirectory() : fileArgument (args.words[0]);

        // Without settings of its own, the demo sets the threshold where this mix crosses it.
        constexpr auto workingThreshold = "-24";
        if (! settingsGiven)
            notes = fenlux::applySettings (yours, { juce::String (ParamIDs::threshold) + "=" + workingThreshold });
        const auto yoursLabel = settingsGiven ? juce::String ("your settings")
                                              : juce::String ("the defaults with the threshold at ") + workingThreshold + " dB";

        if (! dir.isDirectory())
            if (const auto made = dir.createDirectory(); made.failed())
                throw Problem { "cannot make the folder " + dir.getFullPathName() + ": " + made.getErrorMessage() };

        // Twelve seconds of a loud mix with a backbeat, peaking just below full scale.
        constexpr double rate = 48000.0;
        const auto signal = testsignals::musicLike (rate, 12.0, 1, { 0.8, 1.5, 0.42, 1.4 });
        const float* mix[] = { signal.left.data(), signal.right.data() };

        const auto inputFile = dir.getChildFile ("fenlux-demo-input.wav");
        const auto defaultsFile = dir.getChildFile ("fenlux-demo-defaults.wav");
        const auto outputFile = dir.getChildFile ("fenlux-demo-output.wav");
        const auto plotFile = dir.getChildFile ("fenlux-demo.png");

        auto plan = planOf (args);
        for (const auto& f : { inputFile, defaultsFile, outputFile, plotFile })
            plan.write (f, "the demo");
        plan.check (true);
        {
            fenlux::OutputFiles out;
            fenlux::OutputSpec floatWav { fenlux::OutputFormat::forExtension ("wav"), 32, true, fenlux::Dither::none };
            fenlux::SoundOutput writer (out.add (inputFile, true), floatWav, rate, 2, {}, (juce::int64) signal.left.size());
            writer.write (mix, (int) signal.left.size());
            writer.close();
            out.commit();
        }

        fenlux::RenderOptions options;
        options.force = true;
        DravikCompressor defaults;
        const auto atDefaults = fenlux::renderFile (stateOf (defaults), inputFile.getFullPathName(), defaultsFile.getFullPathName(), options);
        const auto withYours = fenlux::renderFile (stateOf (yours), inputFile.getFullPathName(), outputFile.getFullPathName(), options);

        {
            fenlux::OutputFiles out;
            fenlux::writePlot ({ { atDefaults, "Default settings (threshold -6 dB)" }, { withYours, yoursLabel.substring (0, 1).toUpperCase() + yoursLabel.substring (1) } },
                               out.add (plotFile, true), "fenlux demo: the built-in mix through the Dravik Compressor");
            out.commit();
        }

        std::cout << "wrote " << inputFile.getFullPathName() << " (the mix)\n      " << defaultsFile.getFullPathName()
                  << " (default settings)\n      " << outputFile.getFullPathName() << " (" << yoursLabel << ")\n      "
                  << plotFile.getFullPathName() << " (both, one above the other)\n\n"
                  << "default settings:\n" << fenlux::describe (atDefaults) << "\n"
                  << yoursLabel << ":\n";
        printNotes (notes, std::cout);
        std::cout << fenlux::describe (withYours);

        if (! settingsGiven)
            std::cout << "\nThe default threshold (-6 dB, on a high-passed key) leaves a mix like this almost untouched;\n"
                         "at " << workingThreshold << " dB the compressor works. Try your own: fenlux demo --set threshold=-30 --set ratio=6\n";
        return 0;
    }
}

//==============================================================================
namespace
{
    struct Command
    {
        const char* name;
        const char* arguments;
        const char* details;
        std::vector<Option> options;
        int (*run) (const Arguments&);
    };

    const Command commands[] = {
        { "render", "render INPUT OUTPUT [--set ID=VALUE]... [--state FILE] [--block N] [--bits 8|16|24|32] [--float]\n"
                    "                           [--dither none|tpdf] [--loudness LUFS [--true-peak DBTP]] [--no-loudness]\n"
                    "                           [--rate HZ] [--plot PNG] [--json] [-q] [--force] [--format FORMAT]\n"
                    "  fenlux render INPUT... --out-dir DIR [--suffix TEXT] [--format FORMAT] [-j N] [the options above]",
          "Runs audio files through the compressor, streamed in constant memory. Reads what libsndfile\n"
          "reads: WAV (integer, float, mu-law, A-law; RF64), Wave64, AIFF and AIFF-C, CAF, FLAC, Ogg\n"
          "Vorbis, Opus and MP3, mono or stereo. Writes the format OUTPUT's extension names: .wav (RF64\n"
          "past 4 GB), .w64, .aif/.aiff, .caf, .flac, .ogg, .opus, .mp3; 24-bit unless --bits or --float\n"
          "say otherwise, with TPDF dither at 16 bits and fewer (--dither none|tpdf to choose). An\n"
          "untouched integer sample is written exactly as it was read. '-' reads standard input or\n"
          "writes standard output (WAV, or --format wav|flac|ogg|opus|mp3); the summary then goes to\n"
          "standard error.\n"
          "VALUE is a plain number in the parameter's unit (threshold=-20, release=300), the number\n"
          "with a unit (release=0.5 s, scFreq=1 kHz, sidAmount=40 %, ratio=4:1), or one of the\n"
          "parameter's own texts (outputZero=-12 dBV, topology=feedback, knee=on); numbers outside a\n"
          "range are clamped and the summary says so. --state loads a saved state first.\n"
          "--rate resamples the output (libsoxr, very high quality); an Opus or MP3 output whose codec\n"
          "cannot take the input's rate is resampled to the nearest rate it can, and the summary says so.\n"
          "The summary gives peaks, RMS, EBU R128 loudness (integrated, range, true peak) of input and\n"
          "output, gain reduction, samples clipped and samples that were not numbers. --loudness adds\n"
          "one gain after the compressor that brings the output to LUFS, stopping at the true-peak\n"
          "ceiling (--true-peak, default -1 dBTP). --json prints the figures as one JSON object; -q\n"
          "prints no summary (notes and warnings still go to standard error).\n"
          "Every output (audio and plot) is checked before the render starts and appears only once\n"
          "complete; an existing one is kept unless --force is given.\n"
          "With --out-dir, every INPUT gets its own processor and its own output in DIR, named after it\n"
          "(plus --suffix; in the --format given, or the input's own), on N threads at once (default:\n"
          "one per core). A file that fails is reported and the others go on.",
          { setOption, stateOption, blockOption, bitsOption, floatOption, ditherOption, loudnessOption, truePeakOption,
            noLoudnessOption, plotOption, jsonOption, forceOption, outDirOption, suffixOption, formatOption, jobsOption, rateOption,
            quietOption },
          render },
        { "params", "params [--state FILE] [--set ID=VALUE]... [--json]",
          "The nineteen parameters in host order: ID, name, range, default and current value.",
          { setOption, stateOption, jsonOption },
          params },
        { "state", "state save FILE [--state FILE] [--set ID=VALUE]... [--force] [--json] [-q]\n"
                   "  fenlux state show FILE [--json]",
          "Writes a saved state, the same bytes a host keeps; or prints the XML inside one, or says\n"
          "why it is not one.",
          { setOption, stateOption, forceOption, jsonOption, quietOption },
          state },
        { "measure", "measure FILE... [--json]",
          "Measures files as they stand, without rendering: peak, true peak, RMS, EBU R128 loudness\n"
          "(integrated, range, the loudest momentary and short-term), and the samples at full scale.\n"
          "'-' reads standard input. --json prints one JSON object per file.",
          { jsonOption },
          measure },
        { "curve", "curve [--set ID=VALUE]... [--state FILE] [--plot PNG] [--rate HZ] [--json] [--force] [-q]",
          "Measures what the settings do, on the processor itself: the static curve (a steady 1 kHz\n"
          "tone swept from -60 to 0 dBFS) and the time response (the tone stepping from -60 to 0 dBFS\n"
          "and back). Prints the measured ratio above the knee, the knee, and the attack and release\n"
          "times to 63 %; --plot draws both, with threshold, knee and ratio marked.",
          { setOption, stateOption, plotOption, rateOption, jsonOption, forceOption, quietOption },
          curve },
        { "demo", "demo [DIR] [--set ID=VALUE]... [--state FILE]",
          "Renders a built-in music-like signal (kick, bass, snare, chords, loud and quiet passages)\n"
          "twice, with the default settings and with the threshold at -24 dB (or the settings given),\n"
          "and writes the input, both outputs and one plot of both into DIR (default: the current\n"
          "folder).",
          { setOption, stateOption },
          demo },
    };

    void printCommand (const Command& c, std::ostream& out)
    {
        out << "  fenlux " << c.arguments << "\n";
        for (const auto& line : juce::StringArray::fromLines (c.details))
            out << "      " << line << "\n";
    }

    void printUsage (std::ostream& out)
    {
        out << "usage:\n";
        for (const auto& c : commands)
            printCommand (c, out);
        out << "  fenlux --help | --version\n\n"
               "Exit status: 0 done (warnings allowed), 1 bad usage or settings (nothing rendered),\n"
               "2 one or more files failed (the lines before say which).\n";
    }

    juce::String version()
    {
        int major = 0, minor = 0, patch = 0;
        ebur128_get_version (&major, &minor, &patch);
        return juce::String ("fenlux ") + FENLUX_VERSION + " (Dravik Compressor; " + juce::SystemStats::getJUCEVersion() + "; "
               + fenlux::soundFileLibraryVersion() + "; " + fenlux::Resampler::version() + "; libebur128 " + juce::String (major) + "." + juce::String (minor) + "."
               + juce::String (patch) + ")";
    }
}

int main (int argc, char* argv[])
{
    // A file that passes the size limit a shell set (ulimit -f) is a failed write to report, not a
    // signal that kills fenlux with the temporary half written.
    std::signal (SIGXFSZ, SIG_IGN);

    juce::ScopedJuceInitialiser_GUI juce;   // the parameter tree and the plot's fonts need it

    // Arguments are UTF-8, whatever the locale says: file names in any script reach the file system
    // as they were typed.
    juce::StringArray words;
    for (int i = 1; i < argc; ++i)
        words.add (juce::String::fromUTF8 (argv[i]));

    juce::ConsoleApplication app;

    for (const auto& c : commands)
    {
        app.addCommand ({ c.name, c.arguments, c.details, {}, [&c, &words] (const juce::ArgumentList&)
        {
            // A command's problems end it with "fenlux: ..." and the problem's exit status.
            try
            {
                // Help is an option like the others: a value that looks like "-h" ("--suffix -h"),
                // or a file named so after "--", is not a request for help.
                auto options = c.options;
                options.push_back (helpOption);
                const Arguments args (juce::StringArray (words.begin() + 1, words.size() - 1), options, c.name);
                if (args.has (helpOption))
                {
                    std::cout << "usage:\n";
                    printCommand (c, std::cout);
                    return;
                }
                c.run (args);
            }
            catch (const Problem& p)
            {
                juce::ConsoleApplication::fail ("fenlux: " + p.message, p.status);
            }
        } });
    }

    const auto first = words.isEmpty() ? juce::String() : words[0];
    if (first == "--help" || first == "-h")
    {
        printUsage (std::cout);
        return fenlux::exitDone;
    }
    if (first == "--version")
    {
        std::cout << version() << "\n";
        return fenlux::exitDone;
    }

    const auto known = std::any_of (std::begin (commands), std::end (commands), [&] (const Command& c) { return first == c.name; });
    if (! known)
    {
        if (first.isNotEmpty())
            std::cerr << "fenlux: unknown command '" << first << "'\n";
        printUsage (std::cerr);
        return fenlux::exitUsage;
    }

    return app.findAndRunCommand (juce::ArgumentList (juce::String::fromUTF8 (argv[0]), words), true);
}
