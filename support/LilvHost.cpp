/*
 * Loads one LV2 plug-in through lilv and runs it as a small host on the calling thread. The
 * constructor finds the plug-in, hands it options and features, connects every port and activates
 * it; if a step fails it leaves a message in error and the run methods then return 0. Control
 * values sit in memory the plug-in reads directly, while parameters are queued and travel as atom
 * messages with the next run. run processes one block in place, and runThrough a whole signal in
 * blocks; both return the CPU time spent in nanoseconds.
 */
#include "LilvHost.h"

#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/resize-port/resize-port.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <ctime>
#include <utility>

namespace
{
    // Frees its lilv node at the end of the scope, early returns included. Copying is deleted
    // because two owners would free the same node twice.
    struct Node
    {
        explicit Node (LilvNode* n) : node (n) {}
        ~Node() { lilv_node_free (node); }
        Node (const Node&) = delete;
        Node& operator= (const Node&) = delete;
        LilvNode* node;
    };

    // CPU time of the calling thread alone, so time spent preempted is not counted, nor is work
    // done on other threads.
    double threadCpuNanoseconds()
    {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec * 1.0e9 + (double) t.tv_nsec;
    }

    constexpr size_t defaultAtomCapacity = 65536;
}

LilvHost::LilvHost (const std::string& bundlePath, const std::string& pluginUri, double sampleRate, int maxBlockSize)
    : sampleRateValue ((float) sampleRate), maxBlock (maxBlockSize), nominalBlock (maxBlockSize)
{
    world = lilv_world_new();

    // lilv expects a bundle URI to end in a slash, so "/tmp/x.lv2" becomes "/tmp/x.lv2/" and a
    // path that has one already stays as it is.
    auto bundleDir = bundlePath;
    if (bundleDir.empty() || bundleDir.back() != '/')
        bundleDir += '/';

    Node bundleUri (lilv_new_file_uri (world, nullptr, bundleDir.c_str()));
    lilv_world_load_bundle (world, bundleUri.node);

    Node uri (lilv_new_uri (world, pluginUri.c_str()));
    plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri.node);

    if (plugin == nullptr)
    {
        error = "no plug-in " + pluginUri + " in " + bundlePath;
        return;
    }

    const auto atomInt = map (LV2_ATOM__Int);
    const auto atomFloat = map (LV2_ATOM__Float);
    // The entries point at members, so the values stay readable for as long as this object lives.
    // The all-zero entry ends the list.
    options = {
        { LV2_OPTIONS_INSTANCE, 0, map (LV2_PARAMETERS__sampleRate), sizeof (float), atomFloat, &sampleRateValue },
        { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), atomInt, &minBlock },
        { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), atomInt, &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__nominalBlockLength), sizeof (int32_t), atomInt, &nominalBlock },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr },
    };

    featureStorage = {
        { LV2_URID__map, &mapFeature },
        { LV2_URID__unmap, &unmapFeature },
        { LV2_OPTIONS__options, options.data() },
        { LV2_BUF_SIZE__boundedBlockLength, nullptr },
    };
    // LV2 takes an array of pointers ended by null. They point into featureStorage, which must not
    // be resized afterwards.
    for (auto& f : featureStorage)
        features.push_back (&f);
    features.push_back (nullptr);

    instance = lilv_plugin_instantiate (plugin, sampleRate, features.data());

    if (instance == nullptr)
    {
        error = "could not instantiate " + pluginUri;
        return;
    }

    Node audioPort (lilv_new_uri (world, LV2_CORE__AudioPort));
    Node controlPort (lilv_new_uri (world, LV2_CORE__ControlPort));
    Node atomPort (lilv_new_uri (world, LV2_ATOM__AtomPort));
    Node inputPort (lilv_new_uri (world, LV2_CORE__InputPort));
    Node minimumSize (lilv_new_uri (world, LV2_RESIZE_PORT__minimumSize));

    const auto numPorts = lilv_plugin_get_num_ports (plugin);
    // lilv fills in NaN where a port declares no default, hence the isnan test below.
    std::vector<float> mins (numPorts), maxs (numPorts), defaults (numPorts);
    lilv_plugin_get_port_ranges_float (plugin, mins.data(), maxs.data(), defaults.data());

    // Reserved up front: the plug-in keeps the addresses connected below.
    controlValues.assign (numPorts, 0.0f);
    inputBuffers.reserve (numPorts);
    outputBuffers.reserve (numPorts);
    atomPorts.reserve (numPorts);

    for (uint32_t i = 0; i < numPorts; ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, i);
        const bool isInput = lilv_port_is_a (plugin, port, inputPort.node);

        if (lilv_port_is_a (plugin, port, audioPort.node))
        {
            (isInput ? audioInputs : audioOutputs).push_back (i);
            auto& buffers = isInput ? inputBuffers : outputBuffers;
            buffers.emplace_back ((size_t) maxBlockSize, 0.0f);
            lilv_instance_connect_port (instance, i, buffers.back().data());
        }
        else if (lilv_port_is_a (plugin, port, controlPort.node))
        {
            // The plug-in is given this element's address, so a later setControl reaches it
            // without connecting again.
            controlValues[i] = std::isnan (defaults[i]) ? 0.0f : defaults[i];
            controlPorts[lilv_node_as_string (lilv_port_get_symbol (plugin, port))] = i;
            lilv_instance_connect_port (instance, i, &controlValues[i]);
        }
        else if (lilv_port_is_a (plugin, port, atomPort.node))
        {
            // At least 64 KiB, or more if the port asks for it. The size is rounded up to whole
            // 64-bit words, which also gives atoms their 8-byte alignment: a request for 100001
            // bytes makes 12501 words, or 100008 bytes.
            auto capacity = defaultAtomCapacity;
            if (auto* size = lilv_port_get (plugin, port, minimumSize.node))
            {
                capacity = std::max (capacity, (size_t) lilv_node_as_int (size));
                lilv_node_free (size);
            }

            atomPorts.push_back ({ i, isInput, std::vector<uint64_t> ((capacity + 7) / 8, 0) });
            lilv_instance_connect_port (instance, i, atomPorts.back().buffer.data());
        }
        else
        {
            lilv_instance_connect_port (instance, i, nullptr);
        }
    }

    // A control with this symbol starts at 1 whatever its declared default. Setting it after
    // connecting is early enough, as the plug-in has not run yet.
    if (auto enabled = controlPorts.find ("enabled"); enabled != controlPorts.end())
        controlValues[enabled->second] = 1.0f;

    lilv_instance_activate (instance);
    active = true;
}

