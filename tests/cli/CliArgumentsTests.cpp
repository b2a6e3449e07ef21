// fenlux as scripts and people call it: names in any script, values read strictly, every refusal
// with its true reason and exit status, the usual conventions, and nothing left behind.

#include "DravikCompressor.h"
#include "SoundFileFixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{
    using namespace helpers;
    using namespace fixtures;

    // Arguments are passed as separate strings, with no shell in between, so spaces, dashes and
    // letters beyond ASCII reach the program as they are. Tests that need redirection, signals or
    // raw bytes start a shell themselves.
    CommandRun runFenlux (const juce::StringArray& arguments)  { return runCommand (FENLUX_CLI, arguments); }

    // Writes 16-bit WAV at 48000 Hz. The default half second is 24000 frames, a number that tests
    // below expect to find again in the rendered files. The music is generated in stereo and then
    // resized to the wanted channel count.
    bool writeMusic (const juce::File& file, double seconds = 0.5, int channels = 2)
    {
        auto audio = toBuffer (fenlux::demo::musicLike (48000.0, seconds, 2));
        audio.applyGain (0.5f);
        audio.setSize (channels, audio.getNumSamples(), true);
        const auto samples = interleave (audio);
        return writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, 48000, nullptr, &samples);
    }

    /** Every file and folder in a folder, hidden ones too. */
    juce::StringArray everything (const juce::File& dir)
    {
        juce::StringArray names;
        // Searches subfolders too and does not ask for hidden entries to be left out, so a
        // forgotten temporary file shows up in the list.
        for (const auto& f : dir.findChildFiles (juce::File::findFilesAndDirectories, true))
            names.add (f.getRelativePathFrom (dir));
        // Folder listings come in no fixed order; sorting makes two lists comparable.
        names.sort (false);
        return names;
    }
}

TEST (CliNames, FilesAndFoldersNamedInAnyScriptRenderBatchAndPlot)
{
    TempDir tmp;
    // The names cover characters of two, three and four bytes in UTF-8, two spaces in a row and a
    // leading dash. Spelling the bytes as escapes keeps them independent of the source file's
    // encoding.
    const juce::StringArray names { juce::String::fromUTF8 ("M\xc3\xbcller"), juce::String::fromUTF8 ("\xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac"),
                                    juce::String::fromUTF8 ("\xe9\x9f\xb3\xe6\xa5\xbd \xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab"),
                                    juce::String::fromUTF8 ("\xf0\x9f\x8e\xa7 mix"), "with  spaces", "-starts with a dash" };
    const auto stateName = juce::String::fromUTF8 ("r\xc3\xa9glage.state");
    // Saved once under a name with an accent, then used by every render in the loop, so the state
    // option is tested with such names too.
    ASSERT_EQ (runFenlux ({ "state", "save", (tmp / stateName).getFullPathName(), "--set", "threshold=-30" }).exitCode, 0);

    for (const auto& name : names)
    {
        SCOPED_TRACE (name);
        ASSERT_TRUE (writeMusic (tmp / (name + ".wav")));
        // Input, output, plot and state all carry the special names in a single run. Whatever
        // follows the bare -- is a file name, even if it starts with a dash.
        const auto run = runFenlux ({ "render", "--plot", (tmp / (name + ".png")).getFullPathName(), "--state", (tmp / stateName).getFullPathName(),
                                   "--", (tmp / (name + ".wav")).getFullPathName(), (tmp / (name + " out.flac")).getFullPathName() });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        // Half a second at 48000 Hz: the render keeps the length of its input.
        EXPECT_EQ (readSoundFile (tmp / (name + " out.flac")).info.frames, 24000);
        EXPECT_TRUE ((tmp / (name + ".png")).existsAsFile());

        // The error message must repeat the name unchanged, not escaped or with replaced
        // characters.
        const auto missing = runFenlux ({ "render", "--", (tmp / (name + " gone.wav")).getFullPathName(), (tmp / "x.wav").getFullPathName() });
        EXPECT_TRUE (missing.output.contains (name + " gone.wav: No such file or directory")) << missing.output;
    }

    // A batch into a folder, with a suffix, named likewise.
    const auto folder = juce::String::fromUTF8 ("\xc3\xa4 \xe5\x87\xba\xe5\x8a\x9b");
    const auto suffix = juce::String::fromUTF8 ("-\xc3\xa9");
    // The output folder does not exist yet, so the batch has to create it.
    auto args = juce::StringArray { "render", "--out-dir", (tmp / folder).getFullPathName(), "--suffix", suffix, "--" };
    for (const auto& name : names)
        args.add ((tmp / (name + ".wav")).getFullPathName());
    const auto batch = runFenlux (args);
    ASSERT_EQ (batch.exitCode, 0) << batch.output;

    juce::StringArray expected;
    // A batch output takes the name of its input, with the suffix placed before the extension.
    for (const auto& name : names)
        expected.add (name + suffix + ".wav");
    expected.sort (false);
    // Compares the whole folder, so a missing output, an extra file or a leftover temporary each
    // fail the test.
    EXPECT_EQ (everything (tmp / folder), expected);
}

