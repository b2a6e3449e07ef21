#include "Outputs.h"
#include "Names.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <set>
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

    std::string pathOf (const juce::File& f)  { return bytesOf (f.getFullPathName()); }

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
                std::strncpy (pending[i].path, pathOf (temporary).c_str(), sizeof (pending[i].path) - 1);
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

    /** ".NAME.fenlux-PID-N.fenlux-part" beside the target, its NAME cut short where the whole
        would pass the folder's limit on a name's length: a target whose name fits has a
        temporary that fits. */
    juce::File temporaryFor (const juce::File& target)
    {
        static std::atomic<int> counter { 0 };
        const auto tail = ".fenlux-" + std::to_string (::getpid()) + "-" + std::to_string (counter++) + temporarySuffix;
        const auto limit = ::pathconf (pathOf (target.getParentDirectory()).c_str(), _PC_NAME_MAX);
        auto name = bytesOf (target.getFileName());
        name.resize (std::min (name.size(), (size_t) std::max<long> (8, (limit > 0 ? limit : 255) - 1 - (long) tail.size())));
        return target.getSiblingFile (nameOf ("." + name + tail));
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
        auto* dir = ::opendir (pathOf (folder).c_str());
        if (dir == nullptr)
            return;

        const std::string suffix = temporarySuffix, marker = ".fenlux-";
        while (const auto* entry = ::readdir (dir))
        {
            // ".NAME.fenlux-PID-N.fenlux-part": gone once its run has gone.
            const std::string name = entry->d_name;
            if (name.size() <= suffix.size() || name[0] != '.' || name.compare (name.size() - suffix.size(), suffix.size(), suffix) != 0)
                continue;
            const auto stem = name.substr (0, name.size() - suffix.size());
            const auto dash = stem.rfind ('-'), start = stem.rfind (marker, dash);
            if (dash == std::string::npos || start == std::string::npos)
                continue;
            const auto pid = stem.substr (start + marker.size(), dash - start - marker.size());
            if (pid.empty() || pid.size() > 9 || pid.find_first_not_of ("0123456789") != std::string::npos)
                continue;
            if (::kill ((pid_t) std::stoi (pid), 0) != 0 && errno == ESRCH)
                ::unlinkat (::dirfd (dir), name.c_str(), 0);
        }
        ::closedir (dir);
    }

    /** Why a target cannot be written (checked before any work starts), or empty. */
    juce::String whyNotWritable (const juce::File& target, bool force)
    {
        const auto path = target.getFullPathName();
        const auto folder = target.getParentDirectory();

        if (isFolder (target))
            return "cannot write " + path + ": it is a folder";
        if (exists (target) && ! force)
            return path + " exists (use --force to replace it)";
        if (struct stat st {}; ::stat (pathOf (target).c_str(), &st) == 0 && ! S_ISREG (st.st_mode))
            return "cannot write " + path + ": it is not a regular file (a device, a pipe or a socket), which fenlux cannot "
                   "replace whole: write to standard output ('-') and redirect it there";
        if (! exists (folder))
            return "cannot write " + path + ": there is no folder " + folder.getFullPathName();
        if (! isFolder (folder))
            return "cannot write " + path + ": " + folder.getFullPathName() + " is not a folder";
        if (::access (pathOf (folder).c_str(), W_OK | X_OK) != 0)
            return "cannot write in " + folder.getFullPathName() + ": " + systemReason (errno);
        return {};
    }
}

//==============================================================================
OutputFile::OutputFile (const juce::File& t, const juce::File& temp, int descriptor, int replacedMode, int pendingSlot, bool replace)
    : target (t), temporary (temp), fd (descriptor), mode (replacedMode), slot (pendingSlot), mayReplace (replace)
{
}

OutputFile::~OutputFile()
{
    if (fd >= 0)
        ::close (fd);
    if (slot >= 0)
    {
        ::unlink (pathOf (temporary).c_str());
        disarm (slot);
    }
}

Problem OutputFile::problem (const juce::String& why) const
{
    return { "cannot write " + target.getFullPathName() + ": " + why };
}

