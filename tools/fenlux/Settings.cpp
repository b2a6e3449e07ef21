/*
 * Sets the compressor's parameters from a saved state or from ID=VALUE texts, and returns notes on
 * what was not taken as written. Input that cannot be understood is thrown as a usage problem; a
 * number out of range is clamped and noted. loadState lets the processor restore the state, then
 * goes through the same XML to explain the result. applySettings takes each text through
 * findParameter and readValue before it sets the parameter, and both routes judge and describe
 * ranges with the same helpers.
 */
#include "Settings.h"
#include "Names.h"

#include <cmath>

namespace fenlux
{

namespace
{
    /** Whether a value lies outside a parameter's range as the parameter holds it, in float: the
        documented 0.1 of a range that starts at 0.1f is inside, and so is the 0.1000000014901161
        a saved state keeps for it. */
    bool outside (double value, const juce::NormalisableRange<float>& range)
    {
        // Not a number compares false both ways and so counts as inside, which is why loadState
        // tests for it first.
        const auto held = (float) value;
        return held < range.start || held > range.end;
    }
}


namespace
{
    // These two hold one of a list of entries, so they are described by their texts and read by
    // text or index, not as a range.
    bool isChoiceLike (const juce::RangedAudioParameter& p)
    {
        return dynamic_cast<const juce::AudioParameterChoice*> (&p) != nullptr || dynamic_cast<const juce::AudioParameterBool*> (&p) != nullptr;
    }

    /** A text compared as people type it: any case, spaces ignored. */
    juce::String folded (const juce::String& text)
    {
        return text.toLowerCase().removeCharacters (" \t");
    }

    /** The texts a switch or choice shows for each of its entries, and the extra words a switch reads. */
    juce::StringArray entryTexts (const juce::RangedAudioParameter& p)
    {
        juce::StringArray texts;
        const auto steps = p.getNumSteps();
        // Each index is turned into its normalised position first, as getText takes 0 to 1.
        for (int i = 0; i < steps; ++i)
            texts.add (p.getText (p.convertTo0to1 ((float) i), 64));
        return texts;
    }

