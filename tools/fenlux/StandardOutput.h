#pragma once

// Audio to standard output, which only goes forwards.

#include <sndfile.h>

#include <juce_core/juce_core.h>

namespace fenlux
{

/** A descriptor that only goes forwards (standard output, a pipe) as libsndfile's virtual I/O. The
    header goes out first; a WAV header with its sizes marked unknown (0xFFFFFFFF, as streaming
    tools write it). What libsndfile rewrites behind what has gone (the header at its close) is
    dropped; a seek ahead of it is filled with zeros. */
class StreamSink
{
public:
    StreamSink (int fd, bool isWav);

    SF_VIRTUAL_IO io() const;

    bool hasFailed() const  { return error != 0; }
    juce::int64 getPosition() const  { return emitted; }   // the bytes sent so far
    int getError() const    { return error; }   // errno of the failed write

private:
    static StreamSink& of (void* user)  { return *static_cast<StreamSink*> (user); }
    static sf_count_t length (void* user);
    static sf_count_t tell (void* user);
    static sf_count_t read (void*, sf_count_t, void*);
    static sf_count_t seek (sf_count_t offset, int whence, void* user);
    static sf_count_t write (const void* data, sf_count_t count, void* user);

    bool emit (const char* bytes, size_t count);

    const int fd;
    const bool isWav;
    juce::int64 emitted = 0, position = 0;
    int error = 0;
};

/** A WAV header's RIFF and data sizes marked unknown, in place. */
void markWavSizesUnknown (char* header, size_t size);

} // namespace fenlux