// Names are bytes: a Latin-1 name (as old archives and shares hold them) renders, plots and batches
// to the very bytes, and an output's name of up to the system's 255 bytes is written, however long
// the hidden temporary's would be.
TEST (CliNames, NamesThatAreNotUtf8AndNamesOfAnyLengthWork)
{
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "in.wav"));
    // Runs a script in the temporary folder with $f standing for the program, then prints the exit
    // status of the chain as the last line. It needs bash, because the $'...' quoting below turns
    // escapes into raw bytes.
    const auto run = [&] (const juce::String& script)
    {
        return runCommand ("/bin/bash", { "-c", "cd " + tmp.dir.getFullPathName().quoted() + " && f=" + juce::String (FENLUX_CLI).quoted()
                                                    + " && " + script + " 2>&1; echo \"exit $?\"" });
    };

    // The doubled backslashes leave the escapes for bash to expand, so these bytes never have to
    // pass through a juce::String. od prints each byte that is not ASCII as an octal number, and
    // the tr calls squeeze the listing into one line that can be searched.
    const auto latin1 = run ("cp in.wav $'caf\\xe9.wav' && \"$f\" render $'caf\\xe9.wav' $'d\\xe9j\\xe0.flac' --plot $'\\xe9.png' -q && "
                             "\"$f\" render $'caf\\xe9.wav' in.wav --out-dir $'s\\xf6rt' --suffix $'-\\xff' -q && "
                             "ls . $'s\\xf6rt' | od -An -c | tr -s ' ' | tr -d '\\n'");
    EXPECT_TRUE (latin1.output.endsWith ("exit 0\n")) << latin1.output;
    // In octal 351 is the byte e9, 340 is e0 and 377 is ff, so the names on disk are compared byte
    // by byte.
    for (const auto* listed : { "c a f 351 . w a v", "d 351 j 340 . f l a c", "351 . p n g", "c a f 351 - 377 . w a v", "i n - 377 . w a v" })
        EXPECT_TRUE (latin1.output.contains (listed)) << listed << " in " << latin1.output;

    // Lengths rise to 255 bytes, the longest name allowed. The hidden temporary file has a longer
    // name pattern than its output, so it would pass the limit before the output does.
    for (const int length : { 200, 228, 240, 255 })
    {
        SCOPED_TRACE (length);
        // The extension takes five characters, so the whole name is exactly as long as the case
        // says.
        const auto name = juce::String::repeatedString ("n", length - 5) + ".flac";
        // Renders twice, since replacing an existing file has to work with long names as well. The
        // count at the end is reached only if both renders succeed.
        const auto long1 = run ("\"$f\" render in.wav " + name + " -q && \"$f\" render in.wav " + name + " --force -q && ls -a | grep -c fenlux-part");
        // When grep finds no match it prints 0 and exits with 1, so this odd-looking ending is the
        // one that means success.
        EXPECT_TRUE (long1.output.endsWith ("0\nexit 1\n")) << "written, replaced, no temporary left: " << long1.output;
        EXPECT_EQ (readSoundFile (tmp / name).info.frames, 24000);
    }
}

