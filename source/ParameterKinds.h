#pragma once

// The kinds of parameter the processor declares: continuous ones on ranges whose steps land on the
// decimals they name, and switches and choices that a host's NaN cannot break. Only
// DravikCompressor.cpp includes this header.

#include "DravikCompressor.h"

#include <cmath>

namespace fenlux::parameters
{

//==============================================================================
/** A linear or square-law range whose steps land exactly on the decimal values they name.
    Snapping in single precision would put an attack of 10 ms at 10.000001 (0.1 plus 99 steps
    of 0.1), which is then what the engine and the saved state get. Here the bounds and the step,
    all decimals with at most six places, are taken as such, and the result is the float nearest
    to the decimal value. NaN, which no clamp can place, goes to the default.
*/
struct Span { float min, max, step, skew = 1.0f; };

inline juce::NormalisableRange<float> makeRange (Span span, float defaultValue)
{
    const auto [min, max, step, skew] = span;
    const auto decimal = [] (double x) { return std::round (x * 1.0e6) / 1.0e6; };

    juce::NormalisableRange<float> range (min, max, nullptr, nullptr,
        [decimal, step = decimal (step), defaultValue] (float start, float end, float v)
        {
            if (std::isnan (v))
                return defaultValue;

            if (step > 0.0)
            {
                const auto first = decimal (start);
                v = (float) decimal (first + step * std::floor ((v - first) / step + 0.5));
            }

            return v <= start ? start : (v >= end ? end : v);
        });

    range.interval = step;
    range.skew = skew;
    return range;
}

inline std::unique_ptr<juce::AudioParameterFloat> floatParameter (const char* id, const juce::String& name,
                                                           Span span, float defaultValue,
                                                           juce::String (*toText) (float, int),
                                                           const juce::String& label = {})
{
    return std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { id, 0 }, name, makeRange (span, defaultValue), defaultValue,
        juce::AudioParameterFloatAttributes()
            .withLabel (label)
            .withStringFromValueFunction (toText)
            .withValueFromStringFunction ([id = juce::String (id), defaultValue] (const juce::String& text)
                                          {
                                              // Text without a number reads as 0, as JUCE reads it.
                                              const auto v = DravikCompressor::readTypedValue (id, text).value_or (0.0);
                                              return std::isnan (v) ? defaultValue : (float) v;
                                          }));
}

/** A JUCE switch or choice whose range sends NaN to the first entry. A host may send NaN as a
    normalised value; JUCE's own ranges for these kinds would keep it, and pass it on to the
    parameter tree, the audio thread and the saved state. (JUCE keeps the value these classes
    report to hosts private, so NaN cannot reach their default as it does a float's.) */
template <typename Parameter>
class NanSafe : public Parameter
{
public:
    template <typename... Args>
    explicit NanSafe (Args&&... args)
        : Parameter (std::forward<Args> (args)...), range (withNanToStart (Parameter::getNormalisableRange()))
    {
    }

    const juce::NormalisableRange<float>& getNormalisableRange() const override  { return range; }

private:
    static juce::NormalisableRange<float> withNanToStart (const juce::NormalisableRange<float>& r)
    {
        juce::NormalisableRange<float> safe (r.start, r.end,
            [r] (float, float, float proportion) { return r.convertFrom0to1 (proportion); },
            [r] (float, float, float value) { return r.convertTo0to1 (value); },
            [r] (float start, float, float value) { return std::isnan (value) ? start : r.snapToLegalValue (value); });
        safe.interval = r.interval;
        return safe;
    }

    const juce::NormalisableRange<float> range;
};

/** A switch reports off or on, so a NaN a host sent reads back as off. */
class Switch final : public NanSafe<juce::AudioParameterBool>
{
public:
    using NanSafe::NanSafe;

private:
    float getValue() const override  { return get() ? 1.0f : 0.0f; }
};

inline std::unique_ptr<juce::AudioParameterBool> switchParameter (const char* id, const juce::String& name, bool defaultValue)
{
    return std::make_unique<Switch> (juce::ParameterID { id, 0 }, name, defaultValue);
}

inline std::unique_ptr<juce::AudioParameterChoice> choiceParameter (const char* id, const juce::String& name,
                                                             const juce::StringArray& choices, int defaultIndex)
{
    return std::make_unique<NanSafe<juce::AudioParameterChoice>> (juce::ParameterID { id, 0 }, name, choices, defaultIndex);
}

} // namespace fenlux::parameters
