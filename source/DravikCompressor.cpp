#include "DravikCompressor.h"
#include "DravikCompressorEditor.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined (__SSE2__) || defined (_M_X64)
 #define FENLUX_SSE2 1
 #include <emmintrin.h>
#else
 #define FENLUX_SSE2 0
#endif

namespace
{
    // Keys beyond this (about +300 dBFS) only come from broken input. Limiting them keeps the
    // square in the RMS detector, and so every state downstream, finite.
    constexpr float keyLimit = 1.0e15f;

    //==============================================================================
    // Value texts. A value box must read back what it shows, so every text below parses back to
    // its own value (to the precision shown) through readValue.

    juce::String fixed (float v, int decimals)  { return juce::String ((double) v, decimals); }
    juce::String general (float v)              { return juce::String ((double) v, 0); }

    juce::String decibelText (float v, int)     { return fixed (v, 1) + " dB"; }
    juce::String ratioText (float v, int)       { return fixed (v, 1) + ":1"; }
    juce::String attackText (float v, int)      { return fixed (v, 1) + " ms"; }
    juce::String msText (float v, int)          { return general (v) + " ms"; }

    // Whole hertz, truncated. A typed whole number comes back from the host's normalised (square
    // law) form up to a rounding step below itself; the small lift keeps it showing as typed.
    juce::String hertzText (float v, int)       { return juce::String ((int) (v + 1.0e-4f)) + " Hz"; }

    juce::String releaseText (float v, int)
    {
        return v >= 1000.0f ? fixed (v / 1000.0f, 2) + " s" : general (v) + " ms";
    }

    juce::String postSmoothText (float v, int)
    {
        return v <= 0.0f ? juce::String ("Off") : fixed (v, 1) + " ms";
    }

    juce::String progReleaseText (float v, int) { return general (v * 100.0f) + " %"; }

    juce::String sidAmountText (float v, int)
    {
        return juce::String ((int) std::lround (v * 100.0f)) + " %";
    }

    /** The text with every exponent of more than four digits (leading zeros aside) written as
        9999, which still reads as out of range. JUCE's number reader adds up exponent digits in
        an int with no bound, and a long run of them overflows it. */
    juce::String withBoundedExponents (const juce::String& text)
    {
        juce::String result;
        auto p = text.getCharPointer();

        while (! p.isEmpty())
        {
            const auto c = p.getAndAdvance();
            result += c;

            if (c != 'e' && c != 'E')
                continue;

            if (*p == '+' || *p == '-')
                result += p.getAndAdvance();

            while (*p == '0' && (p + 1).isDigit())
                ++p;

            auto digits = p;
            int numDigits = 0;
            while (digits.isDigit())
            {
                ++digits;
                ++numDigits;
            }

            if (numDigits > 4)
            {
                result += "9999";
                p = digits;
            }
        }

        return result;
    }

    /** Reads a typed value the way a host's text field means it: the number at the start, in the
        parameter's own unit unless the text goes on with "s" (seconds, where the unit is ms) or
        "%" (a percentage of 1). Text without a number reads as 0, and so does "nan", which would
        otherwise leave the parameter, and every block after it, without a value.
    */
    float readValue (const juce::String& typed, bool acceptsSeconds, bool acceptsPercent)
    {
        const auto text = withBoundedExponents (typed);
        auto p = text.getCharPointer();
        auto v = juce::CharacterFunctions::readDoubleValue (p);

        if (std::isnan (v))
            return 0.0f;

        const auto unit = juce::String (p).trimStart();

        if (acceptsSeconds && unit.startsWithIgnoreCase ("s"))
            v *= 1000.0;
        else if (acceptsPercent && unit.startsWithChar ('%'))
            v /= 100.0;

        return (float) v;
    }

    //==============================================================================
    /** A linear or square-law range whose steps land exactly on the decimal values they name.
        Snapping in single precision would put an attack of 10 ms at 10.000001 (0.1 plus 99 steps
        of 0.1), which is then what the engine and the saved state get. Here the bounds and the step,
        all decimals with at most six places, are taken as such, and the result is the float nearest
        to the decimal value. NaN, which no clamp can place, goes to the minimum.
    */
    juce::NormalisableRange<float> makeRange (float min, float max, float step, float skew = 1.0f)
    {
        const auto decimal = [] (double x) { return std::round (x * 1.0e6) / 1.0e6; };

        juce::NormalisableRange<float> range (min, max, nullptr, nullptr,
            [decimal, step = decimal (step)] (float start, float end, float v)
            {
                if (std::isnan (v))
                    return start;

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

    std::unique_ptr<juce::AudioParameterFloat> floatParameter (const char* id, const juce::String& name,
                                                               juce::NormalisableRange<float> range, float defaultValue,
                                                               juce::String (*toText) (float, int),
                                                               const juce::String& label = {},
                                                               bool acceptsSeconds = false, bool acceptsPercent = false)
    {
        return std::make_unique<juce::AudioParameterFloat> (
            juce::ParameterID { id, 0 }, name, range, defaultValue,
            juce::AudioParameterFloatAttributes()
                .withLabel (label)
                .withStringFromValueFunction (toText)
                .withValueFromStringFunction ([acceptsSeconds, acceptsPercent] (const juce::String& text)
                                              {
                                                  return readValue (text, acceptsSeconds, acceptsPercent);
                                              }));
    }

    /** A JUCE switch or choice whose range sends NaN to the first entry. A host may send NaN as a
        normalised value; JUCE's own ranges for these kinds would keep it, and pass it on to the
        parameter tree, the audio thread and the saved state. */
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

    std::unique_ptr<juce::AudioParameterBool> switchParameter (const char* id, const juce::String& name, bool defaultValue)
    {
        return std::make_unique<Switch> (juce::ParameterID { id, 0 }, name, defaultValue);
    }

    std::unique_ptr<juce::AudioParameterChoice> choiceParameter (const char* id, const juce::String& name,
                                                                 const juce::StringArray& choices, int defaultIndex)
    {
        return std::make_unique<NanSafe<juce::AudioParameterChoice>> (juce::ParameterID { id, 0 }, name, choices, defaultIndex);
    }

    const juce::StringArray& sortedParameterIDs()
    {
        static const auto ids = []
        {
            juce::StringArray a (ParamIDs::all.data(), (int) ParamIDs::all.size());
            a.sort (false);
            return a;
        }();
        return ids;
    }

    /** UTF-8 as the Unicode standard defines it well formed: each lead byte followed by the
        right number of continuation bytes (10xxxxxx), no overlong forms, no surrogates, nothing
        past U+10FFFF. (JUCE's own check lets bad continuation bytes through.) */
    bool isWellFormedUtf8 (const char* text, int numBytes) noexcept
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (text);

        for (int i = 0; i < numBytes;)
        {
            const auto lead = bytes[i];
            int extra = 0;
            unsigned char low = 0x80, high = 0xbf;   // the allowed range of the first continuation byte

            if (lead < 0x80)                     extra = 0;
            else if (lead >= 0xc2 && lead <= 0xdf) extra = 1;
            else if (lead == 0xe0)               { extra = 2; low = 0xa0; }
            else if (lead == 0xed)               { extra = 2; high = 0x9f; }
            else if (lead >= 0xe1 && lead <= 0xef) extra = 2;
            else if (lead == 0xf0)               { extra = 3; low = 0x90; }
            else if (lead == 0xf4)               { extra = 3; high = 0x8f; }
            else if (lead >= 0xf1 && lead <= 0xf3) extra = 3;
            else                                 return false;

            if (i + extra >= numBytes && extra > 0)
                return false;

            for (int k = 1; k <= extra; ++k)
            {
                const auto b = bytes[i + k];
                if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xbf))
                    return false;
            }

            i += extra + 1;
        }

        return true;
    }