LilvHost::~LilvHost()
{
    // Null after a failed construction, when only the world is left to free. Otherwise the
    // instance goes first, since the plug-in it came from belongs to the world.
    if (instance != nullptr)
    {
        if (active)
            lilv_instance_deactivate (instance);
        lilv_instance_free (instance);
    }

    lilv_world_free (world);
}

// The id is the URI's index in uriNames, which is what lets unmapCallback look it up directly. A
// URI seen before gets its earlier id back, so ids can be compared for equality.
LV2_URID LilvHost::map (const char* uri)
{
    if (auto it = uris.find (uri); it != uris.end())
        return it->second;

    const auto id = (LV2_URID) uriNames.size();
    uriNames.emplace_back (uri);
    uris.emplace (uri, id);
    return id;
}

LV2_URID LilvHost::mapCallback (LV2_URID_Map_Handle handle, const char* uri)
{
    return static_cast<LilvHost*> (handle)->map (uri);
}

const char* LilvHost::unmapCallback (LV2_URID_Unmap_Handle handle, LV2_URID urid)
{
    auto& names = static_cast<LilvHost*> (handle)->uriNames;
    // 0 is never a valid URID in LV2, so it gives null, as does an id not handed out yet.
    return urid > 0 && urid < names.size() ? names[urid].c_str() : nullptr;
}

