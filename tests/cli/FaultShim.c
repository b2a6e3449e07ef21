// Faults for fenlux's file tests, loaded with LD_PRELOAD: the system calls of the checked writer
// made to fail one at a time, a finished temporary file cut short, and files changed on disk at an
// exact point of a render, so that no test depends on the machine being slow enough.
//
//   FENLUX_FAULT=CALL:N:ERRNO   the Nth call (from 1) of CALL fails with ERRNO. CALL is one of
//                               write (pwrite or write to a temporary ".fenlux-part" file), fsync
//                               (of one), close (of one open for writing), rename (renameat2,
//                               rename or link), dirsync (fsync of a folder).
//   FENLUX_FAULT_COUNT=FILE     at exit, each CALL with how many times it was made, one a line.
//   FENLUX_FAULT_CUT=HOW        each temporary file, once made durable and before fenlux reads it
//                               back, is cut to half its size (half) or has its second half
//                               zeroed (zero).
//   FENLUX_FAULT_ON_READ=PATH:OFFSET:ACTION
//                               the first read of PATH that reaches OFFSET first does ACTION:
//                               truncate:N (cut PATH to N bytes), append:N (add N zero bytes),
//                               touch (set its time a minute ahead), create:OTHER (make a file
//                               OTHER holding "appeared"), replace:OTHER (rename OTHER to PATH).

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

enum { callWrite, callFsync, callClose, callRename, callDirsync, numCalls };
static const char* const callNames[numCalls] = { "write", "fsync", "close", "rename", "dirsync" };
static long counts[numCalls];

