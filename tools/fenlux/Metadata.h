#pragma once

// What a file holds besides its samples.

#include <juce_core/juce_core.h>

#include <sndfile.h>

#include <memory>
#include <vector>

namespace fenlux
{

/** What a file holds besides its samples, carried from input to output where both formats hold it:
    the broadcast extension (bext), text fields (LIST INFO, AIFF and Vorbis comments, ID3) and cue
    points or markers. */
struct Metadata
{
    typedef SF_BROADCAST_INFO_VAR (8192) Bext;   // libsndfile takes less than its own 16 K
    typedef SF_CUES_VAR (1024) Cues;

    std::shared_ptr<Bext> bext;
    std::shared_ptr<Cues> cues;
    std::vector<std::pair<int, juce::String>> strings;   // SF_STR_* type, UTF-8 text
};
} // namespace fenlux
