/*
 * Turns file names from the system's bytes into juce::String and back, and makes file system calls
 * with those same bytes. nameOf() relies on validSequence() to tell text from bytes that must be
 * escaped; bytesOf() and jsonOf() undo this through replaceEscapes() and differ only in what they
 * write for an escaped byte. The stat, mkdir and open calls get their names from path(), so a name
 * that came in through nameOf() goes back to the system unchanged.
 */
#include "Names.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fenlux
{

namespace
{
    constexpr juce::juce_wchar escapedByte = 0xdc00;   // U+DC80..U+DCFF: the bytes 0x80..0xff

    /** The length of the valid UTF-8 sequence at p (Unicode's rules: no overlong forms, no
        surrogates, nothing past U+10FFFF), or 0. */
    size_t validSequence (const unsigned char* p, size_t left, juce::juce_wchar& c)
    {
        // The bound is tested before the byte is read, so a sequence cut off by the end of the
        // name is invalid and its bytes are escaped one at a time.
        const auto continuation = [&] (size_t i) { return i < left && (p[i] & 0xc0) == 0x80; };

        if (p[0] < 0x80)
        {
            c = p[0];
            return 1;
        }
        if (p[0] >= 0xc2 && p[0] <= 0xdf && continuation (1))
        {
            c = ((juce::juce_wchar) (p[0] & 0x1f) << 6) | (p[1] & 0x3f);
            return 1 + 1;
        }
        if (p[0] >= 0xe0 && p[0] <= 0xef && continuation (1) && continuation (2))
        {
            c = ((juce::juce_wchar) (p[0] & 0x0f) << 12) | ((juce::juce_wchar) (p[1] & 0x3f) << 6) | (p[2] & 0x3f);
            // E0 80 80 passes the byte patterns above but is an overlong zero. ED B2 80 would
            // decode to 0xdc80, itself an escape; because it is refused, nameOf() escapes its
            // three bytes separately and a name holding them still comes back exact.
            return c >= 0x800 && (c < 0xd800 || c > 0xdfff) ? 3 : 0;
        }
        if (p[0] >= 0xf0 && p[0] <= 0xf4 && continuation (1) && continuation (2) && continuation (3))
        {
            c = ((juce::juce_wchar) (p[0] & 0x07) << 18) | ((juce::juce_wchar) (p[1] & 0x3f) << 12)
                | ((juce::juce_wchar) (p[2] & 0x3f) << 6) | (p[3] & 0x3f);
            return c >= 0x10000 && c <= 0x10ffff ? 4 : 0;
        }
        return 0;
    }

    /** An escaped byte as JUCE holds it in UTF-8 (ED B2 80 to ED B3 BF): its value, or -1. */
    int escapedAt (const std::string& utf8, size_t i)
    {
        const auto b = [&] (size_t k) { return (unsigned char) utf8[i + k]; };
        // The Latin-1 byte E9 travels as U+DCE9, stored as ED B3 A9, and comes back as 0x80 + (1
        // << 6) + 0x29 = 0xe9.
        if (i + 2 < utf8.size() && b (0) == 0xed && (b (1) == 0xb2 || b (1) == 0xb3) && (b (2) & 0xc0) == 0x80)
            return 0x80 + ((b (1) - 0xb2) << 6) + (b (2) & 0x3f);
        return -1;
    }

    template <typename Replace>
    std::string replaceEscapes (const juce::String& text, Replace&& replace)
    {
        const std::string utf8 (text.toRawUTF8(), text.getNumBytesAsUTF8());
        std::string out;
        out.reserve (utf8.size());
        for (size_t i = 0; i < utf8.size();)
        {
            // ED is never a continuation byte in UTF-8, so a match cannot begin inside another
            // character and the rest can be copied byte by byte.
            if (const auto byte = escapedAt (utf8, i); byte >= 0)
            {
                replace (out, byte);
                i += 3;
            }
            else
            {
                out += utf8[i++];
            }
        }
        return out;
    }

    std::string path (const juce::File& f)  { return bytesOf (f.getFullPathName()); }
}

juce::String nameOf (const std::string& bytes)
{
    std::vector<juce::juce_wchar> characters;
    characters.reserve (bytes.size() + 1);
    const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
    for (size_t i = 0; i < bytes.size();)
    {
        juce::juce_wchar c = 0;
        if (const auto n = validSequence (p + i, bytes.size() - i, c); n > 0)
        {
            characters.push_back (c);
            i += n;
        }
        else
        {
            // validSequence() accepts what is below 0x80, so this byte is 0x80 or more. Only one
            // byte is consumed, since a valid sequence may begin at the next.
            characters.push_back (escapedByte + p[i++]);
        }
    }
    characters.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (characters.data()));
}

std::string bytesOf (const juce::String& text)
{
    return replaceEscapes (text, [] (std::string& out, int byte) { out += (char) byte; });
}

std::string jsonOf (const juce::String& jsonText)
{
    return replaceEscapes (jsonText, [] (std::string& out, int byte)
    {
        char escape[8];
        // Two hex digits hold 0x80 to 0xff: 0xe9 gives six characters and a terminator, within the
        // eight. The text is already JSON, so this backslash is not escaped again.
        std::snprintf (escape, sizeof (escape), "\\udc%02x", byte);
        out += escape;
    });
}

juce::File currentFolder()
{
    std::vector<char> buffer (4096);
    while (::getcwd (buffer.data(), buffer.size()) == nullptr && errno == ERANGE)
        buffer.resize (buffer.size() * 2);
    return juce::File (nameOf (buffer.data()));
}

juce::File fileNamed (const std::string& argument)
{
    return currentFolder().getChildFile (nameOf (argument));
}

bool exists (const juce::File& f)
{
    struct stat st {};
    // stat follows symbolic links, so a link whose target is gone counts as not existing.
    return ::stat (path (f).c_str(), &st) == 0;
}

bool isFolder (const juce::File& f)
{
    struct stat st {};
    return ::stat (path (f).c_str(), &st) == 0 && S_ISDIR (st.st_mode);
}

juce::String makeFolder (const juce::File& folder)
{
    if (isFolder (folder))
        return {};
    // The recursion makes the topmost absent folder first and stops at a folder that exists, or at
    // the root, which is its own parent.
    if (const auto parent = folder.getParentDirectory(); parent != folder)
        if (const auto why = makeFolder (parent); why.isNotEmpty())
            return why;
    if (::mkdir (path (folder).c_str(), 0777) != 0 && errno != EEXIST)
        return nameOf (std::strerror (errno));
    return {};
}

juce::MemoryBlock readWholeFile (const juce::File& file)
{
    const auto fd = ::open (path (file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw Problem { file.getFullPathName() + ": " + systemReason (errno) };

    juce::MemoryBlock data;
    char buffer[1 << 16];
    for (;;)
    {
        const auto got = ::read (fd, buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            // Saved first, because close() may change errno.
            const auto error = errno;
            ::close (fd);
            throw Problem { file.getFullPathName() + ": " + systemReason (error) };
        }
        if (got == 0)
            break;
        data.append (buffer, (size_t) got);
    }
    ::close (fd);
    return data;
}

} // namespace fenlux
