/*
 * Pins down the byte layout of a saved state and what the processor does when it is given one
 * back, good or damaged. The helpers build blobs by hand, with a header, XML text and one closing
 * byte, so a test can damage exactly one part. Most tests load a blob into a processor, then
 * compare its parameter values, and often its next saved blob, with what they held before. Each
 * test creates its own processors, so no state passes from one test to another.
 */
#include "ProcessorHelpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <thread>

namespace
{
    // The values come in the order of ParamIDs::all. Tests below rely on that order when they
    // replace entry 1, which is ratio.
    std::vector<float> valuesOf (DravikCompressor& c)
    {
        std::vector<float> v;
        for (auto* id : ParamIDs::all)
            v.push_back (c.apvts.getRawParameterValue (id)->load());
        return v;
    }

    using helpers::set;

    /** Moves every parameter away from its default. */
    void setUnusualValues (DravikCompressor& c)
    {
        // Values are in real units, not normalised. They differ from the defaults so that a
        // restore which wrongly resets a parameter shows up as a changed value.
        const std::pair<const char*, float> values[] = {
            { ParamIDs::threshold, -17.3f }, { ParamIDs::ratio, 7.7f }, { ParamIDs::attack, 33.3f }, { ParamIDs::release, 777.0f },
            { ParamIDs::makeup, 4.4f }, { ParamIDs::knee, 1.0f }, { ParamIDs::kneeWidth, 2.5f }, { ParamIDs::mode, 1.0f },
            { ParamIDs::rmsWindowMs, 55.0f }, { ParamIDs::topology, 1.0f }, { ParamIDs::scEnable, 0.0f }, { ParamIDs::scFreq, 333.3f },
            { ParamIDs::stereoLink, 0.0f }, { ParamIDs::linkMode, 0.0f }, { ParamIDs::postSmoothMs, 12.3f }, { ParamIDs::progRelease, 0.33f },
            { ParamIDs::outputZero, 1.0f }, { ParamIDs::sidAmount, 0.42f }, { ParamIDs::sidTarget, 2.0f },
        };
        for (const auto& [id, value] : values)
            set (c, id, value);
    }

    juce::MemoryBlock saved (DravikCompressor& c)
    {
        juce::MemoryBlock block;
        c.getStateInformation (block);
        return block;
    }

    // Skips the 8 header bytes and leaves out the closing byte, so a blob of 109 bytes yields 100
    // bytes of text. The blob must hold at least 9 bytes, or the length turns negative.
    juce::String xmlTextOf (const juce::MemoryBlock& blob)
    {
        return juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, (int) blob.getSize() - 9);
    }

    /** A blob around any text, the way the envelope is laid out. */
    juce::MemoryBlock envelope (const std::string& text, std::optional<int> lengthField = {})
    {
        juce::MemoryBlock b;
        // The header is little-endian on every machine, so this number is stored as the bytes 56
        // 43 32 21.
        const auto magic = juce::ByteOrder::swapIfBigEndian ((juce::uint32) 0x21324356);
        // A given lengthField replaces the true count, which lets a test write a header that lies
        // about its text. Without one the field holds the byte count of the text, not counting the
        // closing byte.
        const auto n = juce::ByteOrder::swapIfBigEndian ((juce::uint32) lengthField.value_or ((int) text.size()));
        b.append (&magic, 4);
        b.append (&n, 4);
        b.append (text.data(), text.size());
        b.append ("", 1);
        return b;
    }

    // The root name is a parameter so that tests can try another root or another spelling. The
    // body goes in unescaped, so the caller must supply the XML exactly as it should be read.
    juce::MemoryBlock document (const std::string& body, const std::string& root = "Parameters")
    {
        return envelope ("<?xml version=\"1.0\" encoding=\"UTF-8\"?> <" + root + ">" + body + "</" + root + ">");
    }

    void restore (DravikCompressor& c, const juce::MemoryBlock& b)
    {
        c.setStateInformation (b.getData(), (int) b.getSize());
    }

    float value (DravikCompressor& c, const char* id)  { return helpers::realValue (c, id); }
}

