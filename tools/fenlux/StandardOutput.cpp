#include "StandardOutput.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace fenlux
{

StreamSink::StreamSink (int descriptor, bool wav) : fd (descriptor), isWav (wav)
{
}

SF_VIRTUAL_IO StreamSink::io() const
{
    return { length, seek, read, write, tell };
}

sf_count_t StreamSink::length (void* user)       { auto& s = of (user); return std::max (s.emitted, s.position); }
sf_count_t StreamSink::tell (void* user)         { return of (user).position; }
sf_count_t StreamSink::read (void*, sf_count_t, void*)  { return 0; }

sf_count_t StreamSink::seek (sf_count_t offset, int whence, void* user)
{
    auto& s = of (user);
    s.position = whence == SEEK_SET ? offset : (whence == SEEK_CUR ? s.position + offset : length (user) + offset);
    return s.position;
}

bool StreamSink::emit (const char* bytes, size_t count)
{
    for (const auto* p = bytes, *end = bytes + count; p < end;)
    {
        const auto n = ::write (fd, p, (size_t) (end - p));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        p += n;
    }
    emitted += (juce::int64) count;
    return true;
}

sf_count_t StreamSink::write (const void* data, sf_count_t count, void* user)
{
    auto& s = of (user);
    auto* bytes = static_cast<const char*> (data);
    const auto start = s.position;
    s.position += count;

    if (s.hasFailed())
        return 0;
    if (s.position <= s.emitted)
        return count;   // a rewrite of what has gone: streams cannot take it back

    // A write that starts ahead of what has gone leaves zeros in between.
    for (const std::vector<char> zeros (4096); s.emitted < start;)
        if (! s.emit (zeros.data(), (size_t) std::min<juce::int64> (start - s.emitted, (juce::int64) zeros.size())))
            return 0;

    std::vector<char> header;
    if (start == 0 && s.isWav && count >= 12)
    {
        header.assign (bytes, bytes + count);
        markWavSizesUnknown (header.data(), header.size());
        bytes = header.data();
    }

    const auto skip = s.emitted - start;   // what went already, of a write that overlaps it
    return s.emit (bytes + skip, (size_t) (count - skip)) ? count : 0;
}

void markWavSizesUnknown (char* header, size_t size)
{
    if (size < 12)
        return;
    std::memset (header + 4, 0xff, 4);
    for (size_t pos = 12; pos + 8 <= size;)
    {
        const auto chunkSize = (size_t) juce::ByteOrder::littleEndianInt (header + pos + 4);
        if (std::memcmp (header + pos, "data", 4) == 0)
        {
            std::memset (header + pos + 4, 0xff, 4);
            return;
        }
        pos += 8 + chunkSize + (chunkSize & 1);
    }
}

} // namespace fenlux