    /** Distance between two words in single-character edits. */
    int editDistance (const juce::String& a, const juce::String& b)
    {
        // One row of the Levenshtein table, reused: after round i, row[j] is the distance from the
        // first i characters of a to the first j of b. It starts as the cost of typing j
        // characters from nothing.
        std::vector<int> row ((size_t) b.length() + 1);
        for (size_t j = 0; j < row.size(); ++j)
            row[j] = (int) j;

        for (int i = 1; i <= a.length(); ++i)
        {
            // Keeps the value up and to the left, which the row itself has overwritten by the time
            // it is needed. Two swapped letters cost 2: "ratoi" to "ratio".
            auto diagonal = row[0];
            row[0] = i;
            for (int j = 1; j <= b.length(); ++j)
            {
                const auto above = row[(size_t) j];
                row[(size_t) j] = std::min ({ above + 1, row[(size_t) j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
                diagonal = above;
            }
        }
        return row.back();
    }

    juce::String number (double v)
    {
        // Zeros go first, then the point: 0.100000 becomes 0.1 and 20.000000 becomes 20. Trimming
        // both in one go would leave 2.
        return juce::String (v, 6).trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    }
}

//==============================================================================
juce::String whyNotAState (const juce::MemoryBlock& blob)
{
    // An empty answer means the blob is a state. The size is capped because readStateXml takes an
    // int.
    juce::String why;
    DravikCompressor::readStateXml (blob.getData(), (int) std::min<size_t> (blob.getSize(), (size_t) std::numeric_limits<int>::max()), &why);
    return why;
}

juce::StringArray loadState (DravikCompressor& processor, const juce::File& stateFile)
{
    const auto path = stateFile.getFullPathName();
    // Told apart before reading, so that the message gives the true reason.
    if (isFolder (stateFile))
        throw usageProblem ("cannot read state file " + path + ": it is a folder");

    juce::MemoryBlock blob;
    try
    {
        blob = readWholeFile (stateFile);
    }
    catch (const Problem& p)
    {
        // Thrown again as a usage problem, so an unreadable state exits as bad settings and not as
        // a failed file.
        throw usageProblem ("cannot read state file " + p.message);
    }

    // Tested before the processor is touched, so a bad blob leaves its settings as they were. The
    // second parse below relies on this too, as it uses the XML without a null check.
    if (const auto why = whyNotAState (blob); why.isNotEmpty())
        throw usageProblem (stateFile.getFileName() + " is not a saved state: " + why);

    processor.setStateInformation (blob.getData(), (int) blob.getSize());

    // The plug-in restores what it can without a word, as a host expects; here each value it could
    // not take as written is named, with what was used instead.
    juce::StringArray notes;
    const auto name = stateFile.getFileName();
    const auto xml = DravikCompressor::readStateXml (blob.getData(), (int) blob.getSize());
    juce::StringArray seen;

    for (auto* element : xml->getChildIterator())
    {
        const auto id = element->getStringAttribute ("id");
        auto* p = processor.apvts.getParameter (id);
        if (p == nullptr)
        {
            notes.add (name + ": '" + id + "' is no parameter of this version (from a newer one?): ignored");
            continue;
        }

        // Read back from the processor after the restore, so the notes name the value in force and
        // not the one written.
        const auto used = p->getCurrentValueAsText();
        if (seen.contains (id))
        {
            notes.add (name + ": " + id + " is given more than once: used " + used);
            continue;
        }
        // Added before the value is looked at: a parameter with a missing or bad value gets its
        // own note and is not also listed as absent at the end.
        seen.add (id);

        if (! element->hasAttribute ("value"))
        {
            notes.add (name + ": " + id + " has no value: used the default, " + used);
            continue;
        }

        const auto text = element->getStringAttribute ("value");
        const auto value = DravikCompressor::readTypedValue (id, text);
        const auto range = p->getNormalisableRange();
        // The number test has to come before the range test, which would let a NaN through.
        if (! value.has_value() || std::isnan (*value))
            notes.add (name + ": " + id + "'s value '" + text + "' is not a number: used " + used);
        else if (outside (*value, range))
            notes.add (name + ": " + id + "'s value " + text + " is outside " + describeRange (*p) + ": clamped to " + used);
    }

    // What the state never mentioned, in the order of the parameter list.
    for (auto* id : ParamIDs::all)
        if (! seen.contains (id))
            notes.add (name + " names no " + id + ": kept " + processor.apvts.getParameter (id)->getCurrentValueAsText());

    return notes;
}

// The first parameter whose ID matches in any case, or whose name matches with case and spaces
// ignored, is returned at once. Until then the loop keeps the nearest miss for the refusal.
juce::RangedAudioParameter& findParameter (DravikCompressor& processor, const juce::String& idOrName)
{
    const auto wanted = idOrName.trim();
    juce::String nearest;
    int nearestDistance = std::numeric_limits<int>::max();

    for (auto* p : processor.getParameters())
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
        if (ranged == nullptr)
            continue;

        const auto id = ranged->getParameterID();
        const auto name = ranged->getName (64);
        if (id.equalsIgnoreCase (wanted) || folded (name) == folded (wanted))
            return *ranged;

        // A near miss on the name counts as well, but the suggestion is the ID. On a tie the
        // earlier parameter stays.
        for (const auto& candidate : { id, name })
        {
            if (const auto d = editDistance (folded (candidate), folded (wanted)); d < nearestDistance)
            {
                nearestDistance = d;
                nearest = id;
            }
        }
    }

    // How far off a suggestion may be grows with the word: 2 edits for 5 letters, 4 for 12. Beyond
    // that no guess is offered.
    const auto close = nearestDistance <= std::max (2, wanted.length() / 3);
    throw usageProblem ("unknown parameter '" + wanted + "'" + (close ? "; did you mean " + nearest + "?" : juce::String())
                        + " (fenlux params lists them)");
}

juce::String describeRange (const juce::RangedAudioParameter& p)
{
    if (isChoiceLike (p))
        return entryTexts (p).joinIntoString (" | ");

    const auto& range = p.getNormalisableRange();
    const auto units = DravikCompressor::typedUnitsOf (p.getParameterID());
    // The first unit is shown only if it starts with a letter, so one like ":1" leaves the bare
    // numbers.
    return number (range.start) + " to " + number (range.end) + (units.empty() || ! juce::CharacterFunctions::isLetter (units.front().word[0]) ? juce::String() : " " + juce::String::fromUTF8 (units.front().word));
}

// Tries the parameter's own texts, then a switch's extra words, then a number. A choice or switch
// gives its entry's index. Other numbers come back unclamped, so that applySettings can see they
// were out of range and say so.
double readValue (const juce::RangedAudioParameter& p, const juce::String& typed)
{
    const auto text = typed.trim();
    const auto id = p.getParameterID();
    const auto units = DravikCompressor::typedUnitsOf (id);

    // Builds the problem but does not throw it, so the callers below write the throw themselves
    // and the forms are listed only when needed.
    const auto refuse = [&]
    {
        juce::String forms;
        if (isChoiceLike (p))
        {
            forms = entryTexts (p).joinIntoString (", ") + " (any case), or the index 0 to " + juce::String (p.getNumSteps() - 1);
            if (dynamic_cast<const juce::AudioParameterBool*> (&p) != nullptr)
                forms << "; on/off, yes/no, true/false";
        }
        else
        {
            juce::StringArray words;
            for (const auto& u : units)
                words.add (juce::String::fromUTF8 (u.word));
            forms = "a number from " + describeRange (p);
            if (words.contains (":1"))
                forms << ", plain or as 4:1";
            else if (! words.isEmpty())
                forms << ", plain or with " << words.joinIntoString (", ") << " (any case)";
            // A lowest position shown without digits, such as "Off", is a word that can be typed,
            // so it is offered too.
            if (const auto atStart = p.getText (0.0f, 64); ! atStart.containsAnyOf ("0123456789"))
                forms << ", or " << atStart;
        }
        return usageProblem ("'" + text + "' is not a value of " + id + ": it takes " + forms);
    };

    // One of the parameter's own texts, in any case and spacing ("-12dBV", "feedback", "OFF").
    if (isChoiceLike (p))
    {
        // Texts go before indices: if the second entry reads "4", typing 4 gives index 1.
        const auto entries = entryTexts (p);
        for (int i = 0; i < entries.size(); ++i)
            if (folded (entries[i]) == folded (text))
                return i;

        if (dynamic_cast<const juce::AudioParameterBool*> (&p) != nullptr)
        {
            if (juce::StringArray { "on", "yes", "true" }.contains (text, true))   return 1;
            if (juce::StringArray { "off", "no", "false" }.contains (text, true))  return 0;
        }
    }
    else if (const auto atStart = p.getText (0.0f, 64); ! atStart.containsAnyOf ("0123456789") && folded (atStart) == folded (text))
    {
        // The text was that of normalised position 0, which stands for the start of the range.
        return p.getNormalisableRange().start;   // "Off"
    }

    // A plain decimal number, then at most one unit word, read as the plug-in reads typed values.
    bool plain = false;
    // A value alone is not enough here: the text must also be reported as plain. loadState does
    // not ask for that.
    const auto value = DravikCompressor::readTypedValue (id, text, &plain);
    if (! value.has_value() || ! plain)
        throw refuse();

    // With three entries 0, 1 and 2 pass, while 1.5, -1 and 3 are refused; so is a NaN, as it does
    // not equal its own floor.
    if (isChoiceLike (p))
    {
        // An entry's index: whole, and one of the entries (there is no nearest choice to clamp to).
        if (! juce::exactlyEqual (*value, std::floor (*value)) || *value < 0 || *value >= p.getNumSteps())
            throw refuse();
    }

    return *value;
}

// Settings apply in order, so a later one for the same parameter wins. A refusal part of the way
// through leaves the earlier ones set.
juce::StringArray applySettings (DravikCompressor& processor, const juce::StringArray& settings)
{
    juce::StringArray notes;

    for (const auto& setting : settings)
    {
        // Only the first "=" splits: "a=b=c" is ID "a" with the text "b=c".
        const auto id = setting.upToFirstOccurrenceOf ("=", false, false).trim();
        const auto text = setting.fromFirstOccurrenceOf ("=", false, false).trim();

        // Without a "=" the ID above is the whole text, so the sign has to be looked for
        // separately.
        if (! setting.containsChar ('=') || id.isEmpty())
            throw usageProblem ("--set wants ID=VALUE, not '" + setting + "'");

        auto& parameter = findParameter (processor, id);
        const auto wanted = readValue (parameter, text);
        const auto& range = parameter.getNormalisableRange();
        const auto clamped = juce::jlimit ((double) range.start, (double) range.end, wanted);

        // Takes the normalised 0 to 1, hence the conversion after clamping in the parameter's own
        // units.
        parameter.setValueNotifyingHost (parameter.convertTo0to1 ((float) clamped));

        // Judged on the typed value, in float: 0.1 against a start of 0.1f is moved by a hair in
        // the clamp but earns no note. The text is read after the change, so it shows what the
        // parameter now holds.
        if (outside (wanted, range))
            notes.add (parameter.getParameterID() + " " + text + " is outside " + describeRange (parameter) + ": clamped to "
                       + parameter.getText (parameter.getValue(), 64));
    }

    return notes;
}

} // namespace fenlux