// Standard output carries results only; notes and warnings go to standard error in every mode.
TEST (CliConventions, DiagnosticsGoToStandardErrorInEveryMode)
{
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "in.wav"));
    const auto stdoutOf = [&] (const juce::String& args)
    {
        // Standard error is thrown away by the shell, so only text that went to standard output
        // comes back.
        return runCommand ("/bin/sh", { "-c", "cd " + tmp.dir.getFullPathName().quoted() + " && " + juce::String (FENLUX_CLI).quoted() + " " + args + " 2>/dev/null" }).output;
    };
    // Several of these settings lie outside their range, such as an attack of 0.01 ms when the
    // least is 0.1, or a ratio of 99 when the most is 20.
    for (const auto* args : { "params --set attack=0.01", "params --set attack=0.01 --json", "render in.wav out.wav --force --set makeup=99",
                              "render in.wav out.mp3 --force --set makeup=99", "measure in.wav", "state save s.state --force --set ratio=99",
                              "curve --set ratio=99" })
    {
        const auto out = stdoutOf (args);
        EXPECT_FALSE (out.contains ("note:") || out.contains ("warning:")) << args << ": " << out;
        // Without this, a command that failed and printed nothing would pass the check above.
        EXPECT_TRUE (out.isNotEmpty()) << args;
    }
}

// Accepted forms, and the real value each one means, as `fenlux params --json` reads it back.
TEST (CliValues, EachAcceptedFormMeansWhatItSays)
{
    struct Case { const char* setting; const char* id; double value; };
    // The expected values are in the parameter's own unit, so 0.5 s becomes 500 and 500 us becomes
    // 0.5. Choices are given as their index: linkMode=max is 0. A setting may also use a
    // parameter's display name, as Makeup Gain does, and names are matched without regard to case.
    const Case cases[] = {
        { "threshold=-20", "threshold", -20.0 },        { "threshold=-20.5 dB", "threshold", -20.5 },
        { "threshold=-20.5DB", "threshold", -20.5 },    { "threshold=+3e0", "threshold", 3.0 },
        { "release=0.5 s", "release", 500.0 },          { "release=500ms", "release", 500.0 },
        { "attack=500 us", "attack", 0.5 },             { "attack=0.5 S", "attack", 200.0 },   // 500 ms, clamped
        { "scFreq=0.2 kHz", "scFreq", 200.0 },          { "scFreq=1 kHz", "scFreq", 500.0 },   // clamped
        { "sidAmount=40 %", "sidAmount", 0.4 },         { "sidAmount=0.4", "sidAmount", 0.4 },
        { "ratio=4:1", "ratio", 4.0 },                  { "ratio=2.5", "ratio", 2.5 },
        { "outputZero=-12dBV", "outputZero", 1.0 },     { "outputZero=+6 DBU", "outputZero", 0.0 },
        { "topology=FEEDBACK", "topology", 1.0 },       { "linkMode=max", "linkMode", 0.0 },
        { "knee=on", "knee", 1.0 },                     { "knee=No", "knee", 0.0 },
        { "postSmoothMs=off", "postSmoothMs", 0.0 },    { "sidTarget=2", "sidTarget", 2.0 },
        { "Makeup Gain=3", "makeup", 3.0 },             { "THRESHOLD=-3", "threshold", -3.0 },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.setting);
        const auto run = runFenlux ({ "params", "--json", "--set", k.setting });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        bool found = false;
        // The output holds one JSON object per line. A line that is not JSON gives an empty value,
        // whose id matches nothing, so it is passed over.
        for (const auto& line : juce::StringArray::fromLines (run.output))
        {
            const auto p = juce::JSON::parse (line);
            if (p["id"].toString() == k.id)
            {
                EXPECT_NEAR ((double) p["value"], k.value, 1.0e-4);
                found = true;
            }
        }
        // If the parameter never appeared in the output, the comparison in the loop would never
        // run; the flag turns that into a failure.
        EXPECT_TRUE (found) << run.output;
    }

    // --set=ID=VALUE is the same option.
    EXPECT_EQ (runFenlux ({ "params", "--set=threshold=-12" }).exitCode, 0);
}