// Stores the value as given, without clamping it to the port's range; the next run sees it. False
// if no control port has this symbol.
bool LilvHost::setControl (const std::string& symbol, float value)
{
    auto it = controlPorts.find (symbol);
    if (it == controlPorts.end())
        return false;

    controlValues[it->second] = value;
    return true;
}

// Output controls are in the same table, so this also reads what the plug-in wrote in its last
// run. NaN means the symbol is unknown.
float LilvHost::getControl (const std::string& symbol) const
{
    auto it = controlPorts.find (symbol);
    return it == controlPorts.end() ? std::nanf ("") : controlValues[it->second];
}

// Only queued here. Values go out in the order they were set, and two for the same parameter are
// both sent.
void LilvHost::setParameter (const std::string& parameterUri, float value)
{
    pendingParameters.emplace_back (map (parameterUri.c_str()), value);
}

// Needed before every run, because the plug-in replaces the size with that of what it wrote. The
// size leaves out the atom's own 8-byte header: 65536 bytes of buffer are announced as 65528.
void LilvHost::clearAtomOutputs()
{
    // An empty chunk of the buffer's capacity, for the plug-in to write into.
    if (chunkType == 0)
        chunkType = map (LV2_ATOM__Chunk);

    for (auto& port : atomPorts)
    {
        if (port.isInput)
            continue;

        auto* atom = reinterpret_cast<LV2_Atom*> (port.buffer.data());
        atom->size = (uint32_t) (port.buffer.size() * sizeof (uint64_t) - sizeof (LV2_Atom));
        atom->type = chunkType;
    }
}

void LilvHost::writeControlMessages()
{
    // A sequence holding the queued patch:Set messages (first atom input only); the outputs cleared.
    clearAtomOutputs();
    bool firstInput = true;

    for (auto& port : atomPorts)
    {
        if (! port.isInput)
            continue;

        const auto capacity = (uint32_t) (port.buffer.size() * sizeof (uint64_t));

        LV2_Atom_Forge forge;
        lv2_atom_forge_init (&forge, &mapFeature);
        lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (port.buffer.data()), capacity);

        LV2_Atom_Forge_Frame sequence;
        // Unit 0 means that time stamps count frames. The forge enlarges the sequence's size as
        // events are appended, until the pop below closes it.
        lv2_atom_forge_sequence_head (&forge, &sequence, 0);

        // Later atom inputs still get a valid sequence, but an empty one.
        if (std::exchange (firstInput, false))
        {
            for (const auto& [property, value] : pendingParameters)
            {
                LV2_Atom_Forge_Frame object;
                // Every message is stamped with frame 0, so it applies from the start of the
                // block.
                lv2_atom_forge_frame_time (&forge, 0);
                lv2_atom_forge_object (&forge, &object, 0, map (LV2_PATCH__Set));
                lv2_atom_forge_key (&forge, map (LV2_PATCH__property));
                lv2_atom_forge_urid (&forge, property);
                lv2_atom_forge_key (&forge, map (LV2_PATCH__value));
                lv2_atom_forge_float (&forge, value);
                lv2_atom_forge_pop (&forge, &object);
            }
            // Without this the same values would be sent again with each following block.
            pendingParameters.clear();
        }

        lv2_atom_forge_pop (&forge, &sequence);
    }
}

