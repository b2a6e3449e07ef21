#include "Commands.h"
#include "Settings.h"

#include <cmath>
#include <iostream>
#include <regex>

namespace fenlux::commands
{

void SettingsOptions::declare (CLI::App& command)
{
    command.add_option ("--state", stateFile, "Start from a saved state (fenlux state save, or a host's)")
        ->type_name ("FILE");
    command.add_option ("--set", settings,
                        "Set a parameter, after --state, in order (repeatable). VALUE is a plain\n"
                        "number in the parameter's unit (threshold=-20, release=300), the number\n"
                        "with a unit (release=0.5 s, scFreq=1 kHz, sidAmount=40 %, ratio=4:1), or\n"
                        "one of its own texts (outputZero=-12 dBV, topology=feedback, knee=on).\n"
                        "A number outside the range is clamped, with a note; fenlux params lists\n"
                        "the IDs, ranges and texts")
        ->type_name ("ID=VALUE")
        ->allow_extra_args (false)
        ->multi_option_policy (CLI::MultiOptionPolicy::TakeAll);
}

bool SettingsOptions::given() const
{
    return ! stateFile.empty() || ! settings.empty();
}

juce::StringArray SettingsOptions::applyTo (DravikCompressor& processor) const
{
    juce::StringArray notes;
    if (! stateFile.empty())
        notes = loadState (processor, fileArgument (stateFile));

    juce::StringArray typed;
    for (const auto& s : settings)
        typed.add (fromArgument (s));
    notes.addArray (applySettings (processor, typed));
    return notes;
}

FilePlan SettingsOptions::plan() const
{
    FilePlan plan;
    if (! stateFile.empty())
        plan.read (fileArgument (stateFile));
    return plan;
}

//==============================================================================
void ReportOptions::declare (CLI::App& command, bool withQuiet)
{
    command.add_flag ("--json", json, "Print the figures as JSON, one object per result");
    if (withQuiet)
        command.add_flag ("-q,--quiet", quiet, "Print no summary (notes and warnings still go to standard error)");
}

//==============================================================================
CLI::Option* declareFiles (CLI::App& command, std::vector<std::string>& files, const std::string& name, const std::string& description)
{
    auto* option = command.add_option (name, files, description)->multi_option_policy (CLI::MultiOptionPolicy::TakeAll);

    // CLI11 2.1 hands the words after a "--" to the parent command once every positional has its
    // minimum; one that never fills (it waits behind an unlimited one) keeps them here, as files.
    static std::vector<std::string> neverFilled;
    command.add_option ("after-dash-dash", neverFilled)->expected (1)->group ("");
    return option;
}

CLI::Validator number (double min, double max, bool whole, const std::string& unit)
{
    return CLI::Validator ([=] (std::string& text) -> std::string
    {
        static const std::regex plain (R"(^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$)");
        const auto v = std::regex_match (text, plain) ? std::strtod (text.c_str(), nullptr) : std::nan ("");

        if ((v >= min && v <= max) && ! (whole && ! juce::exactlyEqual (v, std::floor (v))))
            return {};
        return (whole ? "takes a whole number from " : "takes a number from ") + juce::String (min).toStdString() + " to "
               + juce::String (max).toStdString() + (unit.empty() ? "" : " " + unit) + ", not '" + text + "'";
    }, {}, "number");
}

//==============================================================================
juce::String fromArgument (const std::string& word)
{
    // Arguments are bytes, whatever the locale: names in any script, or in none, reach the file
    // system as they were given.
    return nameOf (word);
}

juce::File fileArgument (const std::string& path)
{
    return fileNamed (path);
}

juce::MemoryBlock stateOf (DravikCompressor& processor)
{
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    return state;
}

void printNotes (const juce::StringArray& notes)
{
    for (const auto& note : notes)
        std::cerr << "note: " << bytesOf (note) << "\n";
}

void print (std::ostream& out, const juce::String& text)
{
    out << bytesOf (text);
}

void printJson (const juce::String& jsonText)
{
    std::cout << jsonOf (jsonText) << "\n";
}

juce::String oneLine (const juce::var& object)
{
    return juce::JSON::toString (object, true, 3);
}

} // namespace fenlux::commands
