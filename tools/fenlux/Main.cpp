// fenlux: the Dravik Compressor from the command line. Renders audio files (one, many at once, or a
// pipe) through the plug-in's own processor, measures files and the processor's curves, lists its
// parameters, writes and reads saved states, and runs a demo. Each command lives in commands/.

#include "Libsndfile.h"
#include "Names.h"
#include "Resampler.h"
#include "commands/Commands.h"


#include <algorithm>
#include <csignal>
#include <iostream>

namespace
{
    using fenlux::Problem;

    /** Help in fenlux's words: "usage: fenlux render [OPTIONS] FILES", the commands as COMMAND. */
    class Help : public CLI::Formatter
    {
    public:
        Help()
        {
            label ("Usage", "usage");
            label ("Subcommands", "Commands");
            label ("SUBCOMMAND", "COMMAND");
            column_width (26);
        }

        std::string make_usage (const CLI::App* command, std::string name) const override
        {
            auto usage = get_label ("Usage") + ": " + name;
            if (! command->get_options ([] (const CLI::Option* o) { return o->nonpositional(); }).empty())
                usage += " [" + get_label ("OPTIONS") + "]";

            // Hidden positionals (group "") are the parser's, not the user's.
            for (const auto* o : command->get_options ([] (const CLI::Option* o) { return o->get_positional() && ! o->get_group().empty(); }))
                usage += " " + make_option_usage (o);

            if (! command->get_subcommands ([] (const CLI::App*) { return true; }).empty())
                usage += " " + get_label ("SUBCOMMAND");
            return usage + "\n";
        }
    };

    juce::String version()
    {
        return juce::String ("fenlux ") + FENLUX_VERSION + " (Dravik Compressor; " + juce::SystemStats::getJUCEVersion() + "; "
               + fenlux::soundFileLibraryVersion() + "; " + fenlux::Resampler::version() + ")";
    }

    /** Every command and subcommand below `app`. */
    std::vector<CLI::App*> allCommands (CLI::App& app)
    {
        std::vector<CLI::App*> all;
        for (auto* c : app.get_subcommands ([] (const CLI::App*) { return true; }))
        {
            all.push_back (c);
            for (auto* nested : allCommands (*c))
                all.push_back (nested);
        }
        return all;
    }

    /** The command the words name ("render", "state save"), walking down from the top; a usage
        Problem for a word that names none, or for a command that needs one of its own. */
    std::string commandNamed (CLI::App& fenlux, const std::vector<std::string>& words)
    {
        std::string path;
        auto* command = &fenlux;
        for (auto word = words.begin();; ++word)
        {
            const auto subcommands = command->get_subcommands ([] (const CLI::App*) { return true; });
            if (subcommands.empty() || (word != words.end() && word->rfind ("-", 0) == 0))
                return path;

            const auto named = word == words.end() ? subcommands.end()
                                                   : std::find_if (subcommands.begin(), subcommands.end(), [&] (const CLI::App* s) { return s->check_name (*word); });
            if (named != subcommands.end())
            {
                command = *named;
                path += (path.empty() ? "" : " ") + *word;
                continue;
            }

            if (path.empty())
                throw fenlux::usageProblem ("unknown command '" + fenlux::commands::fromArgument (*word) + "' (fenlux --help lists them)");

            juce::StringArray names;
            for (const auto* s : subcommands)
                names.add (s->get_name());
            throw fenlux::usageProblem (juce::String (path) + " takes " + names.joinIntoString (" or ")
                                        + (word == words.end() ? juce::String() : ", not '" + fenlux::commands::fromArgument (*word) + "'"));
        }
    }
}

int main (int argc, char* argv[])
{
    // A file that passes the size limit a shell set (ulimit -f) is a failed write to report, not a
    // signal that kills fenlux with the temporary half written.
    std::signal (SIGXFSZ, SIG_IGN);

    juce::ScopedJuceInitialiser_GUI juce;   // the parameter tree and the plot's fonts need it

    CLI::App fenlux { "The Dravik Compressor from the command line", "fenlux" };
    fenlux.formatter (std::make_shared<Help>());
    fenlux.set_version_flag ("--version", version().toStdString());
    fenlux.require_subcommand (1);

    // An option given twice is a mistake to point out, not a choice between the two.
    fenlux.option_defaults()->multi_option_policy (CLI::MultiOptionPolicy::TakeLast);

    using namespace fenlux::commands;
    for (auto* add : { addRender, addParams, addState, addMeasure, addCurve, addDemo })
        add (fenlux);

    fenlux.footer ("fenlux COMMAND --help tells more of each.\n"
                   "Exit status: 0 done (warnings allowed), 1 bad usage or settings (nothing rendered),\n"
                   "2 one or more files failed (the lines before say which).");

    for (auto* command : allCommands (fenlux))
        command->parse_complete_callback ([command]
        {
            for (const auto* o : command->get_options())
                if (o->count() > 1 && o->get_multi_option_policy() != CLI::MultiOptionPolicy::TakeAll && ! o->get_positional())
                    throw fenlux::usageProblem (juce::String (o->get_name()) + " is given twice");
        });

    std::vector<std::string> words (argv + 1, argv + argc);
    std::string command;

    try
    {
        if (words.empty())
        {
            std::cerr << fenlux.help();
            return fenlux::exitUsage;
        }

        command = commandNamed (fenlux, words);
        fenlux.parse (argc, argv);
        return fenlux::exitDone;
    }
    catch (const CLI::ParseError& e)
    {
        if (e.get_exit_code() == 0)   // --help, --version
            return fenlux.exit (e);

        std::cerr << "fenlux: " << e.what();
        if (dynamic_cast<const CLI::ExtrasError*> (&e) != nullptr || dynamic_cast<const CLI::RequiredError*> (&e) != nullptr)
            std::cerr << " (fenlux " << command << (command.empty() ? "" : " ") << "--help lists what it takes)";
        std::cerr << "\n";
        return fenlux::exitUsage;
    }
    catch (const Problem& p)
    {
        std::cerr << "fenlux: " << fenlux::bytesOf (p.message) << "\n";
        return p.status;
    }
}
