// fenlux demo: a built-in mix through the compressor, with the defaults and with settings that work.

#include "Commands.h"
#include "Render.h"
#include "Settings.h"
#include "DemoMix.h"

#include <iostream>
#include <optional>

namespace fenlux::commands
{
namespace
{
    // Renders a built-in signal twice, at the default settings and at settings that make the
    // compressor work, so that the two can be compared. The work runs through files: play writes
    // the mix as a WAV, then renderFile reads that same file once for each of the two processor
    // states. The two summaries feed a shared plot and then the report. Each stage must be
    // committed to disk before the next one reads it.
    struct DemoArguments
    {
        SettingsOptions settings;
        ReportOptions report;
        std::optional<std::string> folder;
    };

    void play (const DemoArguments& a)
    {
        // Without DIR the files go into the current folder.
        const auto dir = a.folder.has_value() ? fileArgument (*a.folder) : currentFolder();

        DravikCompressor yours;
        auto notes = a.settings.applyTo (yours);

        // Without settings of its own, the demo sets the threshold where this mix crosses it.
        constexpr auto workingThreshold = "-24";
        // The setting has the same ID=VALUE form as --set. Once anything is given by --state or
        // --set, this threshold stays out and the given settings stand alone.
        if (! a.settings.given())
            notes = applySettings (yours, { juce::String (ParamIDs::threshold) + "=" + workingThreshold });
        const auto yoursLabel = a.settings.given() ? juce::String ("your settings")
                                                   : juce::String ("the defaults with the threshold at ") + workingThreshold + " dB";

        const auto inputFile = dir.getChildFile ("fenlux-demo-input.wav");
        const auto defaultsFile = dir.getChildFile ("fenlux-demo-defaults.wav");
        const auto outputFile = dir.getChildFile ("fenlux-demo-output.wav");
        const auto plotFile = dir.getChildFile ("fenlux-demo.png");

        auto plan = a.settings.plan();
        for (const auto& f : { inputFile, defaultsFile, outputFile, plotFile })
            plan.write (f, "the demo");
        // The demo has no --force option: true is passed in its place, so files left by an earlier
        // demo do not stop a new one.
        plan.check (true);

        // Made only after the plan has passed, so that a refused plan leaves no new folder behind.
        // makeFolder returns the reason for a failure, and an empty string when the folder is
        // there.
        if (const auto why = makeFolder (dir); why.isNotEmpty())
            throw Problem { "cannot make the folder " + dir.getFullPathName() + ": " + why };

        // Twelve seconds of a loud mix with a backbeat, peaking just below full scale.
        constexpr double rate = 48000.0;
        const auto signal = fenlux::demo::musicLike (rate, 12.0, 1, { 0.8, 1.5, 0.42, 1.4 });
        const float* mix[] = { signal.left.data(), signal.right.data() };
        {
            // This scope ends with the input committed, because the renders below open it by its
            // path. The writer is closed first, so that the file is complete when it is committed.
            OutputFiles out;
            const OutputSpec floatWav { OutputFormat::forExtension ("wav"), 32, true, Dither::none };
            SoundOutput writer (out.add (inputFile, true), floatWav, rate, 2, {}, (juce::int64) signal.left.size());
            writer.write (mix, (int) signal.left.size());
            writer.close();
            out.commit();
        }

        RenderOptions options;
        options.force = true;
        DravikCompressor defaults;
        // Both renders read the same input and take the same options, so any difference between
        // the outputs comes from the settings. The processors here only supply their state;
        // renderFile gets that state, not the processor.
        const auto atDefaults = renderFile (stateOf (defaults), inputFile.getFullPathName(), defaultsFile.getFullPathName(), options);
        const auto withYours = renderFile (stateOf (yours), inputFile.getFullPathName(), outputFile.getFullPathName(), options);

        {
            OutputFiles out;
            // The label starts in lower case for use inside the report's sentences; as a plot
            // title it gets a capital, so "your settings" becomes "Your settings".
            writePlot ({ { atDefaults, "Default settings (threshold -6 dB)" }, { withYours, yoursLabel.substring (0, 1).toUpperCase() + yoursLabel.substring (1) } },
                       out.add (plotFile, true), "fenlux demo: the built-in mix through the Dravik Compressor");
            out.commit();
        }

        printNotes (notes);
        // --json prints two objects, the defaults first and then the other settings, and it does
        // so even with -q. With -q alone nothing goes to standard output, though the notes above
        // still go to standard error.
        if (a.report.json || a.report.quiet)
        {
            if (a.report.json)
            {
                printJson (toJson (atDefaults));
                printJson (toJson (withYours));
            }
            return;
        }

        print (std::cout, "wrote " + inputFile.getFullPathName() + " (the mix)\n      " + defaultsFile.getFullPathName()
                              + " (default settings)\n      " + outputFile.getFullPathName() + " (" + yoursLabel + ")\n      "
                              + plotFile.getFullPathName() + " (both, one above the other)\n\n"
                              + "default settings:\n" + describe (atDefaults) + "\n" + yoursLabel + ":\n" + describe (withYours));

        // The hint explains the threshold the demo chose, so it is left out when the user chose
        // the settings.
        if (! a.settings.given())
            std::cout << "\nThe default threshold (-6 dB, on a high-passed key) leaves a mix like this almost untouched;\n"
                         "at " << workingThreshold << " dB the compressor works. Try your own: fenlux demo --set threshold=-30 --set ratio=6\n";
    }
}

void addDemo (CLI::App& fenlux)
{
    auto* command = fenlux.add_subcommand ("demo", "Renders a built-in mix with the defaults and with settings that work");
    command->footer ("Renders a built-in music-like signal (kick, bass, snare, chords, loud and quiet passages)\n"
                     "twice, with the default settings and with the threshold at -24 dB (or the settings given),\n"
                     "and writes the input, both outputs and one plot of both into DIR.");
    auto a = std::make_shared<DemoArguments>();
    command->add_option ("DIR", a->folder, "Where the files go (default: the current folder); made if missing")->type_name ("");
    a->settings.declare (*command);
    a->report.declare (*command);
    command->callback ([a] { play (*a); });
}

} // namespace fenlux::commands
