#pragma once

// A render's stream: the input read, run through the processor and written, on threads of their own.

#include "Key.h"
#include "Render.h"

#include <functional>

namespace fenlux
{

/** Streams the input through the processor into the output (or, without one, only measures what
    would be written), with a constant gain after the processor; keyed, where a key is given, by
    the key read in step with the input (through the processor's side-chain bus). Reading, processing and writing
    overlap in chunks of whole blocks, so the processor sees the blocks it would see in one pass,
    and memory stays the same whatever the length. `progress` hears how many seconds of audio are
    done, of how many (-1 when a stream does not say). */
Summary stream (DravikCompressor&, SoundInput&, SoundOutput*, const RenderOptions&, float gain, double outputRate,
                const std::function<void (double, double)>& progress, KeyInput* key = nullptr);

} // namespace fenlux