// A setting that cannot be read must stop the command, while the table above shows that a readable
// number outside the range is clamped and accepted.
TEST (CliValues, AnythingElseIsRefusedWithTheRangeAndForms)
{
    struct Case { const char* setting; const char* message; };
    // The first refusal for a parameter spells out its range and accepted units in full; later
    // ones for the same parameter check just the start of the message. A near miss such as
    // treshold gets a suggestion, while lookahead, which resembles no parameter, gets a pointer to
    // the list.
    const Case cases[] = {
        { "threshold=nan", "'nan' is not a value of threshold: it takes a number from -40 to 20 dB, plain or with dB" },
        { "threshold=0x10", "'0x10' is not a value of threshold" },
        { "threshold=-20,5", "'-20,5' is not a value of threshold" },
        { "threshold=-20 ms", "'-20 ms' is not a value of threshold" },
        { "threshold=-20abc", "'-20abc' is not a value of threshold" },
        { "threshold=inf", "'inf' is not a value of threshold" },
        { "ratio=1:4", "'1:4' is not a value of ratio: it takes a number from 1 to 20, plain or as 4:1" },
        { "attack=5 Hz", "'5 Hz' is not a value of attack: it takes a number from 0.1 to 200 ms, plain or with ms, s, us" },
        { "topology=2", "'2' is not a value of topology: it takes Feed-Forward, Feedback (any case), or the index 0 to 1" },
        { "topology=0.5", "'0.5' is not a value of topology" },
        { "outputZero=-12", "'-12' is not a value of outputZero" },
        { "knee=maybe", "'maybe' is not a value of knee" },
        { "treshold=-20", "unknown parameter 'treshold'; did you mean threshold?" },
        { "lookahead=5", "unknown parameter 'lookahead' (fenlux params lists them)" },
        { "threshold", "--set wants ID=VALUE" },
    };

    for (const auto& k : cases)
    {
        // Runs the params command, which needs no sound file, so nothing but the setting can cause
        // the refusal.
        const auto run = runFenlux ({ "params", "--set", k.setting });
        EXPECT_EQ (run.exitCode, 1) << k.setting;
        EXPECT_TRUE (run.output.contains (k.message)) << k.setting << "\n" << run.output;
    }
}