    /** True unless a processing instruction ("<?...") follows the XML declaration. Inside an
        element, JUCE's reader loops for ever on one that is followed by text ("<a><?p?> x</a>"):
        it skips the instruction, finds text, steps back to read it and meets the instruction again.
        A saved state holds no instruction but its leading declaration. */
    bool hasNoLaterInstructions (const char* text, int numBytes)
    {
        const std::string_view t (text, (size_t) numBytes);
        auto from = t.find_first_not_of (" \t\r\n");

        if (from != std::string_view::npos && t.compare (from, 2, "<?") == 0)
        {
            const auto end = t.find ("?>", from + 2);

            if (end == std::string_view::npos)
                return false;

            from = end + 2;
        }

        return from == std::string_view::npos || t.find ("<?", from) == std::string_view::npos;
    }

    /** XML allows an attribute only once per element; JUCE's reader keeps repeats. An element with
        two ids would name one parameter to one reader and another to the next, so a document
        with repeats is refused, as an XML reader that checks well-formedness refuses it. */
    bool hasUniqueAttributes (const juce::XmlElement& element)
    {
        const auto numAttributes = element.getNumAttributes();

        for (int i = 0; i < numAttributes; ++i)
            for (int k = i + 1; k < numAttributes; ++k)
                if (element.getAttributeName (i) == element.getAttributeName (k))
                    return false;

        for (const auto* child : element.getChildIterator())
            if (! hasUniqueAttributes (*child))
                return false;

        return true;
    }

    // The smoothing weights, 1 - exp(-1 / (T in samples)), each written once, so that a weight
    // worked out for a whole block and one worked out for a single sample are the same number.
    float attackWeightFor (float attackMs, float fs) noexcept
    {
        return 1.0f - std::exp (-1.0f / (attackMs * 0.001f * fs));
    }

    float peakReleaseWeightFor (float releaseMs, float fs) noexcept
    {
        return 1.0f - std::exp (-1.0f / (0.001f * releaseMs * fs));
    }

    /** The gain's release time: shortened by up to 65 % as the target's depth (0 to 1, full at
        24 dB of reduction) grows, in proportion to the program-dependent amount. */
    inline float effectiveRelease (float releaseMs, float amount, float depth) noexcept
    {
        return (1.0f - amount) * releaseMs + (1.0f - 0.65f * depth) * releaseMs * amount;
    }

    float gainReleaseWeightFor (float releaseMs, float amount, float depth, float fs) noexcept
    {
        return 1.0f - std::exp (-1.0f / (effectiveRelease (releaseMs, amount, depth) * 0.001f * fs));
    }

    /** The key as the detector takes it. A NaN or infinite key would stay in every recursive
        state for good: it counts as silence, so that once the bad samples have passed,
        processing goes on unharmed. */
    inline float limitedKey (float key) noexcept
    {
        return std::isfinite (key) ? std::min (std::max (key, -keyLimit), keyLimit) : 0.0f;
    }

    /** A linked pair's key: the louder of the two channels, or their mean, rectified. */
    inline float linkedKey (float left, float right, bool louder) noexcept
    {
        left = std::abs (left);
        right = std::abs (right);
        return louder ? std::max (left, right) : (left + right) * 0.5f;
    }

    /** How far the SID band moves its target, 0 to 1, from its envelope and the SID amount. */
    inline float sidModulation (float depth, float envelope) noexcept
    {
        return depth * std::min (std::max (4.0f * envelope, 0.0f), 1.0f);
    }

    /** The attack and release times as the SID band shortens them, by up to 80 %. */
    inline float modulatedAttack (float attackMs, float s) noexcept
    {
        return std::min (std::max (attackMs * (1.0f - 0.8f * s), 0.1f), 200.0f);
    }

    inline float modulatedRelease (float releaseMs, float s) noexcept
    {
        return std::min (std::max (releaseMs * (1.0f - 0.8f * s), 10.0f), 3000.0f);
    }

    //==============================================================================
    // The block passes' vector loops are built for plain x86-64 (SSE2) and again for AVX2 and
    // AVX-512, and the loader picks the widest this CPU runs. The results are the same numbers:
    // each lane does the same operations, and fused multiply-adds stay off.
   #ifndef FENLUX_RUNTIME_DISPATCH
    #define FENLUX_RUNTIME_DISPATCH 1
   #endif

   #if FENLUX_RUNTIME_DISPATCH && defined (__x86_64__) && defined (__linux__) && (defined (__GNUC__) || defined (__clang__))
    #define FENLUX_VECTOR_CLONES __attribute__ ((target_clones ("default", "avx2", "avx512f")))
   #else
    #define FENLUX_VECTOR_CLONES
   #endif

    //==============================================================================
    // Exponentials and logarithms for the block passes. Each is worked out in double precision
    // and rounded to float once, so it gives the float nearest the true value, as the C library's
    // expf and powf do (they, too, round a double result once). Written as plain arithmetic on
    // numbers and their bit patterns, so that loops over them vectorise, on any SIMD width.

    template <typename To, typename From>
    To bitCast (From from) noexcept
    {
        static_assert (sizeof (To) == sizeof (From));
        To to;
        std::memcpy (&to, &from, sizeof (to));
        return to;
    }

    /** 1/k!, the Taylor coefficients of e^x. */
    constexpr double inverseFactorials[] = { 1.0, 1.0, 1.0 / 2, 1.0 / 6, 1.0 / 24, 1.0 / 120, 1.0 / 720, 1.0 / 5040,
                                             1.0 / 40320, 1.0 / 362880, 1.0 / 3628800 };

