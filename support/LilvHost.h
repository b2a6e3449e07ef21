#pragma once

// A small LV2 host on lilv, the library most Linux hosts load plug-ins with. It offers what
// JUCE-built (and most other) LV2 plug-ins require: URID map and unmap, options (sample rate and
// block lengths) and bounded block length. Parameters go in as patch:Set messages on the control
// atom port; control input ports can be set directly. It loads one bundle only, so what runs is
// the bundle named, whatever else is installed.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class LilvHost
{
public:
    LilvHost (const std::string& bundlePath, const std::string& pluginUri, double sampleRate, int maxBlockSize);
    ~LilvHost();

    LilvHost (const LilvHost&) = delete;
    LilvHost& operator= (const LilvHost&) = delete;

    /** Empty when the plug-in is instantiated and active; otherwise what went wrong. */
    const std::string& getError() const noexcept  { return error; }

    int getNumAudioInputs() const noexcept   { return (int) audioInputs.size(); }
    int getNumAudioOutputs() const noexcept  { return (int) audioOutputs.size(); }

    /** Sets a control input port by symbol; false if there is none. */
    bool setControl (const std::string& symbol, float value);
    /** Reads a control port (input or output) by symbol. */
    float getControl (const std::string& symbol) const;

    /** Queues a patch:Set of a float parameter (by its URI) for the start of the next run. */
    void setParameter (const std::string& parameterUri, float value);

    /** Runs one block in place; numSamples must not exceed the maximum block size. Returns the
        CPU time the plug-in's run call took, in nanoseconds. */
    double run (float* const* channels, int numChannels, int numSamples);

    /** Runs a whole signal through in blocks of blockSize frames (a shorter one last), staged in
        the host's own buffers a group of blocks at a time. Returns the CPU time of all the blocks
        but the first (which takes the queued messages), in nanoseconds, the clock read around each
        group: a thread's CPU clock costs a system call, as much as a short block's run itself, so
        reading it per block would time the clock. */
    double runThrough (const float* const* inputs, float* const* outputs, int numChannels, int numFrames, int blockSize);

private:
    LV2_URID map (const char* uri);
    static LV2_URID mapCallback (LV2_URID_Map_Handle, const char* uri);
    static const char* unmapCallback (LV2_URID_Unmap_Handle, LV2_URID urid);
    void writeControlMessages();
    void clearAtomOutputs();

    std::string error;
    LilvWorld* world = nullptr;
    const LilvPlugin* plugin = nullptr;
    LilvInstance* instance = nullptr;
    bool active = false;

    std::map<std::string, LV2_URID> uris;
    std::vector<std::string> uriNames { "" };
    LV2_URID_Map mapFeature { this, mapCallback };
    LV2_URID_Unmap unmapFeature { this, unmapCallback };

    float sampleRateValue = 0;
    int32_t minBlock = 1, maxBlock = 0, nominalBlock = 0;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> featureStorage;
    std::vector<const LV2_Feature*> features;

    std::vector<uint32_t> audioInputs, audioOutputs;
    std::vector<std::vector<float>> inputBuffers, outputBuffers;
    std::map<std::string, uint32_t> controlPorts;
    std::vector<float> controlValues;

    struct AtomPort
    {
        uint32_t index;
        bool isInput;
        std::vector<uint64_t> buffer;   // 8-byte aligned, as atoms must be
    };
    std::vector<AtomPort> atomPorts;

    std::vector<std::pair<LV2_URID, float>> pendingParameters;
    LV2_URID chunkType = 0;
};
