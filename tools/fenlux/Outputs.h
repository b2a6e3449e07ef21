#pragma once

// Outputs that appear whole or not at all. Every file a job writes (its audio, its plot) is checked
// before the job starts, written to a hidden temporary file beside its target, and put in place
// with the others only when all are complete.

#include "Problems.h"

namespace fenlux
{

/** The files of one job. Until commit(), nothing appears at a target: a failure, Ctrl-C, a closed
    terminal (SIGHUP), a closed pipe (SIGPIPE) or SIGTERM removes every temporary file. A temporary
    file's name starts with a dot and ends in ".fenlux-part", so no audio glob or watch folder
    picks it up; one that SIGKILL left behind is removed by the next run that writes to its folder. */
class OutputFiles
{
public:
    /** Up to this many outputs may be pending at once (two per file rendered in parallel). */
    static constexpr int maxPending = 128;

    OutputFiles() = default;
    ~OutputFiles();

    /** Checks a target (not a folder, not an existing file unless `force`, in a folder that exists
        and can be written) and returns the temporary file to write it into. */
    juce::File add (const juce::File& target, bool force);

    /** Puts every file in place. */
    void commit();

private:
    struct Pending
    {
        juce::File target, temporary;
        int slot = -1;
    };

    std::vector<Pending> files;

    JUCE_DECLARE_NON_COPYABLE (OutputFiles)
};

/** Held while a temporary file is being created (opened for writing), so that a signal cannot
    remove the pending files while another thread is about to create one, which would then stay:
    the signal waits for the creation to finish, and a creation that starts once a signal has
    come does not happen (a Problem). */
class CreatingFile
{
public:
    CreatingFile();
    ~CreatingFile();

    JUCE_DECLARE_NON_COPYABLE (CreatingFile)
};

/** Why a target cannot be written (checked before any work starts), or empty. */
juce::String whyNotWritable (const juce::File& target, bool force);

/** Removes temporary files that fenlux runs no longer alive left in this folder. */
void removeStaleTemporaries (const juce::File& folder);

/** The same file, through links and different spellings of its path. */
bool isSameFile (const juce::File&, const juce::File&);

} // namespace fenlux