TEST (State, AFreshInstanceWritesTheEnvelopeAroundOneLineOfXml)
{
    DravikCompressor c;
    const auto blob = saved (c);
    const auto* bytes = static_cast<const unsigned char*> (blob.getData());

    ASSERT_GT (blob.getSize(), 9u);
    EXPECT_EQ (juce::String::toHexString (bytes, 4, 1), "56 43 32 21");
    // Header and closing byte together make up the 9 bytes that the length field leaves out.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (bytes + 4), blob.getSize() - 9);
    EXPECT_EQ (bytes[blob.getSize() - 1], 0);

    const auto text = xmlTextOf (blob);
    // The text follows the declaration after a single space, not a line break, and attack leads
    // because the elements are sorted by ID.
    EXPECT_TRUE (text.startsWith (R"(<?xml version="1.0" encoding="UTF-8"?> <Parameters><PARAM id="attack" value="10.0"/>)")) << text;
    EXPECT_TRUE (text.endsWith ("</Parameters>"));
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    EXPECT_TRUE (text.contains (R"(<PARAM id="threshold" value="-6.0"/>)"));
    // The float nearest to 0.7 is printed with the digits of a double. Writing just 0.7 would
    // change the saved text even though it reads back to the same float.
    EXPECT_TRUE (text.contains (R"(<PARAM id="progRelease" value="0.699999988079071"/>)"));

    const auto xml = juce::parseXML (text);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ ((size_t) xml->getNumChildElements(), ParamIDs::all.size());

    // Elements come in ascending order of their IDs.
    juce::StringArray ids;
    for (auto* e : xml->getChildIterator())
        ids.add (e->getStringAttribute ("id"));
    auto sorted = ids;
    // The sort respects case, so the expected order is that of the plain characters.
    sorted.sort (false);
    EXPECT_EQ (ids, sorted);
}

TEST (State, RoundTripReproducesEveryValueExactly)
{
    DravikCompressor source;
    setUnusualValues (source);
    const auto blob = saved (source);

    DravikCompressor copy;
    restore (copy, blob);
    // The comparison is exact, with no tolerance: the saved text has to carry enough digits to
    // bring back each float.
    EXPECT_EQ (valuesOf (copy), valuesOf (source));
    // Saving the copy must give the same bytes, so elements and their order have to survive as
    // well as the values.
    EXPECT_EQ (saved (copy), blob);
}

