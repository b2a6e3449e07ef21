#include "Libsndfile.h"

#include <mutex>

namespace fenlux
{

juce::String libraryReason (SNDFILE* file)
{
    // Without libsndfile's "System error : " or "Error : " in front.
    auto reason = juce::String::fromUTF8 (sf_strerror (file)).trim();
    if (reason.contains (" : "))
        reason = reason.fromFirstOccurrenceOf (" : ", false, false);
    return reason.trimCharactersAtEnd (".");
}

SNDFILE* openOneAtATime (const std::function<SNDFILE* ()>& open, juce::String& whyNot)
{
    static std::mutex opening;
    const std::lock_guard<std::mutex> lock (opening);
    auto* file = open();
    if (file == nullptr)
        whyNot = libraryReason (nullptr);
    return file;
}

juce::String subtypeName (int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: return "8-bit integer";
        case SF_FORMAT_PCM_16:     return "16-bit integer";
        case SF_FORMAT_PCM_24:     return "24-bit integer";
        case SF_FORMAT_PCM_32:     return "32-bit integer";
        case SF_FORMAT_FLOAT:      return "32-bit float";
        case SF_FORMAT_DOUBLE:     return "64-bit float";
        case SF_FORMAT_ULAW:       return "mu-law";
        case SF_FORMAT_ALAW:       return "A-law";
        case SF_FORMAT_VORBIS:     return "Vorbis";
        case SF_FORMAT_OPUS:       return "Opus";
        case SF_FORMAT_MPEG_LAYER_I: case SF_FORMAT_MPEG_LAYER_II: case SF_FORMAT_MPEG_LAYER_III: return "MPEG";
        default:                   break;
    }

    SF_FORMAT_INFO info {};
    info.format = format & SF_FORMAT_SUBMASK;
    return sf_command (nullptr, SFC_GET_FORMAT_INFO, &info, sizeof (info)) == 0 ? juce::String (info.name) : juce::String ("encoded");
}

juce::String majorName (int format)
{
    SF_FORMAT_INFO info {};
    info.format = format & SF_FORMAT_TYPEMASK;
    if (sf_command (nullptr, SFC_GET_FORMAT_INFO, &info, sizeof (info)) != 0)
        return "audio";
    return juce::String (info.name).upToFirstOccurrenceOf (" (", false, false);
}

int integerBitsOf (int format)
{
    switch (format & SF_FORMAT_SUBMASK)
    {
        case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32: return 32;
        default:               return 0;
    }
}

juce::String soundFileLibraryVersion()
{
    char version[128] = {};
    sf_command (nullptr, SFC_GET_LIB_VERSION, version, sizeof (version));
    return version;
}

} // namespace fenlux