static int pathOf (int fd, char* path, size_t size)
{
    char link[64];
    snprintf (link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink (link, path, size - 1);
    if (n < 0)
        return 0;
    path[n] = 0;
    return 1;
}

static int isTemporary (int fd)
{
    char path[4096];
    if (! pathOf (fd, path, sizeof path))
        return 0;
    const size_t n = strlen (path), k = strlen (".fenlux-part");
    return n > k && strcmp (path + n - k, ".fenlux-part") == 0;
}

static int isFolder (int fd)
{
    struct stat st;
    return fstat (fd, &st) == 0 && S_ISDIR (st.st_mode);
}

/** Whether this call of `call` is the one to fail; errno is set when it is. */
static int failsNow (int call)
{
    const long made = ++counts[call];
    const char* fault = getenv ("FENLUX_FAULT");
    if (fault == NULL)
        return 0;
    const char* colon = strchr (fault, ':');
    if (colon == NULL || (size_t) (colon - fault) != strlen (callNames[call]) || strncmp (fault, callNames[call], (size_t) (colon - fault)) != 0)
        return 0;
    char* rest;
    const long nth = strtol (colon + 1, &rest, 10);
    if (nth != made)
        return 0;
    errno = *rest == ':' ? atoi (rest + 1) : EIO;
    return 1;
}

__attribute__ ((destructor)) static void writeCounts (void)
{
    const char* file = getenv ("FENLUX_FAULT_COUNT");
    FILE* out = file != NULL ? fopen (file, "w") : NULL;
    if (out == NULL)
        return;
    for (int c = 0; c < numCalls; ++c)
        fprintf (out, "%s %ld\n", callNames[c], counts[c]);
    fclose (out);
}

#define REAL(name) static __typeof__ (name)* real_##name; if (real_##name == NULL) real_##name = (__typeof__ (name)*) dlsym (RTLD_NEXT, #name)

//==============================================================================
static void onRead (int fd, off_t reached)
{
    static int done;
    const char* spec = getenv ("FENLUX_FAULT_ON_READ");
    if (spec == NULL || done)
        return;

    char copy[4096], path[4096];
    snprintf (copy, sizeof copy, "%s", spec);
    char* offset = strchr (copy, ':');
    if (offset == NULL)
        return;
    *offset++ = 0;
    char* action = strchr (offset, ':');
    if (action == NULL || ! pathOf (fd, path, sizeof path) || strcmp (path, copy) != 0 || reached < atoll (offset))
        return;
    *action++ = 0;
    done = 1;

    if (strncmp (action, "truncate:", 9) == 0)
    {
        truncate (copy, atoll (action + 9));
    }
    else if (strncmp (action, "append:", 7) == 0)
    {
        const int out = open (copy, O_WRONLY | O_APPEND);
        static const char zeros[4096];
        for (long long left = atoll (action + 7); left > 0 && out >= 0; left -= (long long) sizeof zeros)
            if (write (out, zeros, left < (long long) sizeof zeros ? (size_t) left : sizeof zeros) < 0)
                break;
        close (out);
    }
    else if (strcmp (action, "touch") == 0)
    {
        struct timeval now[2];
        gettimeofday (&now[0], NULL);
        now[0].tv_sec += 60;
        now[1] = now[0];
        utimes (copy, now);
    }
    else if (strncmp (action, "replace:", 8) == 0)
    {
        rename (action + 8, copy);
    }
    else if (strncmp (action, "create:", 7) == 0)
    {
        FILE* other = fopen (action + 7, "wx");
        if (other != NULL)
        {
            fputs ("appeared", other);
            fclose (other);
        }
    }
}

ssize_t pread (int fd, void* buffer, size_t count, off_t offset)
{
    REAL (pread);
    onRead (fd, offset + (off_t) count);
    return real_pread (fd, buffer, count, offset);
}

ssize_t pread64 (int fd, void* buffer, size_t count, off_t offset)
{
    return pread (fd, buffer, count, offset);
}

ssize_t read (int fd, void* buffer, size_t count)
{
    REAL (read);
    if (getenv ("FENLUX_FAULT_ON_READ") != NULL)
        onRead (fd, lseek (fd, 0, SEEK_CUR) + (off_t) count);
    return real_read (fd, buffer, count);
}

//==============================================================================
ssize_t pwrite (int fd, const void* buffer, size_t count, off_t offset)
{
    REAL (pwrite);
    if (isTemporary (fd) && failsNow (callWrite))
        return -1;
    return real_pwrite (fd, buffer, count, offset);
}

ssize_t pwrite64 (int fd, const void* buffer, size_t count, off_t offset)
{
    return pwrite (fd, buffer, count, offset);
}

ssize_t write (int fd, const void* buffer, size_t count)
{
    REAL (write);
    if (fd > 2 && isTemporary (fd) && failsNow (callWrite))
        return -1;
    return real_write (fd, buffer, count);
}

int fsync (int fd)
{
    REAL (fsync);
    if (isFolder (fd))
        return failsNow (callDirsync) ? -1 : real_fsync (fd);
    if (! isTemporary (fd))
        return real_fsync (fd);
    if (failsNow (callFsync))
        return -1;

    const int result = real_fsync (fd);
    const char* cut = getenv ("FENLUX_FAULT_CUT");
    struct stat st;
    if (cut != NULL && fstat (fd, &st) == 0)
    {
        if (strcmp (cut, "half") == 0 && ftruncate (fd, st.st_size / 2) != 0)
            return -1;
        REAL (pwrite);
        static const char zeros[4096];
        for (off_t at = st.st_size / 2; strcmp (cut, "zero") == 0 && at < st.st_size; at += (off_t) sizeof zeros)
            real_pwrite (fd, zeros, (size_t) (st.st_size - at < (off_t) sizeof zeros ? st.st_size - at : (off_t) sizeof zeros), at);
    }
    return result;
}

int close (int fd)
{
    REAL (close);
    if (fd > 2 && (fcntl (fd, F_GETFL) & O_ACCMODE) != O_RDONLY && isTemporary (fd) && failsNow (callClose))
    {
        const int error = errno;
        real_close (fd);   // as the kernel does: the descriptor is gone whatever close says
        errno = error;
        return -1;
    }
    return real_close (fd);
}

int renameat2 (int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags)
{
    REAL (renameat2);
    if (failsNow (callRename))
        return -1;
    return real_renameat2 (fromFolder, from, toFolder, to, flags);
}

int rename (const char* from, const char* to)
{
    REAL (rename);
    if (failsNow (callRename))
        return -1;
    return real_rename (from, to);
}

int link (const char* from, const char* to)
{
    REAL (link);
    if (failsNow (callRename))
        return -1;
    return real_link (from, to);
}