TEST (State, BlobsThatAreNotAStateChangeNothing)
{
    // A processor with default values supplies the valid blob. If a damaged version of it were
    // accepted, the unusual values set below would fall back to defaults and the comparison would
    // fail.
    const auto valid = [] { DravikCompressor c; return saved (c); }();
    const auto* validBytes = static_cast<const char*> (valid.getData());

    std::vector<std::pair<std::string, juce::MemoryBlock>> bad;
    bad.push_back ({ "empty", {} });
    // Eight bytes are the header alone, with no text behind it. Nine add just the first character
    // of the text, while the length field still claims all of it.
    bad.push_back ({ "eight bytes", juce::MemoryBlock (validBytes, 8) });
    bad.push_back ({ "nine bytes", juce::MemoryBlock (validBytes, 9) });

    auto wrongMagic = valid;
    static_cast<char*> (wrongMagic.getData())[0] = 'X';
    bad.push_back ({ "wrong magic", wrongMagic });

    bad.push_back ({ "zero length", envelope ("<Parameters/>", 0) });
    // Stored as an unsigned 32-bit number, -5 has its top bit set, so it reads as negative or as
    // huge depending on the type that takes it.
    bad.push_back ({ "negative length", envelope ("<Parameters/>", -5) });
    bad.push_back ({ "not XML", envelope ("this is not XML at all") });
    // The explicit count of 14 is needed because the text starts with a zero byte; built from the
    // literal alone, the string would be empty.
    bad.push_back ({ "zero byte first", envelope (std::string ("\0<Parameters/>", 14)) });
    std::string cut = R"(<Parameters><PARAM id="ratio" value="9"/></Parameters>)";
    // Overwrites the first letter of the attribute name, so the text is well-formed up to the zero
    // byte and carries on behind it.
    cut[cut.find ("value")] = '\0';
    bad.push_back ({ "zero byte inside", envelope (cut) });
    bad.push_back ({ "another root", document (R"(<PARAM id="ratio" value="8.0"/>)", "State") });
    bad.push_back ({ "truncated", juce::MemoryBlock (validBytes, valid.getSize() / 2) });

    // XML allows each attribute once per element; an element naming two parameters would leave
    // one of them out of every later save.
    bad.push_back ({ "an id given twice", document (R"(<PARAM id="ratio" value="9.0" id="attack"/>)") });
    bad.push_back ({ "a value given twice", document (R"(<PARAM id="ratio" value="9.0" value="3.0"/>)") });
    bad.push_back ({ "a root attribute given twice", envelope (R"(<Parameters a="1" a="2"><PARAM id="ratio" value="9.0"/></Parameters>)") });
    juce::MemoryBlock fuzzFind;   // the fuzzer's find, kept as it was
    // Checks that the file was loaded. A missing file would otherwise leave an empty block, which
    // is ignored too, and the case would pass without testing anything.
    EXPECT_TRUE (juce::File (FENLUX_FUZZ_REGRESSIONS).getChildFile ("state-repeated-attributes.bin").loadFileAsData (fuzzFind));
    bad.push_back ({ "the fuzzer's repeated attributes", fuzzFind });

    // A processing instruction after the declaration: JUCE's reader would never return.
    bad.push_back ({ "an instruction followed by text", envelope (R"(<Parameters><?p?> x<PARAM id="ratio" value="9.0"/></Parameters>)") });
    juce::MemoryBlock hangFind;   // the fuzzer's find, kept as it was
    EXPECT_TRUE (juce::File (FENLUX_FUZZ_REGRESSIONS).getChildFile ("state-instruction-before-text.bin").loadFileAsData (hangFind));
    bad.push_back ({ "the fuzzer's instruction before text", hangFind });

    // A character reference that the text's end cuts off: JUCE's reader would step past the end.
    bad.push_back ({ "a hexadecimal reference cut off", envelope (R"(<Parameters><PARAM id="ratio" value="9.0"/>&#x4)") });
    bad.push_back ({ "a reference without digits", envelope (R"(<Parameters><PARAM id="ratio" value="9.0&#x;"/></Parameters>)") });
    juce::MemoryBlock referenceFind;   // the fuzzer's find, kept as it was
    EXPECT_TRUE (juce::File (FENLUX_FUZZ_REGRESSIONS).getChildFile ("state-hex-reference-at-the-end.bin").loadFileAsData (referenceFind));
    bad.push_back ({ "the fuzzer's hexadecimal reference at the end", referenceFind });

    // The fixed seed produces the same junk on every run, so a failure can be repeated. Lengths
    // run from 0 to 199 bytes, and each string is tried both bare and inside a correct envelope,
    // which takes it past the header checks to the text.
    std::mt19937 rng (1234);
    for (int i = 0; i < 300; ++i)
    {
        std::string junk ((size_t) (rng() % 200), '\0');
        for (auto& ch : junk)
            ch = (char) (rng() & 0xff);

        bad.push_back ({ "random bytes", juce::MemoryBlock (junk.data(), junk.size()) });
        bad.push_back ({ "random text in the envelope", envelope (junk) });
    }

    DravikCompressor c;
    setUnusualValues (c);
    const auto before = valuesOf (c);
    const auto blobBefore = saved (c);

    // One processor takes all the blobs in turn. The assertion stops at the first change, because
    // after it every later comparison would fail as well and hide which blob was to blame.
    for (const auto& [name, blob] : bad)
    {
        restore (c, blob);
        ASSERT_EQ (valuesOf (c), before) << name;
    }

    // A null pointer with no size, and a valid pointer with a negative size, must also leave
    // everything alone.
    c.setStateInformation (nullptr, 0);
    c.setStateInformation (valid.getData(), -1);
    EXPECT_EQ (valuesOf (c), before);
    // The saved blob also covers what the values cannot show, such as extra elements or a changed
    // root name.
    EXPECT_EQ (saved (c), blobBefore);
}

TEST (State, ALengthBeyondTheDataIsCutToTheData)
{
    auto blob = document (R"(<PARAM id="ratio" value="8.0"/>)");
    const auto n = juce::ByteOrder::swapIfBigEndian ((juce::uint32) 100000);
    // Overwrites only the four length bytes at offset 4. The text and its closing byte stay
    // complete, so the whole document can still be read.
    blob.copyFrom (&n, 4, 4);

    DravikCompressor c;
    restore (c, blob);
    EXPECT_EQ (value (c, ParamIDs::ratio), 8.0f);
}

TEST (State, RootTagIsComparedWithoutRegardToCase)
{
    DravikCompressor c;
    restore (c, document (R"(<PARAM id="ratio" value="8.0"/>)", "parameters"));
    EXPECT_EQ (value (c, ParamIDs::ratio), 8.0f);
    // The root keeps the spelling it was loaded with, and the next save writes it back that way.
    EXPECT_TRUE (xmlTextOf (saved (c)).contains ("<parameters>"));
}

TEST (State, APartialDocumentSetsWhatItNamesAndTheNextSaveKeepsEverything)
{
    DravikCompressor c;
    setUnusualValues (c);
    auto before = valuesOf (c);

    restore (c, document (R"(<PARAM id="ratio" value="8.0"/>)"));
    EXPECT_EQ (value (c, ParamIDs::ratio), 8.0f);
    // Entry 1 is ratio. The other entries keep their unusual values, so a parameter the document
    // leaves out is not reset.
    before[1] = 8.0f;
    EXPECT_EQ (valuesOf (c), before);

    // The saved state lists ratio first, then the others in ascending ID order, each with its value.
    const auto xml = juce::parseXML (xmlTextOf (saved (c)));
    ASSERT_NE (xml, nullptr);
    ASSERT_EQ ((size_t) xml->getNumChildElements(), ParamIDs::all.size());
    EXPECT_EQ (xml->getChildElement (0)->getStringAttribute ("id"), "ratio");
    EXPECT_EQ (xml->getChildElement (1)->getStringAttribute ("id"), "attack");
    for (auto* e : xml->getChildIterator())
        EXPECT_TRUE (e->hasAttribute ("value")) << e->getStringAttribute ("id");

    // So restoring it later loses nothing.
    DravikCompressor later;
    // The second processor starts from defaults, so the unusual values can only have come from the
    // saved state.
    restore (later, saved (c));
    EXPECT_EQ (valuesOf (later), before);
}

TEST (State, ValuesAreReadDefaultedAndClamped)
{
    struct Case { const char* body; const char* id; float expected; };

    // Each row is loaded into a processor holding unusual values, so a result equal to the default
    // proves a reset and not an untouched parameter. In the last row &#x39; is the digit 9 and
    // &#46; the point, which makes 9.5.
    const Case cases[] = {
        { R"(<PARAM id="ratio"/>)",                     "ratio",     4.0f },    // no value: the default
        { R"(<PARAM id="threshold" value="99"/>)",      "threshold", 20.0f },   // clamped to the range
        { R"(<PARAM id="threshold" value="-1e9"/>)",    "threshold", -40.0f },
        { R"(<PARAM id="attack" value="33.33"/>)",      "attack",    33.3f },   // snapped to the step
        { R"(<PARAM id="release" value="inf"/>)",       "release",   1000.0f },
        { R"(<PARAM id="release" value="nan"/>)",       "release",   200.0f },  // damaged: the default
        { R"(<PARAM id="threshold" value="-31.e70000076293945"/>)", "threshold", -40.0f },  // an exponent too long for JUCE's reader
        { R"(<PARAM id="sidTarget" value="7"/>)",       "sidTarget", 2.0f },
        { R"(<PARAM value="3" id="linkMode"/>)",        "linkMode",  1.0f },    // attribute order is free
        { R"(<PARAM id="ratio" value="&#x39;&#46;5"/>)", "ratio",    9.5f },    // character references
    };

    for (const auto& k : cases)
    {
        DravikCompressor c;
        setUnusualValues (c);
        restore (c, document (k.body));
        // The tolerance allows for rounding where a value is snapped to a step, as 33.33 is to
        // 33.3.
        EXPECT_NEAR (value (c, k.id), k.expected, 1.0e-4f) << k.body;
    }

    DravikCompressor c;
    restore (c, document (R"(<PARAM id="threshold" value="99"/>)"));
    // The save holds the value in force, 20.0, and not the 99 that was read.
    EXPECT_TRUE (xmlTextOf (saved (c)).contains (R"(<PARAM id="threshold" value="20.0"/>)"));
}

TEST (State, UnknownElementsAreKeptAndWrittenBack)
{
    DravikCompressor c;
    restore (c, document (R"(<PARAM id="futureThing" value="1"/><PARAM id="ratio" value="2.0"/><Extra note="kept"/>)"));
    const auto fresh = [] { DravikCompressor f; return valuesOf (f); }();

    // Built from the defaults with only ratio changed, so the unknown elements must not disturb
    // any known parameter.
    auto expected = fresh;
    expected[1] = 2.0f;
    EXPECT_EQ (valuesOf (c), expected);

    const auto text = xmlTextOf (saved (c));
    EXPECT_TRUE (text.contains (R"(<PARAM id="futureThing" value="1"/>)")) << text;
    EXPECT_TRUE (text.contains (R"(<Extra note="kept"/>)")) << text;
}

// A host may restore while the audio thread runs. The audio thread never waits, and every block
// it processes sees some mix of old and new values, never anything else.

// Found by fuzzing: text that is not valid UTF-8 made JUCE's XML reader read past the end of
// its buffer. Such a blob is not a state, and is ignored.
TEST (State, TextThatIsNotUtf8IsIgnored)
{
    DravikCompressor c;
    setUnusualValues (c);
    const auto before = valuesOf (c);

    // The first text ends in the middle of a character: \xc3 announces one more byte that never
    // comes. In the third, a three-byte character has only two of its bytes before the quote.
    const std::string broken[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?> <Parameters><PARAM id=\"ratio\" value=\"8\xc3",
        "<?\x9dml version=\"1.0\"?> <Parameters><PARAM id=\"ratio\" value=\"8.0\"/></Parameters>",
        "<Parameters><PARAM id=\"ratio\" value=\"8.0\xe2\x82\"/></Parameters>",
        "<Parameters><PARAM id=\"ratio\" value=\"8.0\"/>\xe1\xe1\xe1\xdc\xdc</Parameters>",   // bad continuation bytes
        "<Parameters><PARAM id=\"ratio\" value=\"8.0\"/>\xed\xa0\x80</Parameters>",         // a surrogate
        "<Parameters><PARAM id=\"ratio\" value=\"8.0\"/>\xc0\xaf</Parameters>",             // an overlong form
    };

    for (const auto& text : broken)
    {
        restore (c, envelope (text));
        EXPECT_EQ (valuesOf (c), before);
        // Asks the reader directly as well: it has to refuse the text by returning null, which
        // unchanged values alone would not show.
        EXPECT_EQ (DravikCompressor::readStateXml (envelope (text).getData(), (int) envelope (text).getSize()), nullptr);
    }

    // The fuzzer's own finds, kept as they were.
    for (auto* name : { "state-invalid-utf8-overflow.bin", "state-bad-continuation-overflow.bin" })
    {
        juce::MemoryBlock blob;
        // Stops here if the file is missing, since an empty blob would pass the check below
        // without testing anything.
        ASSERT_TRUE (juce::File (FENLUX_FUZZ_REGRESSIONS).getChildFile (name).loadFileAsData (blob)) << name;
        restore (c, blob);
        EXPECT_EQ (valuesOf (c), before) << name;
    }

    // Well-formed text beyond ASCII is still read.
    restore (c, document (R"(<PARAM id="ratio" value="8.0" note="Kompressor – größer 😀"/>)"));
    // Before this the processor held 7.7, so 8 shows that the document was read and applied.
    EXPECT_EQ (value (c, ParamIDs::ratio), 8.0f);
}
