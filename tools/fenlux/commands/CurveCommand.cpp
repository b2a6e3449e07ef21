// fenlux curve: what the settings do, measured on the processor itself.

#include "Commands.h"
#include "Curve.h"

#include <iostream>
#include <optional>

namespace fenlux::commands
{
namespace
{
    // Measures what a set of settings does and reports it as text, JSON or a PNG. CLI11 fills
    // these arguments through the options addCurve declares, and the subcommand's callback hands
    // them to measure. There a fresh processor takes the settings, the plot's path is checked, the
    // curve is measured, and the plot is written before the report is printed.
    struct CurveArguments
    {
        SettingsOptions settings;
        ReportOptions report;
        std::optional<std::string> plot;
        double rate = 48000.0;
        bool force = false;
    };

    void measure (const CurveArguments& a)
    {
        DravikCompressor processor;
        const auto notes = a.settings.applyTo (processor);

        const auto plotFile = a.plot.has_value() ? std::optional<juce::File> (fileArgument (*a.plot)) : std::nullopt;
        auto plan = a.settings.plan();
        if (plotFile.has_value())
            plan.write (*plotFile, "the plot");
        // Checked before measuring, so that a refused plot path ends the command before the work
        // starts.
        plan.check (a.force);

        OutputFiles out;
        auto* plot = plotFile.has_value() ? &out.add (*plotFile, a.force) : nullptr;

        const auto measured = measureCurve (processor, a.rate);

        if (plot != nullptr)
        {
            writePlot (measured, *plot, "The Dravik Compressor, measured: static curve and time response");
            // Committed before the report below, which says "wrote" and the plot's path.
            out.commit();
        }

        printNotes (notes);
        if (a.report.json)
            printJson (toJson (measured));
        else if (! a.report.quiet)
            print (std::cout, describe (measured) + (plotFile.has_value() ? "wrote " + plotFile->getFullPathName() + "\n" : juce::String()));
    }
}

void addCurve (CLI::App& fenlux)
{
    auto* command = fenlux.add_subcommand ("curve", "Measures what the settings do, on the processor itself");
    command->footer ("Measures the static curve (a steady 1 kHz tone swept from -60 to 0 dBFS) and the time\n"
                     "response (the tone stepping from -60 to 0 dBFS and back). Prints the measured ratio above\n"
                     "the knee, the knee, and the attack and release times to 63 %.");
    // CLI11 fills the fields while it parses, after addCurve has returned. The options hold
    // references into this object and the callback's copy of the pointer keeps it alive.
    auto a = std::make_shared<CurveArguments>();
    a->settings.declare (*command);
    command->add_option ("--plot", a->plot, "Draw both, with threshold, knee and ratio marked, into a PNG")->type_name ("PNG");
    command->add_option ("--rate", a->rate, "The sample rate to measure at (default 48000)")
        ->check (number (8000, 384000, false, "Hz"))->type_name ("HZ");
    command->add_flag ("--force", a->force, "Replace the plot if it exists (never the --state read)");
    a->report.declare (*command);
    command->callback ([a] { measure (*a); });
}

} // namespace fenlux::commands
