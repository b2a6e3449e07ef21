/*
 * Checks the plugin's parameters as a host meets them: their order, ranges and defaults, the text
 * each value is shown as, and the value each typed text is read as. Tests build a
 * DravikCompressor, reach a parameter by its ID through apvts, and pass between three forms of a
 * value: real units (dB, ms, Hz), the normalised 0 to 1 that a host sends, and text. The small
 * helpers at the top make those conversions, so the tables below can be written in real units. The
 * later tests sweep whole ranges rather than chosen cases, looking for round trips that drift,
 * steps that miss their decimal value, and NaN getting through.
 */
#include "DravikCompressor.h"
#include "ProcessorHelpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace
{
    juce::RangedAudioParameter& param (DravikCompressor& c, const char* id)
    {
        auto* p = c.apvts.getParameter (id);
        EXPECT_NE (p, nullptr) << id;
        return *p;
    }

    // The value in the parameter's own units rather than 0 to 1, so it can be compared directly
    // with figures such as a threshold of -6.
    float real (DravikCompressor& c, const char* id)  { return helpers::realValue (c, id); }

    // The text for a value given in real units, without setting the parameter: getText takes a
    // normalised value, so the value is converted first. One instance can therefore serve many
    // cases.
    juce::String textOf (DravikCompressor& c, const char* id, float value, int maxLength = 1024)
    {
        auto& p = param (c, id);
        return p.getText (p.convertTo0to1 (value), maxLength);
    }

    /** What a host's text field does: text to normalised value, then set. */
    float typeInto (DravikCompressor& c, const char* id, const juce::String& text)
    {
        auto& p = param (c, id);
        p.setValueNotifyingHost (p.getValueForText (text));
        // Read back from the parameter rather than worked out from the text, so the result
        // includes the snapping and clamping that the set applies.
        return real (c, id);
    }
}

