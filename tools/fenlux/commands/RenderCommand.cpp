// fenlux render: audio files through the compressor, one into one, or a batch into a folder.

#include "Commands.h"
#include "Render.h"

#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fenlux::commands
{
namespace
{
    // The command line as typed, before any check of one option against another. An optional stays
    // empty when its option is not given, so that renderOptionsOf can keep the renderer's own
    // default and can tell a missing option from one set to zero. Numbers are held as doubles, and
    // the whole ones are cast to int where they are used.
    struct RenderArguments
    {
        SettingsOptions settings;
        ReportOptions report;
        std::vector<std::string> files;
        std::optional<double> bits, block, loudness, truePeak, rate, jobs;
        std::optional<std::string> dither, format, plot, outDir, suffix, key;
        bool isFloat = false, noLoudness = false, force = false;
    };

    /** One line on the terminal that fills up as the work gets done, once it has taken half a
        second; nothing when standard error is not a terminal. */
    class ProgressBar
    {
    public:
        // The percentage is compared before shouldShow is asked, because shouldShow notes the time
        // of a drawing when it says yes: an unchanged figure must not use up the next slot. A
        // fraction of 0.256 gives 25 percent and 10 of the 40 cells, since both casts round down.
        void show (double fraction)
        {
            const auto percent = (int) (juce::jlimit (0.0, 1.0, fraction) * 100.0);
            if (percent == shownPercent || ! shouldShow())
                return;
            shownPercent = percent;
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

        // The bar is at most 58 characters wide (11 for "rendering [", 40 cells, "] " and "100
        // %"), so 60 spaces cover it. The second carriage return puts the cursor back at the
        // start, where the next message begins. Nothing is written when no bar was ever drawn.
        void clear() const
        {
            if (visible)
                std::cerr << "\r" << std::string (60, ' ') << "\r" << std::flush;
        }

    private:
        /** Once half a second has passed, and then ten times a second at most. */
        bool shouldShow()
        {
            // A yes has side effects: it restarts the 100 ms wait and marks the line as visible
            // for clear(). Callers must therefore draw whenever this returns true.
            const auto now = juce::Time::getMillisecondCounterHiRes();
            if (! isTerminal || now - started < 500.0 || now - drawn < 100.0)
                return false;
            drawn = now;
            visible = true;
            return true;
        }

        // Asked once, at construction. With standard error sent to a file or a pipe, neither the
        // bar nor the blanks that erase it get into the output.
        const bool isTerminal = ::isatty (STDERR_FILENO) != 0;
        // The half second counts from construction, so the bar is made just before the work it
        // shows.
        const double started = juce::Time::getMillisecondCounterHiRes();
        double drawn = 0;
        // No percentage equals -1, so the first call to show() is not taken for a repeat, even at
        // 0 percent.
        int shownPercent = -1;
        bool visible = false;
    };

    // Warnings go to standard error and do not depend on -q or --json. A batch passes the file's
    // name as the prefix, since its lines come from many renders.
    void printWarnings (const Summary& s, const juce::String& prefix = {})
    {
        for (const auto& w : warnings (s))
            print (std::cerr, "fenlux: warning: " + prefix + w + "\n");
    }

    //==============================================================================
    /** One file of a batch, and what became of it. */
    struct BatchFile
    {
        // Full paths, worked out before any thread starts.
        juce::String input, output;
        // The input's length as its header gives it, used as the file's share of the progress bar.
        // It stays 0 when the length is unknown or the file could not be opened.
        double seconds = 0;
        Summary summary;
        // Empty means the render succeeded; the summary holds figures only in that case.
        juce::String error;
    };

    // Gain reduction is stored as zero or a negative number and printed as a positive amount: -6.2
    // becomes 6.2. Taking the maximum with 0.0f first also turns the negative zero of an untouched
    // file into plain 0.0. The speed is audio seconds over wall seconds, so 180 s rendered in 2 s
    // reads "90x"; the floor of a microsecond avoids a division by zero.
    juce::String describeInOneLine (const BatchFile& f)
    {
        const auto& s = f.summary;
        auto lufs = [] (const std::optional<Loudness>& l)
        {
            // The loudness may be missing as a whole or just lack its integrated figure. Either
            // way the brackets are left out, not printed empty.
            return l.has_value() && l->integratedLufs.has_value() ? " (" + formatDb (*l->integratedLufs) + " LUFS)" : juce::String();
        };
        return juce::File (f.input).getFileName() + " -> " + juce::File (f.output).getFileName() + ": peak in " + formatDb (s.inputPeakDb)
               + " dBFS" + lufs (s.inputLoudness) + ", out " + formatDb (s.outputPeakDb) + " dBFS" + lufs (s.outputLoudness)
               + "; gain reduction max " + formatDb (std::max (0.0f, -s.maxGainReductionDb)) + " dB, mean "
               + formatDb (std::max (0.0f, -s.meanGainReductionDb)) + " dB; "
               + juce::String (juce::roundToInt (s.seconds / std::max (s.wallSeconds, 1.0e-6))) + "x real time";
    }

    juce::String errorJson (const BatchFile& f)
    {
        // The var takes a counted reference to the object and frees it, so there is no delete
        // here.
        auto* o = new juce::DynamicObject();
        o->setProperty ("input", f.input);
        o->setProperty ("output", f.output);
        o->setProperty ("error", f.error);
        return oneLine (juce::var (o));
    }

    /** Renders every input into its own output on `threads` threads, each file through its own
        processor restored from `settings`. Prints a line per file as it completes, one progress
        bar for the whole batch, and a total. Returns how many failed. */
    int renderBatch (std::vector<BatchFile>& files, const juce::MemoryBlock& settings, const RenderOptions& options,
                     int threads, const ReportOptions& report)
    {
        // A first pass over the inputs adds up their lengths, so that one bar can stand for the
        // whole batch. It runs before the workers start, while this thread alone touches the
        // files.
        double total = 0;
        for (auto& f : files)
        {
            try
            {
                // Files only: a pipe gives its bytes once, to the render.
                if (struct stat st {}; ::stat (bytesOf (f.input).c_str(), &st) == 0 && S_ISREG (st.st_mode))
                {
                    const SoundInput in (f.input);
                    // A length below zero counts as nothing, so it cannot pull the total down.
                    f.seconds = (double) std::max<juce::int64> (0, in.getLength()) / in.getSampleRate();
                }
            }
            catch (const Problem&) {}   // reported when its turn comes
            total += f.seconds;
        }

        // The index of the next file to hand out. With 3 files and 2 threads the workers take 0, 1
        // and 2 between them, then draw 3 and 4, which are past the end and stop them.
        std::atomic<size_t> next { 0 };
        std::atomic<double> done { 0 };
        std::mutex finishedLock;
        std::vector<size_t> finished;
        const auto started = juce::Time::getMillisecondCounterHiRes();

        // Runs on each worker thread until the files run out. A Problem is kept as text in the
        // file's record, as an exception that left a thread would end the program.
        const auto work = [&]
        {
            for (auto i = next++; i < files.size(); i = next++)
            {
                // An index goes to one worker, and the vector does not change size while they run,
                // so the reference stays valid and two workers do not write to the same record.
                auto& f = files[i];
                // The renderer reports the seconds done since the file began, not the step since
                // its last call, so the previous figure is kept to work out the difference.
                double reported = 0;

                try
                {
                    // The empty argument is the plot's path: a batch draws none.
                    f.summary = renderFile (settings, f.input, f.output, options, {}, [&] (double seconds, double)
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
                // The index is published after the last write to the file's record. The main
                // thread takes indexes under the same lock, which is what lets it read the record
                // without a lock of its own. The lock is let go at the end of this turn, before
                // the next file is taken.
                const std::lock_guard<std::mutex> lock (finishedLock);
                finished.push_back (i);
            }
        };

        std::vector<std::thread> workers;
        // No more threads than files: with 8 threads asked for and 3 files, 3 are started.
        for (int t = 0; t < std::min (threads, (int) files.size()); ++t)
            workers.emplace_back (work);

        // This thread does all the printing from here on, so result lines and the bar cannot cut
        // into each other.
        ProgressBar bar;
        int failed = 0;
        double audioSeconds = 0;

        // Counts files reported, failed ones included, so the loop ends once each file has had its
        // turn. Results come out in the order they finish, not the order they were given.
        for (size_t reported = 0; reported < files.size();)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            std::vector<size_t> now;
            {
                const std::lock_guard<std::mutex> lock (finishedLock);
                // Swapping empties the shared list and keeps the lock for a moment only; the
                // slower printing happens after it is released.
                now.swap (finished);
            }

            // The bar has no line end of its own, so it must go before a result is printed or the
            // two would share a line.
            if (! now.empty())
                bar.clear();

            for (auto i : now)
            {
                const auto& f = files[i];
                const auto name = juce::File (f.input).getFileName();
                if (f.error.isNotEmpty())
                {
                    print (std::cerr, "fenlux: " + name + ": " + f.error + "\n");
                    // A failure gives an object too, so that a reader of the JSON gets one per
                    // input. The message on standard error is printed in either mode.
                    if (report.json)
                        printJson (errorJson (f));
                    ++failed;
                }
                else
                {
                    for (const auto& note : f.summary.notes)
                        print (std::cerr, "note: " + name + ": " + note + "\n");
                    if (report.json)
                        printJson (toJson (f.summary));
                    else if (! report.quiet)
                        print (std::cout, describeInOneLine (f) + "\n");
                    printWarnings (f.summary, name + ": ");
                    // Failed files add nothing here, so the total and its speed describe audio
                    // that was rendered.
                    audioSeconds += f.summary.seconds;
                }
                ++reported;
            }

            std::cout << std::flush;
            // The bar is not drawn again after the last file, because nothing later would clear
            // it. With no known length the total is 0, and the bar stays at 0 instead of dividing
            // by it.
            if (reported < files.size())
                bar.show (total > 0 ? done / total : 0.0);
        }

        // Each file has been reported by now, so the wait is short. It is still needed: destroying
        // a thread that has not been joined ends the program, and the workers use this function's
        // locals.
        for (auto& w : workers)
            w.join();

        const auto wall = (juce::Time::getMillisecondCounterHiRes() - started) / 1000.0;
        if (report.quiet)
            return failed;
        // With --json the total moves to standard error, leaving one object per line on standard
        // output.
        print (report.json ? std::cerr : std::cout,
               juce::String ((int) files.size() - failed) + " of " + juce::String ((int) files.size()) + " files rendered: "
                   + juce::String (audioSeconds, 1) + " s of audio in " + juce::String (wall, 1) + " s ("
                   + juce::String (juce::roundToInt (audioSeconds / std::max (wall, 1.0e-6))) + "x real time) on " + juce::String (threads)
                   + (threads == 1 ? " thread" : " threads") + "; " + juce::String (failed) + " failed\n");
        return failed;
    }

    //==============================================================================
    /** The options as the renderer takes them, checked against each other. */
    RenderOptions renderOptionsOf (const RenderArguments& a)
    {
        // Starts from the renderer's defaults and changes what was asked for. Options that
        // contradict each other throw here, before any file is looked at.
        RenderOptions options;
        options.force = a.force;
        options.isFloat = a.isFloat;
        options.measureLoudness = ! a.noLoudness;

        if (a.bits.has_value())
        {
            if (a.isFloat)
                throw usageProblem ("--bits and --float each set the word length: give one");
            options.bits = (int) *a.bits;
            // The option's own check lets through any whole number from 8 to 32. The remainder
            // narrows that to 8, 16, 24 and 32: 20 leaves 4 and is refused.
            if (options.bits % 8 != 0)
                throw usageProblem ("--bits takes 8, 16, 24 or 32, not '" + juce::String (options.bits) + "'");
        }

        if (a.block.has_value())
            options.blockSize = (int) *a.block;
        // The option accepts just "none" and "tpdf", in any case, so whatever is not tpdf here is
        // none. Without the option the renderer's default stands.
        if (a.dither.has_value())
            options.dither = juce::String (*a.dither).equalsIgnoreCase ("tpdf") ? Dither::tpdf : Dither::none;

        if (a.noLoudness && a.loudness.has_value())
            throw usageProblem ("--no-loudness and --loudness ask for opposite things: give one");
        if (a.truePeak.has_value() && ! a.loudness.has_value())
            throw usageProblem ("--true-peak is the ceiling for --loudness: give both");
        options.loudnessTarget = a.loudness;
        options.truePeakCeiling = a.truePeak.value_or (options.truePeakCeiling);
        options.sampleRate = a.rate;
        if (a.key.has_value())
            options.key = fromArgument (*a.key);

        if (a.format.has_value())
        {
            // A null format means that none was asked for, so an unknown name has to be refused
            // here or it would pass for that.
            options.format = OutputFormat::forExtension (fromArgument (*a.format));
            if (options.format == nullptr)
                throw usageProblem ("--format takes " + OutputFormat::listExtensions() + ", not '" + fromArgument (*a.format) + "'");
        }
        return options;
    }

    /** One file in, one file out, with the full summary. */
    void renderOne (const RenderArguments& a, RenderOptions options)
    {
        const auto& words = a.files;
        // The count is checked first, because the lines below index both words.
        if (words.size() != 2)
            throw usageProblem (words.empty() ? "missing INPUT and OUTPUT"
                                              : (words.size() == 1 ? "missing OUTPUT"
                                                                   : "unexpected argument '" + fromArgument (words[2]) + "' (many files go with --out-dir)"));
        if (a.suffix.has_value() || a.jobs.has_value())
            throw usageProblem ("--suffix and -j go with --out-dir");

        const auto input = fromArgument (words[0]);
        const auto output = fromArgument (words[1]);
        const auto toStdout = isStandardStream (output);
        if (! toStdout && isFolder (fileArgument (words[1])))
            throw usageProblem ("cannot write " + fileArgument (words[1]).getFullPathName() + ": it is a folder (name the file to write, "
                                "or render into the folder with --out-dir)");
        if (toStdout && a.report.json)
            throw usageProblem ("--json writes to standard output, which the audio takes: write the audio to a file");
        // Standard output has no extension to name a format, so WAV is the default there.
        if (toStdout && options.format == nullptr)
            options.format = OutputFormat::forExtension ("wav");
        // Formats are compared by pointer. Giving --format for a single file is accepted when it
        // names the same format as the output's extension.
        if (! toStdout && options.format != nullptr && options.format != OutputFormat::forExtension (fileArgument (words[1]).getFileExtension()))
            throw usageProblem ("--format " + fromArgument (*a.format) + " goes with --out-dir or standard output; "
                                "for one file, the output's extension names its format");

        const auto plot = a.plot.has_value() ? fileArgument (*a.plot).getFullPathName() : juce::String();
        // The plan collects the files this run reads and writes, starting with the state file.
        // Standard streams have no path and are left off it.
        auto plan = a.settings.plan();
        if (! isStandardStream (input))
            plan.read (fileArgument (words[0]));
        // Both would draw from the same stream, and its bytes can be read just once.
        if (a.key.has_value() && isStandardStream (options.key) && isStandardStream (input))
            throw usageProblem ("the input and the key cannot both come on standard input: give one of them as a file");
        if (a.key.has_value() && ! isStandardStream (options.key))
            plan.read (fileArgument (*a.key));
        if (! toStdout)
            plan.write (fileArgument (words[1]), "the render");
        if (plot.isNotEmpty())
            plan.write (plot, "the plot");
        // Comes after the last read and write are on the plan, and before the processor is set up
        // or any output begun.
        plan.check (options.force);

        // This processor carries the settings: the renderer is handed its state as a block of
        // bytes, not the object itself.
        DravikCompressor processor;
        const auto notes = a.settings.applyTo (processor);
        printNotes (notes);

        ProgressBar bar;
        const auto summary = renderFile (stateOf (processor), input, output, options, plot, [&] (double done, double length)
        {
            // A stream may not say how long it is. The bar then gives way to a count of seconds.
            if (length > 0)
                bar.show (done / length);
            else
                bar.showSeconds (done);
        });
        // Needed before the notes and the summary, which would otherwise start on the bar's line.
        bar.clear();

        printNotes (summary.notes);
        if (a.report.json)
            printJson (toJson (summary));
        else if (! a.report.quiet)
            print (toStdout ? std::cerr : std::cout, describe (summary));
        printWarnings (summary);
    }

    /** Many files: each gets its own output in the folder, and its own processor. */
    void renderMany (const RenderArguments& a, const RenderOptions& options)
    {
        if (a.files.empty())
            throw usageProblem ("missing INPUT");
        if (a.plot.has_value())
            throw usageProblem ("--plot takes one input; leave out --out-dir");
        if (a.key.has_value())
            throw usageProblem ("--key keys one render, its key in step with its input: give one INPUT and OUTPUT, "
                                "not --out-dir");

        // The caller has made sure that --out-dir was given, so the value can be read without a
        // test.
        const auto dir = fileArgument (*a.outDir);
        const auto suffix = fromArgument (a.suffix.value_or (""));
        // A slash would turn part of the name into a folder, and the output would land outside the
        // one that was named.
        if (suffix.containsChar ('/'))
            throw usageProblem ("--suffix is added to a file's name: it cannot hold a '/'");

        std::vector<BatchFile> files;
        auto plan = a.settings.plan();

        for (const auto& word : a.files)
        {
            if (isStandardStream (fromArgument (word)))
                throw usageProblem ("'-' (standard input) renders alone, not in a batch");

            BatchFile f;
            const auto input = fileArgument (word);
            f.input = input.getFullPathName();
            const auto extension = options.format != nullptr ? options.format->extension : input.getFileExtension().substring (1);
            // For example, in/kick.wav with the suffix "-loud" and the format flac becomes
            // DIR/kick-loud.flac. The input's folder is dropped, so a/kick.wav and b/kick.wav lead
            // to the same output; both writes are on the plan before it is checked.
            f.output = dir.getChildFile (input.getFileNameWithoutExtension() + suffix + "." + extension).getFullPathName();

            plan.read (input);
            plan.write (f.output, "the render of " + f.input);
            files.push_back (f);
        }

        // Checked ahead of makeFolder, so a refused plan leaves no new folder behind.
        plan.check (options.force);

        if (exists (dir) && ! isFolder (dir))
            throw usageProblem ("--out-dir " + dir.getFullPathName() + " is a file, not a folder");
        // The reason for a failure comes back as text, and an empty one means success.
        if (const auto why = makeFolder (dir); why.isNotEmpty())
            throw usageProblem ("cannot make the folder " + dir.getFullPathName() + ": " + why);

        DravikCompressor processor;
        printNotes (a.settings.applyTo (processor));

        // hardware_concurrency may return 0 when it cannot tell, so at least one thread is asked
        // for.
        const auto threads = a.jobs.has_value() ? (int) *a.jobs : std::max (1, (int) std::thread::hardware_concurrency());
        // One failure is enough for a failing exit status, but it is raised after the whole batch
        // has run and its total is printed.
        if (const auto failed = renderBatch (files, stateOf (processor), options, threads, a.report); failed > 0)
            throw Problem { juce::String (failed) + " of " + juce::String ((int) files.size()) + " files failed", exitFailed };
    }
}

void addRender (CLI::App& fenlux)
{
    auto* command = fenlux.add_subcommand ("render", "Runs audio files through the compressor: INPUT into OUTPUT, or many into a folder");
    command->footer ("Reads what libsndfile reads: WAV (integer, float, mu-law, A-law; RF64), Wave64, AIFF and\n"
                     "AIFF-C, CAF, FLAC, Ogg Vorbis, Opus and MP3, mono or stereo, streamed in constant memory.\n"
                     "Writes the format OUTPUT's extension names: .wav (RF64 past 4 GB), .w64, .aif/.aiff, .caf,\n"
                     ".flac, .ogg, .opus, .mp3. An untouched integer sample is written exactly as it was read;\n"
                     "tags, pictures, cue points and bext go with the audio, and what the output cannot hold is\n"
                     "named.\n"
                     "The summary gives peaks, RMS, EBU R128 loudness (integrated, range, true peak) of input and\n"
                     "output, gain reduction, samples clipped and samples that were not numbers.\n"
                     "Every output is checked before the render starts and appears only once complete: no input\n"
                     "is ever written over, and an existing output is kept unless --force is given.");

    // Shared, because the options write into these fields while the command line is parsed, and
    // the callback reads them later still, after this function has returned. The copy of the
    // pointer in the callback keeps them alive.
    auto a = std::make_shared<RenderArguments>();
    declareFiles (*command, a->files, "FILES",
                  "INPUT OUTPUT, or with --out-dir INPUT...; '-' reads standard input or\n"
                  "writes standard output (WAV, or --format wav|flac|ogg|opus|mp3), and\n"
                  "the summary then goes to standard error")->type_name ("");
    a->settings.declare (*command);

    command->add_option ("--bits", a->bits, "Integer word length: 8, 16, 24 (the default) or 32")
        ->check (number (8, 32, true))->type_name ("N");
    command->add_flag ("--float", a->isFloat, "Write 32-bit float samples");
    // The check ignores case and the word may arrive as "TPDF", which is why renderOptionsOf
    // compares it without case as well.
    command->add_option ("--dither", a->dither, "none or tpdf (the default at 16 bits and fewer)")
        ->check (CLI::IsMember ({ "none", "tpdf" }, CLI::ignore_case).description (""))->type_name ("KIND");
    command->add_option ("--rate", a->rate,
                         "Resample the output to HZ (libsoxr, very high quality). An Opus or\n"
                         "MP3 output whose codec cannot take the input's rate is resampled to\n"
                         "the nearest rate it can, with a note")
        ->check (number (1000, 768000, true, "Hz"))->type_name ("HZ");
    command->add_option ("--loudness", a->loudness,
                         "Add one gain after the compressor that brings the output to LUFS,\n"
                         "stopping at the true-peak ceiling")
        ->check (number (-70, 0, false, "LUFS"))->type_name ("LUFS");
    command->add_option ("--true-peak", a->truePeak, "The ceiling for --loudness (default -1 dBTP)")
        ->check (number (-20, 0, false, "dBTP"))->type_name ("DBTP");
    command->add_flag ("--no-loudness", a->noLoudness, "Leave out the loudness figures (renders faster)");
    command->add_option ("--block", a->block, "Samples per processing block (the output does not depend on it)")
        ->check (number (1, 65536, true, "samples"))->type_name ("N");
    command->add_option ("--key", a->key,
                         "Key the compressor from FILE (or '-', standard input, when INPUT is\n"
                         "a file) instead of from INPUT: side-chain compression and ducking, as\n"
                         "the FENLUX SC plug-in does. FILE is read in step with INPUT: resampled\n"
                         "to its rate, padded with silence or cut to its length (each with a\n"
                         "note); a mono key keys both channels. Feedback does not use it")->type_name ("FILE");
    command->add_option ("--plot", a->plot, "Draw input, output and gain reduction over time into a PNG")->type_name ("PNG");
    command->add_option ("--format", a->format, "The output format, for standard output and --out-dir:\n"
                                                + OutputFormat::listExtensions().toStdString())->type_name ("FORMAT");
    command->add_option ("--out-dir", a->outDir,
                         "Render every INPUT through its own processor into its own output in\n"
                         "DIR, named after it (plus --suffix; in --format, or the input's own).\n"
                         "A file that fails is reported and the others go on")->type_name ("DIR");
    command->add_option ("--suffix", a->suffix, "Added to each output's name in --out-dir")->type_name ("TEXT");
    command->add_option ("-j,--jobs", a->jobs, "Files rendered at once with --out-dir (default: one per core)")
        ->check (number (1, OutputFiles::maxPending / 2, true, "threads"))->type_name ("N");
    command->add_flag ("--force", a->force, "Replace outputs that exist (never an input)");
    a->report.declare (*command);

    command->callback ([a]
    {
        // Checked before the choice between one file and many, so both ways get the same refusals.
        // A Problem thrown from here on ends the command.
        const auto options = renderOptionsOf (*a);
        if (a->outDir.has_value())
            renderMany (*a, options);
        else
            renderOne (*a, options);
    });
}

} // namespace fenlux::commands
