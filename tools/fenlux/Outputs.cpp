#include "Outputs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace fenlux
{

namespace
{
    constexpr auto temporarySuffix = ".fenlux-part";

    //==============================================================================
    // The temporary files being written, where a signal handler can find them: a path is copied
    // in before its slot is armed, and the handler only reads armed slots.
    struct PendingTemporary
    {
        std::atomic<bool> reserved { false }, armed { false };
        char path[4096] = {};
    };

    PendingTemporary pending[OutputFiles::maxPending];
    std::atomic<bool> ending { false };
    std::atomic<int> creating { 0 };

    void removePendingAndExit (int signal)
    {
        // Files being created are let finish (for a fifth of a second at most: the creating thread
        // may be this one), so that none appears after the pending ones are removed.
        ending = true;
        for (int wait = 0; creating.load() > 0 && wait < 200; ++wait)
        {
            const timespec millisecond { 0, 1000000 };
            ::nanosleep (&millisecond, nullptr);
        }

        for (auto& p : pending)
            if (p.armed.load())
                ::unlink (p.path);
        std::_Exit (128 + signal);
    }

    int arm (const juce::File& temporary)
    {
        static std::once_flag handlers;
        std::call_once (handlers, []
        {
            struct sigaction action {};
            action.sa_handler = removePendingAndExit;
            sigemptyset (&action.sa_mask);
            for (auto s : { SIGINT, SIGTERM, SIGHUP, SIGPIPE })
                sigaction (s, &action, nullptr);
        });

        for (int i = 0; i < OutputFiles::maxPending; ++i)
        {
            if (bool expected = false; pending[i].reserved.compare_exchange_strong (expected, true))
            {
                std::strncpy (pending[i].path, temporary.getFullPathName().toRawUTF8(), sizeof (pending[i].path) - 1);
                pending[i].armed = true;
                return i;
            }
        }

        jassertfalse;   // more outputs at once than the slots allow
        return -1;
    }

    void disarm (int slot)
    {
        if (slot < 0)
            return;
        pending[slot].armed = false;
        pending[slot].reserved = false;
    }

    juce::File temporaryFor (const juce::File& target)
    {
        static std::atomic<int> counter { 0 };
        return target.getSiblingFile ("." + target.getFileName() + ".fenlux-" + juce::String ((int) ::getpid()) + "-"
                                      + juce::String (counter++) + temporarySuffix);
    }
}

//==============================================================================
CreatingFile::CreatingFile()
{
    ++creating;
    if (ending)
    {
        --creating;
        throw Problem { "interrupted" };
    }
}

CreatingFile::~CreatingFile()
{
    --creating;
}

//==============================================================================
juce::String whyNotWritable (const juce::File& target, bool force)
{
    const auto path = target.getFullPathName();
    const auto folder = target.getParentDirectory();

    if (target.isDirectory())
        return "cannot write " + path + ": it is a folder";
    if (target.exists() && ! force)
        return path + " exists (use --force to replace it)";
    if (! folder.exists())
        return "cannot write " + path + ": there is no folder " + folder.getFullPathName();
    if (! folder.isDirectory())
        return "cannot write " + path + ": " + folder.getFullPathName() + " is not a folder";
    if (::access (folder.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
        return "cannot write in " + folder.getFullPathName() + ": " + systemReason (errno);
    return {};
}

OutputFiles::~OutputFiles()
{
    for (auto& f : files)
    {
        f.temporary.deleteFile();   // nothing, once committed
        disarm (f.slot);
    }
}

juce::File OutputFiles::add (const juce::File& target, bool force)
{
    if (const auto why = whyNotWritable (target, force); why.isNotEmpty())
        throw Problem { why };

    for (const auto& f : files)
        if (f.target == target)
            throw usageProblem (target.getFullPathName() + " is named twice as an output");

    removeStaleTemporaries (target.getParentDirectory());

    Pending p { target, temporaryFor (target), -1 };
    p.slot = arm (p.temporary);
    files.push_back (p);
    return p.temporary;
}

void OutputFiles::commit()
{
    for (const auto& f : files)
        if (! f.temporary.existsAsFile())
            throw Problem { "cannot write " + f.target.getFullPathName() };

    for (auto& f : files)
    {
        if (::rename (f.temporary.getFullPathName().toRawUTF8(), f.target.getFullPathName().toRawUTF8()) != 0)
            throw Problem { "cannot write " + f.target.getFullPathName() + ": " + systemReason (errno) };
        disarm (f.slot);
        f.slot = -1;
    }
}

void removeStaleTemporaries (const juce::File& folder)
{
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*" + juce::String (temporarySuffix),
                                                            juce::File::findFiles))
    {
        const auto name = entry.getFile().getFileName();
        if (! name.startsWithChar ('.'))
            continue;

        // ".NAME.fenlux-PID-N.fenlux-part": gone once its run has gone.
        const auto pid = name.upToLastOccurrenceOf (temporarySuffix, false, false).upToLastOccurrenceOf ("-", false, false)
                             .fromLastOccurrenceOf (".fenlux-", false, false);
        if (! pid.containsOnly ("0123456789") || pid.isEmpty())
            continue;
        if (::kill ((pid_t) pid.getIntValue(), 0) != 0 && errno == ESRCH)
            entry.getFile().deleteFile();
    }
}

bool isSameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {}, sb {};
    if (::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a.getLinkedTarget() == b.getLinkedTarget();
}

} // namespace fenlux
