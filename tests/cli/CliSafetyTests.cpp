// fenlux and the files around it: no input is ever touched, no old output is lost unless a
// complete new one replaces it, and exit 0 means every output is whole.

#include "SoundFileFixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string_view>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    using namespace helpers;
    using namespace fixtures;

    CommandRun runFenlux (const juce::StringArray& arguments)  { return runCommand (FENLUX_CLI, arguments); }

    bool writeMusic (const juce::File& file, double seconds = 0.5)
    {
        auto audio = toBuffer (fenlux::demo::musicLike (48000.0, seconds, 3));
        audio.applyGain (0.5f);
        const auto samples = interleave (audio);
        return writeSoundFile (file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, nullptr, &samples);
    }

    /** Every file in a folder (hidden ones too) with a hash of its bytes. */
    std::map<juce::String, juce::String> contents (const juce::File& dir)
    {
        std::map<juce::String, juce::String> files;
        for (const auto& f : dir.findChildFiles (juce::File::findFiles, true))
        {
            juce::MemoryBlock bytes;
            f.loadFileAsData (bytes);
            files[f.getRelativePathFrom (dir)] = juce::String::toHexString ((juce::int64) std::hash<std::string_view> {} (
                std::string_view (static_cast<const char*> (bytes.getData()), bytes.getSize())));
        }
        return files;
    }

    juce::String sh (const juce::String& script)  { return runCommand ("/bin/sh", { "-c", script }).output; }

    juce::String fenluxCommand()  { return juce::String (FENLUX_CLI).quoted(); }

    /** fenlux run in a folder with the fault shim loaded and these settings of it; its output
        and, on the last line, "exit N". */
    juce::String withFaults (const juce::File& dir, const juce::String& faults, const juce::String& arguments)
    {
        return sh ("cd " + dir.getFullPathName().quoted() + " && { env LD_PRELOAD=" + juce::String (FENLUX_FAULT_SHIM).quoted() + " "
                   + faults + " " + fenluxCommand() + " " + arguments + "; } 2>&1; echo \"exit $?\"");
    }

    /** How many times fenlux makes each call the shim can fail, in a run with these arguments. */
    std::map<juce::String, int> callsMade (const juce::File& dir, const juce::String& arguments)
    {
        const auto counts = dir.getSiblingFile ("calls.txt");
        withFaults (dir, "FENLUX_FAULT_COUNT=" + counts.getFullPathName().quoted(), arguments);
        std::map<juce::String, int> made;
        for (const auto& line : juce::StringArray::fromLines (counts.loadFileAsString()))
            if (line.isNotEmpty())
                made[line.upToFirstOccurrenceOf (" ", false, false)] = line.fromFirstOccurrenceOf (" ", false, false).getIntValue();
        counts.deleteFile();
        return made;
    }

    /** A small file system that fills up: a 2 MB tmpfs where mounting is allowed (root), or else
        a file size limit of 0, under which every write fails as it does on a full disk. */
    struct SmallDisk
    {
        SmallDisk()
        {
            mounted = ::geteuid() == 0 && ::mount ("tmpfs", dir.getFullPathName().toRawUTF8(), "tmpfs", 0, "size=2m") == 0;
        }

        ~SmallDisk()
        {
            if (mounted)
                ::umount (dir.getFullPathName().toRawUTF8());
        }

        /** Fills what is left of the tmpfs; nothing to do under a size limit. */
        void fill() const
        {
            if (mounted)
                sh ("dd if=/dev/zero of=" + (dir.getChildFile ("filler")).getFullPathName().quoted() + " bs=4k 2>/dev/null");
        }

        /** fenlux with these arguments, where the disk is full; its output and exit status. */
        CommandRun run (const juce::String& arguments, bool full = true) const
        {
            const auto limit = mounted || ! full ? juce::String() : juce::String ("ulimit -f 0; ");
            return runCommand ("/bin/sh", { "-c", limit + "cd " + dir.getFullPathName().quoted() + " && { " + fenluxCommand() + " " + arguments
                                                 + "; } 2>&1; echo \"exit $?\"" });
        }

        TempDir parent;
        juce::File dir = parent / "disk";
        bool created = dir.createDirectory().wasOk(), mounted = false;
    };
}

