// fenlux params: the nineteen parameters in host order, with the settings given applied.

#include "Commands.h"

#include <iostream>

namespace fenlux::commands
{
namespace
{
    // Lists the parameters as a table or as one JSON object each, with the values they have once
    // the given settings are applied. The list function builds one processor, applies the settings
    // to it and walks ParamIDs::all, reading everything it prints back from the processor's own
    // parameters, so the texts are the ones a host would show.
    struct ParamsArguments
    {
        SettingsOptions settings;
        ReportOptions report;
    };

    /** What a parameter takes: its choices, or its range in its own texts. */
    juce::String rangeOf (juce::RangedAudioParameter& p)
    {
        // Choices and switches are told apart by type first, since the last line's "lowest to
        // highest" form would hide the choices between the two ends.
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&p))
            return choice->choices.joinIntoString (" | ");
        if (dynamic_cast<juce::AudioParameterBool*> (&p) != nullptr)
            return p.getText (0.0f, 64) + " | " + p.getText (1.0f, 64);
        // 0 and 1 are the ends of the normalised range, which getText turns into the parameter's
        // own units. 64 is the longest text asked for.
        return p.getText (0.0f, 64) + " to " + p.getText (1.0f, 64);
    }

    void list (const ParamsArguments& a)
    {
        DravikCompressor processor;
        printNotes (a.settings.applyTo (processor));

        if (! a.report.json)
            std::cout << juce::String ("#").paddedLeft (' ', 2) << "  " << juce::String ("ID").paddedRight (' ', 14)
                      << juce::String ("Name").paddedRight (' ', 14) << juce::String ("Range").paddedRight (' ', 34)
                      << juce::String ("Default").paddedRight (' ', 14) << "Value\n";

        int index = 0;
        for (auto* id : ParamIDs::all)
        {
            // Each ID in ParamIDs::all must belong to a parameter of apvts: getParameter returns
            // null for an ID it does not know, and the result is dereferenced here.
            auto& p = *processor.apvts.getParameter (id);

            if (a.report.json)
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("index", index++);
                o->setProperty ("id", id);
                o->setProperty ("name", p.getName (64));
                o->setProperty ("range", rangeOf (p));
                o->setProperty ("min", p.getNormalisableRange().start);
                o->setProperty ("max", p.getNormalisableRange().end);
                // JUCE keeps defaults and values normalised from 0 to 1. They are converted so
                // that they share the units of "min" and "max": in a linear range from -60 to 0, a
                // stored 0.5 is written as -30.
                o->setProperty ("default", p.convertFrom0to1 (p.getDefaultValue()));
                o->setProperty ("defaultText", p.getText (p.getDefaultValue(), 64));
                o->setProperty ("value", p.convertFrom0to1 (p.getValue()));
                o->setProperty ("valueText", p.getCurrentValueAsText());
                printJson (oneLine (juce::var (o)));
                continue;
            }

            // The widths repeat those of the header line above and must change with them. Padding
            // does not shorten, so a text longer than its column pushes the rest of its row to the
            // right.
            std::cout << juce::String (index++).paddedLeft (' ', 2) << "  " << juce::String (id).paddedRight (' ', 14)
                      << p.getName (64).paddedRight (' ', 14) << rangeOf (p).paddedRight (' ', 34)
                      << p.getText (p.getDefaultValue(), 64).paddedRight (' ', 14) << p.getCurrentValueAsText() << "\n";
        }
    }
}

void addParams (CLI::App& fenlux)
{
    auto* command = fenlux.add_subcommand ("params", "Lists the nineteen parameters in host order: ID, name, range, default and value");
    auto a = std::make_shared<ParamsArguments>();
    a->settings.declare (*command);
    a->report.declare (*command, false);
    command->callback ([a] { list (*a); });
}

} // namespace fenlux::commands
