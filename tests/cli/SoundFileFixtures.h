#pragma once

// Audio files for the fenlux tests, written and read through libsndfile so that the samples are
// the exact integers or floats a file holds.

#include "FileHelpers.h"

#include <sndfile.h>

#include <functional>
#include <vector>

namespace fixtures
{

/** What a file holds, as libsndfile reads it. */
struct SoundFile
{
    SF_INFO info {};
    std::vector<int> integers;   // interleaved, left-justified in 32 bits
    std::vector<float> floats;   // interleaved
    bool ok = false;

    int format() const    { return info.format & SF_FORMAT_TYPEMASK; }
    int subtype() const   { return info.format & SF_FORMAT_SUBMASK; }
};

inline SoundFile readSoundFile (const juce::File& file, const std::function<void (SNDFILE*)>& inspect = {})
{
    SoundFile s;
    auto* f = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &s.info);
    if (f == nullptr)
        return s;

    // Read to the end rather than trusting the header: a streamed file may not know its length.
    const auto channels = (size_t) s.info.channels;
    std::vector<int> ints (4096 * channels);
    std::vector<float> floats (4096 * channels);
    for (sf_count_t n; (n = sf_readf_int (f, ints.data(), 4096)) > 0;)
        s.integers.insert (s.integers.end(), ints.begin(), ints.begin() + (std::ptrdiff_t) ((size_t) n * channels));
    s.ok = sf_seek (f, 0, SEEK_SET) == 0;
    for (sf_count_t n; (n = sf_readf_float (f, floats.data(), 4096)) > 0;)
        s.floats.insert (s.floats.end(), floats.begin(), floats.begin() + (std::ptrdiff_t) ((size_t) n * channels));
    s.info.frames = (sf_count_t) (s.integers.size() / channels);
    s.ok = s.ok && s.floats.size() == s.integers.size();
    if (inspect)
        inspect (f);
    sf_close (f);
    return s;
}

/** Writes interleaved integers (left-justified in 32 bits) or floats in a libsndfile format.
    `prepare` may add metadata before the samples go in. */
inline bool writeSoundFile (const juce::File& file, int format, int channels, int rate, const std::vector<int>* integers,
                            const std::vector<float>* floats, const std::function<void (SNDFILE*)>& prepare = {})
{
    SF_INFO info {};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    auto* f = sf_open (file.getFullPathName().toRawUTF8(), SFM_WRITE, &info);
    if (f == nullptr)
        return false;
    if (prepare)
        prepare (f);

    bool ok = true;
    if (integers != nullptr)
        ok = sf_writef_int (f, integers->data(), (sf_count_t) integers->size() / channels) == (sf_count_t) integers->size() / channels;
    if (floats != nullptr)
        ok = sf_writef_float (f, floats->data(), (sf_count_t) floats->size() / channels) == (sf_count_t) floats->size() / channels;
    return sf_close (f) == 0 && ok;
}

/** A stereo buffer interleaved. */
inline std::vector<float> interleave (const juce::AudioBuffer<float>& audio)
{
    std::vector<float> out ((size_t) (audio.getNumSamples() * audio.getNumChannels()));
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < audio.getNumChannels(); ++ch)
            out[(size_t) (i * audio.getNumChannels() + ch)] = audio.getSample (ch, i);
    return out;
}

} // namespace fixtures