// An output that is an input of the same run is refused before anything is rendered, however it
// is named, and --force does not change that.
TEST (CliSafety, NoOutputIsEverAnInput)
{
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "a.wav"));
    ASSERT_TRUE (writeMusic (tmp / "a-comp.wav", 0.7));
    ASSERT_EQ (runFenlux ({ "state", "save", (tmp / "p.state").getFullPathName() }).exitCode, 0);
    ASSERT_TRUE ((tmp / "hard.wav").getFullPathName().isNotEmpty()
                 && ::link ((tmp / "a.wav").getFullPathName().toRawUTF8(), (tmp / "hard.wav").getFullPathName().toRawUTF8()) == 0);
    ASSERT_TRUE ((tmp / "a.wav").createSymbolicLink (tmp / "soft.wav", true));
    ASSERT_TRUE ((tmp / "sub").createDirectory());

    const auto a = (tmp / "a.wav").getFullPathName();
    const auto dir = tmp.dir.getFullPathName();
    struct Case { juce::StringArray args; const char* named; };
    const Case cases[] = {
        { { "render", a, (tmp / "a-comp.wav").getFullPathName(), "--out-dir", dir, "--suffix", "-comp", "--force", "-j", "1" }, "a-comp.wav" },
        { { "render", a, (tmp / "a-comp.wav").getFullPathName(), "--out-dir", dir, "--suffix", "-comp", "-j", "1" }, "a-comp.wav" },
        { { "render", a, (tmp / "out.wav").getFullPathName(), "--plot", a, "--force" }, "a.wav" },
        { { "render", a, (tmp / "hard.wav").getFullPathName(), "--force" }, "hard.wav" },
        { { "render", a, (tmp / "soft.wav").getFullPathName(), "--force" }, "soft.wav" },
        { { "render", a, dir + "/sub/../a.wav", "--force" }, "a.wav" },
        { { "render", a, (tmp / "out.wav").getFullPathName(), "--state", (tmp / "p.state").getFullPathName(), "--plot", (tmp / "p.state").getFullPathName(), "--force" }, "p.state" },
        { { "state", "save", (tmp / "p.state").getFullPathName(), "--state", (tmp / "p.state").getFullPathName(), "--force" }, "p.state" },
        { { "curve", "--state", (tmp / "p.state").getFullPathName(), "--plot", (tmp / "p.state").getFullPathName(), "--force" }, "p.state" },
    };

    const auto before = contents (tmp.dir);
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.args.joinIntoString (" "));
        const auto run = runFenlux (k.args);
        EXPECT_EQ (run.exitCode, 1) << run.output;
        EXPECT_TRUE (run.output.contains (juce::String (k.named) + " is an input of this run")) << run.output;
        EXPECT_TRUE (run.output.contains ("fenlux never writes over an input")) << run.output;
        EXPECT_FALSE (run.output.contains ("use --force")) << run.output;
        EXPECT_EQ (contents (tmp.dir), before) << "nothing was written, nothing was touched";
    }

    // Two outputs of one run that are one file, by any name.
    const auto twice = runFenlux ({ "render", a, (tmp / "o.wav").getFullPathName(), "--plot", dir + "/sub/../o.wav" });
    EXPECT_EQ (twice.exitCode, 1);
    EXPECT_TRUE (twice.output.contains ("the render and the plot would both write")) << twice.output;
    EXPECT_EQ (contents (tmp.dir), before);
}

// Inputs are opened for reading only: nothing is written to them, nor do they look written to a
// watch folder or a sync tool (no close after writing, no change of attributes), whatever reads
// them (the audio, its tags and pictures, a saved state).
TEST (CliSafety, InputsAreOnlyEverOpenedForReading)
{
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "a.wav"));
    ASSERT_EQ (runFenlux ({ "render", (tmp / "a.wav").getFullPathName(), (tmp / "a.flac").getFullPathName(), "--no-loudness" }).exitCode, 0);
    ASSERT_EQ (runFenlux ({ "state", "save", (tmp / "p.state").getFullPathName() }).exitCode, 0);

    const auto watch = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE (watch, 0);
    for (auto* name : { "a.wav", "a.flac", "p.state" })
        ASSERT_GE (::inotify_add_watch (watch, (tmp / name).getFullPathName().toRawUTF8(), IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB), 0);

    for (const auto& args : { juce::StringArray { "render", (tmp / "a.wav").getFullPathName(), (tmp / "b.wav").getFullPathName() },
                              juce::StringArray { "render", (tmp / "a.flac").getFullPathName(), (tmp / "b.flac").getFullPathName(),
                                                  "--state", (tmp / "p.state").getFullPathName() },
                              juce::StringArray { "measure", (tmp / "a.wav").getFullPathName(), (tmp / "a.flac").getFullPathName() } })
        EXPECT_EQ (runFenlux (args).exitCode, 0) << args.joinIntoString (" ");

    alignas (inotify_event) char events[4096];
    const auto n = ::read (watch, events, sizeof (events));
    EXPECT_LT (n, 0) << "an input was opened for writing, written or had its attributes changed";
    ::close (watch);
}

