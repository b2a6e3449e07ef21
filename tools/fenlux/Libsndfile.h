#pragma once

// What the reading and the writing side say about libsndfile's formats and failures.

#include <juce_core/juce_core.h>

#include <sndfile.h>

#include <functional>

namespace fenlux
{

/** 2^-31: a left-justified 32-bit integer as a float in [-1, 1), exact for every 24-bit sample. */
constexpr float fromInt32 = 1.0f / 2147483648.0f;

/** 2^-15: a left-justified 16-bit integer as a float, the same as it left-justified in 32 bits. */
constexpr float fromInt16 = fromInt32 * 65536.0f;

/** libsndfile's reason for the last failure, without its "System error : " or "Error : ". */
juce::String libraryReason (SNDFILE*);

/** Opens through `open` (a call of sf_open_virtual or sf_open_fd) one at a time: libsndfile keeps
    the reason an open failed in one global, so that in parallel another open could overwrite it.
    Returns the file, or nullptr with the reason in `whyNot`. */
SNDFILE* openOneAtATime (const std::function<SNDFILE* ()>& open, juce::String& whyNot);

/** "16-bit integer", "32-bit float", "Vorbis"... */
juce::String subtypeName (int format);

/** "WAV", "FLAC"... */
juce::String majorName (int format);

/** The word length of an integer format (8 to 32), or 0 for floating point and encoded ones. */
int integerBitsOf (int format);

/** libsndfile's version, for --version. */
juce::String soundFileLibraryVersion();

} // namespace fenlux