    /** The Taylor polynomial of e^x of the given degree, by Horner's rule. */
    template <int degree>
    inline double taylorExp (double x) noexcept
    {
        auto p = inverseFactorials[degree];
        for (int k = degree - 1; k >= 0; --k)
            p = p * x + inverseFactorials[k];
        return p;
    }

    /** e^y for y from -700 to 700: y = n ln 2 + r with |r| <= ln 2 / 2, e^r from its Taylor
        polynomial, 2^n put straight into the exponent bits. Degree 10 is exact to 1e-13, 7 to 6e-9. */
    template <int degree = 10>
    inline double exponential (double y) noexcept
    {
        constexpr double log2e = 1.4426950408889634, ln2 = 0.6931471805599453;
        constexpr double shifter = 6755399441055744.0;   // 1.5 * 2^52: adding it rounds to a whole number,
                                                         // which then sits in the low bits
        const auto shifted = y * log2e + shifter;
        const auto n = shifted - shifter;
        const auto r = y - n * ln2;

        const auto twoToTheN = bitCast<double> ((bitCast<std::uint64_t> (shifted) << 52) + (std::uint64_t (1023) << 52));
        return taylorExp<degree> (r) * twoToTheN;
    }

    /** log10 of a positive, normal float. x = m 2^e with m from sqrt(1/2) to sqrt(2); ln m from
        the series of atanh ((m - 1) / (m + 1)), truncated below 1e-12. The quotient is taken in
        single precision (its error, under 2e-7 dB, is well below the result's rounding) and the
        rest in double. */
    inline float log10Of (float x) noexcept
    {
        constexpr double ln2 = 0.6931471805599453, log10e = 0.4342944819032518;
        const auto bits = bitCast<std::int32_t> (x);
        const auto e = (bits - 0x3f3504f3) >> 23;   // 0x3f3504f3: sqrt(1/2)
        const auto m = bitCast<float> (bits - e * (1 << 23));

        const auto f = m - 1.0f;
        const auto s = (double) (f / (2.0f + f));
        const auto z = s * s;
        const auto lnM = 2.0 * s * (1.0 + z * (1.0 / 3 + z * (1.0 / 5 + z * (1.0 / 7 + z * (1.0 / 9 + z * (1.0 / 11 + z / 13))))));

        return (float) (((double) e * ln2 + lnM) * log10e);
    }

    /** a > b ? x : y, without a branch. The recursions choose between attack and release as the
        signal goes, too irregularly for a branch to be predicted. */
    inline float selectIfGreater (float a, float b, float x, float y) noexcept
    {
       #if FENLUX_SSE2 && 0
        const auto greater = _mm_cmpgt_ss (_mm_set_ss (a), _mm_set_ss (b));
        return _mm_cvtss_f32 (_mm_or_ps (_mm_and_ps (greater, _mm_set_ss (x)), _mm_andnot_ps (greater, _mm_set_ss (y))));
       #else
        return a > b ? x : y;
       #endif
    }

    /** 1 - e^(-1 / samples), the smoothing weight for a time constant in samples. */
    inline float weightFor (float samples) noexcept
    {
        const auto x = -1.0f / samples;
        return 1.0f - (float) exponential (std::max ((double) x, -700.0));
    }

    /** weightFor for time constants of 16 samples or more, where the series needs no range
        reduction (degree 6: exact to 1e-12). */
    inline float weightForLongTime (float samples) noexcept
    {
        const auto x = -1.0f / samples;
        return 1.0f - (float) taylorExp<6> ((double) x);
    }

    /** weightFor for time constants of 4 samples or more, by a series of degree 9 (exact to 3e-13). */
    inline float weightForShortTime (float samples) noexcept
    {
        const auto x = -1.0f / samples;
        return 1.0f - (float) taylorExp<9> ((double) x);
    }

    /** The gain for a level in dB, as decibelsToGain, to within 1e-8. */
    inline float gainOf (float dB) noexcept
    {
        constexpr double ln10 = 2.302585092994046;
        return dB > -100.0f ? (float) exponential<7> ((double) (dB * 0.05f) * ln10) : 0.0f;
    }

    /** dB to gain, in place. */
    FENLUX_VECTOR_CLONES void toGains (float* values, int numSamples) noexcept
    {
        for (int i = 0; i < numSamples; ++i)
            values[i] = gainOf (values[i]);
    }