// A write that fails (a full disk, a file size limit) keeps the old file as it was, leaves no
// temporary file, names the user's file with the system's reason, and exits 2.
TEST (CliSafety, AFullDiskKeepsTheOldFileAndFails)
{
    TempDir sources;
    ASSERT_TRUE (writeMusic (sources / "long.wav", 8.0));
    const auto input = (sources / "long.wav").getFullPathName().quoted();

    SmallDisk disk;
    ASSERT_TRUE (disk.created);
    const auto old = disk.run ("state save good.state --set threshold=-10", false);
    ASSERT_TRUE (old.output.contains ("exit 0")) << old.output;
    ASSERT_TRUE (disk.dir.getChildFile ("old.png").replaceWithText ("an old plot")
                 && disk.dir.getChildFile ("old.wav").replaceWithText ("an old render"));
    disk.fill();
    const auto before = contents (disk.dir);

    // Under a file size limit every write fails, the audio's before the plot's.
    const auto plotOrAudio = disk.mounted ? disk.dir.getChildFile ("old.png") : sources / "elsewhere.wav";
    struct Case { juce::String args; juce::File named; };
    const Case cases[] = {
        { "state save good.state --set threshold=-20 --force", disk.dir.getChildFile ("good.state") },
        { "render " + input + " old.wav --force", disk.dir.getChildFile ("old.wav") },
        { "render " + input + " new.flac", disk.dir.getChildFile ("new.flac") },
        { "render " + input + " - --no-loudness > stream.wav", {} },   // the shell's own file: only the status is fenlux's
        { "render " + input + " " + (sources / "elsewhere.wav").getFullPathName().quoted() + " --plot old.png --force", plotOrAudio },
        { "curve --plot old.png --force", disk.dir.getChildFile ("old.png") },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.args);
        if (k.named == juce::File())
        {
            const auto run = disk.run (k.args);
            EXPECT_TRUE (run.output.contains ("exit 2")) << run.output;
            EXPECT_TRUE (run.output.contains ("cannot write to standard output: ")) << run.output;
            disk.dir.getChildFile ("stream.wav").deleteFile();
            continue;
        }

        const auto run = disk.run (k.args);
        EXPECT_TRUE (run.output.contains ("exit 2")) << run.output;
        EXPECT_TRUE (run.output.contains ("cannot write " + k.named.getFullPathName() + ": ")) << run.output;
        EXPECT_TRUE (run.output.contains ("No space left on device") || run.output.contains ("File too large")) << run.output;
        EXPECT_FALSE (run.output.contains ("fenlux-part")) << "the message names the user's file, not the temporary";
        EXPECT_FALSE (run.output.contains ("saved ")) << run.output;
        EXPECT_EQ (contents (disk.dir), before);
        EXPECT_FALSE ((sources / "elsewhere.wav").exists()) << "a job's files appear together or not at all";
    }
}

// --force replaces a file with a complete new one that keeps the old one's permissions.
TEST (CliSafety, ReplacingKeepsTheMode)
{
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "in.wav"));
    for (const auto& [name, mode] : { std::pair { "private.wav", 0600 }, { "shared.wav", 0664 }, { "private.state", 0640 } })
    {
        SCOPED_TRACE (name);
        (tmp / name).replaceWithText ("old");
        ASSERT_EQ (::chmod ((tmp / name).getFullPathName().toRawUTF8(), (mode_t) mode), 0);

        const auto run = juce::String (name).endsWith (".state")
                             ? runFenlux ({ "state", "save", (tmp / name).getFullPathName(), "--force" })
                             : runFenlux ({ "render", (tmp / "in.wav").getFullPathName(), (tmp / name).getFullPathName(), "--force" });
        ASSERT_EQ (run.exitCode, 0) << run.output;

        struct stat st {};
        ASSERT_EQ (::stat ((tmp / name).getFullPathName().toRawUTF8(), &st), 0);
        EXPECT_EQ ((int) (st.st_mode & 07777), mode);
        EXPECT_NE ((tmp / name).loadFileAsString(), "old");
    }
}