TEST (Parameters, AreTheNineteenInHostOrderWithTheirNamesRangesAndDefaults)
{
    // Picks which JUCE parameter class a row must have, and with it which of the row's columns are
    // compared.
    enum Kind { Float, Switch, Choice };

    struct Row
    {
        const char* id;
        const char* name;
        Kind kind;
        // All in real units. A step of 0 means a continuous range with no snapping. Step and skew
        // are compared for Float rows alone; for a Switch or Choice they only fill the column.
        float min, max, step, skew, def;
        const char* label;
        juce::StringArray choices;
    };

    // Row order is part of the check: the loop uses one index for this table, the host's parameter
    // list and ParamIDs::all, so moving a parameter in any one of them fails here.
    const Row table[] = {
        { "threshold",    "Threshold",    Float,  -40, 20,   0.1f,  1,    -6,   "", {} },
        { "ratio",        "Ratio",        Float,  1,   20,   0.1f,  1,    4,    "", {} },
        { "attack",       "Attack",       Float,  0.1f, 200, 0.1f,  1,    10,   "", {} },
        { "release",      "Release",      Float,  10,  1000, 1,     1,    200,  "", {} },
        { "makeup",       "Makeup Gain",  Float,  -20, 20,   0.1f,  1,    0,    "", {} },
        { "knee",         "Hard Knee",    Switch, 0,   1,    1,     1,    0,    "", {} },
        { "kneeWidth",    "Knee Width",   Float,  0,   24,   0.1f,  1,    9,    "", {} },
        { "mode",         "RMS Mode",     Switch, 0,   1,    1,     1,    0,    "", {} },
        { "rmsWindowMs",  "Smoothing",    Float,  5,   100,  1,     1,    20,   "ms", {} },
        { "topology",     "Topology",     Choice, 0,   1,    1,     1,    0,    "", { "Feed-Forward", "Feedback" } },
        { "scEnable",     "SC HPF",       Switch, 0,   1,    1,     1,    1,    "", {} },
        { "scFreq",       "SC Freq",      Float,  0,   500,  0,     0.5f, 120,  "Hz", {} },
        { "stereoLink",   "Stereo Link",  Switch, 0,   1,    1,     1,    1,    "", {} },
        { "linkMode",     "Link Mode",    Choice, 0,   1,    1,     1,    1,    "", { "Max", "Average" } },
        { "postSmoothMs", "Post Smooth",  Float,  0,   20,   0.1f,  1,    2,    "", {} },
        { "progRelease",  "PD Release",   Float,  0,   1,    0.01f, 1,    0.7f, "", {} },
        { "outputZero",   "Output Level", Choice, 0,   1,    1,     1,    0,    "", { "+6 dBu", "-12 dBV" } },
        { "sidAmount",    "SID",          Float,  0,   1,    0,     1,    0,    "", {} },
        { "sidTarget",    "SID Target",   Choice, 0,   2,    1,     1,    0,    "", { "Threshold", "Attack", "Release" } },
    };

    DravikCompressor c;
    const auto& params = c.getParameters();
    // These are ASSERTs because the loop indexes all three lists by the same i; with unequal
    // lengths it would read past the end of the shorter one.
    ASSERT_EQ (params.size(), 19);   // the design's nineteen
    ASSERT_EQ ((size_t) params.size(), ParamIDs::all.size());
    ASSERT_EQ (std::size (table), ParamIDs::all.size());

    for (int i = 0; i < params.size(); ++i)
    {
        const auto& row = table[i];
        SCOPED_TRACE (row.id);

        auto* p = dynamic_cast<juce::RangedAudioParameter*> (params[i]);
        ASSERT_NE (p, nullptr);
        EXPECT_EQ (p->getParameterID(), row.id);
        EXPECT_EQ (juce::String (ParamIDs::all[(size_t) i]), row.id);
        EXPECT_EQ (p->getVersionHint(), 0);
        // The argument is a maximum length, well above the longest name here, so no name is cut
        // before it is compared.
        EXPECT_EQ (p->getName (100), row.name);
        EXPECT_EQ (p->getLabel(), row.label);
        EXPECT_TRUE (p->isAutomatable());
        EXPECT_FALSE (p->isMetaParameter());
        EXPECT_FALSE (p->isOrientationInverted());
        EXPECT_EQ (p->getCategory(), juce::AudioProcessorParameter::genericParameter);

        const auto& range = p->getNormalisableRange();
        EXPECT_FLOAT_EQ (range.start, row.min);
        EXPECT_FLOAT_EQ (range.end, row.max);
        // The default is checked twice: as the parameter declares it, converted back from its
        // normalised form, and on the next line as the value a new instance actually holds.
        EXPECT_FLOAT_EQ (p->convertFrom0to1 (p->getDefaultValue()), row.def);
        EXPECT_FLOAT_EQ (real (c, row.id), row.def);

        switch (row.kind)
        {
            case Float:
                ASSERT_NE (dynamic_cast<juce::AudioParameterFloat*> (p), nullptr);
                EXPECT_FLOAT_EQ (range.interval, row.step);
                EXPECT_FLOAT_EQ (range.skew, row.skew);
                EXPECT_FALSE (range.symmetricSkew);
                break;
            case Switch:
                EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (p), nullptr);
                break;
            case Choice:
                auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p);
                ASSERT_NE (choice, nullptr);
                // Compares the order as well as the words. A choice's value is its index in this
                // list, so swapping "Feed-Forward" and "Feedback" would turn a stored 1 into the
                // other topology.
                EXPECT_EQ (choice->choices, row.choices);
                break;
        }
    }
}

TEST (Parameters, AFreshInstanceShowsTheseTexts)
{
    // In the order of ParamIDs::all, one text for each parameter; the size check below keeps the
    // loop inside this array.
    const char* expected[] = { "-6.0 dB", "4.0:1", "10.0 ms", "200 ms", "0.0 dB", "Off", "9.0 dB", "Off",
                               "20 ms", "Feed-Forward", "On", "120 Hz", "On", "Average", "2.0 ms", "70 %",
                               "+6 dBu", "0 %", "Threshold" };

    DravikCompressor c;
    ASSERT_EQ (std::size (expected), ParamIDs::all.size());
    for (int i = 0; i < c.getParameters().size(); ++i)
        EXPECT_EQ (c.getParameters()[i]->getCurrentValueAsText(), expected[i]) << ParamIDs::all[(size_t) i];
}

