#pragma once

// Settings from the command line: saved states, and values typed for parameters. The command line
// is stricter than a host's value box: a value is a plain number in the parameter's own unit, or a
// text the parameter itself writes or reads, and anything else is refused with what it takes.

#include "DravikCompressor.h"
#include "Problems.h"

namespace fenlux
{

/** Why a blob is not a state the plug-in would restore, or empty when it is one. */
juce::String whyNotAState (const juce::MemoryBlock& blob);

/** Loads a saved state into the processor; a usage Problem if the file cannot be read or is not a
    state. Returns a note for each value not taken as written (an unknown ID, a parameter missing
    or given twice, a value that is not a number or lies outside its range), with what was used. */
juce::StringArray loadState (DravikCompressor&, const juce::File& stateFile);

/** The parameter an ID or display name names (any case), or a usage Problem that suggests the
    nearest one. */
juce::RangedAudioParameter& findParameter (DravikCompressor&, const juce::String& idOrName);

/** The real value a typed text means for a parameter: a plain number in its unit ("-20", "0.5"),
    the number with its unit or a scaled one ("0.5 s" = 500 ms, "1 kHz", "40 %", "4:1"), or one of
    its own texts ("Off", "Feedback", "-12 dBV", "on"), units and texts in any case. A usage Problem
    with the parameter's range and accepted forms otherwise. */
double readValue (const juce::RangedAudioParameter&, const juce::String& text);

/** The forms a parameter takes, for messages and `fenlux params`: "-40 to 20 dB". */
juce::String describeRange (const juce::RangedAudioParameter&);

/** Applies "ID=VALUE" settings in order. Returns notes on numbers clamped to a range. */
juce::StringArray applySettings (DravikCompressor&, const juce::StringArray& idEqualsValue);

} // namespace fenlux