Problem OutputFile::failure (int error) const
{
    if (error == ENOSPC || error == EDQUOT)
        return problem (systemReason (error) + " (nothing was replaced: free some space, or write elsewhere)");
    return problem (systemReason (error));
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

bool OutputFile::moveBytes (juce::int64 from, juce::int64 to, juce::int64 by)
{
    std::vector<char> block (1 << 20);
    const auto blockSize = (juce::int64) block.size();
    for (juce::int64 done = 0; done < to - from;)
    {
        const auto n = std::min (blockSize, to - from - done);
        const auto at = by > 0 ? to - done - n : from + done;
        if (readAt (block.data(), (size_t) n, at) != n || ! writeAt (block.data(), (size_t) n, at + by))
            return false;
        done += n;
    }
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
    sentToDisk = std::min (sentToDisk, length);
    return true;
}

juce::int64 OutputFile::readAt (void* data, size_t count, juce::int64 offset)
{
    // A reader that looks before the start (TagLib, for an ID3v1 tag at the end of a file
    // shorter than one) finds nothing there; the file has not failed.
    if (offset < 0)
        return 0;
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

void OutputFile::check() const
{
    // Opened anew by its name, as the next program to read it will.
    const auto readFd = ::open (bytesOf (temporary.getFullPathName()).c_str(), O_RDONLY | O_CLOEXEC);
    if (readFd < 0)
        throw problem ("could not read back what was written: " + systemReason (errno));

    struct Closer { int fd; ~Closer() { ::close (fd); } } closer { readFd };
    struct stat st {};
    if (::fstat (readFd, &st) != 0)
        throw problem ("could not read back what was written: " + systemReason (errno));
    if ((juce::int64) st.st_size != size)
        throw problem ("read back, it holds " + juce::String ((juce::int64) st.st_size) + " bytes of the "
                       + juce::String (size) + " written (nothing was replaced)");
    if (readBack)
        readBack (readFd);
}

//==============================================================================
namespace
{
    /** A file put in place, and how to take it back while the job can still fail. */
    struct Placed
    {
        std::string target, temporary;
        bool exchanged = false;   // the replaced file now sits at the temporary name
        bool undoable = true;

        void undo() const
        {
            if (! undoable)
                return;
           #if defined (__linux__)
            if (exchanged)
            {
                ::renameat2 (AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
                return;
            }
           #endif
            ::unlink (target.c_str());
        }
    };

    /** Renames without replacing: true, or false with errno (EEXIST: something is there now). */
    bool renameWithoutReplacing (const std::string& from, const std::string& to)
    {
       #if defined (__linux__)
        if (::renameat2 (AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS)
            return false;
       #endif

        // A file system without it: a hard link fails where a file exists, as the rename would.
        if (::link (from.c_str(), to.c_str()) == 0)
        {
            ::unlink (from.c_str());
            return true;
        }
        if (errno == EEXIST || errno == ENOENT || errno == EACCES || errno == ENOSPC || errno == EROFS || errno == EIO)
            return false;

        // Nor hard links (FAT, some network shares): the name taken first, then filled.
        const auto claimed = ::open (to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (claimed < 0)
            return false;
        ::close (claimed);
        if (::rename (from.c_str(), to.c_str()) == 0)
            return true;
        const auto error = errno;
        ::unlink (to.c_str());
        errno = error;
        return false;
    }
}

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
    const auto mode = ::stat (pathOf (target).c_str(), &replaced) == 0 ? (int) (replaced.st_mode & 07777) : -1;

    const auto temporary = temporaryFor (target);
    const CreatingFile creation;
    const auto slot = arm (temporary);
    const auto fd = ::open (pathOf (temporary).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
    {
        const auto error = errno;
        disarm (slot);
        throw Problem { "cannot write " + target.getFullPathName() + ": " + systemReason (error) };
    }

    files.push_back (std::unique_ptr<OutputFile> (new OutputFile (target, temporary, fd, mode, slot, force)));
    return *files.back();
}

void OutputFiles::commit()
{
    // Every file complete, on the disk and read back whole before any target changes.
    for (auto& f : files)
        f->finish();
    for (auto& f : files)
        f->check();

    std::vector<Placed> placed;
    try
    {
        for (auto& f : files)
        {
            Placed p { pathOf (f->target), pathOf (f->temporary) };

            if (f->mayReplace)
            {
                // Swapped with the file it replaces, which can be swapped back until the end. With
                // nothing there, or on a file system that cannot swap, a plain rename.
               #if defined (__linux__)
                p.exchanged = ::renameat2 (AT_FDCWD, p.temporary.c_str(), AT_FDCWD, p.target.c_str(), RENAME_EXCHANGE) == 0;
                const auto cannotSwap = ! p.exchanged && (errno == EINVAL || errno == ENOSYS);
                if (! p.exchanged && ! cannotSwap && errno != ENOENT)
                    throw f->failure (errno);
               #else
                const auto cannotSwap = true;
               #endif
                p.undoable = ! cannotSwap;
                if (! p.exchanged && ::rename (p.temporary.c_str(), p.target.c_str()) != 0)
                    throw f->failure (errno);
            }
            else if (! renameWithoutReplacing (p.temporary, p.target))
            {
                if (errno == EEXIST)
                    throw f->problem ("a file appeared there while this was being rendered (another program, or another "
                                      "run): it was kept, and this render was not written (--force replaces it)");
                throw f->failure (errno);
            }
            placed.push_back (p);
        }

        // The renames made durable, in each folder once.
        std::set<std::string> synced;
        for (auto& f : files)
        {
            const auto folder = pathOf (f->target.getParentDirectory());
            if (! synced.insert (folder).second)
                continue;
            const auto fd = ::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::fsync (fd) != 0)
            {
                const auto error = errno;
                if (fd >= 0)
                    ::close (fd);
                throw f->failure (error);
            }
            ::close (fd);
        }
    }
    catch (...)
    {
        for (auto p = placed.rbegin(); p != placed.rend(); ++p)
            p->undo();
        throw;
    }

    // Done: what was replaced goes, and nothing is pending any more.
    for (size_t i = 0; i < files.size(); ++i)
    {
        if (placed[i].exchanged)
            ::unlink (placed[i].temporary.c_str());
        disarm (files[i]->slot);
        files[i]->slot = -1;
    }
}

void writeWhole (OutputFile& file, const void* data, size_t size)
{
    file.append (data, size);
    std::vector<char> bytes (static_cast<const char*> (data), static_cast<const char*> (data) + size);
    file.setReadBack ([&file, bytes = std::move (bytes)] (int fd)
    {
        std::vector<char> back (bytes.size());
        if (::pread (fd, back.data(), back.size(), 0) != (ssize_t) back.size() || back != bytes)
            throw file.problem ("read back, it does not hold the bytes written (nothing was replaced)");
    });
}

void writeWholeFile (const juce::File& target, bool force, const void* data, size_t size)
{
    OutputFiles out;
    writeWhole (out.add (target, force), data, size);
    out.commit();
}

bool isSameFile (const juce::File& a, const juce::File& b)
{
    struct stat sa {}, sb {};
    return ::stat (pathOf (a).c_str(), &sa) == 0 && ::stat (pathOf (b).c_str(), &sb) == 0
           && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

} // namespace fenlux
