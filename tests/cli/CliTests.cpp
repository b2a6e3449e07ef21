// The fenlux command, run as a user runs it: real files in, real files out.

#include "DravikCompressor.h"
#include "FileHelpers.h"
#include "LilvHost.h"
#include "ProcessorHelpers.h"
#include "DemoMix.h"

#include <gtest/gtest.h>

namespace
{
    using namespace helpers;

    // Each call starts a new process, so files on disk and the arguments are all that one call can
    // pass to the next.
    CommandRun runFenlux (const juce::StringArray& arguments)  { return runCommand (FENLUX_CLI, arguments); }

    // The samples are laid out for 48 kHz whatever rate a test later writes into the header:
    // `music (3.0)` is 144000 frames, which plays for 1.5 s when the file says 96000 Hz.
    juce::AudioBuffer<float> music (double seconds = 4.0)  { return toBuffer (fenlux::demo::musicLike (48000.0, seconds, 3)); }

    /** Settings as fenlux is given them, and the real values they mean. */
    struct Setting { const char* id; const char* text; float value; };
    // `text` goes through fenlux's own parsing and `value` goes straight to the processor or the
    // LV2 host, so both must mean the same: "0.3 s" is 300 because release counts in ms, "40 %" is
    // 0.4, and a choice such as "Max" is its index. Change one without the other and the
    // comparisons below fail.
    const Setting settingsTable[] = { { ParamIDs::threshold, "-24", -24.0f }, { ParamIDs::ratio, "5", 5.0f },
                                      { ParamIDs::release, "0.3 s", 300.0f }, { ParamIDs::postSmoothMs, "Off", 0.0f },
                                      { ParamIDs::sidAmount, "40 %", 0.4f },  { ParamIDs::linkMode, "Max", 0.0f } };

    // Flattens the table into argument pairs such as `--set`, `threshold=-24`. Globals in one file
    // are initialised in the order they are defined, so this must stay below `settingsTable`.
    const juce::StringArray settings = []
    {
        juce::StringArray args;
        for (const auto& s : settingsTable)
            args.addArray ({ "--set", juce::String (s.id) + "=" + s.text });
        return args;
    }();

    /** The same settings applied in-process, and the audio run through in blocks of 512. */
    juce::AudioBuffer<float> processInProcess (juce::AudioBuffer<float> audio)
    {
        // A new processor for each call, so no envelope or filter state carries over from earlier
        // audio. The settings go in before `prepareToPlay`, so both the preparation and the first
        // block see them. The buffer came in by value, and the caller's copy stays unprocessed.
        DravikCompressor c;
        for (const auto& s : settingsTable)
            set (c, s.id, s.value);

        c.prepareToPlay (48000.0, 512);
        runInBlocks (c, audio);
        return audio;
    }
}

// The reference is computed once, in blocks of 512, and each render must match it exactly, not
// just closely. It comes from the buffer in memory, so the match also needs the 32-bit input file
// and the `--float` output to carry the samples without rounding.
TEST (Cli, RenderEqualsTheProcessorInProcessForAnyBlockSize)
{
    TempDir tmp;
    const auto input = music (6.0);     // several of the chunks fenlux streams through
    ASSERT_TRUE (writeWav (tmp / "in.wav", input, 48000.0, 32));
    const auto expected = processInProcess (input);

    // The figures too: the gain reduction is read sample by sample, not where blocks end.
    juce::String figures;
    // Counted over the 288000 frames, some sizes fit exactly (64 gives 4500 blocks) and others
    // leave a short last block (512 leaves 256 frames), so both endings are covered.
    for (auto block : { "1", "64", "512", "1000", "4096", "65536" })
    {
        auto args = juce::StringArray { "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(),
                                        "--float", "--force", "--block", block, "--json" };
        args.addArray (settings);
        const auto run = runFenlux (args);
        // Every pass writes the same out.wav. Stopping here on a failed run keeps the next line
        // from comparing the file an earlier pass left behind.
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_TRUE (identical (readAudio (tmp / "out.wav"), expected)) << "block " << block;
        EXPECT_FALSE (run.output.contains ("rendering [")) << "no progress bar without a terminal";

        // `parse` gives an empty var when the text does not begin with an object or array. Its
        // figures would then read as 0 and fail the 3 dB check below.
        const auto json = juce::JSON::parse (run.output.trim());
        const auto these = juce::String ((double) json["gainReductionMaxDb"], 9) + " " + juce::String ((double) json["gainReductionMeanDb"], 9);
        EXPECT_GT ((double) json["gainReductionMaxDb"], 3.0) << "the settings compress this music";
        // The first pass, with blocks of one sample, sets the figures that the later passes must
        // repeat to nine decimals.
        if (figures.isEmpty())
            figures = these;
        EXPECT_EQ (these, figures) << "block " << block;
    }
}

