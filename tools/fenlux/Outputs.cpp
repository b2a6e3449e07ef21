#include "Outputs.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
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
void FilePlan::read (const juce::File& file)
{
    inputs.addIfNotAlreadyThere (file);
}

void FilePlan::write (const juce::File& target, const juce::String& writtenBy)
{
    outputs.push_back ({ target, writtenBy });
}

void FilePlan::check (bool force) const
{
    const auto sameTarget = [] (const juce::File& a, const juce::File& b)
    {
        // A file that does not exist yet is the same as another by its folder and its name.
        return a == b || isSameFile (a, b)
               || (a.getFileName() == b.getFileName() && isSameFile (a.getParentDirectory(), b.getParentDirectory()));
    };

    for (size_t i = 0; i < outputs.size(); ++i)
    {
        const auto& o = outputs[i];
        const auto path = o.target.getFullPathName();

        for (const auto& input : inputs)
            if (o.target == input || isSameFile (o.target, input))
                throw usageProblem (path + " is an input of this run and would be replaced by " + o.writtenBy
                                    + "; fenlux never writes over an input: choose another name"
                                    + (force ? " (--force replaces only files that are not inputs)" : ""));

        for (size_t j = 0; j < i; ++j)
            if (sameTarget (outputs[j].target, o.target))
                throw usageProblem (outputs[j].writtenBy + " and " + o.writtenBy + " would both write " + path
                                    + " (nothing was rendered)");
    }
}

//==============================================================================
namespace
{
    /** Held while a temporary file is being created, so that a signal cannot remove the pending
        files while another thread is about to create one, which would then stay: the signal waits
        for the creation to finish, and a creation that starts once a signal has come does not
        happen. */
    struct CreatingFile
    {
        CreatingFile()
        {
            ++creating;
            if (ending)
            {
                --creating;
                throw Problem { "interrupted" };
            }
        }

        ~CreatingFile()  { --creating; }
    };

    /** Removes temporary files that fenlux runs no longer alive left in this folder. */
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

    /** Why a target cannot be written (checked before any work starts), or empty. */
    juce::String whyNotWritable (const juce::File& target, bool force)
    {
        const auto path = target.getFullPathName();
        const auto folder = target.getParentDirectory();

        if (target.isDirectory())
            return "cannot write " + path + ": it is a folder";
        if (target.exists() && ! force)
            return path + " exists (use --force to replace it)";
        if (struct stat st {}; ::stat (path.toRawUTF8(), &st) == 0 && ! S_ISREG (st.st_mode))
            return "cannot write " + path + ": it is not a regular file (a device, a pipe or a socket), which fenlux cannot "
                   "replace whole: write to standard output ('-') and redirect it there";
        if (! folder.exists())
            return "cannot write " + path + ": there is no folder " + folder.getFullPathName();
        if (! folder.isDirectory())
            return "cannot write " + path + ": " + folder.getFullPathName() + " is not a folder";
        if (::access (folder.getFullPathName().toRawUTF8(), W_OK | X_OK) != 0)
            return "cannot write in " + folder.getFullPathName() + ": " + systemReason (errno);
        return {};
    }
}

//==============================================================================
OutputFile::OutputFile (const juce::File& t, const juce::File& temp, int descriptor, int replacedMode, int pendingSlot)
    : target (t), temporary (temp), fd (descriptor), mode (replacedMode), slot (pendingSlot)
{
}

OutputFile::~OutputFile()
{
    if (fd >= 0)
        ::close (fd);
    if (slot >= 0)
    {
        ::unlink (temporary.getFullPathName().toRawUTF8());
        disarm (slot);
    }
}

Problem OutputFile::failure (int error) const
{
    if (error == ENOSPC || error == EDQUOT)
        return { "cannot write " + target.getFullPathName() + ": " + systemReason (error)
                 + " (nothing was replaced: free some space, or write elsewhere)" };
    return { "cannot write " + target.getFullPathName() + ": " + systemReason (error) };
}