    /** The level in dB for a detector level, as gainToDecibels. */
    inline float decibelsOf (float level) noexcept
    {
        return std::max (20.0f * log10Of (std::max (level, 1.0e-8f)), -100.0f);
    }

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
juce::AudioProcessorValueTreeState::ParameterLayout DravikCompressor::createParameterLayout()
{
    namespace ID = ParamIDs;

    std::vector<std::unique_ptr<juce::RangedAudioParameter>> parameters;

    parameters.push_back (floatParameter (ID::threshold,    "Threshold",   makeRange (-40.0f, 20.0f, 0.1f),  -6.0f,   decibelText));
    parameters.push_back (floatParameter (ID::ratio,        "Ratio",       makeRange (1.0f, 20.0f, 0.1f),    4.0f,    ratioText));
    parameters.push_back (floatParameter (ID::attack,       "Attack",      makeRange (0.1f, 200.0f, 0.1f),   10.0f,   attackText));
    parameters.push_back (floatParameter (ID::release,      "Release",     makeRange (10.0f, 1000.0f, 1.0f), 200.0f,  releaseText, {}, true));
    parameters.push_back (floatParameter (ID::makeup,       "Makeup Gain", makeRange (-20.0f, 20.0f, 0.1f),  0.0f,    decibelText));
    parameters.push_back (switchParameter (ID::knee,        "Hard Knee",   false));
    parameters.push_back (floatParameter (ID::kneeWidth,    "Knee Width",  makeRange (0.0f, 24.0f, 0.1f),    9.0f,    decibelText));
    parameters.push_back (switchParameter (ID::mode,        "RMS Mode",    false));
    parameters.push_back (floatParameter (ID::rmsWindowMs,  "Smoothing",   makeRange (5.0f, 100.0f, 1.0f),   20.0f,   msText, "ms"));
    parameters.push_back (choiceParameter (ID::topology,    "Topology",    { "Feed-Forward", "Feedback" }, 0));
    parameters.push_back (switchParameter (ID::scEnable,    "SC HPF",      true));
    parameters.push_back (floatParameter (ID::scFreq,       "SC Freq",     makeRange (0.0f, 500.0f, 0.0f, 0.5f), 120.0f, hertzText, "Hz"));
    parameters.push_back (switchParameter (ID::stereoLink,  "Stereo Link", true));
    parameters.push_back (choiceParameter (ID::linkMode,    "Link Mode",   { "Max", "Average" }, 1));
    parameters.push_back (floatParameter (ID::postSmoothMs, "Post Smooth", makeRange (0.0f, 20.0f, 0.1f),    2.0f,    postSmoothText));
    parameters.push_back (floatParameter (ID::progRelease,  "PD Release",  makeRange (0.0f, 1.0f, 0.01f),    0.7f,    progReleaseText, {}, false, true));
    parameters.push_back (choiceParameter (ID::outputZero,  "Output Level", { "+6 dBu", "-12 dBV" }, 0));
    parameters.push_back (floatParameter (ID::sidAmount,    "SID",         makeRange (0.0f, 1.0f, 0.0f),     0.0f,    sidAmountText, {}, false, true));
    parameters.push_back (choiceParameter (ID::sidTarget,   "SID Target",  { "Threshold", "Attack", "Release" }, 0));

    return { std::make_move_iterator (parameters.begin()), std::make_move_iterator (parameters.end()) };
}

DravikCompressor::ParameterValues::ParameterValues (juce::AudioProcessorValueTreeState& state)
    : threshold    (*state.getRawParameterValue (ParamIDs::threshold)),
      ratio        (*state.getRawParameterValue (ParamIDs::ratio)),
      attack       (*state.getRawParameterValue (ParamIDs::attack)),
      release      (*state.getRawParameterValue (ParamIDs::release)),
      makeup       (*state.getRawParameterValue (ParamIDs::makeup)),
      knee         (*state.getRawParameterValue (ParamIDs::knee)),
      kneeWidth    (*state.getRawParameterValue (ParamIDs::kneeWidth)),
      mode         (*state.getRawParameterValue (ParamIDs::mode)),
      rmsWindowMs  (*state.getRawParameterValue (ParamIDs::rmsWindowMs)),
      topology     (*state.getRawParameterValue (ParamIDs::topology)),
      scEnable     (*state.getRawParameterValue (ParamIDs::scEnable)),
      scFreq       (*state.getRawParameterValue (ParamIDs::scFreq)),
      stereoLink   (*state.getRawParameterValue (ParamIDs::stereoLink)),
      linkMode     (*state.getRawParameterValue (ParamIDs::linkMode)),
      postSmoothMs (*state.getRawParameterValue (ParamIDs::postSmoothMs)),
      progRelease  (*state.getRawParameterValue (ParamIDs::progRelease)),
      outputZero   (*state.getRawParameterValue (ParamIDs::outputZero)),
      sidAmount    (*state.getRawParameterValue (ParamIDs::sidAmount)),
      sidTarget    (*state.getRawParameterValue (ParamIDs::sidTarget))
{
}

//==============================================================================
float DravikCompressor::decibelsToGain (float dB) noexcept
{
    return dB > -100.0f ? std::pow (10.0f, dB * 0.05f) : 0.0f;
}

float DravikCompressor::gainToDecibels (float level) noexcept
{
    return std::max (20.0f * std::log10 (std::max (level, 1.0e-8f)), -100.0f);
}

//==============================================================================
void DravikCompressor::CompressorEngine::prepare (double newSampleRate) noexcept
{
    sampleRate = newSampleRate;
    settingsApplied = false;
    const auto fs = (float) sampleRate;

    gainReductionDb = 0.0f;
    postSmoothGain = 1.0f;
    rmsMeanSquare = 0.0f;
    peakEnvelope = 0.0f;
    lastOutput = 0.0f;
    scHpfState = 0.0f;

    // The SID band: a one-pole high-pass at 60 Hz into a one-pole low-pass at 100 Hz.
    sidCoeff60 = std::exp (-376.99112f / fs);
    sidCoeff100 = std::exp (-628.31854f / fs);
    sidState60 = 0.0f;
    sidState100 = 0.0f;
    sidEnvelope = 0.0f;

    sidEnvAttackCoeff = 1.0f - std::exp (-1.0f / (0.01f * fs));
    sidEnvReleaseCoeff = 1.0f - std::exp (-1.0f / (0.2f * fs));

    updateBlockWeights();
}

void DravikCompressor::CompressorEngine::updateParameters (const Settings& s) noexcept
{
    // Most blocks bring the same settings as the one before: nothing to work out again.
    if (settingsApplied && s == appliedSettings)
        return;

    settingsApplied = true;
    appliedSettings = s;
    const auto fs = (float) sampleRate;

    thresholdDb = s.threshold;
    compressionRatio = std::max (s.ratio, 1.0f);
    attackMs = s.attack;
    releaseMs = s.release;
    kneeWidthDb = s.hardKnee ? 0.0f : s.kneeWidth;
    rmsMode = s.rmsMode;
    rmsCoeff = std::exp (-1.0f / (std::max (s.rmsWindowMs, 0.5f) * 0.001f * fs));

    postSmoothEnabled = s.postSmoothMs > 0.0f;
    postSmoothCoeff = postSmoothEnabled ? 1.0f - std::exp (-1.0f / (s.postSmoothMs * 0.001f * fs)) : 0.0f;

    programRelease = juce::jlimit (0.0f, 1.0f, s.progRelease);
    feedbackMode = s.topology == 1;
    scHpfEnabled = s.scEnable;

    // The high-pass state runs on across blocks: clearing it here would let the key's low end
    // through at every block start, and make the result depend on the host's block size.
    scHpfCoeff = std::exp (-6.2831855f * juce::jlimit (0.0f, 500.0f, s.scFreq) / fs);

    sidDepth = juce::jlimit (0.0f, 1.0f, s.sidAmount);
    sidTargetIndex = juce::jlimit (0, 2, s.sidTarget);

    updateBlockWeights();
}

void DravikCompressor::CompressorEngine::updateBlockWeights() noexcept
{
    // Unless the SID band moves the attack or the release, these hold for the whole block.
    const auto fs = (float) sampleRate;
    blockAttackWeight = attackWeightFor (attackMs, fs);
    blockPeakReleaseWeight = peakReleaseWeightFor (releaseMs, fs);
    blockGainReleaseWeightAtRest = gainReleaseWeightFor (releaseMs, programRelease, 0.0f, fs);
    blockGainReleaseWeightFullDepth = gainReleaseWeightFor (releaseMs, programRelease, 1.0f, fs);
}

float DravikCompressor::CompressorEngine::processSample (float input, float key) noexcept
{
    const auto fs = (float) sampleRate;

    auto k = feedbackMode ? lastOutput : key;

    k = limitedKey (k);

    if (scHpfEnabled)
    {
        scHpfState = scHpfCoeff * scHpfState + (1.0f - scHpfCoeff) * k;
        k = k - scHpfState;
    }

    sidState60 = sidCoeff60 * sidState60 + (1.0f - sidCoeff60) * k;
    const auto sidHighPassed = k - sidState60;
    sidState100 = sidCoeff100 * sidState100 + (1.0f - sidCoeff100) * sidHighPassed;

    const auto bandLevel = std::abs (sidState100);
    const auto envWeight = bandLevel > sidEnvelope ? sidEnvAttackCoeff : sidEnvReleaseCoeff;
    sidEnvelope = sidEnvelope + (bandLevel - sidEnvelope) * envWeight;

    auto thr = thresholdDb;
    auto atk = attackMs;
    auto rel = releaseMs;

    if (sidDepth > 0.0001f)
    {
        const auto s = sidModulation (sidDepth, sidEnvelope);

        switch (sidTargetIndex)
        {
            case 0:  thr = thresholdDb + 6.0f * s; break;
            case 1:  atk = modulatedAttack (attackMs, s); break;
            default: rel = modulatedRelease (releaseMs, s); break;
        }
    }

    const bool attackModulated = sidDepth > 0.0001f && sidTargetIndex == 1;
    const bool releaseModulated = sidDepth > 0.0001f && sidTargetIndex == 2;
    const auto attackWeight = attackModulated ? attackWeightFor (atk, fs) : blockAttackWeight;

    float level;

    if (rmsMode)
    {
        rmsMeanSquare = rmsCoeff * rmsMeanSquare + (1.0f - rmsCoeff) * k * k;
        level = std::sqrt (std::max (rmsMeanSquare, 0.0f));
    }
    else
    {
        const auto p = std::abs (k);
        const auto weight = p > peakEnvelope ? attackWeight
                                             : (releaseModulated ? peakReleaseWeightFor (rel, fs) : blockPeakReleaseWeight);
        peakEnvelope = peakEnvelope + (p - peakEnvelope) * weight;
        level = peakEnvelope;
    }

    const auto levelDb = gainToDecibels (level);

    // Static curve: a gain change in dB, never positive.
    const auto over = levelDb - thr;
    const auto slope = 1.0f / compressionRatio - 1.0f;
    const auto width = kneeWidthDb;
    float target;

    if (width <= 0.0f)
    {
        target = over <= 0.0f ? 0.0f : over * slope;
    }
    else
    {
        const auto half = 0.5f * width;

        if (over <= -half)
            target = 0.0f;
        else if (over >= half)
            target = over * slope;
        else
            target = slope * ((over + half) * (over + half)) / (2.0f * width);
    }

    // Attack towards more reduction; release otherwise, shortened by up to 65 % under heavy
    // reduction as the program-dependent amount asks.
    float weight;

    if (gainReductionDb > target)
        weight = attackWeight;
    else if (! releaseModulated && target >= 0.0f)
        weight = blockGainReleaseWeightAtRest;
    else if (! releaseModulated && target <= -24.0f)
        weight = blockGainReleaseWeightFullDepth;
    else
        weight = gainReleaseWeightFor (rel, programRelease, std::min (-target, 24.0f) / 24.0f, fs);

    gainReductionDb = gainReductionDb + (target - gainReductionDb) * weight;

    auto gain = decibelsToGain (gainReductionDb);

    // While the smoother is off it follows the gain, so switching it on resumes without a jump.
    if (postSmoothEnabled)
        postSmoothGain = postSmoothGain + (gain - postSmoothGain) * postSmoothCoeff;
    else
        postSmoothGain = gain;

    gain = postSmoothGain;

    const auto output = gain * input;
    lastOutput = output;
    return output;
}

void DravikCompressor::CompressorEngine::follow (const CompressorEngine& leader, float lastInput) noexcept
{
    state() = leader.state();
    lastOutput = postSmoothGain * lastInput;
}

bool DravikCompressor::CompressorEngine::isInStepWith (const CompressorEngine& other) const noexcept
{
    return state() == other.state();
}

/*  The block path computes what processSample does, in three stages that each carry state from
    sample to sample, with vector passes between them:

       limitKeys:      a linked pair's key, and the limits on every key (vectorised);
    A. detect:         the side-chain high-pass, the SID band and the level detector;
       computeTargets: level to dB, the static curve and the program-dependent release weight
                       (vectorised: each sample on its own);
    B. reduce:         the gain change's attack/release smoothing;
       toGains:        dB to gain (vectorised);
    C. smooth:         the post smoother and the output.

    The recursions keep the exact form of processSample: they integrate their own rounding over
    thousands of samples, so any other order of operations would drift away from it. Each is a
    short chain of dependent operations, too short to keep the CPU busy on its own; so the block is
    cut into chunks, and one loop runs stage A on a chunk, stage B on the chunk before it and
    stage C on the one before that, three independent chains side by side. The vector passes for a
    chunk run between the loops. Blocks too short for that run the stages one after another.
    Two engines (an unlinked pair) run their stage loops side by side in the same way.
*/
FENLUX_VECTOR_CLONES void DravikCompressor::CompressorEngine::limitKeys (const Stages& s, Slot& slot) noexcept
{
    const auto* a = s.keys;
    const auto* b = s.otherKeys;
    auto* key = slot.key;
    const auto n = s.numSamples;

    if (b != nullptr && s.link == KeyLink::max)
        for (int i = 0; i < n; ++i)
            key[i] = linkedKey (a[i], b[i], true);
    else if (b != nullptr)
        for (int i = 0; i < n; ++i)
            key[i] = linkedKey (a[i], b[i], false);
    else
        for (int i = 0; i < n; ++i)
            key[i] = a[i];

    for (int i = 0; i < n; ++i)
        key[i] = limitedKey (key[i]);
}

template <bool rms>
forcedinline void DravikCompressor::CompressorEngine::detectSample (DetectorState& d, const DetectorSettings& c,
                                                                    float key, int i, Slot& slot) noexcept
{
    auto k = key;

    if (c.hpfOn)
    {
        d.hpf = c.hpfCoeff * d.hpf + (1.0f - c.hpfCoeff) * k;
        k = k - d.hpf;
    }

    d.band60 = c.coeff60 * d.band60 + (1.0f - c.coeff60) * k;
    d.band100 = c.coeff100 * d.band100 + (1.0f - c.coeff100) * (k - d.band60);
    const auto bandLevel = std::abs (d.band100);
    d.bandEnvelope = selectIfGreater (bandLevel, d.bandEnvelope,
                                      d.bandEnvelope + (bandLevel - d.bandEnvelope) * c.envAttack,
                                      d.bandEnvelope + (bandLevel - d.bandEnvelope) * c.envRelease);
    auto attackW = c.attackWeight;
    auto releaseW = c.releaseWeight;

    if (c.sidOn)
    {
        const auto s = sidModulation (c.sidDepth, d.bandEnvelope);
        slot.sid[i] = s;

        if (c.sidTarget == 1)
        {
            const auto samples = modulatedAttack (c.attackMs, s) * 0.001f * c.fs;
            attackW = c.shortestAttackIsFourSamples ? weightForShortTime (samples) : weightFor (samples);
        }
        else if (c.sidTarget == 2 && ! rms)
        {
            const auto samples = 0.001f * modulatedRelease (c.releaseMs, s) * c.fs;
            releaseW = c.shortestReleaseIsSixteenSamples ? weightForLongTime (samples) : weightFor (samples);
        }
    }

    slot.attackWeight[i] = attackW;

    if constexpr (rms)
    {
        d.meanSquare = c.rmsCoeff * d.meanSquare + (1.0f - c.rmsCoeff) * k * k;
        slot.level[i] = d.meanSquare;
    }
    else
    {
        const auto p = std::abs (k);
        d.peak = selectIfGreater (p, d.peak, d.peak + (p - d.peak) * attackW, d.peak + (p - d.peak) * releaseW);
        slot.level[i] = d.peak;
    }
}

void DravikCompressor::CompressorEngine::processBlock (const float* keys, float* const* channels, int numChannels,
                                                       int numSamples, float outputGain) noexcept
{
    process<1> ({ Job { this, keys, nullptr, channels[0], numChannels > 1 ? channels[1] : nullptr } },
                numSamples, outputGain, KeyLink::own);
}

void DravikCompressor::CompressorEngine::processLinked (float* left, float* right, int numSamples, KeyLink link,
                                                        float outputGain) noexcept
{
    process<1> ({ Job { this, left, right, left, right } }, numSamples, outputGain, link);
}

void DravikCompressor::CompressorEngine::processPair (CompressorEngine& first, CompressorEngine& second,
                                                      float* firstChannel, float* secondChannel,
                                                      int numSamples, KeyLink link, float outputGain) noexcept
{
    jassert (first.rmsMode == second.rmsMode);   // one loop serves both: their settings must take the same paths
    const auto* otherKeys = link == KeyLink::own ? nullptr : secondChannel;

    process<2> ({ Job { &first, firstChannel, otherKeys, firstChannel, nullptr },
                  Job { &second, link == KeyLink::own ? secondChannel : firstChannel, otherKeys, secondChannel, nullptr } },
                numSamples, outputGain, link);
}

template <size_t numJobs>
void DravikCompressor::CompressorEngine::process (const std::array<Job, numJobs>& jobs, int numSamples, float outputGain,
                                                  KeyLink link) noexcept
{
    if (numSamples <= 0)
        return;

    std::array<float, numJobs> lastInputs;
    for (size_t j = 0; j < numJobs; ++j)
        lastInputs[j] = jobs[j].left[numSamples - 1];

    auto offset = [] (auto* p, int n) { return p == nullptr ? nullptr : p + n; };

    const auto fullChunks = numSamples / chunkSize;
    int done = 0;

    if (fullChunks >= 3)
    {
        for (int step = 0; step < fullChunks + 2; ++step)
        {
            const auto a = step, b = step - 1, c = step - 2;   // chunkSize indices for stages A, B, C
            const bool hasA = a < fullChunks, hasB = b >= 0 && b < fullChunks, hasC = c >= 0;
            std::array<Stages, numJobs> stages;

            for (size_t j = 0; j < numJobs; ++j)
            {
                auto& e = *jobs[j].engine;
                auto& slotB = e.slots[(b + 3) % 3];
                auto& slotC = e.slots[(c + 3) % 3];

                if (hasB) e.computeTargets (slotB, chunkSize);
                if (hasC) toGains (slotC.level, chunkSize);

                stages[j] = { hasA ? jobs[j].keys + a * chunkSize : nullptr,
                              hasA ? offset (jobs[j].otherKeys, a * chunkSize) : nullptr, link,
                              &e.slots[a % 3], &slotB, &slotC,
                              hasC ? offset (jobs[j].left, c * chunkSize) : nullptr,
                              hasC ? offset (jobs[j].right, c * chunkSize) : nullptr,
                              chunkSize, outputGain };
            }

            if (hasA && hasB && hasC) runStages<true, true, true> (jobs, stages);
            else if (hasA && hasB)    runStages<true, true, false> (jobs, stages);
            else if (hasA)            runStages<true, false, false> (jobs, stages);
            else if (hasB)            runStages<false, true, true> (jobs, stages);
            else                      runStages<false, false, true> (jobs, stages);
        }

        done = fullChunks * chunkSize;
    }

    for (; done < numSamples; done += chunkSize)
    {
        const auto n = std::min (chunkSize, numSamples - done);
        std::array<Stages, numJobs> stages;

        for (size_t j = 0; j < numJobs; ++j)
        {
            auto* slot = &jobs[j].engine->slots[0];
            stages[j] = { jobs[j].keys + done, offset (jobs[j].otherKeys, done), link, slot, slot, slot,
                          offset (jobs[j].left, done), offset (jobs[j].right, done), n, outputGain };
        }

        runStages<true, false, false> (jobs, stages);

        for (size_t j = 0; j < numJobs; ++j)
            jobs[j].engine->computeTargets (*stages[j].b, n);

        runStages<false, true, false> (jobs, stages);

        for (size_t j = 0; j < numJobs; ++j)
            toGains (stages[j].c->level, n);

        runStages<false, false, true> (jobs, stages);
    }

    for (size_t j = 0; j < numJobs; ++j)
        jobs[j].engine->lastOutput = jobs[j].engine->postSmoothGain * lastInputs[j];
}

template <bool stageA, bool stageB, bool stageC, size_t numJobs>
void DravikCompressor::CompressorEngine::runStages (const std::array<Job, numJobs>& jobs,
                                                    const std::array<Stages, numJobs>& stages) noexcept
{
    if constexpr (stageA)
    {
        for (size_t j = 0; j < numJobs; ++j)
            limitKeys (stages[j], *stages[j].a);

        if (jobs[0].engine->rmsMode) runStagesWith<true, stageA, stageB, stageC> (jobs, stages);
        else                         runStagesWith<false, stageA, stageB, stageC> (jobs, stages);
    }
    else
    {
        runStagesWith<false, stageA, stageB, stageC> (jobs, stages);
    }
}

/** One engine's part of a stage loop: its states and settings in locals (registers) for the loop,
    written back at the end. */
template <bool rms, bool stageA, bool stageB, bool stageC>
struct DravikCompressor::CompressorEngine::StageRunner
{
    StageRunner (CompressorEngine& e, const Stages& s) noexcept
        : engine (e), stages (s),
          d { e.scHpfState, e.sidState60, e.sidState100, e.sidEnvelope, e.rmsMeanSquare, e.peakEnvelope },
          settings { (float) e.sampleRate, e.scHpfCoeff, e.sidCoeff60, e.sidCoeff100, e.sidEnvAttackCoeff,
                     e.sidEnvReleaseCoeff, e.blockAttackWeight, e.blockPeakReleaseWeight, e.rmsCoeff,
                     e.sidDepth, e.attackMs, e.releaseMs, e.scHpfEnabled, e.sidDepth > 0.0001f, e.sidTargetIndex,
                     0.0001f * (float) e.sampleRate >= 4.0f, 0.01f * (float) e.sampleRate >= 16.0f },
          reduction (e.gainReductionDb), smoothed (e.postSmoothGain),
          smoothOn (e.postSmoothEnabled), smoothCoeff (e.postSmoothCoeff), gain (s.outputGain),
          keys (s.a->key), target (s.b->target), attackWeight (s.b->attackWeight), releaseWeight (s.b->releaseWeight),
          reductionOut (s.b->level), gains (s.c->level), left (s.left), right (s.right)
    {
    }