TEST (Parameters, ShowTheirValuesInTheirOwnUnits)
{
    struct Case { const char* id; float value; const char* text; };

    // Most of these sit where the format changes. Release goes from whole milliseconds to seconds
    // between 999 and 1000; a post smooth of 0 reads "Off" but its first step, 0.1, is a number.
    // The side-chain frequency truncates (120.9 gives 120), while SID rounds (0.125 is 12.5 %,
    // shown as 13).
    const Case cases[] = {
        { ParamIDs::threshold,    -40.0f,  "-40.0 dB" },
        { ParamIDs::ratio,        19.9f,   "19.9:1" },
        { ParamIDs::ratio,        20.0f,   "20.0:1" },
        { ParamIDs::attack,       0.1f,    "0.1 ms" },
        { ParamIDs::release,      999.0f,  "999 ms" },
        { ParamIDs::release,      1000.0f, "1.00 s" },
        { ParamIDs::kneeWidth,    0.0f,    "0.0 dB" },
        { ParamIDs::rmsWindowMs,  100.0f,  "100 ms" },
        { ParamIDs::scFreq,       120.9f,  "120 Hz" },
        { ParamIDs::scFreq,       500.0f,  "500 Hz" },
        { ParamIDs::postSmoothMs, 0.0f,    "Off" },
        { ParamIDs::postSmoothMs, 0.1f,    "0.1 ms" },
        { ParamIDs::progRelease,  0.0f,    "0 %" },
        { ParamIDs::progRelease,  1.0f,    "100 %" },
        { ParamIDs::sidAmount,    0.125f,  "13 %" },
        { ParamIDs::sidAmount,    1.0f,    "100 %" },
    };

    DravikCompressor c;
    for (const auto& k : cases)
        EXPECT_EQ (textOf (c, k.id, k.value), k.text) << k.id << " at " << k.value;

    // A host asking for a short text still gets all of it.
    EXPECT_EQ (textOf (c, ParamIDs::threshold, -6.0f, 2), "-6.0 dB");
}

TEST (Parameters, ProgramReleaseShowsAWholePercentageAtEveryStep)
{
    DravikCompressor c;
    // Most multiples of 0.01 have no exact float, so a percentage that was truncated instead of
    // rounded could show one less than k at some steps.
    for (int k = 0; k <= 100; ++k)
        EXPECT_EQ (textOf (c, ParamIDs::progRelease, (float) k * 0.01f), juce::String (k) + " %");
}

TEST (Parameters, SideChainFrequencyHasASquareLawMapping)
{
    DravikCompressor c;
    auto& p = param (c, ParamIDs::scFreq);
    // A skew of 0.5 squares the normalised position: 0.5 squared is 0.25, and 0.25 of 500 Hz is
    // 125 Hz. The default goes the other way: 120 / 500 is 0.24, whose square root, about 0.49, is
    // its normalised position.
    EXPECT_FLOAT_EQ (p.convertFrom0to1 (0.5f), 125.0f);
    EXPECT_NEAR (p.getDefaultValue(), std::sqrt (0.24f), 1.0e-6f);
}

