// fenlux state save|show: saved states, the same bytes a host keeps.

#include "Commands.h"
#include "Settings.h"

#include <iostream>

namespace fenlux::commands
{
namespace
{
    // Filled in by CLI11 while it parses the command line and read only afterwards, when the
    // callback runs save().
    struct SaveArguments
    {
        std::string file;
        SettingsOptions settings;
        ReportOptions report;
        bool force = false;
    };

    struct ShowArguments
    {
        std::string file;
        ReportOptions report;
    };

    void save (const SaveArguments& a)
    {
        const auto file = fileArgument (a.file);
        DravikCompressor processor;
        const auto notes = a.settings.applyTo (processor);
        // Taken after applyTo(), so the blob holds the given settings over the processor's
        // defaults.
        const auto blob = stateOf (processor);

        // The output is entered in the plan and checked before anything is written, so a refusal
        // has to come before writeWholeFile() touches the disk.
        auto plan = a.settings.plan();
        plan.write (file, "the saved state");
        plan.check (a.force);
        writeWholeFile (file, a.force, blob.getData(), blob.getSize());

        printNotes (notes);
        // JSON wins over quiet, and quiet drops only the confirmation line: the notes above are
        // passed on either way.
        if (a.report.json)
        {
            auto* o = new juce::DynamicObject();
            o->setProperty ("saved", file.getFullPathName());
            o->setProperty ("bytes", (int) blob.getSize());
            // The juce::var takes a counted reference to the raw object and frees it, so there is
            // no delete here.
            printJson (oneLine (juce::var (o)));
        }
        else if (! a.report.quiet)
        {
            print (std::cout, "saved " + file.getFullPathName() + " (" + juce::String ((int) blob.getSize()) + " bytes)\n");
        }
    }

    void show (const ShowArguments& a)
    {
        const auto file = fileArgument (a.file);
        DravikCompressor scratch;
        printNotes (loadState (scratch, file));   // or why it cannot be read, or is not a state

        if (a.report.json)
        {
            // What a host restores from it: each parameter's value in its own unit.
            auto* values = new juce::DynamicObject();
            for (auto* id : ParamIDs::all)
                values->setProperty (id, scratch.apvts.getParameter (id)->convertFrom0to1 (scratch.apvts.getParameter (id)->getValue()));
            auto* o = new juce::DynamicObject();
            o->setProperty ("file", file.getFullPathName());
            o->setProperty ("parameters", juce::var (values));
            printJson (oneLine (juce::var (o)));
            return;
        }

        // Read again from disk because this prints the XML as stored, while the JSON branch
        // reports what the processor held after loading.
        const auto blob = readWholeFile (file);
        std::cout << DravikCompressor::readStateXml (blob.getData(), (int) blob.getSize())->toString();
    }
}

void addState (CLI::App& fenlux)
{
    auto* command = fenlux.add_subcommand ("state", "Writes a saved state, the same bytes a host keeps, or prints what one holds");
    // Exactly one of save or show must follow, so a bare "fenlux state" is a parse error.
    command->require_subcommand (1);

    auto* saveCommand = command->add_subcommand ("save", "Writes the settings given (or the defaults) as a saved state");
    // The options bind to these fields by reference and are parsed after addState() returns. The
    // callback's copy of the shared_ptr keeps them alive until then; a local struct would dangle.
    auto s = std::make_shared<SaveArguments>();
    saveCommand->add_option ("FILE", s->file, "The state file to write")->required()->type_name ("");
    s->settings.declare (*saveCommand);
    saveCommand->add_flag ("--force", s->force, "Replace FILE if it exists (never the --state read)");
    s->report.declare (*saveCommand);
    saveCommand->callback ([s] { save (*s); });

    auto* showCommand = command->add_subcommand ("show", "Prints what a saved state holds, or why a file is not one");
    showCommand->footer ("Prints the XML inside a saved state (with --json, each parameter's value as a host restores\n"
                         "it), with a note for each value not taken as written.");
    auto v = std::make_shared<ShowArguments>();
    showCommand->add_option ("FILE", v->file, "The state file to read")->required()->type_name ("");
    v->report.declare (*showCommand, false);
    showCommand->callback ([v] { show (*v); });
}

} // namespace fenlux::commands