// Ctrl-C in a batch on two threads: the files already rendered stay whole, the ones being rendered
// leave nothing, and no file that was there before changes.
TEST (CliSafety, AnInterruptedBatchLeavesOnlyWholeFiles)
{
    TempDir tmp;
    const auto out = tmp / "out";
    ASSERT_TRUE (out.createDirectory());
    juce::StringArray inputs;
    for (const auto& [name, seconds] : { std::pair { "a", 5.0 }, { "b", 5.0 }, { "c", 120.0 }, { "d", 1.0 } })
    {
        ASSERT_TRUE (writeMusic (tmp / (juce::String (name) + ".wav"), seconds));
        inputs.add ((tmp / (juce::String (name) + ".wav")).getFullPathName().quoted());
    }
    out.getChildFile ("d.wav").replaceWithText ("someone else's");

    // One-sample blocks, so that the signal comes once a file is done and while another is written.
    const auto run = sh (fenluxCommand() + " render " + inputs.joinIntoString (" ") + " --out-dir " + out.getFullPathName().quoted()
                         + " -j 2 --block 1 --no-loudness >/dev/null 2>&1 & pid=$!\n"
                         "cd " + out.getFullPathName().quoted() + "\n"
                         "for i in $(seq 12000); do { [ -f a.wav ] || [ -f b.wav ]; } && break; sleep 0.005; done\n"
                         "kill -INT $pid; wait $pid; echo \"exit $?\"");
    EXPECT_TRUE (run.contains ("exit 130")) << run;
    EXPECT_FALSE (out.getChildFile ("c.wav").exists()) << "the file being rendered left nothing";

    for (const auto& [name, digest] : contents (out))
    {
        SCOPED_TRACE (name);
        EXPECT_FALSE (name.startsWithChar ('.')) << "a temporary file was left";
        if (name == "d.wav")
            continue;
        const auto rendered = readSoundFile (out.getChildFile (name));
        EXPECT_TRUE (rendered.ok);
        EXPECT_EQ (rendered.info.frames, 5 * 48000) << "an output that exists is whole";
    }
    EXPECT_EQ (out.getChildFile ("d.wav").loadFileAsString(), "someone else's");
}

// Each system call of the checked writer made to fail in turn (the first, the second and the last
// of each kind): each time the run exits 2 naming the user's file, and the folder is byte for byte
// as it was, whether the job replaced files (--force) or made new ones.
TEST (CliSafety, EveryFailingCallOfTheWriterLeavesTheFolderAsItWas)
{
    TempDir sources, tmp;
    ASSERT_TRUE (writeMusic (sources / "in.wav", 2.0));
    const auto input = (sources / "in.wav").getFullPathName().quoted();
    const std::map<juce::String, juce::String> oldFiles { { "old.wav", "an old render" }, { "old.png", "an old plot" }, { "old.state", "an old state" } };
    for (const auto& [name, text] : oldFiles)
        ASSERT_TRUE ((tmp / name).replaceWithText (text));
    const auto before = contents (tmp.dir);

    const juce::String jobs[] = {
        "render " + input + " old.wav --plot old.png --force",
        "render " + input + " new.flac --plot new.png",
        "state save old.state --force",
    };

    for (const auto& job : jobs)
    {
        const auto made = callsMade (tmp.dir, job);
        ASSERT_EQ (made.size(), 5u);
        (tmp / "new.flac").deleteFile();
        (tmp / "new.png").deleteFile();
        for (const auto& [name, text] : oldFiles)
            (tmp / name).replaceWithText (text);
        ASSERT_EQ (contents (tmp.dir), before);

        for (const auto& [call, count] : made)
        {
            for (const auto nth : std::set<int> { 1, 2, count })
            {
                if (nth > count)
                    continue;
                SCOPED_TRACE (job + ": " + call + " " + juce::String (nth) + " of " + juce::String (count));
                const auto run = withFaults (tmp.dir, "FENLUX_FAULT=" + call + ":" + juce::String (nth) + ":5", job);
                EXPECT_TRUE (run.endsWith ("exit 2\n")) << run;
                EXPECT_TRUE (run.contains ("cannot write " + tmp.dir.getFullPathName() + "/") && run.contains ("Input/output error")) << run;
                EXPECT_FALSE (run.contains ("fenlux-part")) << "the message names the user's file, not the temporary";
                EXPECT_EQ (contents (tmp.dir), before);
            }
        }
    }
}