// No `--block` is given here, so fenlux uses its own block size while the host below runs 512. The
// two can only agree because the result does not depend on the block size, which the test above
// checks.
TEST (Cli, RenderEqualsTheBuiltLv2LoadedByAHost)
{
    TempDir tmp;
    const auto input = music();
    ASSERT_TRUE (writeWav (tmp / "in.wav", input, 48000.0, 32));

    auto args = juce::StringArray { "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(), "--float" };
    args.addArray (settings);
    ASSERT_EQ (runFenlux (args).exitCode, 0);

    LilvHost host (FENLUX_LV2_BUNDLE, FENLUX_LV2_URI, 48000.0, 512);
    // An assertion, since comparing audio from a bundle that did not load would say nothing about
    // the plug-in.
    ASSERT_EQ (host.getError(), "");
    for (const auto& s : settingsTable)
        host.setParameter (std::string (FENLUX_LV2_URI) + ":" + s.id, s.value);

    // A copy, processed in place: the host reads and writes the same channel pointers. The 4 s of
    // music are 192000 frames, exactly 375 blocks of 512, so the `std::min` below only matters if
    // that length changes.
    auto hosted = input;
    for (int pos = 0; pos < hosted.getNumSamples(); pos += 512)
    {
        float* channels[] = { hosted.getWritePointer (0, pos), hosted.getWritePointer (1, pos) };
        host.run (channels, 2, std::min (512, hosted.getNumSamples() - pos));
    }

    EXPECT_TRUE (identical (readAudio (tmp / "out.wav"), hosted));
}

// Every bad input gets a one-line message naming the problem, a failing exit status, and leaves
// no output file behind (nor a temporary one).
TEST (Cli, BadInputIsRefusedWithAClearMessageAndNoOutput)
{
    TempDir tmp;
    ASSERT_TRUE (writeWav (tmp / "in.wav", music (0.5), 48000.0, 24));
    (tmp / "text.wav").replaceWithText ("not audio");
    (tmp / "junk.state").replaceWithText ("VC2! but not really a state");

    // A new `AudioBuffer` holds uninitialised samples, so it is cleared to give the file defined
    // contents. Only its channel count matters to the case that uses it.
    juce::AudioBuffer<float> threeChannels (3, 4800);
    threeChannels.clear();
    ASSERT_TRUE (writeWav (tmp / "three.wav", threeChannels, 48000.0, 16));

    const auto in = (tmp / "in.wav").getFullPathName();
    const auto out = (tmp / "out.wav").getFullPathName();

    struct Case { juce::StringArray args; const char* message; };
    // The cases cover bad input files, bad values and options, and outputs that cannot be made.
    // junk.state begins with the "VC2!" mark and so has to be refused for what follows it, while
    // in.wav lacks the mark and gets the message about that. Each message is a fragment, so paths
    // around it may vary.
    const std::vector<Case> cases = {
        { { "render", (tmp / "missing.wav").getFullPathName(), out }, "missing.wav: No such file or directory" },
        { { "render", (tmp / "text.wav").getFullPathName(), out }, "text.wav: Format not recognised" },
        { { "render", (tmp / "three.wav").getFullPathName(), out }, "3 channels" },
        { { "render", in, out, "--set", "loudness=3" }, "unknown parameter 'loudness'" },
        { { "render", in, out, "--set", "ratio=plenty" }, "'plenty' is not a value of ratio" },
        { { "render", in, out, "--set", "topology=sideways" }, "'sideways' is not a value of topology" },
        { { "render", in, out, "--set", "threshold" }, "--set wants ID=VALUE" },
        { { "render", in, out, "--state", (tmp / "junk.state").getFullPathName() }, "is not a saved state" },
        { { "render", in, out, "--block", "0" }, "--block: takes a whole number" },
        { { "render", in, out, "--bits", "20" }, "--bits takes 8, 16, 24 or 32" },
        { { "render", in, (tmp / "out.xyz").getFullPathName() }, "cannot tell the format of" },
        { { "render", in, (tmp / "out.flac").getFullPathName(), "--bits", "32" }, "FLAC cannot hold 32-bit samples" },
        { { "render", in, in, "--force" }, "is an input of this run and would be replaced by the render" },
        { { "state", "show", (tmp / "junk.state").getFullPathName() }, "is not a saved state" },
        { { "state", "show", (tmp / "in.wav").getFullPathName() }, "does not start with the \"VC2!\" mark" },
    };

    for (const auto& k : cases)
    {
        // Counted anew for each case. `findFiles` without `ignoreHiddenFiles` includes dot files,
        // so a hidden temporary file left behind would raise the count as well.
        const auto before = tmp.dir.findChildFiles (juce::File::findFiles, false).size();
        const auto run = runFenlux (k.args);
        EXPECT_NE (run.exitCode, 0) << k.args.joinIntoString (" ");
        EXPECT_TRUE (run.output.contains (k.message)) << k.args.joinIntoString (" ") << "\n" << run.output;
        // `trim` drops the final line break, so any break still found means the message ran to a
        // second line.
        EXPECT_EQ (run.output.trim().indexOfChar ('\n'), -1) << run.output;
        EXPECT_FALSE ((tmp / "out.wav").exists());
        EXPECT_EQ (tmp.dir.findChildFiles (juce::File::findFiles, false).size(), before);
    }

    // An existing output is kept unless --force is given.
    (tmp / "keep.wav").replaceWithText ("precious");
    // The old file is not audio at all: what protects it is that the name is taken, not what it
    // holds. The same command with `--force` then has to succeed, which shows that nothing else
    // was stopping it.
    const auto kept = runFenlux ({ "render", in, (tmp / "keep.wav").getFullPathName() });
    EXPECT_NE (kept.exitCode, 0);
    EXPECT_TRUE (kept.output.contains ("exists (use --force to replace it)"));
    EXPECT_EQ ((tmp / "keep.wav").loadFileAsString(), "precious");
    EXPECT_EQ (runFenlux ({ "render", in, (tmp / "keep.wav").getFullPathName(), "--force" }).exitCode, 0);
    EXPECT_NE ((tmp / "keep.wav").loadFileAsString(), "precious");
}

// A number out of range is adjusted and the run succeeds, unlike text that is no value of the
// parameter, which the test above expects to be refused.
TEST (Cli, ValuesOutsideARangeAreClampedAndTheSummarySaysSo)
{
    TempDir tmp;
    ASSERT_TRUE (writeWav (tmp / "in.wav", music (0.5), 48000.0, 24));
    // "5 s" is 5000 ms against a limit of 1000 ms, so the unit has to be applied before the range
    // check, and the result is shown as "1.00 s". The makeup exponent is far beyond what a double
    // can hold, yet it must count as a very low number and clamp to the lower end.
    const auto run = runFenlux ({ "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(),
                               "--set", "threshold=99", "--set", "release=5 s", "--set", "makeup=-1e99999999999 dB" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("threshold 99 is outside -40 to 20 dB: clamped to 20.0 dB")) << run.output;
    EXPECT_TRUE (run.output.contains ("release 5 s is outside 10 to 1000 ms: clamped to 1.00 s")) << run.output;
    EXPECT_TRUE (run.output.contains ("makeup -1e99999999999 dB is outside -20 to 20 dB: clamped to -20.0 dB")) << run.output;
    for (auto* line : { "duration", "input", "output", "gain reduction", "x real time" })
        EXPECT_TRUE (run.output.contains (line)) << line;
}

// Every range's own ends, as `fenlux params` gives them (0.1 ms is the least attack), are inside
// it: set, saved and loaded again, none of them is called outside.
TEST (Cli, EveryRangesEndsAreInsideIt)
{
    TempDir tmp;
    const auto listed = runFenlux ({ "params", "--json" });
    ASSERT_EQ (listed.exitCode, 0) << listed.output;

    for (const auto end : { "min", "max" })
    {
        auto args = juce::StringArray { "state", "save", (tmp / (juce::String (end) + ".state")).getFullPathName() };
        // `params --json` prints one object per line, so each line is parsed on its own. All
        // parameters go into a single save, once at their minima and once at their maxima.
        for (const auto& line : juce::StringArray::fromLines (listed.output.trim()))
        {
            const auto p = juce::JSON::parse (line);
            args.addArray ({ "--set", p["id"].toString() + "=" + p[end].toString() });
        }
        const auto saved = runFenlux (args);
        ASSERT_EQ (saved.exitCode, 0) << saved.output;
        EXPECT_FALSE (saved.output.contains ("outside")) << saved.output;

        // Loading is checked apart from saving because the value has been converted and stored in
        // between. Rounding on the way could push an end such as 0.1 ms just outside its range,
        // and that would show up as a "note:" line.
        const auto loaded = runFenlux ({ "params", "--state", (tmp / (juce::String (end) + ".state")).getFullPathName() });
        ASSERT_EQ (loaded.exitCode, 0) << loaded.output;
        EXPECT_FALSE (loaded.output.contains ("note:")) << loaded.output;
    }
}

TEST (Cli, SavedStatesRoundTrip)
{
    TempDir tmp;
    const auto state = (tmp / "my.state").getFullPathName();
    // "-12 dBV" is the name of a choice that also starts like a number, so this catches a parser
    // that reads it as -12.
    ASSERT_EQ (runFenlux ({ "state", "save", state, "--set", "threshold=-30", "--set", "sidTarget=Release", "--set", "knee=on",
                         "--set", "outputZero=-12 dBV" }).exitCode, 0);

    // The file is exactly what the plug-in saves for those values (a choice's own text wins over
    // the number it starts with).
    DravikCompressor c;
    // `getValueForText` returns the normalised 0 to 1 value that `setValueNotifyingHost` expects.
    // Parameters not listed stay at the defaults of a new processor, so `state save` must start
    // from the same defaults for the bytes to match.
    for (const auto& [id, text] : { std::pair { ParamIDs::threshold, "-30" }, { ParamIDs::sidTarget, "Release" }, { ParamIDs::knee, "on" },
                                     { ParamIDs::outputZero, "-12 dBV" } })
        c.apvts.getParameter (id)->setValueNotifyingHost (c.apvts.getParameter (id)->getValueForText (text));
    juce::MemoryBlock expected;
    c.getStateInformation (expected);
    juce::MemoryBlock written;
    (tmp / "my.state").loadFileAsData (written);
    EXPECT_EQ (written, expected);

    const auto params = runFenlux ({ "params", "--state", state });
    ASSERT_EQ (params.exitCode, 0) << params.output;
    EXPECT_TRUE (params.output.contains ("-30.0 dB"));
    EXPECT_TRUE (params.output.contains ("Threshold | Attack | Release"));
    // This pins the length of the whole listing, so a parameter added to it needs a new number
    // here.
    EXPECT_EQ (juce::StringArray::fromLines (params.output.trim()).size(), 20);

    const auto shown = runFenlux ({ "state", "show", state });
    ASSERT_EQ (shown.exitCode, 0);
    // `state show` has to print the stored XML with the real value, -30.0, not a normalised one.
    EXPECT_TRUE (shown.output.contains (R"(<PARAM id="threshold" value="-30.0"/>)")) << shown.output;

    // --state and the same values given with --set render the same audio.
    ASSERT_TRUE (writeWav (tmp / "in.wav", music (1.0), 48000.0, 32));
    const auto in = (tmp / "in.wav").getFullPathName();
    ASSERT_EQ (runFenlux ({ "render", in, (tmp / "a.wav").getFullPathName(), "--float", "--state", state }).exitCode, 0);
    // The choices are given by index this time: 2 is "Release", 1 is knee on and 1 is "-12 dBV".
    // Equal audio therefore shows that names and indices lead to the same settings, as well as
    // that the state was applied.
    ASSERT_EQ (runFenlux ({ "render", in, (tmp / "b.wav").getFullPathName(), "--float",
                         "--set", "threshold=-30", "--set", "sidTarget=2", "--set", "knee=1", "--set", "outputZero=1" }).exitCode, 0);
    EXPECT_TRUE (identical (readAudio (tmp / "a.wav"), readAudio (tmp / "b.wav")));
}

// A saved state from elsewhere (an older or newer version, a hand edit) loads as the plug-in loads
// it, and fenlux names each value it could not take as written, with what it used.
TEST (Cli, AStatesOddValuesAreNamedWithWhatWasUsed)
{
    TempDir tmp;
    // Built with the plug-in's own root tag, so that the state is accepted as a whole and only its
    // single values are odd.
    juce::XmlElement xml (DravikCompressor::stateTag);
    for (const auto& [id, value] : { std::pair { "threshold", "loud!" }, { "ratio", "99" }, { "attack", "nan" }, { "release", "300" },
                                     { "release", "400" }, { "fromTheFuture", "1" } })
    {
        auto* e = xml.createNewChildElement ("PARAM");
        e->setAttribute ("id", id);
        e->setAttribute ("value", value);
    }
    // An element with an id but no value attribute, which is a different case from a value that
    // cannot be read, such as "loud!".
    xml.createNewChildElement ("PARAM")->setAttribute ("id", "makeup");
    juce::MemoryBlock blob;
    // JUCE's own wrapping of XML into a binary state, so the file has the same outer form as one a
    // plug-in writes with this helper.
    juce::AudioProcessor::copyXmlToBinary (xml, blob);
    ASSERT_TRUE ((tmp / "odd.state").replaceWithData (blob.getData(), blob.getSize()));

    // Several entries stop before the value that was used, so these do not depend on the exact
    // default or clamped figure. The last one stands for a parameter that the XML leaves out
    // altogether.
    const char* notes[] = {
        "odd.state: threshold's value 'loud!' is not a number: used 0.0 dB",
        "odd.state: ratio's value 99 is outside",
        "odd.state: attack's value 'nan' is not a number: used",
        "odd.state: release is given more than once: used",
        "odd.state: 'fromTheFuture' is no parameter of this version (from a newer one?): ignored",
        "odd.state: makeup has no value: used the default, 0.0 dB",
        "odd.state names no knee: kept",
    };

    // Both commands read the state, and each must report every oddity, yet still exit 0: odd
    // values are noted, not refused.
    for (const auto& args : { juce::StringArray { "state", "show", (tmp / "odd.state").getFullPathName() },
                              juce::StringArray { "params", "--state", (tmp / "odd.state").getFullPathName() } })
    {
        SCOPED_TRACE (args[0]);
        const auto run = runFenlux (args);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        for (auto* note : notes)
            EXPECT_TRUE (run.output.contains (juce::String ("note: ") + note)) << note << "\n" << run.output;
    }
}

// The demo renders its mix at the defaults and at a threshold where the mix crosses it, and
// shows both: the second must visibly compress.
TEST (Cli, DemoShowsTheDefaultsBesideASettingThatWorks)
{
    TempDir tmp;
    // The demo folder does not exist yet, so the command has to create it.
    const auto run = runFenlux ({ "demo", (tmp / "demo").getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;

    const auto input = readAudio (tmp / "demo/fenlux-demo-input.wav");
    const auto defaults = readAudio (tmp / "demo/fenlux-demo-defaults.wav");
    const auto output = readAudio (tmp / "demo/fenlux-demo-output.wav");
    ASSERT_EQ (input.getNumChannels(), 2);
    EXPECT_GT (input.getNumSamples(), 48000 * 10);
    EXPECT_EQ (defaults.getNumSamples(), input.getNumSamples());
    EXPECT_EQ (output.getNumSamples(), input.getNumSamples());
    // The largest absolute sample has to stay below full scale, so that the input would not clip
    // in a fixed-point file.
    EXPECT_LT (input.getMagnitude (0, input.getNumSamples()), 1.0f);

    // Measures the first channel only, over its whole length. The check below asks for a level
    // more than 2 dB lower, which is an RMS under about 0.79 of the input's.
    const auto rmsDb = [] (const juce::AudioBuffer<float>& a) { return juce::Decibels::gainToDecibels (a.getRMSLevel (0, 0, a.getNumSamples())); };
    EXPECT_LT (rmsDb (output), rmsDb (input) - 2.0f);
    EXPECT_TRUE (run.output.contains ("default settings:")) << run.output;
    EXPECT_TRUE (run.output.contains ("the defaults with the threshold at -24 dB:")) << run.output;

    const auto plot = juce::ImageFileFormat::loadFrom (tmp / "demo/fenlux-demo.png");
    EXPECT_EQ (plot.getWidth(), 1200);
    EXPECT_GT (plot.getHeight(), 800);   // two renders, one above the other

    // With --json: one object per render, the defaults first.
    const auto json = runFenlux ({ "demo", (tmp / "json").getFullPathName(), "--json" });
    ASSERT_EQ (json.exitCode, 0) << json.output;
    const auto lines = juce::StringArray::fromLines (json.output.trim());
    ASSERT_EQ (lines.size(), 2) << json.output;
    // The second render's deepest gain reduction must exceed that of the defaults by more than 3
    // dB, which also fixes the order of the two lines.
    EXPECT_LT ((double) juce::JSON::parse (lines[0])["gainReductionMaxDb"] + 3.0, (double) juce::JSON::parse (lines[1])["gainReductionMaxDb"]) << json.output;
}

// Many files at once: each through its own processor with the same settings, exactly as one file
// rendered alone; a file that fails is reported and leaves nothing, the others complete, and the
// exit status counts the failures.
TEST (Cli, RendersManyFilesInParallelEachAsIfAlone)
{
    // The files differ in channels, rate, bit depth and length, so that anything shared between
    // processors would show. b.wav is the right channel of the stereo music, 48000 samples marked
    // as 44100 Hz, or about 1.09 s.
    TempDir tmp;
    const auto stereo = music (2.0);
    juce::AudioBuffer<float> mono (1, 48000);
    mono.copyFrom (0, 0, stereo, 1, 0, 48000);
    ASSERT_TRUE (writeWav (tmp / "a.wav", stereo, 48000.0, 32));
    ASSERT_TRUE (writeWav (tmp / "b.wav", mono, 44100.0, 24));
    ASSERT_TRUE (writeWav (tmp / "c.wav", music (3.0), 96000.0, 16));
    (tmp / "broken.wav").replaceWithText ("not audio");

    // Each file alone, for reference.
    for (auto* name : { "a", "b", "c" })
    {
        // The references use the same `--float` and settings as the batch below. Without that the
        // comparison would see a change of format or sound instead of an effect of running in
        // parallel.
        auto args = juce::StringArray { "render", (tmp / (juce::String (name) + ".wav")).getFullPathName(),
                                        (tmp / (juce::String (name) + "-alone.wav")).getFullPathName(), "--float" };
        args.addArray (settings);
        ASSERT_EQ (runFenlux (args).exitCode, 0);
    }

    const auto out = tmp / "out";
    // The broken file stands between good ones, so the batch has to carry on after a failure. Two
    // jobs for four files also mean that files must wait for a free one.
    auto args = juce::StringArray { "render", (tmp / "a.wav").getFullPathName(), (tmp / "broken.wav").getFullPathName(),
                                    (tmp / "b.wav").getFullPathName(), (tmp / "c.wav").getFullPathName(),
                                    "--out-dir", out.getFullPathName(), "--suffix", "-fx", "--float", "-j", "2" };
    args.addArray (settings);
    const auto run = runFenlux (args);

    // The status is 2 with one failed file here, and 2 again below, where both files fail.
    EXPECT_EQ (run.exitCode, 2) << run.output;
    EXPECT_TRUE (run.output.contains ("fenlux: broken.wav: cannot read " + (tmp / "broken.wav").getFullPathName() + ": Format not recognised")) << run.output;
    EXPECT_TRUE (run.output.contains ("3 of 4 files rendered")) << run.output;
    EXPECT_TRUE (run.output.contains ("1 of 4 files failed")) << run.output;

    for (auto* name : { "a", "b", "c" })
    {
        SCOPED_TRACE (name);
        EXPECT_TRUE (run.output.contains (juce::String (name) + ".wav -> " + name + "-fx.wav: peak in")) << run.output;
        EXPECT_TRUE (identical (readAudio (out.getChildFile (juce::String (name) + "-fx.wav")),
                                readAudio (tmp / (juce::String (name) + "-alone.wav"))));
    }

    EXPECT_EQ (out.findChildFiles (juce::File::findFiles, false).size(), 3) << "nothing left of the broken file";

    // Run again: the outputs exist, so every file fails on its own, and nothing is replaced.
    const auto again = runFenlux ({ "render", (tmp / "a.wav").getFullPathName(), (tmp / "b.wav").getFullPathName(),
                                 "--out-dir", out.getFullPathName(), "--suffix", "-fx", "--format", "wav" });
    EXPECT_EQ (again.exitCode, 2) << again.output;
    EXPECT_TRUE (again.output.contains ("a-fx.wav exists (use --force to replace it)")) << again.output;
    EXPECT_TRUE (identical (readAudio (out.getChildFile ("a-fx.wav")), readAudio (tmp / "a-alone.wav")));
}

// Two inputs in different folders share the name song.wav, so both would map to out/song.wav.
// other.wav comes first and collides with nothing. Even so the output folder must not appear,
// which shows that the whole batch is checked before its first file.
TEST (Cli, RefusesABatchWhoseOutputsWouldCollideBeforeRenderingAnything)
{
    TempDir tmp;
    ASSERT_TRUE (tmp.dir.getChildFile ("x").createDirectory());
    ASSERT_TRUE (writeWav (tmp / "song.wav", music (0.5), 48000.0, 24));
    ASSERT_TRUE (writeWav (tmp / "x/song.wav", music (0.5), 48000.0, 24));
    ASSERT_TRUE (writeWav (tmp / "other.wav", music (0.5), 48000.0, 24));

    const auto run = runFenlux ({ "render", (tmp / "other.wav").getFullPathName(), (tmp / "song.wav").getFullPathName(),
                               (tmp / "x/song.wav").getFullPathName(), "--out-dir", (tmp / "out").getFullPathName() });
    EXPECT_NE (run.exitCode, 0);
    EXPECT_TRUE (run.output.contains ("would both write")) << run.output;
    EXPECT_FALSE ((tmp / "out").exists()) << "nothing starts";
}

// fenlux curve measures the processor: the figures follow the settings.
TEST (Cli, CurveFiguresFollowTheSettings)
{
    struct Figures { double ratio = 0, kneeFrom = 0, kneeTo = 0, attackMs = 0, releaseMs = 0; bool hard = false; };

    // Runs `curve` without a plot and reads the figures back out of its printed text, so the
    // labels below have to follow that wording.
    const auto measure = [] (const juce::StringArray& settingsToTry)
    {
        auto args = juce::StringArray { "curve" };
        args.addArray (settingsToTry);
        const auto run = runFenlux (args);
        // `EXPECT` rather than `ASSERT`, because a fatal assertion returns without a value and
        // this lambda has to return `Figures`.
        EXPECT_EQ (run.exitCode, 0) << run.output;

        Figures f;
        // Takes the text after the first occurrence of a label, from which `getDoubleValue` reads
        // the leading number and ignores the unit. A missing label leaves an empty string, which
        // reads as 0.
        const auto after = [&] (const char* label) { return run.output.fromFirstOccurrenceOf (label, false, false).trimStart(); };
        f.ratio = after ("ratio above the knee").getDoubleValue();
        // The line break and indent are part of the label because "knee" also occurs in "ratio
        // above the knee", which a search for the bare word could hit first.
        const auto knee = after ("\n  knee");
        f.hard = knee.startsWith ("hard");
        // A hard knee is one level after " at ", so both ends get the same number. A soft one is a
        // range: "-35 to -25" would give -35 here and -25 on the next line.
        f.kneeFrom = f.hard ? knee.fromFirstOccurrenceOf (" at ", false, false).getDoubleValue() : knee.getDoubleValue();
        f.kneeTo = f.hard ? f.kneeFrom : knee.fromFirstOccurrenceOf (" to ", false, false).getDoubleValue();
        f.attackMs = after ("attack to 63 %").getDoubleValue();
        f.releaseMs = after ("release to 63 %").getDoubleValue();
        return f;
    };

    const juce::StringArray low { "--set", "threshold=-30" };
    // Takes the list by value, so the threshold is added to a copy and `low` itself can be used
    // again for every measurement.
    const auto withLow = [&] (juce::StringArray more) { more.addArray (low); return more; };

    // Ratios measure as set, above the knee.
    for (auto ratio : { 2.0, 4.0, 10.0 })
        EXPECT_NEAR (measure (withLow ({ "--set", "ratio=" + juce::String (ratio) })).ratio, ratio, 0.02 * ratio);

    // A hard knee bends within one step of the sweep; a soft one over most of its width.
    const auto hard = measure (withLow ({ "--set", "knee=On" }));
    EXPECT_TRUE (hard.hard);
    const auto soft = measure (withLow ({ "--set", "knee=Off", "--set", "kneeWidth=12" }));
    EXPECT_FALSE (soft.hard);
    // The part measured is 80 % of the 12 dB set, or 9.6 dB, so widths from 8.1 to 11.1 dB pass.
    EXPECT_NEAR (soft.kneeTo - soft.kneeFrom, 0.8 * 12.0, 1.5);   // 10 % to 90 % of the slope change
    // The middle of the soft knee has to lie within 1 dB of the hard one: widening the knee must
    // not move the threshold.
    EXPECT_NEAR (0.5 * (soft.kneeFrom + soft.kneeTo), hard.kneeFrom, 1.0) << "the same threshold";

    // Longer times measure longer.
    const auto fast = measure (withLow ({ "--set", "attack=1", "--set", "release=50" }));
    const auto slow = measure (withLow ({ "--set", "attack=50", "--set", "release=800" }));
    // A figure missing from the output reads as 0, and then any slow time would pass as more than
    // four times it. These checks on the fast values rule that out. The settings differ by 50
    // times for attack and 16 times for release, so a factor of 4 leaves ample room.
    EXPECT_GT (fast.attackMs, 0.0);
    EXPECT_GT (slow.attackMs, 4.0 * fast.attackMs);
    EXPECT_GT (fast.releaseMs, 0.0);
    EXPECT_GT (slow.releaseMs, 4.0 * fast.releaseMs);

    // The picture.
    TempDir tmp;
    const auto plotted = runFenlux ({ "curve", "--set", "threshold=-30", "--plot", (tmp / "curve.png").getFullPathName() });
    ASSERT_EQ (plotted.exitCode, 0) << plotted.output;
    const auto plot = juce::ImageFileFormat::loadFrom (tmp / "curve.png");
    EXPECT_EQ (plot.getWidth(), 1200);
    EXPECT_EQ (plot.getHeight(), 600);
}

// WAV files past 4 GB come as RF64: the same samples read from an RF64 file render exactly as
// from a plain one. (A small file written by hand, in RF64's layout.)
TEST (Cli, ReadsRf64AsItReadsWav)
{
    TempDir tmp;
    const auto audio = music (1.0);
    ASSERT_TRUE (writeWav (tmp / "plain.wav", audio, 48000.0, 32));

    juce::MemoryOutputStream rf64;
    const auto frames = (juce::uint64) audio.getNumSamples();
    const auto dataBytes = frames * 2 * sizeof (float);
    rf64.write ("RF64", 4);
    // All bits set in a 32-bit size field tells the reader to take the real size from the ds64
    // chunk. The data chunk's size below is marked the same way.
    rf64.writeInt (-1);
    rf64.write ("WAVE", 4);
    rf64.write ("ds64", 4);
    // The ds64 body: three 64-bit numbers and one 32-bit table length, 24 + 4 bytes.
    rf64.writeInt (28);
    // Everything after the first 8 bytes: "WAVE" is 4, the ds64 chunk 36 and the fmt chunk 24 with
    // their headers, and the data header 8. For 48000 frames the samples take 384000 bytes, so
    // this is 384072.
    rf64.writeInt64 ((juce::int64) (4 + 36 + 24 + 8 + dataBytes));   // RIFF size
    rf64.writeInt64 ((juce::int64) dataBytes);
    rf64.writeInt64 ((juce::int64) frames);
    rf64.writeInt (0);                                                // no table
    rf64.write ("fmt ", 4);
    rf64.writeInt (16);
    rf64.writeShort (3);                                              // IEEE float
    rf64.writeShort (2);
    rf64.writeInt (48000);
    // Bytes per second, at 8 bytes a frame: two channels of 4-byte floats.
    rf64.writeInt (48000 * 8);
    rf64.writeShort (8);
    rf64.writeShort (32);
    rf64.write ("data", 4);
    rf64.writeInt (-1);
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int ch = 0; ch < 2; ++ch)
            rf64.writeFloat (audio.getSample (ch, i));
    ASSERT_TRUE ((tmp / "big.wav").replaceWithData (rf64.getData(), rf64.getDataSize()));

    // Checks the handmade file with the tests' own reader first, so that a mistake in the header
    // above fails here and is not blamed on fenlux.
    ASSERT_TRUE (identical (readAudio (tmp / "big.wav"), audio));
    for (auto* name : { "plain", "big" })
        ASSERT_EQ (runFenlux ({ "render", (tmp / (juce::String (name) + ".wav")).getFullPathName(),
                             (tmp / (juce::String (name) + "-out.wav")).getFullPathName(), "--float" }).exitCode, 0);
    EXPECT_TRUE (identical (readAudio (tmp / "big-out.wav"), readAudio (tmp / "plain-out.wav")));
}

// A recording cut short keeps its header's length: fenlux renders the samples that are there and
// says so, and invents none after them.
TEST (Cli, RendersAFileCutShortUpToWhereItsSamplesEnd)
{
    TempDir tmp;
    ASSERT_TRUE (writeWav (tmp / "whole.wav", music (2.0), 48000.0, 16));
    juce::MemoryBlock bytes;
    ASSERT_TRUE ((tmp / "whole.wav").loadFileAsData (bytes));
    // Halving the block keeps its beginning, so the header survives unchanged and still promises
    // all 96000 frames.
    bytes.setSize (bytes.getSize() / 2);
    ASSERT_TRUE ((tmp / "cut.wav").replaceWithData (bytes.getData(), bytes.getSize()));

    const auto run = runFenlux ({ "render", (tmp / "cut.wav").getFullPathName(), (tmp / "out.wav").getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    const auto dataStart = 8 + (int) (std::search ((const char*) bytes.getData(), (const char*) bytes.getData() + bytes.getSize(),
                                                 "data", "data" + 4) - (const char*) bytes.getData());
    // Integer division drops a frame that was cut in the middle. If the header took 44 bytes, the
    // whole file would be 384044 bytes and half of it 192022. That leaves 191978 bytes of samples,
    // or 47994 whole frames and 2 stray bytes.
    const auto held = ((int) bytes.getSize() - dataStart) / 4;   // 16-bit stereo frames after the header
    EXPECT_TRUE (run.output.contains ("cut.wav is cut short: its header promises 96000 frames, the file holds "
                                      + juce::String (held) + "; rendered those")) << run.output;
    EXPECT_EQ (readAudio (tmp / "out.wav").getNumSamples(), held);
}

// The tests' own way of running commands stops one that outlives its time.
TEST (Support, RunCommandStopsAProgramThatOutlivesItsTimeout)
{
    // The program would sleep for 30 s and is given 300 ms. The 10 s limit leaves room for a slow
    // machine, yet is far too short for the sleep to have ended by itself.
    const auto started = juce::Time::getMillisecondCounterHiRes();
    const auto run = runCommand ("/bin/sleep", { "30" }, 300);
    EXPECT_TRUE (run.timedOut);
    EXPECT_EQ (run.exitCode, -1);
    EXPECT_LT (juce::Time::getMillisecondCounterHiRes() - started, 10000.0);

    // The opposite case: a program that ends well within its time must not be reported as timed
    // out.
    EXPECT_FALSE (runCommand ("/bin/true", {}, 10000).timedOut);
}
