/*
 * Wraps a libsoxr stream: the constructor opens it or throws, process feeds it blocks and keeps
 * the result in buffers of its own, and an empty block at the end flushes it.
 */
#include "Resampler.h"

namespace fenlux
{

Resampler::Resampler (double fromRate, double toRate, int channels)
    : ratio (toRate / fromRate), numChannels (channels), output ((size_t) channels), outputPointers ((size_t) channels)
{
    const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const auto quality = soxr_quality_spec (SOXR_VHQ, 0);
    soxr_error_t error = nullptr;
    soxr = soxr_create (fromRate, toRate, (unsigned) channels, &error, &io, &quality, nullptr);
    if (soxr == nullptr || error != nullptr)
        throw Problem { "cannot resample from " + juce::String (fromRate) + " to " + juce::String (toRate) + " Hz: "
                        + juce::String (error != nullptr ? error : "libsoxr refused") };
}

Resampler::~Resampler()
{
    soxr_delete (soxr);
}

int Resampler::process (const float* const* channels, int numFrames)
{
    // Room for what this input makes, with what the filter held back (flushed at the end).
    const auto room = (size_t) (numFrames * ratio) + 4096 + (size_t) (8192 * ratio);
    // Going from 44100 to 48000 Hz, 512 frames get room for 557 + 4096 + 8916 = 13569. Resizing
    // may move the data, so the pointers are taken again, and those from an earlier call no longer
    // hold.
    for (int ch = 0; ch < numChannels; ++ch)
    {
        output[(size_t) ch].resize (room);
        outputPointers[(size_t) ch] = output[(size_t) ch].data();
    }

    size_t made = 0;
    // A null input tells libsoxr that the audio has ended.
    const auto error = soxr_process (soxr, numFrames > 0 ? (soxr_in_t) channels : nullptr, (size_t) numFrames, nullptr,
                                     (soxr_out_t) outputPointers.data(), room, &made);
    if (error != nullptr)
        throw Problem { "cannot resample: " + juce::String (error) };
    // Only this many frames are valid; the buffers are longer.
    return (int) made;
}

juce::String Resampler::version()
{
    return soxr_version();
}

} // namespace fenlux
