#pragma once

// What the reading and the writing side say about libsndfile's formats and failures.

#include <juce_core/juce_core.h>

#include <sndfile.h>

namespace fenlux
{

/** 2^-31: a left-justified 32-bit integer as a float in [-1, 1), exact for every 24-bit sample. */
constexpr float fromInt32 = 1.0f / 2147483648.0f;

/** libsndfile's reason for the last failure, without its "System error : " or "Error : ". */
juce::String libraryReason (SNDFILE*);

/** "16-bit integer", "32-bit float", "Vorbis"... */
juce::String subtypeName (int format);

/** "WAV", "FLAC"... */
juce::String majorName (int format);

/** The word length of an integer format (8 to 32), or 0 for floating point and encoded ones. */
int integerBitsOf (int format);

/** libsndfile's version, for --version. */
juce::String soundFileLibraryVersion();

} // namespace fenlux