TEST (Parameters, TypedTextIsReadSnappedAndClamped)
{
    struct Case { const char* id; const char* text; float value; };

    // Expected values are what the parameter holds afterwards, not the number typed: -12.34 snaps
    // to the 0.1 step, 99 stops at the top of the range, and text with no number ends at the
    // bottom (ratio 1, release 10). A bare number is in the parameter's own unit, so 250 is
    // milliseconds for release, and 0.3 is a fraction for program release, where 45 % is 0.45.
    const Case cases[] = {
        { ParamIDs::threshold,    "-0.04",      0.0f },
        { ParamIDs::threshold,    "-12.34 dB",  -12.3f },
        { ParamIDs::threshold,    "99",         20.0f },
        { ParamIDs::ratio,        "rubbish",    1.0f },
        { ParamIDs::ratio,        "8:1",        8.0f },
        { ParamIDs::release,      "rubbish",    10.0f },
        { ParamIDs::release,      "250 ms",     250.0f },
        { ParamIDs::release,      "250",        250.0f },
        { ParamIDs::release,      "1.50 s",     1000.0f },   // 1500 ms, clamped to the range
        { ParamIDs::release,      "0.5s",       500.0f },
        { ParamIDs::release,      "  0.25 S",   250.0f },
        { ParamIDs::postSmoothMs, "Off",        0.0f },
        { ParamIDs::progRelease,  "45 %",       0.45f },
        { ParamIDs::progRelease,  "45%",        0.45f },
        { ParamIDs::progRelease,  "0.3",        0.3f },
        { ParamIDs::sidAmount,    "13 %",       0.13f },
        { ParamIDs::sidAmount,    "0.5",        0.5f },
        { ParamIDs::scFreq,       "80 Hz",      80.0f },
        { ParamIDs::scFreq,       "0.2 kHz",    200.0f },    // every unit's scaled forms, on every
        { ParamIDs::attack,       "0.05 s",     50.0f },     // parameter in that unit
        { ParamIDs::attack,       "500 us",     0.5f },
        { ParamIDs::attack,       "20 msec",    20.0f },
        { ParamIDs::rmsWindowMs,  "0.05 sec",   50.0f },
        { ParamIDs::postSmoothMs, "0.01 S",     10.0f },
        { ParamIDs::attack,       "nan",        10.0f },     // not a number: the default, as from every road
        { ParamIDs::threshold,    "-inf",       -40.0f },
        { ParamIDs::threshold,    "1e99999999999",  20.0f },    // exponents past any int: out of range,
        { ParamIDs::threshold,    "-1E99999999999", -40.0f },   // however many digits they have
        { ParamIDs::threshold,    "5e-99999999999 dB", 0.0f },
        { ParamIDs::ratio,        "2.5e00000000000001", 20.0f }, // leading zeros count for nothing: 25
        { ParamIDs::threshold,    "1188888888E88888888888 1111", 20.0f },   // the fuzzer's find
        { ParamIDs::knee,         "on",         1.0f },
        { ParamIDs::topology,     "Feedback",   1.0f },
    };

    for (const auto& k : cases)
    {
        // A new instance for each case, so no value left by the case before can pass for this
        // one's result.
        DravikCompressor c;
        EXPECT_NEAR (typeInto (c, k.id, k.text), k.value, 1.0e-4f) << k.id << " <- '" << k.text << "'";
    }

    // A small negative that snaps to zero must not keep its sign, or the box would show "-0.0 dB".
    DravikCompressor c;
    typeInto (c, ParamIDs::threshold, "-0.04");
    EXPECT_EQ (param (c, ParamIDs::threshold).getCurrentValueAsText(), "0.0 dB");
}

