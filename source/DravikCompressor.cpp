#include "DravikCompressor.h"
#include "DravikCompressorEditor.h"
#include "ParameterKinds.h"
#include "ParameterTexts.h"
#include "StateDocument.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

using namespace fenlux::parameters;
using namespace fenlux::state;

namespace
{
    // The audio thread's reads of the parameters' atomic values.
    bool isOn (const std::atomic<float>& value) noexcept     { return value.load (std::memory_order_relaxed) > 0.5f; }
    // A choice index, truncated. A host that sends NaN to a choice leaves NaN in its value, which
    // no cast may turn into an index: anything outside the lists reads as the first entry.
    int indexOf (const std::atomic<float>& value) noexcept
    {
        const auto v = value.load (std::memory_order_relaxed);
        return v > 0.0f && v < 64.0f ? (int) v : 0;
    }
    float valueOf (const std::atomic<float>& value) noexcept { return value.load (std::memory_order_relaxed); }
}

//==============================================================================
namespace
{
    using Reading = DravikCompressor::BlockSettings;
    using Topology = DravikCompressor::CompressorEngine::Topology;
    using SidTarget = DravikCompressor::CompressorEngine::SidTarget;

    /** A parameter, declared once: its ID, name, range (a switch's is 0 to 1, a choice's its
        entries), default (a switch's 0 or 1, a choice's index), texts, and what a block takes
        from its value. */
    struct ParameterRow
    {
        const char* id;
        const char* name;
        Span span;
        float defaultValue;
        juce::String (*text) (float, int);   // a continuous parameter's value text
        Unit unit;                           // what its typed values are in
        juce::StringArray choices;           // a choice's entries; "switch" for a switch
        void (*read) (Reading&, const std::atomic<float>&) noexcept;
        const char* label = "";
    };

    const juce::StringArray isSwitch { "switch" };

    /** Host order: IDs, automation and saved states depend on it. */
    const ParameterRow parameterRows[] = {
        { ParamIDs::threshold,    "Threshold",    { -40.0f, 20.0f, 0.1f },  -6.0f,   decibelText, Unit::decibels, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.threshold = valueOf (v); } },
        { ParamIDs::ratio,        "Ratio",        { 1.0f, 20.0f, 0.1f },    4.0f,    ratioText, Unit::ratio, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.ratio = valueOf (v); } },
        { ParamIDs::attack,       "Attack",       { 0.1f, 200.0f, 0.1f },   10.0f,   attackText, Unit::milliseconds, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.attack = valueOf (v); } },
        { ParamIDs::release,      "Release",      { 10.0f, 1000.0f, 1.0f }, 200.0f,  releaseText, Unit::milliseconds, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.release = valueOf (v); } },
        { ParamIDs::makeup,       "Makeup Gain",  { -20.0f, 20.0f, 0.1f },  0.0f,    decibelText, Unit::decibels, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.makeupDb = valueOf (v); } },
        { ParamIDs::knee,         "Hard Knee",    {}, 0.0f, nullptr, Unit::none, isSwitch,
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.hardKnee = isOn (v); } },
        { ParamIDs::kneeWidth,    "Knee Width",   { 0.0f, 24.0f, 0.1f },    9.0f,    decibelText, Unit::decibels, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.kneeWidth = valueOf (v); } },
        { ParamIDs::mode,         "RMS Mode",     {}, 0.0f, nullptr, Unit::none, isSwitch,
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.rmsMode = isOn (v); } },
        { ParamIDs::rmsWindowMs,  "Smoothing",    { 5.0f, 100.0f, 1.0f },   20.0f,   msText, Unit::milliseconds, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.rmsWindowMs = valueOf (v); }, "ms" },
        { ParamIDs::topology,     "Topology",     {}, 0.0f, nullptr, Unit::none, { "Feed-Forward", "Feedback" },
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.topology = (Topology) indexOf (v); } },
        { ParamIDs::scEnable,     "SC HPF",       {}, 1.0f, nullptr, Unit::none, isSwitch,
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.scEnable = isOn (v); } },
        { ParamIDs::scFreq,       "SC Freq",      { 0.0f, 500.0f, 0.0f, 0.5f }, 120.0f, hertzText, Unit::hertz, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.scFreq = valueOf (v); }, "Hz" },
        { ParamIDs::stereoLink,   "Stereo Link",  {}, 1.0f, nullptr, Unit::none, isSwitch,
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.stereoLink = isOn (v); } },
        { ParamIDs::linkMode,     "Link Mode",    {}, 1.0f, nullptr, Unit::none, { "Max", "Average" },
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.linkMax = indexOf (v) == 0; } },
        { ParamIDs::postSmoothMs, "Post Smooth",  { 0.0f, 20.0f, 0.1f },    2.0f,    postSmoothText, Unit::milliseconds, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.postSmoothMs = valueOf (v); } },
        { ParamIDs::progRelease,  "PD Release",   { 0.0f, 1.0f, 0.01f },    0.7f,    progReleaseText, Unit::fraction, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.progRelease = valueOf (v); } },
        { ParamIDs::outputZero,   "Output Level", {}, 0.0f, nullptr, Unit::none, { "+6 dBu", "-12 dBV" },
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.minus12dBV = indexOf (v) != 0; } },
        { ParamIDs::sidAmount,    "SID",          { 0.0f, 1.0f, 0.0f },     0.0f,    sidAmountText, Unit::fraction, {},
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.sidAmount = valueOf (v); } },
        { ParamIDs::sidTarget,    "SID Target",   {}, 0.0f, nullptr, Unit::none, { "Threshold", "Attack", "Release" },
          [] (Reading& b, const std::atomic<float>& v) noexcept { b.engine.sidTarget = (SidTarget) std::min (indexOf (v), 2); } },
    };

    static_assert (std::size (parameterRows) == ParamIDs::all.size());
}