bool OutputFile::writeAt (const void* data, size_t count, juce::int64 offset)
{
    if (firstError != 0)
        return false;

    auto* bytes = static_cast<const char*> (data);
    for (size_t done = 0; done < count;)
    {
        const auto n = ::pwrite (fd, bytes + done, count - done, (off_t) (offset + (juce::int64) done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            firstError = n < 0 ? errno : ENOSPC;   // a write that makes no progress has run out of room
            return false;
        }
        done += (size_t) n;
    }

    size = std::max (size, offset + (juce::int64) count);

   #if defined (__linux__)
    // The disk starts on what is written as it goes, so that the fsync at the end waits for the
    // last few megabytes rather than the whole file. A failure here shows again at the fsync.
    constexpr juce::int64 writeBehind = 8 << 20;
    if (size - sentToDisk >= writeBehind)
    {
        ::sync_file_range (fd, (off_t) sentToDisk, (off_t) (size - sentToDisk), SYNC_FILE_RANGE_WRITE);
        sentToDisk = size;
    }
   #endif
    return true;
}

bool OutputFile::truncate (juce::int64 length)
{
    if (firstError != 0)
        return false;
    if (::ftruncate (fd, (off_t) length) != 0)
    {
        firstError = errno;
        return false;
    }
    size = length;
    return true;
}

juce::int64 OutputFile::readAt (void* data, size_t count, juce::int64 offset)
{
    const auto n = ::pread (fd, data, count, (off_t) offset);
    if (firstError == 0 && (n < 0 || ((size_t) n < count && offset + n < size)))
        firstError = n < 0 ? errno : EIO;
    return n < 0 ? 0 : (juce::int64) n;
}

void OutputFile::append (const void* data, size_t count)
{
    if (! writeAt (data, count, size))
        throwIfFailed();
}

void OutputFile::throwIfFailed() const
{
    if (firstError != 0)
        throw failure (firstError);
}

void OutputFile::finish()
{
    throwIfFailed();

    // The replaced file's permissions stay; a new file has what the umask gives it.
    if (mode >= 0 && ::fchmod (fd, (mode_t) mode) != 0)
        throw failure (errno);
    if (::fsync (fd) != 0)
        throw failure (errno);

    const auto closed = ::close (fd);
    fd = -1;
    if (closed != 0)
        throw failure (errno);
}

//==============================================================================
OutputFiles::~OutputFiles() = default;   // each pending temporary removes itself

OutputFile& OutputFiles::add (const juce::File& target, bool force)
{
    if (const auto why = whyNotWritable (target, force); why.isNotEmpty())
        throw Problem { why };

    for (const auto& f : files)
        if (f->target == target)
            throw usageProblem (target.getFullPathName() + " is named twice as an output");

    removeStaleTemporaries (target.getParentDirectory());

    struct stat replaced {};
    const auto mode = ::stat (target.getFullPathName().toRawUTF8(), &replaced) == 0 ? (int) (replaced.st_mode & 07777) : -1;

    const auto temporary = temporaryFor (target);
    const CreatingFile creation;
    const auto slot = arm (temporary);
    const auto fd = ::open (temporary.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        const auto error = errno;
        disarm (slot);
        throw Problem { "cannot write " + target.getFullPathName() + ": " + systemReason (error) };
    }

    files.push_back (std::unique_ptr<OutputFile> (new OutputFile (target, temporary, fd, mode, slot)));
    return *files.back();
}

void OutputFiles::commit()
{
    // Every file complete and on the disk before any target changes.
    for (auto& f : files)
        f->finish();

    for (auto& f : files)
    {
        if (::rename (f->temporary.getFullPathName().toRawUTF8(), f->target.getFullPathName().toRawUTF8()) != 0)
            throw f->failure (errno);
        disarm (f->slot);
        f->slot = -1;

        // The rename itself made durable.
        if (const auto folder = ::open (f->target.getParentDirectory().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0)
        {
            ::fsync (folder);
            ::close (folder);
        }
    }
}

void writeWholeFile (const juce::File& target, bool force, const void* data, size_t size)
{
    OutputFiles out;
    out.add (target, force).append (data, size);
    out.commit();
}

bool isSameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {}, sb {};
    if (::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a.getLinkedTarget() == b.getLinkedTarget();
}

} // namespace fenlux