// Confirming a value box unchanged must never move the parameter: every text a parameter shows
// reads back to the value it shows, and shows the same text again.
TEST (Parameters, EveryShownTextReadsBackToItsValue)
{
    // The tolerance is how much the shown text may lose, in real units. It is zero where the text
    // shows every step in full.
    struct Resolution { const char* id; float tolerance; };

    const Resolution floats[] = {
        { ParamIDs::threshold, 0.0f }, { ParamIDs::ratio, 0.0f }, { ParamIDs::attack, 0.0f }, { ParamIDs::release, 0.0f },
        { ParamIDs::makeup, 0.0f }, { ParamIDs::kneeWidth, 0.0f }, { ParamIDs::rmsWindowMs, 0.0f }, { ParamIDs::postSmoothMs, 0.0f },
        { ParamIDs::progRelease, 0.0f },
        { ParamIDs::scFreq, 1.0f },        // shown in whole hertz, truncated
        { ParamIDs::sidAmount, 0.005f },   // shown in whole percent, rounded
    };

    DravikCompressor c;

    for (const auto& f : floats)
    {
        auto& p = param (c, f.id);

        // 4001 evenly spaced normalised positions, both ends included.
        for (int i = 0; i <= 4000; ++i)
        {
            // Snapped to the parameter's step where it has one, so value is one the parameter can
            // really hold.
            const auto value = p.convertFrom0to1 ((float) i / 4000.0f);
            const auto text = p.getText (p.convertTo0to1 (value), 64);
            const auto readBack = p.convertFrom0to1 (p.getValueForText (text));

            // The relative part allows for float rounding on the way through 0 to 1, about 0.005
            // at 500. It vanishes at 0, so a parameter with zero tolerance must read its zero back
            // exactly.
            ASSERT_NEAR (readBack, value, f.tolerance + 1.0e-5f * std::abs (value)) << f.id << ": '" << text << "'";
            // Even where the text loses something, a second pass must lose nothing more: 120.9 Hz
            // shows 120, reads back as 120, and must then show 120 again, not 119.
            ASSERT_EQ (p.getText (p.convertTo0to1 (readBack), 64), text) << f.id;
            ASSERT_FALSE (text.startsWith ("-0.0 ")) << f.id;
        }
    }
}

// Each step lands on the float nearest its decimal value (an attack of 10 ms is 10, not 10.000001),
// so the engine and the saved state get the values the user sees.
TEST (Parameters, StepsLandOnTheirDecimalValues)
{
    DravikCompressor c;

    for (auto* id : ParamIDs::all)
    {
        auto* p = dynamic_cast<juce::AudioParameterFloat*> (c.apvts.getParameter (id));
        // Leaves out switches and choices, which fail the cast, and the continuous floats, whose
        // interval of 0 has no steps and would be divided by below.
        if (p == nullptr || p->range.interval <= 0.0f)
            continue;

        const auto& r = p->range;
        // Rounded, because the float division can fall just short of a whole number and truncation
        // would then miss the last step. Threshold, from -40 to 20 by 0.1, has 600.
        const auto steps = (int) std::lround ((r.end - r.start) / r.interval);
        // Decimal places needed to write one step: two for 0.01, one for 0.1, none for 1.
        const auto places = r.interval < 0.05f ? 2 : (r.interval < 0.5f ? 1 : 0);

        for (int k = 0; k <= steps; ++k)
        {
            // The decimal value written out, then read as the nearest float.
            char text[32];
            // The float 0.1 is not quite a tenth, and multiplying it by k would multiply the
            // error. Rounding the interval to hundredths in between gives the decimal step as a
            // double: step 3 of threshold is -40 + 3 * 0.1, written "-39.7".
            std::snprintf (text, sizeof (text), "%.*f", places, (double) r.start + k * std::round (r.interval * 100.0) / 100.0);
            const auto exact = std::strtof (text, nullptr);

            // An offset of 0.3 of a step is under half, so this step stays the nearest from either
            // side: 10.03 and 9.97 ms must both give exactly 10. The comparison is exact on
            // purpose, as a tolerance would let 10.000001 through.
            ASSERT_EQ (r.snapToLegalValue (exact + 0.3f * r.interval), exact) << id << " step " << k;
            ASSERT_EQ (r.snapToLegalValue (exact - 0.3f * r.interval), exact) << id << " step " << k;
        }
    }

    // A host sending NaN to a continuous parameter gets its default, as a saved state or typed
    // text with NaN does, never a NaN that the engine would run on. (Switches and choices: their
    // first entry, below.)
    for (auto* id : ParamIDs::all)
    {
        auto* p = c.apvts.getParameter (id);
        if (dynamic_cast<juce::AudioParameterFloat*> (p) == nullptr)
            continue;

        // Moves the parameter off its default first; otherwise a NaN that was simply ignored would
        // look the same as one replaced by the default.
        p->setValueNotifyingHost (1.0f);
        p->setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());
        // A NaN that got through fails here too, since NaN equals nothing, itself included.
        EXPECT_EQ (c.apvts.getRawParameterValue (id)->load(), p->convertFrom0to1 (p->getDefaultValue())) << id;
    }
}