//==============================================================================
juce::AudioProcessorValueTreeState::ParameterLayout DravikCompressor::createParameterLayout()
{
    std::vector<std::unique_ptr<juce::RangedAudioParameter>> parameters;

    for (size_t i = 0; i < std::size (parameterRows); ++i)
    {
        const auto& row = parameterRows[i];
        jassert (juce::String (row.id) == ParamIDs::all[i]);   // the rows are in host order

        if (row.choices == isSwitch)
            parameters.push_back (switchParameter (row.id, row.name, row.defaultValue > 0.5f));
        else if (! row.choices.isEmpty())
            parameters.push_back (choiceParameter (row.id, row.name, row.choices, (int) row.defaultValue));
        else
            parameters.push_back (floatParameter (row.id, row.name, row.span, row.defaultValue, row.text, row.label));
    }

    return { std::make_move_iterator (parameters.begin()), std::make_move_iterator (parameters.end()) };
}

DravikCompressor::BlockSettings DravikCompressor::readParameters() const noexcept
{
    BlockSettings b;
    for (size_t i = 0; i < values.size(); ++i)
        parameterRows[i].read (b, *values[i]);
    return b;
}

//==============================================================================
juce::AudioProcessor::BusesProperties DravikCompressor::busesOf (Variant variant)
{
    auto buses = BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                  .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
    return variant == Variant::sideChain ? buses.withInput ("Side Chain", juce::AudioChannelSet::stereo(), true) : buses;
}

DravikCompressor::DravikCompressor (Variant v)
    : AudioProcessor (busesOf (v)),
      apvts (*this, nullptr, stateTag, createParameterLayout()),
      variant (v)
{
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = apvts.getRawParameterValue (ParamIDs::all[i]);
}

DravikCompressor::~DravikCompressor() = default;

const juce::String DravikCompressor::getName() const
{
    return variant == Variant::sideChain ? "Dravik Compressor SC" : "Dravik Compressor";
}

void DravikCompressor::prepareToPlay (double sampleRate, int)
{
    engineL.prepare (sampleRate);
    engineR.prepare (sampleRate);
}

void DravikCompressor::releaseResources() {}

bool DravikCompressor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto monoOrStereo = [] (const juce::AudioChannelSet& set)
    {
        return set == juce::AudioChannelSet::mono() || set == juce::AudioChannelSet::stereo();
    };
    const auto in = layouts.getMainInputChannelSet();
    const auto sideChainFits = layouts.inputBuses.size() < 2 || layouts.inputBuses[1].isDisabled()
                               || monoOrStereo (layouts.inputBuses[1]);
    return in == layouts.getMainOutputChannelSet() && monoOrStereo (in) && sideChainFits;
}

