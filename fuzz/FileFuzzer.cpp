// Bytes as an audio file and as standard input, through the header repair and libsndfile's
// readers: whatever arrives, reading ends (no crash, no hang) and never yields more frames than
// the bytes can hold.

#include "SoundInput.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace
{
    void require (bool condition, const char* what)
    {
        if (! condition)
        {
            std::fprintf (stderr, "file fuzzer: %s\n", what);
            std::abort();
        }
    }

    /** The most frames `size` bytes can hold in this format: a frame of uncompressed samples takes
        their bytes; a compressed one (FLAC's constant blocks, a codec's silence) far fewer. */
    juce::int64 mostFrames (int format, int channels, size_t size)
    {
        const auto bytes = (juce::int64) size;
        const auto major = format & SF_FORMAT_TYPEMASK;
        if (major == SF_FORMAT_FLAC || major == SF_FORMAT_OGG || major == SF_FORMAT_MPEG)
            return bytes * 65536;

        switch (format & SF_FORMAT_SUBMASK)
        {
            case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: case SF_FORMAT_ULAW: case SF_FORMAT_ALAW:
                return bytes / channels;
            case SF_FORMAT_PCM_16: return bytes / (2 * channels);
            case SF_FORMAT_PCM_24: return bytes / (3 * channels);
            case SF_FORMAT_PCM_32: case SF_FORMAT_FLOAT: return bytes / (4 * channels);
            case SF_FORMAT_DOUBLE: return bytes / (8 * channels);
            default: return bytes * 65536;
        }
    }

    void readAll (const juce::String& path, size_t size)
    {
        try
        {
            fenlux::SoundInput in (path);
            std::vector<float> left (4096), right (4096);
            float* channels[] = { left.data(), right.data() };
            juce::int64 frames = 0;
            for (int n = 4096; n == 4096;)
            {
                n = in.read (channels, 4096);
                frames += n;
                require (frames <= mostFrames (in.getFormat(), in.getNumChannels(), size), "more frames than the bytes hold");
            }
        }
        catch (const fenlux::Problem&) {}
    }
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    std::signal (SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    // As a file.
    static const auto path = juce::File::getSpecialLocation (juce::File::tempDirectory)
                                 .getChildFile ("fenlux-file-fuzzer-" + juce::String ((int) ::getpid()) + ".bin");
    path.replaceWithData (data, size);
    readAll (path.getFullPathName(), size);

    // As standard input, through a pipe fed as it is read.
    int ends[2];
    require (::pipe (ends) == 0 && ::dup2 (ends[0], STDIN_FILENO) == STDIN_FILENO, "a pipe for standard input");
    ::close (ends[0]);
    std::thread writer ([&]
    {
        for (size_t done = 0; done < size;)
        {
            const auto n = ::write (ends[1], data + done, size - done);
            if (n <= 0)
                break;
            done += (size_t) n;
        }
        ::close (ends[1]);
    });
    readAll ("-", size);

    // Whatever was not read goes nowhere: the writer's end breaks.
    const auto nothing = ::open ("/dev/null", O_RDONLY);
    ::dup2 (nothing, STDIN_FILENO);
    ::close (nothing);
    writer.join();
    return 0;
}
