#pragma once

// Where fenlux writes, and how. The rule: no input is ever touched, no old output is lost unless a
// complete new one replaces it, and exit 0 means every output is whole.
//
// FilePlan decides, for a whole invocation and before anything is rendered, that no output is an
// input or another output. OutputFiles then writes each file of a job through the one checked
// writer, OutputFile: a hidden temporary beside the target, every write checked, fsync, the
// finished file read back by the readers users' tools use, and only then put in place, all files
// of a job together: a rename that never replaces a file it was not told to (one that appeared
// since the check included), that keeps the mode of a file it replaces, and that is undone if
// the folder cannot be made durable.

#include "Problems.h"

#include <functional>
#include <memory>
#include <vector>

namespace fenlux
{

/** Every file one invocation reads and writes, checked together before anything is done. */
class FilePlan
{
public:
    /** A file the invocation reads (audio, a saved state). Standard input is not a file. */
    void read (const juce::File&);

    /** A file the invocation writes, and what writes it ("the plot", "the render of a.wav"). */
    void write (const juce::File& target, const juce::String& writtenBy);

    /** A usage Problem if an output is an input (by device and inode, so links, symlinks and any
        spelling of the path are caught; --force never changes that), or two outputs are one file. */
    void check (bool force) const;

private:
    struct Output
    {
        juce::File target;
        juce::String writtenBy;
    };

    juce::Array<juce::File> inputs;
    std::vector<Output> outputs;
};

/** One file being written: a hidden temporary beside its target, put in place by OutputFiles. A
    failed write, a failed fsync or close is a Problem that names the target (never the temporary)
    with the operating system's reason. */
class OutputFile
{
public:
    ~OutputFile();

    const juce::File& getTarget() const  { return target; }

    /** Appends bytes at the end of what was written; a Problem if they cannot all be written. */
    void append (const void* data, size_t size);

    /** Writes bytes at an offset, for a writer that goes back to its header. Returns false and
        keeps the reason when they cannot all be written (for callers that must not throw). */
    bool writeAt (const void* data, size_t size, juce::int64 offset);

    /** Reads back what was written; the number of bytes read. Failing to read bytes that were
        written is a failure of the file, kept like a failed write. */
    juce::int64 readAt (void* data, size_t size, juce::int64 offset);

    /** Moves the bytes from..to by `by` (forwards or back), in blocks, from the end that does not
        overwrite them; false and the reason kept when it cannot. */
    bool moveBytes (juce::int64 from, juce::int64 to, juce::int64 by);

    /** Cuts the file to `length` bytes (for a writer that rewrites it shorter); false and the
        reason kept when it cannot. */
    bool truncate (juce::int64 length);

    /** The bytes written so far (the furthest any write reached). */
    juce::int64 getSize() const  { return size; }

    /** The file being written, open for reading too, for a writer that decodes what it wrote. */
    int getDescriptor() const    { return fd; }

    /** The Problem a failed write ran into, for a writer whose own error is less precise. */
    void throwIfFailed() const;

    /** How the finished file is read back before it is put in place: given a descriptor of the
        temporary file, opened anew for reading, it throws a Problem (naming the target) if the
        file does not hold what was written. Every file's size is checked whatever this does. */
    using ReadBack = std::function<void (int fd)>;
    void setReadBack (ReadBack check)  { readBack = std::move (check); }

    /** A Problem for this file, naming the target (never the temporary). */
    Problem problem (const juce::String& why) const;

private:
    friend class OutputFiles;
    OutputFile (const juce::File& target, const juce::File& temporary, int fd, int mode, int slot, bool replace);

    void finish();
    void check() const;
    Problem failure (int error) const;

    juce::File target, temporary;
    int fd = -1, mode = -1, slot = -1, firstError = 0;
    bool mayReplace = false;
    juce::int64 size = 0, sentToDisk = 0;
    ReadBack readBack;

    JUCE_DECLARE_NON_COPYABLE (OutputFile)
};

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
        and can be written) and opens the temporary file to write it into. */
    OutputFile& add (const juce::File& target, bool force);

    /** Makes every file durable (fsync, close), reads each back, then puts each in place: over
        the file at its target only with `force`, keeping its mode; without it, a file that has
        appeared at a target since add() is kept and the job fails. A Problem, with every target
        as it was, if any step fails. */
    void commit();

private:
    std::vector<std::unique_ptr<OutputFile>> files;

    JUCE_DECLARE_NON_COPYABLE (OutputFiles)
};

/** Writes the whole of a file at once, to be read back byte for byte: a plot. */
void writeWhole (OutputFile&, const void* data, size_t size);

/** Writes a whole file at once through OutputFiles, read back byte for byte: a saved state. */
void writeWholeFile (const juce::File& target, bool force, const void* data, size_t size);

/** The same file, through links and different spellings of its path. */
bool isSameFile (const juce::File&, const juce::File&);

} // namespace fenlux