// Runs on the host's audio thread: no locks, no allocation, no logging from here down.
void DravikCompressor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());

    // The main bus in place, and the side chain's channels after it where it is enabled and the
    // host's buffer holds them: a host that disables it gets the plug-in as FENLUX is.
    auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();
    const float* keys[2] {};

    if (getBusCount (true) > 1 && getBus (true, 1)->isEnabled())
    {
        const auto first = getMainBusNumInputChannels(), count = getBus (true, 1)->getNumberOfChannels();

        if (first + count <= numChannels)
            for (int ch = 0; ch < std::min (count, 2); ++ch)
                keys[ch] = buffer.getReadPointer (first + ch);

        numChannels = std::min (numChannels, first);
    }

    if (numChannels == 0 || numSamples == 0)
        return;

    const auto settings = readParameters();
    engineL.updateParameters (settings.engine);
    engineR.updateParameters (settings.engine);

    const auto outputGain = outputGainOf (settings);

    using KeyLink = CompressorEngine::KeyLink;
    auto* left = buffer.getWritePointer (0);
    auto* right = numChannels >= 2 ? buffer.getWritePointer (1) : nullptr;
    const auto link = ! settings.stereoLink ? KeyLink::own : (settings.linkMax ? KeyLink::max : KeyLink::average);

    CompressorEngine::process (engineL, engineR, left, right, numSamples, link, outputGain, keys[0], keys[1]);
}

float DravikCompressor::outputGainOf (const BlockSettings& settings) noexcept
{
    // "+6 dBu" is the engine's own reference; "-12 dBV" scales the output to that lower standard.
    constexpr float plus6dBu = 1.23f, minus12dBV = 0.316f;
    const auto makeupGain = juce::Decibels::decibelsToGain (settings.makeupDb);
    const auto reference = settings.minus12dBV ? minus12dBV : plus6dBu;
    return makeupGain * (reference / plus6dBu);
}

float DravikCompressor::getOutputGain() const noexcept
{
    return outputGainOf (readParameters());
}

float DravikCompressor::getGainReductionDb() const noexcept
{
    return std::min (engineL.getGainReductionDb(), engineR.getGainReductionDb());
}

//==============================================================================
double DravikCompressor::getTailLengthSeconds() const  { return 0.0; }
bool DravikCompressor::acceptsMidi() const             { return false; }
bool DravikCompressor::producesMidi() const            { return false; }

juce::AudioProcessorEditor* DravikCompressor::createEditor()  { return new DravikCompressorEditor (*this); }
bool DravikCompressor::hasEditor() const                      { return true; }

int DravikCompressor::getNumPrograms()                              { return 1; }
int DravikCompressor::getCurrentProgram()                           { return 0; }
void DravikCompressor::setCurrentProgram (int)                      {}
// The one factory program carries the name the Audio Unit client gives it, so that VST3 and LV2
// hosts list it as they list it there, not as an empty entry.
const juce::String DravikCompressor::getProgramName (int index)     { return index == 0 ? "Untitled" : juce::String(); }
void DravikCompressor::changeProgramName (int, const juce::String&) {}

//==============================================================================
void DravikCompressor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

std::unique_ptr<juce::XmlElement> DravikCompressor::readStateXml (const void* data, int sizeInBytes, juce::String* whyNot)
{
    // The envelope JUCE's copyXmlToBinary writes, read as getXmlFromBinary reads it, except that
    // the text must be well-formed UTF-8: on broken multi-byte sequences JUCE's XML reader can
    // step past the end of its string.
    constexpr juce::uint32 magic = 0x21324356;   // "VC2!"

    auto refuse = [whyNot] (const juce::String& reason) -> std::unique_ptr<juce::XmlElement>
    {
        if (whyNot != nullptr)
            *whyNot = reason;
        return {};
    };

    if (data == nullptr || sizeInBytes <= 8)
        return refuse ("it is " + juce::String (std::max (sizeInBytes, 0)) + " bytes long, shorter than any saved state");

    if (juce::ByteOrder::littleEndianInt (data) != magic)
        return refuse ("it does not start with the \"VC2!\" mark of a saved state");

    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

    if (length <= 0)
        return refuse ("its length field is zero or negative");

    const auto* text = static_cast<const char*> (data) + 8;
    const auto* end = std::find (text, text + std::min (length, sizeInBytes - 8), '\0');
    const auto numBytes = (int) (end - text);

    if (! isWellFormedUtf8 (text, numBytes) || ! hasNoLaterInstructions (text, numBytes)
        || ! hasWellFormedCharacterReferences (text, numBytes))
        return refuse ("its text is not an XML document in UTF-8");

    auto xml = juce::parseXML (juce::String::fromUTF8 (text, numBytes));

    if (xml == nullptr || ! hasUniqueAttributes (*xml))
        return refuse ("its text is not an XML document in UTF-8");

    if (! xml->getTagName().equalsIgnoreCase (stateTag))
        return refuse ("its XML holds <" + xml->getTagName() + ">, not the plug-in's <" + stateTag + ">");

    return xml;
}