// Every bad input gets one line that names the true reason, the exit status that says what kind of
// failure it was, and leaves nothing behind, hidden files included.
TEST (CliMessages, EveryRefusalNamesItsTrueReasonAndStatus)
{
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "in.wav"));
    // Six channels, to reach the refusal of anything beyond stereo.
    ASSERT_TRUE (writeMusic (tmp / "six.wav", 0.1, 6));
    // A folder with the name of a sound file: the extension alone must not make it count as one.
    ASSERT_TRUE ((tmp / "folder.wav").createDirectory());
    (tmp / "text.wav").replaceWithText ("not audio");
    (tmp / "exists.wav").replaceWithText ("precious");
    // The file has to be written before its permissions go. The chmod to 0 then takes away reading
    // as well, which the read-only flag alone would leave in place.
    ASSERT_TRUE (writeMusic (tmp / "locked.wav"));
    (tmp / "locked.wav").setReadOnly (true);
    ::chmod ((tmp / "locked.wav").getFullPathName().toRawUTF8(), 0);

    // One second of stereo silence at 44100 Hz, used for the Opus case.
    std::vector<float> at44k (44100 * 2, 0.0f);
    ASSERT_TRUE (writeSoundFile (tmp / "44k.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 44100, nullptr, &at44k));

    const auto in = (tmp / "in.wav").getFullPathName();
    const auto out = (tmp / "out.wav").getFullPathName();
    struct Case { juce::StringArray args; const char* message; int status; };
    // Status 2 stands for a sound file or an output place that failed, and status 1 for a command
    // line or state that cannot be used. Where one option swallows the next word, as --block does
    // with --json, the message must quote that word as the bad value.
    std::vector<Case> cases = {
        { { "render", (tmp / "missing.wav").getFullPathName(), out }, "missing.wav: No such file or directory", 2 },
        { { "render", (tmp / "folder.wav").getFullPathName(), out }, "folder.wav: it is a folder", 2 },
        { { "render", (tmp / "text.wav").getFullPathName(), out }, "text.wav: Format not recognised", 2 },
        { { "render", (tmp / "six.wav").getFullPathName(), out }, "six.wav has 6 channels; fenlux takes mono or stereo", 2 },
        { { "render", (tmp / "44k.wav").getFullPathName(), (tmp / "o.opus").getFullPathName(), "--rate", "44100" }, "--rate 44100: Opus takes only 8000, 12000, 16000, 24000, 48000 Hz", 1 },
        { { "render", in, (tmp / "nowhere/out.wav").getFullPathName() }, "there is no folder", 2 },
        { { "render", in, (tmp / "exists.wav").getFullPathName() }, "exists.wav exists (use --force to replace it)", 2 },
        { { "render", in, out, "--plot", (tmp / "nowhere/p.png").getFullPathName() }, "p.png: there is no folder", 2 },
        { { "render", in, (tmp / "out.xyz").getFullPathName() }, "cannot tell the format of", 1 },
        { { "render", in, tmp.dir.getFullPathName() }, "it is a folder (name the file to write, or render into the folder with --out-dir)", 1 },
        { { "render", in, "-", "--format", "caf" }, "CAF cannot be streamed to standard output", 1 },
        { { "render", in, out, "--bits", "16", "--bits", "24" }, "--bits is given twice", 1 },
        { { "render", in, out, "--bits", "16", "--float" }, "--bits and --float each set the word length", 1 },
        { { "render", in, out, "--frobnicate" }, "not expected: --frobnicate (fenlux render --help lists what it takes)", 1 },
        { { "render", in, out, "--force=maybe" }, "--force = maybe", 1 },
        { { "render", in, out, "--block" }, "--block: 1 required N missing", 1 },
        { { "render", in, out, "--block", "--json" }, "--block: takes a whole number from 1 to 65536 samples, not '--json'", 1 },
        { { "render", in, out, "--block", "1e99" }, "--block: takes a whole number from 1 to 65536 samples, not '1e99'", 1 },
        { { "render", in, out, "--dither", "shaped" }, "--dither: shaped not in {none,tpdf}", 1 },
        { { "render", in, out, "--true-peak", "-1" }, "--true-peak is the ceiling for --loudness", 1 },
        { { "render", in, "-", "--json" }, "--json writes to standard output, which the audio takes", 1 },
        { { "render", in, "-", "--out-dir", tmp.dir.getFullPathName() }, "'-' (standard input) renders alone", 1 },
        { { "render", in, out, "--state", (tmp / "folder.wav").getFullPathName() }, "cannot read state file", 1 },
        { { "render", in, out, "--state", (tmp / "missing.state").getFullPathName() }, "missing.state", 1 },
        { { "render", in, out, "-5" }, "unexpected argument '-5' (many files go with --out-dir)", 1 },
        { { "state", "load", in }, "state takes save or show, not 'load'", 1 },
        { { "state", "show", in, "--set", "ratio=4" }, "not expected: ratio=4 --set (fenlux state show --help lists what it takes)", 1 },
        { { "render", in, in, "--force" }, "in.wav is an input of this run and would be replaced by the render; fenlux never writes over an input", 1 },
        { { "state", "show", in }, "in.wav is not a saved state", 1 },
        { { "mix" }, "unknown command 'mix'", 1 },
    };

    // Permissions do not hold back root.
    if (::geteuid() != 0)
        cases.push_back ({ { "render", (tmp / "locked.wav").getFullPathName(), out }, "locked.wav: Permission denied", 2 });

    // Taken once all the fixtures exist. Every case is compared with this list, so the cases can
    // share the folder, and one that leaves a file behind is caught at once.
    const auto before = everything (tmp.dir);
    for (const auto& k : cases)
    {
        const auto run = runFenlux (k.args);
        EXPECT_EQ (run.exitCode, k.status) << k.args.joinIntoString (" ") << "\n" << run.output;
        EXPECT_TRUE (run.output.startsWith ("fenlux: ")) << run.output;
        // Trimming removes the closing line break, so any that remains means the message ran over
        // more than one line.
        EXPECT_EQ (run.output.trim().indexOfChar ('\n'), -1) << run.output;
        EXPECT_TRUE (run.output.contains (k.message)) << k.args.joinIntoString (" ") << "\n" << run.output;
        // Also shows that no output, plot or hidden temporary file was created before the refusal.
        EXPECT_EQ (everything (tmp.dir), before) << k.args.joinIntoString (" ");
    }
}

TEST (CliConventions, HelpVersionJsonAndExitStatus)
{
    for (auto* command : { "render", "params", "state", "state save", "state show", "measure", "curve", "demo" })
    {
        // Splits "state save" into two arguments, as a shell would, so subcommands are asked for
        // their own help.
        auto args = juce::StringArray::fromTokens (command, false);
        args.add ("--help");
        const auto help = runFenlux (args);
        EXPECT_EQ (help.exitCode, 0) << command;
        // The usage line must name the full command, subcommand included, and not just its first
        // word.
        EXPECT_TRUE (help.output.contains ("usage: fenlux " + juce::String (command) + " [OPTIONS]")) << help.output;
    }

    const auto version = runFenlux ({ "--version" });
    EXPECT_EQ (version.exitCode, 0);
    EXPECT_TRUE (version.output.startsWith ("fenlux 0.")) << version.output;
    EXPECT_TRUE (version.output.contains ("libsndfile")) << version.output;

    EXPECT_EQ (runFenlux ({ "--help" }).exitCode, 0);
    EXPECT_TRUE (runFenlux ({ "--help" }).output.contains ("2 one or more files failed"));

    // A value or a file that looks like help is what it is, not a request for help.
    {
        TempDir tmp;
        ASSERT_TRUE (writeMusic (tmp / "a.wav"));
        // Here -h is the value of --suffix, so the file is rendered and named a-h.wav.
        const auto suffix = runFenlux ({ "render", (tmp / "a.wav").getFullPathName(), "--out-dir", (tmp / "out").getFullPathName(), "--suffix", "-h" });
        EXPECT_EQ (suffix.exitCode, 0) << suffix.output;
        EXPECT_TRUE ((tmp / "out/a-h.wav").existsAsFile()) << suffix.output;

        const auto file = runFenlux ({ "render", "--", "-h", (tmp / "out.wav").getFullPathName() });
        // Status 2 shows that the program looked for a file called -h; a request for help would
        // have ended with 0.
        EXPECT_EQ (file.exitCode, 2) << file.output;
        EXPECT_TRUE (file.output.contains ("-h: No such file or directory")) << file.output;
    }

    // JSON: one object per result, the same figures as the summary.
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "a.wav"));
    ASSERT_TRUE (writeMusic (tmp / "b.wav"));
    (tmp / "broken.wav").replaceWithText ("not audio");

    const auto one = runFenlux ({ "render", (tmp / "a.wav").getFullPathName(), (tmp / "a-out.wav").getFullPathName(), "--json" });
    ASSERT_EQ (one.exitCode, 0) << one.output;
    // The whole output, trimmed, has to parse as one object, so no other text may surround it.
    const auto figures = juce::JSON::parse (one.output.trim());
    // The input has 16 bits and no word length was asked for, so 24-bit integer is what a WAV
    // output gets by default.
    EXPECT_EQ (figures["outputFormat"].toString(), "WAV, 24-bit integer");
    EXPECT_LT ((double) figures["inputLevels"]["integratedLufs"], -10.0);
    EXPECT_TRUE (figures["outputLevels"].hasProperty ("truePeakDbtp"));

    // The broken file stands between two good ones and the job count is 1, so the last file shows
    // that a failure does not stop the batch.
    const auto batch = runFenlux ({ "render", (tmp / "a.wav").getFullPathName(), (tmp / "broken.wav").getFullPathName(),
                                 (tmp / "b.wav").getFullPathName(), "--out-dir", (tmp / "out").getFullPathName(), "--json", "-j", "1" });
    EXPECT_EQ (batch.exitCode, 2) << "one file failed";
    int objects = 0, errors = 0;
    for (const auto& line : juce::StringArray::fromLines (batch.output))
    {
        // Skips lines that are not JSON objects, such as a message about the broken file.
        if (! line.startsWithChar ('{'))
            continue;
        const auto o = juce::JSON::parse (line);
        ++objects;
        // A failed file gets an object of its own with an error property, so it is counted in both
        // totals.
        errors += o.hasProperty ("error") ? 1 : 0;
    }
    EXPECT_EQ (objects, 3) << batch.output;
    EXPECT_EQ (errors, 1) << batch.output;

    const auto curve = runFenlux ({ "curve", "--set", "threshold=-30", "--json" });
    ASSERT_EQ (curve.exitCode, 0);
    // No ratio is set, so the figure measured from the curve has to come close to the default of
    // 4.
    EXPECT_NEAR ((double) juce::JSON::parse (curve.output.trim())["measuredRatio"], 4.0, 0.1);

    const auto params = runFenlux ({ "params", "--json" });
    // One line for each parameter: none is left out and no extra line is printed.
    EXPECT_EQ ((size_t) juce::StringArray::fromLines (params.output.trim()).size(), ParamIDs::all.size());
}