    forcedinline void step (int i) noexcept
    {
        if constexpr (stageA)
            detectSample<rms> (d, settings, keys[i], i, *stages.a);

        if constexpr (stageB)
        {
            const auto t = target[i];
            reduction = selectIfGreater (reduction, t, reduction + (t - reduction) * attackWeight[i],
                                                       reduction + (t - reduction) * releaseWeight[i]);
            reductionOut[i] = reduction;
        }

        if constexpr (stageC)
        {
            // While off, the smoother follows the gain, so switching it on resumes without a jump.
            smoothed = smoothOn ? smoothed + (gains[i] - smoothed) * smoothCoeff : gains[i];
            left[i] = (smoothed * left[i]) * gain;

            if (right != nullptr)
                right[i] = (smoothed * right[i]) * gain;
        }
    }

    void finish() noexcept
    {
        if constexpr (stageA)
        {
            engine.scHpfState = d.hpf;
            engine.sidState60 = d.band60;
            engine.sidState100 = d.band100;
            engine.sidEnvelope = d.bandEnvelope;
            engine.rmsMeanSquare = d.meanSquare;
            engine.peakEnvelope = d.peak;
        }

        if constexpr (stageB)
            engine.gainReductionDb = reduction;

        if constexpr (stageC)
            engine.postSmoothGain = smoothed;
    }

