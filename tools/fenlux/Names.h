#pragma once

// File names are bytes. The system hands fenlux whatever bytes a name holds (UTF-8 almost always,
// but Latin-1 on old archives and shares), and fenlux hands the same bytes back to it. Inside,
// names travel as juce::String: the bytes that are valid UTF-8 as the characters they spell, and
// each byte that is not as one of the 128 lone surrogates U+DC80..U+DCFF (the escape Python's
// file system names use), which no valid UTF-8 text ever holds. The way back is exact.

#include "Problems.h"

#include <string>

namespace fenlux
{

/** A name's bytes as a string that gives them back exactly through bytesOf(). */
juce::String nameOf (const std::string& bytes);

/** The bytes a name (or a message holding names) stands for: what the system gets, and what
    fenlux prints, so that a terminal shows a name as `ls` does. */
std::string bytesOf (const juce::String&);

/** JSON text as fenlux prints it: UTF-8, with each byte of a name that was not UTF-8 written as
    the escape \udcXX (XX its value in hex), which reads back to the byte in Python
    (`os.fsencode`) and to the escape in any JSON reader. */
std::string jsonOf (const juce::String& jsonText);

/** A file named by a command-line argument, relative to the current folder. */
juce::File fileNamed (const std::string& argument);

/** The current folder, as the system names it. */
juce::File currentFolder();

//==============================================================================
// The file system by the bytes of a name (juce::File's own calls take names as UTF-8).

bool exists (const juce::File&);
bool isFolder (const juce::File&);

/** Makes a folder and any folders above it; an empty string, or the system's reason. */
juce::String makeFolder (const juce::File&);

/** A whole (small) file; a Problem "PATH: reason" if it cannot be read. */
juce::MemoryBlock readWholeFile (const juce::File&);

} // namespace fenlux