// Temporary files are hidden and cannot match an audio glob; every signal that ends a render removes
// them, and one that SIGKILL left is removed by the next run that writes to the folder.
TEST (CliLeftovers, NothingIsLeftThatLooksLikeAudio)
{
    TempDir tmp;
    // Sixty seconds at 48000 Hz are 2,880,000 blocks of one sample, enough work for the signal to
    // arrive while the render is still running.
    ASSERT_TRUE (writeMusic (tmp / "long.wav", 60.0));
    const auto out = tmp / "out";
    // Created in advance, because the script lists this folder before the render may have written
    // anything to it.
    ASSERT_TRUE (out.createDirectory());

    // Starts a slow render (one-sample blocks), waits for its temporary file, and signals it.
    const auto interrupt = [&] (const char* signal)
    {
        // The render runs in the background while the shell checks the folder every 5 ms, up to
        // 2000 times, until something appears. The further 0.2 s gives a second temporary file
        // time to show up. The listing is printed before the signal is sent, and wait then hands
        // back the status of the render.
        const auto script = juce::String (FENLUX_CLI).quoted() + " render " + (tmp / "long.wav").getFullPathName().quoted() + " "
                            + out.getChildFile ("long.wav").getFullPathName().quoted() + " --plot "
                            + out.getChildFile ("long.png").getFullPathName().quoted() + " --block 1 & pid=$!\n"
                            "for i in $(seq 2000); do [ -n \"$(ls -A " + out.getFullPathName().quoted() + ")\" ] && break; sleep 0.005; done\n"
                            "sleep 0.2; ls -A " + out.getFullPathName().quoted() + "; kill -" + signal + " $pid; wait $pid; echo \"exit $?\"";
        return runCommand ("/bin/sh", { "-c", script });
    };

    // A shell reports a process ended by a signal as 128 plus the signal number: INT is 2, TERM
    // 15, HUP 1 and PIPE 13. A caller can thus tell an interrupted render from one that failed
    // with 1 or 2.
    for (const auto& [signal, status] : { std::pair { "INT", 130 }, { "TERM", 143 }, { "HUP", 129 }, { "PIPE", 141 } })
    {
        SCOPED_TRACE (signal);
        const auto run = interrupt (signal);
        EXPECT_TRUE (run.output.contains ("exit " + juce::String (status))) << run.output;
        // Apart from the exit line, every line of the output is taken as a name from the listing
        // made during the render.
        for (const auto& temporary : juce::StringArray::fromLines (run.output))
        {
            if (temporary.isNotEmpty() && ! temporary.startsWith ("exit"))
            {
                // The leading dot hides the file from a plain *.wav, and the ending keeps it from
                // matching as audio even where hidden files are included. The name of the output
                // stays readable in between.
                EXPECT_TRUE ((temporary.startsWith (".long.wav.fenlux-") || temporary.startsWith (".long.png.fenlux-"))
                             && temporary.endsWith (".fenlux-part")) << temporary;
            }
        }
        // Neither a temporary file nor an unfinished output may remain. This also leaves the
        // folder empty for the next signal, whose script waits for the first file to appear.
        EXPECT_TRUE (everything (out).isEmpty()) << everything (out).joinIntoString (" ");
    }

    // KILL is signal 9, hence 137. The process gets no chance to clean up after itself.
    const auto killed = interrupt ("KILL");
    EXPECT_TRUE (killed.output.contains ("exit 137")) << killed.output;
    // Stops the test if nothing was left, because the last check would then prove nothing about
    // removing stale files.
    ASSERT_FALSE (everything (out).isEmpty()) << "SIGKILL cannot be caught";

    ASSERT_TRUE (writeMusic (tmp / "short.wav"));
    // This run writes a different file name to the same folder, so stale files must be found by
    // their pattern and not by the name of the current output.
    ASSERT_EQ (runFenlux ({ "render", (tmp / "short.wav").getFullPathName(), out.getChildFile ("short.wav").getFullPathName() }).exitCode, 0);
    EXPECT_EQ (everything (out), juce::StringArray { "short.wav" }) << "the stale temporary file went";
}