// Reads and overwrites the same channels. A block longer than maxBlock is refused with 0, as the
// port buffers hold no more than that.
double LilvHost::run (float* const* channels, int numChannels, int numSamples)
{
    if (instance == nullptr || numSamples > maxBlock)
        return 0.0;

    writeControlMessages();

    for (size_t c = 0; c < inputBuffers.size(); ++c)
    {
        // Plug-in inputs beyond the given channels repeat the last one, so mono audio feeds both
        // sides of a stereo plug-in.
        const auto* source = channels[std::min ((int) c, numChannels - 1)];
        std::copy (source, source + numSamples, inputBuffers[c].begin());
    }

    // Only the plug-in's own call is timed; copying and message writing stay outside.
    const auto start = threadCpuNanoseconds();
    lilv_instance_run (instance, (uint32_t) numSamples);
    const auto elapsed = threadCpuNanoseconds() - start;

    for (size_t c = 0; c < outputBuffers.size() && (int) c < numChannels; ++c)
        std::copy (outputBuffers[c].begin(), outputBuffers[c].begin() + numSamples, channels[c]);

    return elapsed;
}

// Inputs and outputs are separate here. The first block is processed but left out of the returned
// time, so a signal no longer than one block returns 0.
double LilvHost::runThrough (const float* const* inputs, float* const* outputs, int numChannels, int numFrames, int blockSize)
{
    if (instance == nullptr || blockSize < 1 || blockSize > maxBlock || numChannels < 1 || numFrames < 1)
        return 0.0;

    // The blocks go through in groups of about 8192 frames, staged in buffers that stay in cache as
    // a host's own buffers do, and the clock is read around each group.
    const auto groupFrames = std::max (1, 8192 / blockSize) * blockSize;
    // A group is a whole number of blocks: 512 gives 16 blocks or 8192 frames, 3000 gives 2 or
    // 6000, and 10000 gives a single block. Only the last block of the signal can therefore be
    // short.
    std::vector<std::vector<float>> in (audioInputs.size(), std::vector<float> ((size_t) groupFrames)),
                                    out (audioOutputs.size(), std::vector<float> ((size_t) groupFrames));

    auto runGroup = [&] (int from, int frames)
    {
        for (size_t c = 0; c < in.size(); ++c)
            std::copy_n (inputs[std::min ((int) c, numChannels - 1)] + from, frames, in[c].begin());

        const auto start = threadCpuNanoseconds();

        for (int pos = 0; pos < frames; pos += blockSize)
        {
            // Moving the ports along the staged audio avoids a copy per block inside the timed
            // stretch.
            for (size_t c = 0; c < in.size(); ++c)
                lilv_instance_connect_port (instance, audioInputs[c], in[c].data() + pos);
            for (size_t c = 0; c < out.size(); ++c)
                lilv_instance_connect_port (instance, audioOutputs[c], out[c].data() + pos);

            clearAtomOutputs();
            // With 1000 frames in blocks of 512, the second and last run gets 488.
            lilv_instance_run (instance, (uint32_t) std::min (blockSize, frames - pos));
        }

        const auto elapsed = threadCpuNanoseconds() - start;

        for (size_t c = 0; c < out.size() && (int) c < numChannels; ++c)
            std::copy_n (out[c].begin(), frames, outputs[c] + from);

        return elapsed;
    };

    writeControlMessages();
    // Takes the queued parameters, and its time is dropped on purpose: the sum below covers only
    // blocks without messages.
    runGroup (0, std::min (blockSize, numFrames));
    writeControlMessages();   // the messages went with the first block: empty sequences from here

    double elapsed = 0;
    for (int from = blockSize; from < numFrames; from += groupFrames)
        elapsed += runGroup (from, std::min (groupFrames, numFrames - from));

    // The staging buffers die on return, so the ports go back to the member buffers that run fills
    // and reads. Index c matches because the constructor added each port and its buffer together.
    for (size_t c = 0; c < audioInputs.size(); ++c)
        lilv_instance_connect_port (instance, audioInputs[c], inputBuffers[c].data());
    for (size_t c = 0; c < audioOutputs.size(); ++c)
        lilv_instance_connect_port (instance, audioOutputs[c], outputBuffers[c].data());

    return elapsed;
}