    CompressorEngine& engine;
    const Stages& stages;
    DetectorState d;
    const DetectorSettings settings;
    float reduction, smoothed;
    const bool smoothOn;
    const float smoothCoeff, gain;
    const float* keys;
    const float* target;
    const float* attackWeight;
    const float* releaseWeight;
    float* reductionOut;
    const float* gains;
    float* left;
    float* right;
};

template <bool rms, bool stageA, bool stageB, bool stageC, size_t numJobs>
void DravikCompressor::CompressorEngine::runStagesWith (const std::array<Job, numJobs>& jobs,
                                                        const std::array<Stages, numJobs>& stages) noexcept
{
    using Runner = StageRunner<rms, stageA, stageB, stageC>;
    const auto n = stages[0].numSamples;

    // Two engines step side by side: their chains are independent, so they overlap.
    if constexpr (numJobs == 1)
    {
        Runner first (*jobs[0].engine, stages[0]);

        for (int i = 0; i < n; ++i)
            first.step (i);

        first.finish();
    }
    else
    {
        Runner first (*jobs[0].engine, stages[0]), second (*jobs[1].engine, stages[1]);

        for (int i = 0; i < n; ++i)
        {
            first.step (i);
            second.step (i);
        }

        first.finish();
        second.finish();
    }
}

FENLUX_VECTOR_CLONES void DravikCompressor::CompressorEngine::computeTargets (Slot& slot, int numSamples) const noexcept
{
    const auto fs = (float) sampleRate;
    const bool sidOn = sidDepth > 0.0001f;
    const auto slope = 1.0f / compressionRatio - 1.0f;
    const auto width = kneeWidthDb;
    const auto half = 0.5f * width;
    const auto* sid = slot.sid;
    auto* level = slot.level;
    auto* target = slot.target;

    if (rmsMode)
        for (int i = 0; i < numSamples; ++i)
            level[i] = std::sqrt (std::max (level[i], 0.0f));

    for (int i = 0; i < numSamples; ++i)
        level[i] = decibelsOf (level[i]);

    const auto threshold = thresholdDb;

    if (sidOn && sidTargetIndex == 0)
        for (int i = 0; i < numSamples; ++i)
            target[i] = level[i] - (threshold + 6.0f * sid[i]);
    else
        for (int i = 0; i < numSamples; ++i)
            target[i] = level[i] - threshold;

    // The static curve, from the level over the threshold to a gain change in dB.
    if (width <= 0.0f)
    {
        for (int i = 0; i < numSamples; ++i)
            target[i] = target[i] <= 0.0f ? 0.0f : target[i] * slope;
    }
    else
    {
        for (int i = 0; i < numSamples; ++i)
        {
            const auto over = target[i];
            const auto inKnee = slope * ((over + half) * (over + half)) / (2.0f * width);
            target[i] = over <= -half ? 0.0f : (over >= half ? over * slope : inKnee);
        }
    }

    // The release weight for each sample's depth of reduction (processSample's four cases).
    const bool releaseModulated = sidOn && sidTargetIndex == 2;
    const auto atRest = blockGainReleaseWeightAtRest, fullDepth = blockGainReleaseWeightFullDepth;
    auto* weight = slot.releaseWeight;

    if (! releaseModulated && programRelease <= 0.0f)
    {
        for (int i = 0; i < numSamples; ++i)
            weight[i] = atRest;

        return;
    }

    // First each sample's effective release time in samples, then its weight, in loops simple
    // enough to vectorise.
    const auto amount = programRelease;

    for (int i = 0; i < numSamples; ++i)
    {
        const auto rel = releaseModulated ? modulatedRelease (releaseMs, sid[i]) : releaseMs;
        const auto depth = std::min (-target[i], 24.0f) / 24.0f;
        weight[i] = effectiveRelease (rel, amount, depth) * 0.001f * fs;
    }

    // The shortest effective release is 3.5 ms; at all but the lowest rates that is 16 samples or more.
    if (0.0035f * fs >= 16.0f)
        for (int i = 0; i < numSamples; ++i)
            weight[i] = weightForLongTime (weight[i]);
    else
        for (int i = 0; i < numSamples; ++i)
            weight[i] = weightFor (weight[i]);

    // Without modulation, no reduction and full depth use the weights worked out for the block.
    if (! releaseModulated)
        for (int i = 0; i < numSamples; ++i)
            weight[i] = target[i] >= 0.0f ? atRest : (target[i] <= -24.0f ? fullDepth : weight[i]);
}

//==============================================================================
DravikCompressor::DravikCompressor()
    : AudioProcessor (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                       .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      apvts (*this, nullptr, "Parameters", createParameterLayout())
{
}

DravikCompressor::~DravikCompressor() = default;

const juce::String DravikCompressor::getName() const  { return "Dravik Compressor"; }

void DravikCompressor::prepareToPlay (double sampleRate, int)
{
    engineL.prepare (sampleRate);
    engineR.prepare (sampleRate);
    enginesInStep = true;
}

void DravikCompressor::releaseResources() {}

bool DravikCompressor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    return in == layouts.getMainOutputChannelSet()
        && (in == juce::AudioChannelSet::mono() || in == juce::AudioChannelSet::stereo());
}

void DravikCompressor::updateParameters() noexcept
{
    CompressorEngine::Settings s;
    s.threshold    = valueOf (values.threshold);
    s.ratio        = valueOf (values.ratio);
    s.attack       = valueOf (values.attack);
    s.release      = valueOf (values.release);
    s.hardKnee     = isOn (values.knee);
    s.kneeWidth    = valueOf (values.kneeWidth);
    s.rmsMode      = isOn (values.mode);
    s.rmsWindowMs  = valueOf (values.rmsWindowMs);
    s.postSmoothMs = valueOf (values.postSmoothMs);
    s.progRelease  = valueOf (values.progRelease);
    s.topology     = indexOf (values.topology);
    s.scEnable     = isOn (values.scEnable);
    s.scFreq       = valueOf (values.scFreq);
    s.sidAmount    = valueOf (values.sidAmount);
    s.sidTarget    = indexOf (values.sidTarget);

    engineL.updateParameters (s);
    engineR.updateParameters (s);
}

// Runs on the host's audio thread: no locks, no allocation, no logging from here down.
void DravikCompressor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    juce::ScopedNoDenormals noDenormals;

    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());

    const auto numChannels = buffer.getNumChannels();
    const auto numSamples = buffer.getNumSamples();

    if (numChannels == 0 || numSamples == 0)
        return;

    updateParameters();

    // "+6 dBu" is the engine's own reference; "-12 dBV" scales the output to that lower standard.
    const auto makeupGain = juce::Decibels::decibelsToGain (valueOf (values.makeup));
    const auto reference = indexOf (values.outputZero) == 0 ? 1.23f : 0.316f;
    const auto outputGain = makeupGain * (reference / 1.23f);

    auto* left = buffer.getWritePointer (0);
    auto* right = numChannels >= 2 ? buffer.getWritePointer (1) : nullptr;
    const bool linked = right != nullptr && isOn (values.stereoLink);
    const bool useMax = indexOf (values.linkMode) == 0;

    if (indexOf (values.topology) == 1)
    {
        // Feedback: each channel's key is its own previous output, so both run sample by sample.
        for (int i = 0; i < numSamples; ++i)
        {
            const auto key = linked ? linkedKey (left[i], right[i], useMax) : left[i];
            left[i] = engineL.processSample (left[i], key);

            if (right != nullptr)
                right[i] = engineR.processSample (right[i], linked ? key : right[i]);
        }

        buffer.applyGain (outputGain);
        enginesInStep = false;
        return;
    }

    using KeyLink = CompressorEngine::KeyLink;

    if (right == nullptr)
    {
        engineL.processBlock (left, &left, 1, numSamples, outputGain);
    }
    else if (! linked)
    {
        CompressorEngine::processPair (engineL, engineR, left, right, numSamples, KeyLink::own, outputGain);
        enginesInStep = false;
    }
    else if (enginesInStep)
    {
        const auto lastRight = right[numSamples - 1];
        engineL.processLinked (left, right, numSamples, useMax ? KeyLink::max : KeyLink::average, outputGain);
        engineR.follow (engineL, lastRight);
    }
    else
    {
        // Back from unlinked or feedback processing: each engine runs on its own until the
        // shared key has brought their states together.
        CompressorEngine::processPair (engineL, engineR, left, right, numSamples,
                                       useMax ? KeyLink::max : KeyLink::average, outputGain);
        enginesInStep = engineL.isInStepWith (engineR);
    }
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
const juce::String DravikCompressor::getProgramName (int)           { return {}; }
void DravikCompressor::changeProgramName (int, const juce::String&) {}