// A file that appears at the output's name while it is rendered is kept, and the run says so and
// exits 2, unless --force was given. Two runs writing one output: one wins, the other says so.
TEST (CliSafety, AFileThatAppearsWhileRenderingIsNeverReplaced)
{
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "in.wav", 5.0));
    const auto in = (tmp / "in.wav").getFullPathName();
    const auto appears = "FENLUX_FAULT_ON_READ=" + (in + ":300000:create:" + (tmp / "out.wav").getFullPathName()).quoted();

    const auto kept = withFaults (tmp.dir, appears, "render in.wav out.wav --no-loudness");
    EXPECT_TRUE (kept.endsWith ("exit 2\n")) << kept;
    EXPECT_TRUE (kept.contains ("cannot write " + (tmp / "out.wav").getFullPathName() + ": a file appeared there")) << kept;
    EXPECT_EQ ((tmp / "out.wav").loadFileAsString(), "appeared");

    (tmp / "out.wav").deleteFile();
    const auto forced = withFaults (tmp.dir, appears, "render in.wav out.wav --no-loudness --force");
    EXPECT_TRUE (forced.endsWith ("exit 0\n")) << forced;
    EXPECT_EQ (readSoundFile (tmp / "out.wav").info.frames, 5 * 48000);

    (tmp / "out.wav").deleteFile();
    const auto both = sh ("cd " + tmp.dir.getFullPathName().quoted() + "\n"
                          "for k in 1 2; do " + fenluxCommand() + " render in.wav out.wav --no-loudness > run$k.txt 2>&1; echo $? >> status.txt & done\n"
                          "wait; sort status.txt | tr '\\n' ' '");
    EXPECT_EQ (both, "0 2 ");
    EXPECT_EQ (readSoundFile (tmp / "out.wav").info.frames, 5 * 48000);
    EXPECT_TRUE (((tmp / "run1.txt").loadFileAsString() + (tmp / "run2.txt").loadFileAsString()).contains ((tmp / "out.wav").getFullPathName()))
        << "the run that lost names the file";
}

// An input that changes while it is read (cut short, grown, written to, replaced under its name)
// fails with exit 2 and leaves no output, in a render, in a measurement and as a render's key alike.
TEST (CliSafety, AnInputThatChangesWhileItIsReadFails)
{
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "other.wav", 5.0));
    const auto in = (tmp / "in.wav").getFullPathName();

    for (const auto& change : juce::StringArray { "truncate:400000", "append:100000", "touch", "replace:" + (tmp / "other.wav").getFullPathName() })
    {
        for (const auto& command : { "render in.wav out.flac", "measure in.wav", "render music.wav out.flac --key in.wav" })
        {
            SCOPED_TRACE (juce::String (command) + " while " + change);
            ASSERT_TRUE (writeMusic (tmp / "in.wav", 5.0));
            ASSERT_TRUE (writeMusic (tmp / "other.wav", 5.0));
            ASSERT_TRUE (writeMusic (tmp / "music.wav", 5.0));
            const auto run = withFaults (tmp.dir, "FENLUX_FAULT_ON_READ=" + (in + ":300000:" + change).quoted(), command);
            EXPECT_TRUE (run.endsWith ("exit 2\n")) << run;
            EXPECT_TRUE (run.contains (in + " changed while it was read (")) << run;
            EXPECT_FALSE ((tmp / "out.flac").exists());
        }
    }
}

// A finished file that does not read back as written (cut short, or its second half zeroed, between
// its fsync and its check) is never put in place: exit 2, the file named, nothing left behind. For
// every output format, a saved state and a plot.
TEST (CliSafety, AFileThatDoesNotReadBackAsWrittenIsNeverPutInPlace)
{
    TempDir tmp;
    ASSERT_TRUE (writeMusic (tmp / "in.wav", 3.0));
    const auto before = contents (tmp.dir);

    for (const auto& job : { "render in.wav out.wav --bits 16", "render in.wav out.wav --float", "render in.wav out.w64", "render in.wav out.aiff",
                             "render in.wav out.caf", "render in.wav out.flac", "render in.wav out.ogg", "render in.wav out.opus",
                             "render in.wav out.mp3", "state save out.state", "curve --plot out.png" })
    {
        for (const auto& how : { "half", "zero" })
        {
            SCOPED_TRACE (juce::String (job) + ", " + how);
            const auto run = withFaults (tmp.dir, "FENLUX_FAULT_CUT=" + juce::String (how), job);
            EXPECT_TRUE (run.endsWith ("exit 2\n")) << run;
            EXPECT_TRUE (run.contains ("cannot write " + tmp.dir.getFullPathName() + "/out.") && run.contains (": read back, ")) << run;
            EXPECT_EQ (contents (tmp.dir), before);
        }
    }
}
