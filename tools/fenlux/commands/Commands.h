#pragma once

// fenlux's commands. Each one declares its options and files on a CLI11 subcommand, once: the
// declarations parse the command line and write the command's --help. The subcommand's callback
// does the work; a Problem it throws ends fenlux with its message and exit status.
//
// What several commands share is here: the settings a processor starts from (--state, --set), the
// output switches (--json, -q), numbers typed for options, and the files after the options.

#include "DravikCompressor.h"
#include "Names.h"
#include "Outputs.h"
#include "Problems.h"

#include <CLI/CLI.hpp>

#include <iosfwd>
#include <string>
#include <vector>

namespace fenlux::commands
{

void addRender (CLI::App& fenlux);
void addParams (CLI::App& fenlux);
void addState (CLI::App& fenlux);
void addMeasure (CLI::App& fenlux);
void addCurve (CLI::App& fenlux);
void addDemo (CLI::App& fenlux);

//==============================================================================
/** --state FILE, then --set ID=VALUE in order: the settings a command's processor starts from. */
struct SettingsOptions
{
    std::string stateFile;
    std::vector<std::string> settings;

    void declare (CLI::App&);
    bool given() const;

    /** Applies the state, then the settings, to a fresh processor. Returns a note for each value
        not taken as written (out of range, unknown, repeated), with what was used. */
    juce::StringArray applyTo (DravikCompressor&) const;

    /** A plan of the files this invocation writes, which knows the state file is read. */
    FilePlan plan() const;
};

/** --json (one JSON object per result) and, where a command prints a summary, -q. */
struct ReportOptions
{
    bool json = false, quiet = false;

    void declare (CLI::App&, bool withQuiet = true);
};

/** The files a command takes after its options, under `name` in its help. "--" ends the options,
    so that a file may start with a dash; "-" is standard input or output. */
CLI::Option* declareFiles (CLI::App&, std::vector<std::string>& files, const std::string& name, const std::string& description);

/** A number typed for an option: plain decimal (no "nan", no "0x"), from `min` to `max`. */
CLI::Validator number (double min, double max, bool whole, const std::string& unit = {});

//==============================================================================
juce::String fromArgument (const std::string&);
juce::File fileArgument (const std::string&);
juce::MemoryBlock stateOf (DravikCompressor&);

/** Notes go to standard error, whatever the mode: standard output carries only the results. */
void printNotes (const juce::StringArray&);

/** Text as fenlux prints it: each name as the bytes it is. */
void print (std::ostream&, const juce::String&);

/** One result, one JSON object on one line, on standard output. */
void printJson (const juce::String& jsonText);

/** An object as JSON on one line. */
juce::String oneLine (const juce::var& object);

} // namespace fenlux::commands