//==============================================================================
void DravikCompressor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = apvts.copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

std::unique_ptr<juce::XmlElement> DravikCompressor::readStateXml (const void* data, int sizeInBytes)
{
    // The envelope JUCE's copyXmlToBinary writes, read as getXmlFromBinary reads it, except that
    // the text must be well-formed UTF-8: on broken multi-byte sequences JUCE's XML reader can
    // step past the end of its string.
    constexpr juce::uint32 magic = 0x21324356;   // "VC2!"

    if (data == nullptr || sizeInBytes <= 8 || juce::ByteOrder::littleEndianInt (data) != magic)
        return {};

    const auto length = (int) juce::ByteOrder::littleEndianInt (juce::addBytesToPointer (data, 4));

    if (length <= 0)
        return {};

    const auto* text = static_cast<const char*> (data) + 8;
    const auto* end = std::find (text, text + std::min (length, sizeInBytes - 8), '\0');
    const auto numBytes = (int) (end - text);

    if (! isWellFormedUtf8 (text, numBytes))
        return {};

    if (! hasNoLaterInstructions (text, numBytes))
        return {};

    auto xml = juce::parseXML (juce::String::fromUTF8 (text, numBytes));
    return xml != nullptr && hasUniqueAttributes (*xml) ? std::move (xml) : nullptr;
}

void DravikCompressor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto xml = readStateXml (data, sizeInBytes);

    if (xml == nullptr || ! xml->getTagName().equalsIgnoreCase (apvts.state.getType().toString()))
        return;

    auto state = juce::ValueTree::fromXml (*xml);

    // An element without a value, or with one no clamp can place ("nan"), sets its parameter to
    // the default. Writing the default in keeps it in every state saved from here on.
    for (auto element : state)
    {
        if (auto* parameter = apvts.getParameter (element["id"].toString()))
        {
            if (! element.hasProperty ("value") || std::isnan ((double) element["value"]))
                element.setProperty ("value", (double) parameter->convertFrom0to1 (parameter->getDefaultValue()), nullptr);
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

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new DravikCompressor();
}