void DravikCompressor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readStateXml (data, sizeInBytes);

    if (xml == nullptr)
        return;

    auto state = juce::ValueTree::fromXml (*xml);

    // Each value is read as typed text is (JUCE's own reader would overflow on a long exponent).
    // An element without a value, or with one no clamp can place ("nan"), sets its parameter to
    // the default. Writing the default in keeps it in every state saved from here on.
    for (auto element : state)
    {
        const auto id = element["id"].toString();

        if (auto* parameter = apvts.getParameter (id))
        {
            const auto v = element.hasProperty ("value") ? readTypedValue (id, element["value"].toString()).value_or (0.0)
                                                          : std::numeric_limits<double>::quiet_NaN();
            element.setProperty ("value", std::isnan (v) ? (double) parameter->convertFrom0to1 (parameter->getDefaultValue()) : v,
                                 nullptr);
        }
    }

    // Parameters the document does not name keep their current values. Their elements, appended in
    // ascending ID order, carry those values: an element without one would reset its parameter to
    // the default, now and whenever a state saved from here is restored.
    for (const auto& id : sortedParameterIDs())
    {
        if (! state.getChildWithProperty ("id", id).isValid())
        {
            juce::ValueTree element ("PARAM");
            element.setProperty ("id", id, nullptr);
            element.setProperty ("value", (double) apvts.getRawParameterValue (id)->load(), nullptr);
            state.appendChild (element, nullptr);
        }
    }

    apvts.replaceState (state);
}

std::vector<DravikCompressor::TypedUnit> DravikCompressor::typedUnitsOf (const juce::String& parameterID)
{
    for (const auto& row : parameterRows)
        if (parameterID == row.id)
            return fenlux::parameters::typedUnitsOf (row.unit);
    return {};
}

std::optional<double> DravikCompressor::readTypedValue (const juce::String& parameterID, const juce::String& typed, bool* isPlain)
{
    const auto text = withBoundedExponents (typed);
    const auto start = text.getCharPointer().findEndOfWhitespace();
    auto p = start;
    auto v = juce::CharacterFunctions::readDoubleValue (p);

    if (isPlain != nullptr)
        *isPlain = false;
    if (p == start)
        return {};

    // The longest unit word the rest starts with ("ms" before "s"), in any case: a value box
    // takes "0.5 sec" as it takes "0.5 s".
    const auto rest = juce::String (p).removeCharacters (" \t");
    std::optional<TypedUnit> unit;
    for (const auto& u : typedUnitsOf (parameterID))
        if (rest.startsWithIgnoreCase (juce::String::fromUTF8 (u.word)) && (! unit.has_value() || std::strlen (u.word) > std::strlen (unit->word)))
            unit = u;

    if (unit.has_value())
        v *= unit->scale;

    if (isPlain != nullptr)
    {
        const auto number = juce::String (start, p);
        *isPlain = number.containsOnly ("0123456789+-.eE") && number.containsAnyOf ("0123456789")
                   && (rest.isEmpty() || (unit.has_value() && rest.equalsIgnoreCase (juce::String::fromUTF8 (unit->word))));
    }
    return v;
}

//==============================================================================
// Each plug-in's shared code builds this file as its variant (FENLUX_SIDE_CHAIN).
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new DravikCompressor (FENLUX_SIDE_CHAIN ? DravikCompressor::Variant::sideChain : DravikCompressor::Variant::main);
}
