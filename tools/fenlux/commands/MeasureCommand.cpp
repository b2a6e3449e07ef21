// fenlux measure: the levels of files as they stand, without rendering.

#include "Commands.h"
#include "Measure.h"
#include "SoundInput.h"

#include <iostream>

namespace fenlux::commands
{
namespace
{
    // Measures each named file in turn and prints its levels, carrying on past the ones that fail.
    // measureAll catches a Problem per file and counts it, and throws a single Problem at the end,
    // so one bad file costs neither the other results nor the failing exit status.
    struct MeasureArguments
    {
        std::vector<std::string> files;
        ReportOptions report;
    };

    void measureAll (const MeasureArguments& a)
    {
        if (a.files.empty())
            throw usageProblem ("missing FILE");

        int failed = 0;
        for (const auto& word : a.files)
        {
            const auto path = isStandardStream (fromArgument (word)) ? juce::String ("-") : fileArgument (word).getFullPathName();
            try
            {
                const auto levels = measureFile (path);
                printNotes (levels.notes);
                if (a.report.json)
                    printJson (toJson (levels));
                else
                    print (std::cout, describe (levels));
                // Flushed after each file, so that a reader at the other end of a pipe gets a
                // result before the next file is measured.
                std::cout << std::flush;
            }
            catch (const Problem& p)
            {
                print (std::cerr, "fenlux: " + p.message + "\n");
                if (a.report.json)
                {
                    // The juce::var made below takes a counted reference to this object and frees
                    // it, so there is no delete here.
                    auto* o = new juce::DynamicObject();
                    o->setProperty ("file", path);
                    o->setProperty ("error", p.message);
                    printJson (oneLine (juce::var (o)));
                }
                ++failed;
            }
        }

        // With one failure among three files this ends the command with "1 of 3 files could not be
        // measured", after the other two were printed.
        if (failed > 0)
            throw Problem { juce::String (failed) + " of " + juce::String ((int) a.files.size()) + " files could not be measured" };
    }
}

void addMeasure (CLI::App& fenlux)
{
    auto* command = fenlux.add_subcommand ("measure", "Measures files as they stand, without rendering");
    command->footer ("Prints peak, true peak, RMS, EBU R128 loudness (integrated, range, the loudest momentary and\n"
                     "short-term), and the samples at full scale.");
    auto a = std::make_shared<MeasureArguments>();
    declareFiles (*command, a->files, "FILES", "The files to measure; '-' reads standard input")->type_name ("");
    a->report.declare (*command, false);
    command->callback ([a] { measureAll (*a); });
}

} // namespace fenlux::commands
