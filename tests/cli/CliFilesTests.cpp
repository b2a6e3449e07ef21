// fenlux's audio files: every format libsndfile reads comes in, every output format goes out,
// integers cross exactly, shortening is dithered, clips and non-numbers are counted, a lying header
// is read for what the file holds, metadata travels, pipes work, and loudness is measured to R128.

#include "SoundFileFixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <taglib/attachedpictureframe.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tpropertymap.h>
#include <taglib/infotag.h>
#include <taglib/wavfile.h>

namespace
{
    using namespace helpers;
    using namespace fixtures;

    // The program under test is the real command-line binary, run as a separate process, so a test
    // sees just what a user would: an exit code, printed text and the files left behind.
    CommandRun runFenlux (const juce::StringArray& arguments)  { return runCommand (FENLUX_CLI, arguments); }

    /** A ratio of 1 passes every sample through unchanged: what comes out is what the file layer did. */
    const juce::StringArray unity { "--set", "ratio=1" };

    // Gives interleaved floats generated at 48 kHz, which the tests write as two channels: one
    // second is 48000 frames and so 96000 values. The gain is linear, so 0.5 lowers the material
    // by about 6 dB and leaves room below full scale.
    std::vector<float> music (double seconds, float gain = 1.0f)
    {
        auto audio = toBuffer (fenlux::demo::musicLike (48000.0, seconds, 5));
        audio.applyGain (gain);
        return interleave (audio);
    }

    /** Whether a file holds these bytes anywhere. */
    bool holds (const juce::File& file, const char* text)
    {
        // The whole file is loaded and searched as raw bytes, so text counts wherever it sits,
        // inside a chunk no reader exposes too. strlen leaves the terminator out of the match. A
        // file that cannot be loaded gives an empty block, and so false.
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        const auto* begin = static_cast<const char*> (bytes.getData());
        return std::search (begin, begin + bytes.getSize(), text, text + std::strlen (text)) != begin + bytes.getSize();
    }

    // Picks the JSON object out of output that may also hold notes and warnings. It relies on the
    // object standing on one line that begins with a brace. With no such line the result is a void
    // var, whose properties are void as well, so a comparison with a nonzero figure fails instead
    // of crashing.
    juce::var lastJson (const CommandRun& run)
    {
        const auto lines = juce::StringArray::fromLines (run.output.trim());
        // Scanning from the end makes the last object win if several lines hold one.
        for (int i = lines.size(); --i >= 0;)
            if (lines[i].startsWithChar ('{'))
                return juce::JSON::parse (lines[i]);
        return {};
    }

    /** The power of x at one frequency (Goertzel), per sample. */
    double powerAt (const std::vector<double>& x, double frequency, double rate)
    {
        // The phase step per sample in radians: 1000 Hz at 48000 Hz gives 2 pi / 48, or about
        // 0.131.
        const auto w = juce::MathConstants<double>::twoPi * frequency / rate;
        double s1 = 0, s2 = 0;
        for (auto v : x)
        {
            // The recurrence needs just its last two states, so one frequency is measured in a
            // single pass without a full transform.
            const auto s = v + 2.0 * std::cos (w) * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        // This is the squared magnitude of the transform at w, divided by the sample count. White
        // noise of mean power P gives P on average whatever the length, while a sine of amplitude
        // A gives A * A * N / 4 and grows with it. That difference is what lets a tone be told
        // from noise. x must not be empty, as the count is the divisor.
        return (s1 * s1 + s2 * s2 - 2.0 * std::cos (w) * s1 * s2) / (double) x.size();
    }
}

TEST (CliFiles, ReadsEveryFormatLibsndfileReads)
{
    TempDir tmp;
    // Half gain keeps the material clear of full scale, so no format in the table has to clip it
    // on the way in.
    const auto samples = music (1.0, 0.5f);

    // `lossless` speaks of the render and not of the codec. The comparison is between two
    // decodings of the same input file, so u-law and A-law, which lose precision when written, are
    // still expected to match sample for sample.
    struct Case { const char* name; int format; bool lossless; };
    const Case cases[] = {
        { "u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, true },       { "i16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true },
        { "i24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, true },      { "i32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, true },
        { "f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true },       { "f64.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE, true },
        { "ulaw.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, true },       { "alaw.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, true },
        { "ext.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_24, true },    { "rf64.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, true },
        { "w64.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_24, true },      { "i16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true },
        { "f32.aifc", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, true },     { "i24.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, true },
        { "i16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true },    { "vorbis.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false },
        { "opus.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, false },     { "layer3.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, false },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        // Of the last two data arguments one is null: samples are given either as integers or as
        // floats. The assertion stops the test here, since a render of a file that was not written
        // would say nothing.
        ASSERT_TRUE (writeSoundFile (tmp / k.name, k.format, 2, 48000, nullptr, &samples));

        // Float output adds no word-length rounding of its own to what was read. out.wav is reused
        // from case to case, which is why --force is passed.
        auto args = juce::StringArray { "render", (tmp / k.name).getFullPathName(), (tmp / "out.wav").getFullPathName(), "--float", "--force" };
        args.addArray (unity);
        const auto run = runFenlux (args);
        ASSERT_EQ (run.exitCode, 0) << run.output;

        const auto in = readSoundFile (tmp / k.name);
        const auto out = readSoundFile (tmp / "out.wav");
        ASSERT_TRUE (in.ok && out.ok);
        // Comparing the vectors compares their lengths too, so a dropped or added frame fails as
        // well as a changed value. The lossy formats are held to their length alone, within 1
        // percent: 480 frames for a 48000-frame input.
        if (k.lossless)
            EXPECT_EQ (out.floats, in.floats) << "the samples as the file holds them, untouched";
        else
            EXPECT_NEAR ((double) out.info.frames, (double) in.info.frames, 0.01 * (double) in.info.frames);
    }
}

TEST (CliFiles, WritesEveryOutputFormatItsExtensionNames)
{
    TempDir tmp;
    const auto samples = music (1.0, 0.5f);
    ASSERT_TRUE (writeSoundFile (tmp / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, nullptr, &samples));

    // `options` holds the extra arguments for a case. An empty list tests the defaults, which are
    // 24 bits for the PCM containers and for FLAC.
    struct Case { const char* name; juce::StringArray options; int format, subtype; };
    const Case cases[] = {
        { "o.wav", {}, SF_FORMAT_WAV, SF_FORMAT_PCM_24 },                   { "o16.wav", { "--bits", "16" }, SF_FORMAT_WAV, SF_FORMAT_PCM_16 },
        { "o32.wav", { "--bits", "32" }, SF_FORMAT_WAV, SF_FORMAT_PCM_32 }, { "of.wav", { "--float" }, SF_FORMAT_WAV, SF_FORMAT_FLOAT },
        { "o8.wav", { "--bits", "8" }, SF_FORMAT_WAV, SF_FORMAT_PCM_U8 },   { "o.w64", {}, SF_FORMAT_W64, SF_FORMAT_PCM_24 },
        { "o.aiff", {}, SF_FORMAT_AIFF, SF_FORMAT_PCM_24 },                 { "of.aif", { "--float" }, SF_FORMAT_AIFF, SF_FORMAT_FLOAT },
        { "o.caf", { "--bits", "16" }, SF_FORMAT_CAF, SF_FORMAT_PCM_16 },   { "o.flac", {}, SF_FORMAT_FLAC, SF_FORMAT_PCM_24 },
        { "o.ogg", {}, SF_FORMAT_OGG, SF_FORMAT_VORBIS },                   { "o.opus", {}, SF_FORMAT_OGG, SF_FORMAT_OPUS },
        { "o.mp3", {}, SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.name);
        // No --format is given, so the output's extension is what selects the container. The unity
        // setting is left out as well, because these cases check the kind of file and its length
        // and not its sample values.
        auto args = juce::StringArray { "render", (tmp / "in.wav").getFullPathName(), (tmp / k.name).getFullPathName() };
        args.addArray (k.options);
        const auto run = runFenlux (args);
        ASSERT_EQ (run.exitCode, 0) << run.output;

        const auto out = readSoundFile (tmp / k.name);
        ASSERT_TRUE (out.ok);
        // Container and encoding are checked apart. Ogg Vorbis and Opus share the container value,
        // so it is the subtype that tells o.ogg from o.opus.
        EXPECT_EQ (out.format(), k.format);
        EXPECT_EQ (out.subtype(), k.subtype);
        // WAV and FLAC must hold exactly 48000 frames. The other outputs are allowed 1200 either
        // way, which is 25 ms at this rate.
        EXPECT_NEAR ((double) out.info.frames, 48000.0, k.format == SF_FORMAT_WAV || k.format == SF_FORMAT_FLAC ? 0.0 : 1200.0);
    }

    // A WAV file turns RF64 only past 4 GB: under it, JUCE's plain reader takes it.
    EXPECT_EQ (readAudio (tmp / "o.wav").getNumSamples(), 48000);
}

// A unity render at the input's word length, without dither, gives back the very integers the input
// held: at full scale, near silence, and anywhere in between.
TEST (CliFiles, IntegerOutputIsTheExactInverseOfIntegerInput)
{
    TempDir tmp;
    // A fixed seed gives the same random content on each run of a build, so a failure can be
    // reproduced.
    std::mt19937 random (7);

    for (int bits : { 16, 24, 32 })
    {
        // The magnitude of the most negative value: 32768 at 16 bits, 8388608 at 24 and 2147483648
        // at 32. The last does not fit an int, so the arithmetic stays in 64 bits until toInt.
        const auto top = (juce::int64) 1 << (bits - 1);
        const auto shift = 32 - bits;
        // Puts a sample in the top bits of an int, the form libsndfile uses for integers of every
        // width. At 16 bits the shift is 16: 32767 becomes 2147418112 and -32768 becomes the
        // lowest int. Going through an unsigned type keeps the shift of a negative value well
        // defined.
        const auto toInt = [shift] (juce::int64 v) { return (int) ((juce::uint32) v << shift); };

        std::vector<int> fullScale, quiet, noise;
        for (int i = 0; i < 48000; ++i)
        {
            // The range is not symmetric, -32768 to 32767 at 16 bits, so both ends are used: a
            // scale factor wrong by one step shows at one of them. The left channel repeats every
            // four frames and the right every three, so exchanged channels would not match.
            fullScale.push_back (toInt (i % 4 < 2 ? top - 1 : -top));
            fullScale.push_back (toInt (i % 3 == 0 ? -top : top - 1));
            // -90 dB is a factor of about 0.0000316. At 16 bits the peak is then about 1.04 steps,
            // so q takes just the values -1, 0 and 1; at 24 bits the peak is about 265 steps. The
            // right channel takes -q, so rounding has to treat both signs alike.
            const auto q = (juce::int64) std::llround (std::pow (10.0, -90.0 / 20.0) * (double) top * std::sin (0.0573 * i));
            quiet.push_back (toInt (q));
            quiet.push_back (toInt (-q));
            // Both bounds are inclusive, so the random samples can reach either end of the range.
            // At 32 bits they also need more than the 24 significant bits of a float, so a path
            // that narrowed them to float would fail here.
            noise.push_back (toInt ((juce::int64) std::uniform_int_distribution<juce::int64> (-top, top - 1) (random)));
            noise.push_back (toInt ((juce::int64) std::uniform_int_distribution<juce::int64> (-top, top - 1) (random)));
        }

        const int format = SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : bits == 24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_32);
        // Pointers are used so that the trace message below can name the content by comparing
        // addresses.
        for (const auto* content : { &fullScale, &quiet, &noise })
        {
            SCOPED_TRACE (juce::String (bits) + " bits, content " + juce::String (content == &fullScale ? "full scale" : content == &quiet ? "-90 dBFS" : "random"));
            ASSERT_TRUE (writeSoundFile (tmp / "in.wav", format, 2, 48000, content, nullptr));

            // Dither has to be off: it would change the low bits and no exact inverse could be
            // expected. The word length is stated because the default of 24 bits would not match
            // the 16-bit and 32-bit inputs.
            auto args = juce::StringArray { "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(), "--force",
                                            "--bits", juce::String (bits), "--dither", "none" };
            args.addArray (unity);
            const auto run = runFenlux (args);
            ASSERT_EQ (run.exitCode, 0) << run.output;
            EXPECT_TRUE (run.output.contains ("dither none")) << run.output;

            const auto out = readSoundFile (tmp / "out.wav");
            ASSERT_TRUE (out.ok);
            // Both sides hold samples in the top bits of an int, so the vectors compare directly
            // at any of the three widths.
            EXPECT_EQ (out.integers, *content);
        }
    }
}

// Shortening to 16 bits adds TPDF dither by default: the error is white noise of a quarter of a
// step squared (two uniform draws and the rounding), and it carries nothing of the tone. Without
// dither the same tone leaves its harmonics in the error, which is what this test would see.
TEST (CliFiles, ShorteningIsTpdfDitheredWithNoToneInTheError)
{
    TempDir tmp;
    constexpr double rate = 48000.0, toneHz = 1000.0;
    std::vector<float> tone;
    // Two seconds at 48 kHz are 96000 frames and exactly 2000 cycles of the tone. The tone and its
    // harmonics then fall on whole bins of the measurement, and none leaks into its neighbours.
    for (int i = 0; i < 2 * 48000; ++i)
    {
        // -80 dB is an amplitude of 0.0001, or about 3.3 steps of a 16-bit word. A tone this small
        // is rounded coarsely, which makes the undithered distortion easy to see.
        const auto x = (float) (std::pow (10.0, -80.0 / 20.0) * std::sin (juce::MathConstants<double>::twoPi * toneHz * i / rate));
        tone.push_back (x);
        tone.push_back (x);
    }
    ASSERT_TRUE (writeSoundFile (tmp / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, nullptr, &tone));

    // `errorDb` is the mean power of the error relative to full scale. `worstHarmonic` is a ratio
    // to that mean: about 1 for white noise, and large if the tone's harmonics are in the error.
    struct Result { double errorDb = 0, worstHarmonic = 0; juce::String output; };
    // Renders the same float tone to 16 bits with the given dither options, then measures the
    // difference between output and input. Unity ratio keeps the compressor out of it, so what is
    // left is the error of shortening the word.
    const auto renderTo16 = [&] (const juce::StringArray& dither)
    {
        auto args = juce::StringArray { "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(), "--force", "--bits", "16" };
        args.addArray (dither);
        args.addArray (unity);
        Result r;
        r.output = runFenlux (args).output;

        const auto out = readSoundFile (tmp / "out.wav");
        std::vector<double> error;
        double power = 0;
        // A step of 2 takes the left channel alone, which is enough because both channels were
        // given the same tone.
        for (size_t i = 0; i < tone.size(); i += 2)
        {
            // Integers come back in the top bits of an int, so dividing by 2 to the 31st gives the
            // scale of the float input. One 16-bit step is 65536 in this form and 1/32768 after
            // the division.
            error.push_back ((double) out.integers[i] / 2147483648.0 - (double) tone[i]);
            power += error.back() * error.back();
        }
        // The mean power has to be final before the harmonics are measured, since each is divided
        // by it.
        power /= (double) error.size();
        r.errorDb = 10.0 * std::log10 (power);

        // Each bin of white noise holds `power` per sample on average (Goertzel's scaling).
        for (int harmonic = 1; harmonic <= 9; ++harmonic)
            r.worstHarmonic = std::max (r.worstHarmonic, powerAt (error, harmonic * toneHz, rate) / power);
        return r;
    };

    // Passing no options checks that TPDF is the default and not something the user has to ask
    // for.
    const auto dithered = renderTo16 ({});
    EXPECT_TRUE (dithered.output.contains ("WAV, 16-bit integer, dither TPDF")) << dithered.output;
    // One step is about -90.3 dBFS. Each uniform draw of one step has a variance of 1/12 of a step
    // squared, and so has the rounding; the three add up to 3/12, a further 6.02 dB down.
    const auto stepDb = 20.0 * std::log10 (1.0 / 32768.0);
    EXPECT_NEAR (dithered.errorDb, stepDb + 10.0 * std::log10 (0.25), 0.3);   // -96.3 dBFS
    // The power of white noise in one bin varies widely, roughly as an exponential distribution
    // with mean 1. A value above 12 then has a chance near 6 in a million, so nine bins seldom
    // fail by luck.
    EXPECT_LT (dithered.worstHarmonic, 12.0) << "no harmonic stands out of the noise";

    const auto plain = renderTo16 ({ "--dither", "none" });
    EXPECT_TRUE (plain.output.contains ("dither none"));
    // Without dither the rounding error repeats with the tone, every 48 samples. Its power
    // therefore gathers at multiples of 1 kHz instead of spreading over the band, far above the
    // average bin.
    EXPECT_GT (plain.worstHarmonic, 100.0) << "undithered, the error is the tone's distortion";
}

TEST (CliFiles, ClippedAndNonNumberSamplesAreCountedAndSaid)
{
    TempDir tmp;
    const auto loud = music (1.0);
    ASSERT_TRUE (writeSoundFile (tmp / "loud.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, nullptr, &loud));
    const auto in = (tmp / "loud.wav").getFullPathName();
    // The makeup gain lifts the material well past full scale, and the threshold is raised along
    // with it so that gain reduction does little to bring the peaks back.
    const juce::StringArray louder { "--set", "makeup=20", "--set", "threshold=20", "--json" };

    // The overs of both polarities, as the float render holds them: every output kind counts
    // the same, whatever it does with them.
    auto args = juce::StringArray { "render", in, (tmp / "float.wav").getFullPathName(), "--float" };
    args.addArray (louder);
    const auto kept = runFenlux (args);
    ASSERT_EQ (kept.exitCode, 0) << kept.output;
    // Float output can hold values beyond 1, so nothing is lost and the message speaks of samples
    // past full scale, not of clipping. The count is reported under the same JSON key as for the
    // other outputs.
    EXPECT_TRUE (kept.output.contains ("samples past full scale (output peak ")) << kept.output;
    int above = 0, below = 0;
    // Counts samples and not frames: both channels contribute. A value of exactly 1 or -1 is
    // within range and is left out by the strict comparisons.
    for (const auto x : readSoundFile (tmp / "float.wav").floats)
    {
        above += x > 1.0f;
        below += x < -1.0f;
    }
    // Without plenty of overs of both signs the comparisons below would prove little: a counter
    // that ignored negative peaks, or one stuck at zero, might pass.
    ASSERT_GT (above, 1000);
    ASSERT_GT (below, 1000);
    EXPECT_EQ ((int) lastJson (kept)["clippedSamples"], above + below);

    // The first entry is spelled std::pair, which gives the braces after it their type. An empty
    // `bits` marks an encoder that takes no word length, and --bits is then left out.
    for (const auto& [name, bits] : { std::pair { "c8.wav", "8" }, { "c16.wav", "16" }, { "c24.wav", "24" }, { "c32.wav", "32" }, { "c.w64", "24" },
                                      { "c.aiff", "16" }, { "c.caf", "32" }, { "c.flac", "16" }, { "c.ogg", "" }, { "c.opus", "" }, { "c.mp3", "" } })
    {
        SCOPED_TRACE (name);
        args = { "render", in, (tmp / name).getFullPathName() };
        if (juce::String (bits).isNotEmpty())
            args.addArray ({ "--bits", bits });
        args.addArray (louder);
        const auto clipped = runFenlux (args);
        EXPECT_EQ (clipped.exitCode, 0) << "a clip is a warning";
        // Each output has to report the number found in the float render. A count taken after
        // rounding, or after a lossy encoder had reshaped the peaks, could differ from one format
        // to the next.
        EXPECT_TRUE (clipped.output.contains ("fenlux: warning: " + juce::String (above + below) + " samples clipped at ")) << clipped.output;
        EXPECT_EQ ((int) lastJson (clipped)["clippedSamples"], above + below);
    }

    // Samples that are not numbers render as silence, and the summary counts them.
    auto broken = music (1.0, 0.5f);
    // Indices are into interleaved samples, so the three land in different frames and on both
    // sides: 1000 is frame 500 on the left, 2001 is frame 1000 on the right and 30000 is frame
    // 15000 on the left.
    broken[1000] = std::nanf ("");
    broken[2001] = std::numeric_limits<float>::infinity();
    broken[30000] = -std::numeric_limits<float>::infinity();
    ASSERT_TRUE (writeSoundFile (tmp / "broken.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, nullptr, &broken));
    // The compressor runs at its default settings here. A bad value that got into its running
    // state could spoil the samples that follow as well, which the loop at the end would catch.
    const auto run = runFenlux ({ "render", (tmp / "broken.wav").getFullPathName(), (tmp / "fixed.wav").getFullPathName(), "--float", "--json" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_TRUE (run.output.contains ("3 input samples were not numbers (NaN or infinity); rendered as silence")) << run.output;
    EXPECT_EQ ((int) lastJson (run)["nonFiniteInputSamples"], 3);
    // One NaN in the sum would make the RMS a NaN, and any comparison with that is false. Passing
    // shows that the meter left the bad samples out and still measured the rest.
    EXPECT_GT ((double) lastJson (run)["inputLevels"]["rmsDbfs"], -30.0);
    for (auto x : readSoundFile (tmp / "fixed.wav").floats)
        ASSERT_TRUE (std::isfinite (x));
}

// A recorder that stopped before finishing its header leaves a data size of 0: the samples after it
// are rendered, with a note.
// A header a writer never finished (a RIFF data size of 0, an RF64 ds64 of zeros as a stream
// writer leaves it) is read to the end of the samples, from a file and from a pipe; a header with
// nothing after it is an empty render; a stream that ends before its header's promise says so.
TEST (CliFiles, HeadersAreReadForWhatTheFileOrStreamHolds)
{
    TempDir tmp;
    // Two seconds make 96000 frames. In 16-bit stereo a frame is 4 bytes, so the samples take
    // 384000 bytes.
    const auto samples = music (2.0, 0.5f);
    ASSERT_TRUE (writeSoundFile (tmp / "whole.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, nullptr, &samples));
    ASSERT_TRUE (writeSoundFile (tmp / "whole64.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 2, 48000, nullptr, &samples));

    const auto bytesOf = [&] (const char* name)
    {
        juce::MemoryBlock bytes;
        (tmp / name).loadFileAsData (bytes);
        return bytes;
    };
    // Returns a pointer to the first match inside the block, or to its end if the id is not there.
    // The pointer is good only until the block is resized.
    const auto find = [] (juce::MemoryBlock& bytes, const char* id)
    {
        return std::search ((char*) bytes.getData(), (char*) bytes.getData() + bytes.getSize(), id, id + 4);
    };

    auto riff = bytesOf ("whole.wav");
    // Skips the 4-byte id and clears the 4-byte size after it. The samples stay in place, so their
    // true length can be known only from the end of the file.
    std::memset (find (riff, "data") + 4, 0, 4);
    (tmp / "unfinished.wav").replaceWithData (riff.getData(), riff.getSize());

    auto rf64 = bytesOf ("whole64.wav");
    // The 8 bytes skipped are the chunk's id and its own size, which stays intact. The 24 bytes
    // cleared are three 64-bit fields.
    std::memset (find (rf64, "ds64") + 8, 0, 24);   // RIFF size, data size, sample count
    (tmp / "unfinished64.wav").replaceWithData (rf64.getData(), rf64.getSize());

    // Cuts right after the data chunk's id and size, so the header is complete and no sample
    // follows. This shortens the block that unfinished.wav was made from, so that file has to be
    // written first.
    riff.setSize ((size_t) (find (riff, "data") + 8 - (char*) riff.getData()));
    (tmp / "header.wav").replaceWithData (riff.getData(), riff.getSize());

    auto cut = bytesOf ("whole.wav");
    // Takes 4 bytes for each of 48000 frames off the end. The header is not touched and still
    // promises 96000 frames, while 48000 remain.
    cut.setSize (cut.getSize() - 4 * 48000);
    (tmp / "cut.wav").replaceWithData (cut.getData(), cut.getSize());

    // `frames` is the length the output must have and `note` a piece of text the run must print.
    // The two zero-size notes differ by source: for a file the frames found are given, for a
    // stream just that it was read to its end.
    struct Case { const char* name; bool piped; int frames; const char* note; };
    const Case cases[] = {
        { "unfinished.wav",   false, 96000, "unfinished.wav: its header gives a data size of 0 (a recording never finished); read the 96000 frames that are there" },
        { "unfinished.wav",   true,  96000, "standard input: its WAV header gives no data size (as a stream writer leaves it); read to the end of the stream" },
        { "unfinished64.wav", false, 96000, "unfinished64.wav: its header gives a data size of 0 (a recording never finished); read the 96000 frames that are there" },
        { "unfinished64.wav", true,  96000, "standard input: its RF64 header gives no data size (as a stream writer leaves it); read to the end of the stream" },
        { "header.wav",       false, 0,     "header.wav holds no audio (a header and nothing after it): read as empty" },
        { "cut.wav",          false, 48000, "cut.wav is cut short: its header promises 96000 frames, the file holds 48000; rendered those" },
        { "cut.wav",          true,  48000, "standard input ended early: its header promises 96000 frames, the stream held 48000; rendered those" },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (juce::String (k.name) + (k.piped ? " on a pipe" : ""));
        (tmp / "out.wav").deleteFile();
        // A shell pipeline ends with the exit code of its last command, so run.exitCode is
        // fenlux's and not cat's. Both paths and the program name are quoted in case they hold
        // spaces.
        const auto run = k.piped ? runCommand ("/bin/sh", { "-c", "cat " + (tmp / k.name).getFullPathName().quoted() + " | "
                                                                      + juce::String (FENLUX_CLI).quoted() + " render - "
                                                                      + (tmp / "out.wav").getFullPathName().quoted() + " 2>&1" })
                                 : runFenlux ({ "render", (tmp / k.name).getFullPathName(), (tmp / "out.wav").getFullPathName() });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_TRUE (run.output.contains (k.note)) << run.output;
        const auto out = readSoundFile (tmp / "out.wav");
        ASSERT_TRUE (out.ok);
        // The frame count is the real check: a run that printed the right note and still wrote too
        // few frames, or padded the output to the promised length, fails here.
        EXPECT_EQ (out.info.frames, k.frames);
    }
}

// A codec's header that promises more than its bytes hold (a few hundred bytes of IMA ADPCM that
// libsndfile decoded to 4089 frames from a file, and to two billion from a pipe, as the file fuzzer
// found) is read no further than the bytes can hold, with a note, from a file and from a pipe.
TEST (CliFiles, ACodecsHeaderCannotInventSamples)
{
    TempDir tmp;
    juce::MemoryOutputStream bytes;
    juce::Base64::convertFromBase64 (bytes, "UklGRjQIAABXQVZFZm10IBQAAAARAAEAgLsAAOldAAAACAQAAgD5D2ZhY3QEAAAA+Q8AAGRhdGEACAA/AAAAAHd3dzcBgLsAAADuvdvKAAAAAAAAAAAAAAAAAAAAAAAAAIeHh4cAAAAAAAAAAAAQB2sFg4eHhwAAAAAAAAAAABAHawWDA5kAAAAAAAAAAa3/wv0AAAAAAAAAAADY+wAAAAA=");
    ASSERT_TRUE ((tmp / "ima.wav").replaceWithData (bytes.getData(), bytes.getDataSize()));
    // A generous bound that allows one sample for each bit of the whole file, header included. IMA
    // ADPCM spends about four bits on a sample, so an honest reading stays well under it.
    const auto most = (double) bytes.getDataSize() * 8.0;   // mono

    // The same bytes go in both ways, because a pipe cannot be measured by seeking to its end and
    // the limit has to hold there too.
    for (const bool piped : { false, true })
    {
        SCOPED_TRACE (piped ? "pipe" : "file");
        const auto run = piped ? runCommand ("/bin/sh", { "-c", "cat " + (tmp / "ima.wav").getFullPathName().quoted() + " | "
                                                                  + juce::String (FENLUX_CLI).quoted() + " render - "
                                                                  + (tmp / "out.wav").getFullPathName().quoted() + " --force --json" }, 20000)
                               : runFenlux ({ "render", (tmp / "ima.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(), "--force", "--json" });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        EXPECT_LE ((double) readSoundFile (tmp / "out.wav").info.frames, most);
        // The byte count in the note is that of the whole input, so the piped run must have
        // counted what it received.
        EXPECT_TRUE (run.output.contains ("more than its " + juce::String ((int) bytes.getDataSize()) + " bytes can hold")) << run.output;
    }
}

// FLAC, CAF, MP3 and codecs in WAV, which libsndfile reads right only from a file it can seek in
// (on a pipe, a few hundred bytes of IMA ADPCM decoded to two billion frames), come through a pipe
// too, as every other format does.
TEST (CliFiles, EveryFormatComesThroughAPipe)
{
    TempDir tmp;
    const auto samples = music (1.0, 0.5f);
    for (const auto& [name, format] : { std::pair { "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16 }, { "in.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24 },
                                        { "in.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24 }, { "in.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS },
                                        { "in.w64", SF_FORMAT_W64 | SF_FORMAT_FLOAT }, { "in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III },
                                        { "ima.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM } })
    {
        SCOPED_TRACE (name);
        ASSERT_TRUE (writeSoundFile (tmp / name, format, 2, 48000, nullptr, &samples));
        // The same input rendered from disk serves as the reference, which takes the loss of the
        // Vorbis, MP3 and ADPCM encoders out of the comparison.
        ASSERT_EQ (runFenlux ({ "render", (tmp / name).getFullPathName(), (tmp / "direct.wav").getFullPathName(), "--force" }).exitCode, 0);

        // The order of the redirections matters. Standard error is first joined to the captured
        // output, then standard output alone is sent to the file. The other way round, the summary
        // would be written into the FLAC among the audio bytes.
        const auto piped = runCommand ("/bin/sh", { "-c", "cat " + (tmp / name).getFullPathName().quoted() + " | " + juce::String (FENLUX_CLI).quoted()
                                                             + " render - - --format flac 2>&1 >" + (tmp / "piped.flac").getFullPathName().quoted() });
        ASSERT_EQ (piped.exitCode, 0) << piped.output;
        // One side is FLAC and the other WAV. Integers are compared in the top bits of an int, so
        // the container makes no difference. The match also needs two separate runs to produce the
        // same output samples, any dither included.
        EXPECT_EQ (readSoundFile (tmp / "piped.flac").integers, readSoundFile (tmp / "direct.wav").integers);
    }
}

// An input that holds no audio becomes a valid empty file in every format that has one (`flac -t`
// passes the FLAC), from a file or a pipe; MP3 and Opus, which have none, are refused with the
// reason and leave nothing.
TEST (CliFiles, AnEmptyInputIsAValidEmptyFileOrRefusedWithTheReason)
{
    TempDir tmp;
    // An empty vector is still a real pointer to data, so the fixture writes a header with zero
    // frames after it.
    const std::vector<float> nothing;
    ASSERT_TRUE (writeSoundFile (tmp / "empty.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, nullptr, &nothing));
    ASSERT_EQ (runCommand ("sox", { "-n", "-r", "48000", "-c", "2", "-b", "16", (tmp / "empty.flac").getFullPathName(), "trim", "0", "0" }).exitCode, 0)
        << "libsndfile writes no bytes at all for an empty FLAC; sox writes a tagged one";

    for (const auto& input : { "empty.wav", "empty.flac" })
    {
        for (const auto& output : { "e.wav", "e.w64", "e.aiff", "e.caf", "e.flac", "e.ogg", "e.opus", "e.mp3" })
        {
            SCOPED_TRACE (juce::String (input) + " -> " + output);
            // The two names whose formats have no empty form. For them success means an error, a
            // reason and no output file.
            const auto refused = juce::String (output).endsWith ("opus") || juce::String (output).endsWith ("mp3");
            const auto run = runFenlux ({ "render", (tmp / input).getFullPathName(), (tmp / output).getFullPathName(), "--force" });
            if (refused)
            {
                // An input that cannot be turned into the requested file ends with 2, while the
                // AIFF stream refused in the pipe test ends with 1.
                EXPECT_EQ (run.exitCode, 2) << run.output;
                EXPECT_TRUE (run.output.contains ("the input holds no audio, and ")) << run.output;
                // The output must not exist even as a stub, or a script that tests for the file
                // would take the render for done.
                EXPECT_FALSE ((tmp / output).exists());
                continue;
            }
            ASSERT_EQ (run.exitCode, 0) << run.output;
            const auto back = readSoundFile (tmp / output);
            EXPECT_EQ (back.info.frames, 0);
            // A file without frames still describes its stream, so the channel count has to come
            // through.
            EXPECT_EQ (back.info.channels, 2);
        }
    }

    // The first flac -t checks e.flac as the last pass of the loop left it, made from empty.flac.
    // If it passes, the second checks an empty WAV rendered through pipes. The exit code is that
    // of the last decoder to run, so a failure of either reaches the assertion.
    const auto tested = runCommand ("/bin/sh", { "-c", "flac -t " + (tmp / "e.flac").getFullPathName().quoted() + " 2>&1 && cat "
                                                           + (tmp / "empty.wav").getFullPathName().quoted() + " | " + juce::String (FENLUX_CLI).quoted()
                                                           + " render - - --format flac 2>/dev/null | flac -t - 2>&1" });
    EXPECT_EQ (tested.exitCode, 0) << tested.output;
}

// Chained Ogg (logical streams one after another, as stream recorders and `cat` make them, a link
// repeated among them) is read whole, from a file, standard input, a named pipe and a shell's
// <(...), and measured whole.
TEST (CliFiles, ChainedOggIsReadWholeFromFilesAndStreams)
{
    TempDir tmp;
    // The two links differ in length and level. Played as first, second, first they make 48000 +
    // 24000 + 48000 = 120000 frames, so no single link left out could give the right total.
    const auto first = music (1.0, 0.5f), second = music (0.5, 0.25f);
    for (const auto& [name, format] : { std::pair { "chain.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS }, { "chain.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS } })
    {
        ASSERT_TRUE (writeSoundFile (tmp / "one", format, 2, 48000, nullptr, &first));
        ASSERT_TRUE (writeSoundFile (tmp / "two", format, 2, 48000, nullptr, &second));
        const auto chain = (tmp / name).getFullPathName().quoted();
        const auto one = (tmp / "one").getFullPathName().quoted();
        // The copies are joined byte for byte, so the third link carries the same stream serial
        // number as the first. A reader that tells links apart by serial number alone would mix
        // them up.
        runCommand ("/bin/sh", { "-c", "cat " + one + " " + (tmp / "two").getFullPathName().quoted() + " " + one + " > " + chain });

        const auto fenlux = juce::String (FENLUX_CLI).quoted();
        const auto out = (tmp / "out.wav").getFullPathName().quoted();
        // Each string ends with the fenlux command, because the options and the redirection are
        // appended to its end below. In the last one cat runs in the background: opening a named
        // pipe blocks until the other side opens it too. rm clears the pipe left by the previous
        // format.
        for (const auto& from : { fenlux + " render " + chain + " " + out, "cat " + chain + " | " + fenlux + " render - " + out,
                                  fenlux + " render <(cat " + chain + ") " + out,
                                  "rm -f fifo; mkfifo fifo; cat " + chain + " > fifo & " + fenlux + " render fifo " + out })
        {
            SCOPED_TRACE (from);
            (tmp / "out.wav").deleteFile();
            // bash is used because <(...) is not part of plain sh. Changing into the temporary
            // directory first is what places the relative name fifo there.
            const auto run = runCommand ("/bin/bash", { "-c", "cd " + tmp.dir.getFullPathName().quoted() + " && " + from + " --set ratio=1 2>&1" });
            ASSERT_EQ (run.exitCode, 0) << run.output;
            EXPECT_TRUE (run.output.contains ("chain of 3 Ogg streams: all were read")) << run.output;
            EXPECT_EQ (readSoundFile (tmp / "out.wav").info.frames, 120000) << "every link, every frame";
        }

        const auto measured = runFenlux ({ "measure", (tmp / name).getFullPathName(), "--json" });
        ASSERT_EQ (measured.exitCode, 0) << measured.output;
        // 120000 frames at 48000 Hz. A measurement that stopped at the end of the first link would
        // give 1.0.
        EXPECT_DOUBLE_EQ ((double) lastJson (measured)["seconds"], 2.5);
    }
}

TEST (CliFiles, MetadataTravelsWhereBothFormatsHoldIt)
{
    TempDir tmp;
    const auto samples = music (1.0, 0.5f);
    // Run on the open file by the fixture, so the metadata is written by libsndfile itself. Both
    // structures start zeroed, which leaves the fields not set here empty.
    const auto tagged = [] (SNDFILE* f)
    {
        // The macro declares a struct with room for 256 bytes of coding history; the readers below
        // ask for 8192 so that a longer history fits.
        SF_BROADCAST_INFO_VAR (256) bext {};
        std::strcpy (bext.description, "Take 3, room mics");
        std::strcpy (bext.originator, "FieldRec");
        bext.time_reference_low = 172800000;   // an hour into the day at 48 kHz
        bext.time_reference_high = 0;
        std::strcpy (bext.coding_history, "A=PCM,F=48000,W=24,M=stereo,T=FieldRec\r\n");
        // The size counts the text without its terminator. Lines of a coding history end with a
        // carriage return and a line feed.
        bext.coding_history_size = (juce::uint32) std::strlen (bext.coding_history);
        sf_command (f, SFC_SET_BROADCAST_INFO, &bext, sizeof (bext));
        // The literal is split because a hex escape takes as many hex digits as follow: the a of
        // "ance" would become part of \xa9. The l in the artist's name is no hex digit, so that
        // one needs no split.
        sf_set_string (f, SF_STR_TITLE, "S\xc3\xa9" "ance");
        sf_set_string (f, SF_STR_ARTIST, "\xc3\x86lfred");
        SF_CUES_VAR (2) cues {};
        cues.cue_count = 2;
        // The numbers 1 and 2 given to the cue points are what the labels further down refer to.
        cues.cue_points[0].indx = 1;
        cues.cue_points[0].sample_offset = 1000;
        cues.cue_points[1].indx = 2;
        cues.cue_points[1].sample_offset = 24000;
        for (auto& c : cues.cue_points)
        {
            // With a single run of samples and no playlist, a cue's position and its offset in the
            // data chunk are the same number.
            c.position = c.sample_offset;
            std::memcpy (&c.fcc_chunk, "data", 4);
        }
        sf_command (f, SFC_SET_CUE, &cues, sizeof (cues));
    };
    ASSERT_TRUE (writeSoundFile (tmp / "take.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, nullptr, &samples, tagged));

    // The cue points' labels, in a LIST adtl chunk after the samples, as recorders write them.
    juce::MemoryOutputStream labels;
    labels.write ("LIST", 4);
    // 4 bytes for "adtl", then for each label an 8-byte chunk header, a 4-byte cue number and 6
    // bytes of text: 4 + 2 * 18 = 40.
    labels.writeInt (4 + 2 * (8 + 4 + 6));
    labels.write ("adtl", 4);
    for (const auto& [id, text] : { std::pair { 1, "Intro" }, { 2, "Verse" } })
    {
        labels.write ("labl", 4);
        labels.writeInt (4 + 6);
        labels.writeInt (id);
        // Six bytes take in the terminator of a five-letter word. The length is even, so the chunk
        // needs no padding byte.
        labels.write (text, 6);
    }
    {
        juce::MemoryBlock bytes;
        (tmp / "take.wav").loadFileAsData (bytes);
        bytes.append (labels.getData(), labels.getDataSize());
        // The size at the front of a RIFF file counts everything after its first 8 bytes and is
        // stored little-endian. Without this update the appended chunk would lie beyond the
        // declared end, and a reader could rightly ignore it.
        const auto riffSize = juce::ByteOrder::swapIfBigEndian ((juce::uint32) bytes.getSize() - 8);
        std::memcpy ((char*) bytes.getData() + 4, &riffSize, 4);
        (tmp / "take.wav").replaceWithData (bytes.getData(), bytes.getSize());
    }

    const auto wav = runFenlux ({ "render", (tmp / "take.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(), "--json" });
    ASSERT_EQ (wav.exitCode, 0) << wav.output;
    juce::MemoryBlock written;
    (tmp / "out.wav").loadFileAsData (written);
    // The chunk is looked for as one unbroken run of bytes, so a change to its sizes, its order or
    // a cue number counts as a loss.
    EXPECT_NE (std::search ((const char*) written.getData(), (const char*) written.getData() + written.getSize(),
                            (const char*) labels.getData(), (const char*) labels.getData() + labels.getDataSize()),
               (const char*) written.getData() + written.getSize()) << "the labels, as they were";
    // The output's own measurement, as the program reports it. The loudness fields in the file are
    // held against these figures and not against constants.
    const auto loudness = lastJson (wav)["outputLevels"];
    juce::String inputHistory;
    // The history is read back from the input because it may hold more than the line given above:
    // the check after it asks just for that beginning. What is read here is then the exact prefix
    // expected in the output.
    readSoundFile (tmp / "take.wav", [&inputHistory] (SNDFILE* f)
    {
        SF_BROADCAST_INFO_VAR (8192) bext {};
        // A failed ASSERT inside a lambda leaves the lambda and not the test. If it fails,
        // inputHistory stays empty and the assertion outside ends the test.
        ASSERT_EQ (sf_command (f, SFC_GET_BROADCAST_INFO, &bext, sizeof (bext)), SF_TRUE);
        inputHistory = bext.coding_history;
    });
    ASSERT_TRUE (inputHistory.startsWith ("A=PCM,F=48000,W=24,M=stereo,T=FieldRec\r\n")) << inputHistory;
    readSoundFile (tmp / "out.wav", [&loudness, &inputHistory] (SNDFILE* f)
    {
        SF_BROADCAST_INFO_VAR (8192) bext {};
        ASSERT_EQ (sf_command (f, SFC_GET_BROADCAST_INFO, &bext, sizeof (bext)), SF_TRUE);
        // Version 2 of bext is the one that has loudness fields. They are 16-bit integers in
        // hundredths of a unit, so -23.04 LUFS is stored as -2304.
        EXPECT_EQ (bext.version, 2);
        EXPECT_EQ (bext.loudness_value, (short) std::round ((double) loudness["integratedLufs"] * 100.0));
        EXPECT_EQ (bext.loudness_range, (short) std::round ((double) loudness["rangeLu"] * 100.0));
        EXPECT_EQ (bext.max_true_peak_level, (short) std::round ((double) loudness["truePeakDbtp"] * 100.0));
        EXPECT_EQ (bext.max_momentary_loudness, (short) std::round ((double) loudness["maxMomentaryLufs"] * 100.0));
        EXPECT_EQ (bext.max_shortterm_loudness, (short) std::round ((double) loudness["maxShortTermLufs"] * 100.0));
        EXPECT_STREQ (bext.description, "Take 3, room mics");
        EXPECT_STREQ (bext.originator, "FieldRec");
        EXPECT_EQ (bext.time_reference_low, 172800000u);
        const juce::String history (bext.coding_history);
        EXPECT_EQ (history, inputHistory + "A=PCM,F=48000,W=24,M=stereo,T=fenlux " FENLUX_VERSION ";Dravik Compressor\r\n")
            << "the input's history and one line for the render";

        EXPECT_STREQ (sf_get_string (f, SF_STR_TITLE), "S\xc3\xa9" "ance");
        EXPECT_STREQ (sf_get_string (f, SF_STR_ARTIST), "\xc3\x86lfred");

        // Room for more points than were written, so a duplicated cue would show in the count
        // instead of being cut off.
        SF_CUES_VAR (16) cues {};
        ASSERT_EQ (sf_command (f, SFC_GET_CUE, &cues, sizeof (cues)), SF_TRUE);
        ASSERT_EQ (cues.cue_count, 2u);
        EXPECT_EQ (cues.cue_points[1].sample_offset, 24000u);
    });

    // FLAC keeps the text as Vorbis comments, and says what it could not keep.
    const auto flac = runFenlux ({ "render", (tmp / "take.wav").getFullPathName(), (tmp / "out.flac").getFullPathName() });
    ASSERT_EQ (flac.exitCode, 0) << flac.output;
    EXPECT_TRUE (flac.output.contains ("FLAC cannot hold bext, cue, LIST adtl: dropped")) << flac.output;
    readSoundFile (tmp / "out.flac", [] (SNDFILE* f) { EXPECT_STREQ (sf_get_string (f, SF_STR_TITLE), "S\xc3\xa9" "ance"); });
}

TEST (CliFiles, PipesCarryAudioInAndOutWithTheSummaryOnStandardError)
{
    TempDir tmp;
    const auto samples = music (2.0, 0.5f);
    ASSERT_TRUE (writeSoundFile (tmp / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, nullptr, &samples));
    // Rendered straight from file to file with the same threshold, as the reference for the piped
    // render. A threshold of -24 gives the compressor work to do, so processing is compared too
    // and not just copying.
    ASSERT_EQ (runFenlux ({ "render", (tmp / "in.wav").getFullPathName(), (tmp / "direct.wav").getFullPathName(), "--set", "threshold=-24" }).exitCode, 0);

    const auto cli = juce::String (FENLUX_CLI).quoted();
    // Scripts run inside the temporary directory, which lets them use short relative names.
    const auto shell = [&] (const juce::String& script) { return runCommand ("/bin/sh", { "-c", "cd " + tmp.dir.getFullPathName().quoted() + " && " + script }); };

    // In and out through pipes, as between other tools; standard output holds only the audio.
    const auto piped = shell ("cat in.wav | " + cli + " render - - --set threshold=-24 2>summary.txt > piped.wav");
    ASSERT_EQ (piped.exitCode, 0) << piped.output;
    EXPECT_TRUE ((tmp / "summary.txt").loadFileAsString().contains ("gain reduction"));
    // Any text on standard output would have ended up inside piped.wav, so equal samples also show
    // that nothing but audio was sent there.
    EXPECT_EQ (readSoundFile (tmp / "piped.wav").integers, readSoundFile (tmp / "direct.wav").integers);

    // Other streamable formats by --format; those that need their header rewritten are refused.
    ASSERT_EQ (shell (cli + " render in.wav - --format flac 2>/dev/null > piped.flac").exitCode, 0);
    EXPECT_EQ (readSoundFile (tmp / "piped.flac").info.frames, 96000);
    const auto aiff = runFenlux ({ "render", (tmp / "in.wav").getFullPathName(), "-", "--format", "aiff" });
    EXPECT_EQ (aiff.exitCode, 1);
    EXPECT_TRUE (aiff.output.contains ("AIFF cannot be streamed to standard output")) << aiff.output;
}

// --rate resamples the output; an Opus or MP3 output whose codec cannot take the input's rate is
// resampled to the nearest it can, with a note. The length follows the ratio and a tone keeps its
// level.
TEST (CliFiles, OutputsAreResampledWhereAskedOrWhereTheCodecNeedsIt)
{
    TempDir tmp;
    // `outputRate` is the rate the file must end up with, whether by request or because of its
    // codec. A null note skips the check of the notes.
    struct Case { int inputRate; const char* output; juce::StringArray options; int outputRate; const char* note; };
    const Case cases[] = {
        { 44100, "o.opus", {},                    48000, "Opus takes no 44100 Hz: resampled to 48000 Hz" },
        { 96000, "o.mp3",  {},                    48000, "MP3 takes no 96000 Hz: resampled to 48000 Hz" },
        { 22050, "o.opus", {},                    24000, "Opus takes no 22050 Hz: resampled to 24000 Hz" },
        { 384000, "o.ogg", {},                    192000, "Ogg Vorbis takes no 384000 Hz: resampled to 192000 Hz" },
        { 44100, "o.flac", { "--rate", "96000" }, 96000, nullptr },
        { 48000, "o.wav",  { "--rate", "44100" }, 44100, nullptr },
    };

    for (const auto& k : cases)
    {
        SCOPED_TRACE (juce::String (k.inputRate) + " Hz to " + k.output);
        // Two seconds at whichever rate the input has, so that the output lasts as long in each
        // case and just its frame count changes.
        const auto frames = k.inputRate * 2;
        std::vector<float> tone ((size_t) frames * 2);
        for (int i = 0; i < frames; ++i)
            tone[(size_t) (2 * i)] = tone[(size_t) (2 * i + 1)] = (float) (0.25 * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / k.inputRate));
        ASSERT_TRUE (writeSoundFile (tmp / "in.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, k.inputRate, nullptr, &tone));

        auto args = juce::StringArray { "render", (tmp / "in.wav").getFullPathName(), (tmp / k.output).getFullPathName(), "--force", "--json" };
        args.addArray (k.options);
        args.addArray (unity);
        const auto run = runFenlux (args);
        ASSERT_EQ (run.exitCode, 0) << run.output;
        const auto figures = lastJson (run);
        EXPECT_EQ ((int) figures["outputSampleRate"], k.outputRate);
        if (k.note != nullptr)
        {
            EXPECT_TRUE (figures["notes"][0].toString().contains (k.note)) << run.output;
        }

        const auto out = readSoundFile (tmp / k.output);
        ASSERT_TRUE (out.ok);
        EXPECT_EQ (out.info.samplerate, k.outputRate);
        // The duration stays and the count scales with the rate: 88200 frames at 44100 Hz become
        // 96000 at 48000 Hz, and 44100 frames at 22050 Hz become 48000 at 24000 Hz.
        const auto expected = (double) frames * k.outputRate / k.inputRate;
        // WAV and FLAC may differ by one frame, from rounding the ratio. The lossy outputs are
        // allowed 3 percent, which is 2880 of 96000 frames.
        EXPECT_NEAR ((double) out.info.frames, expected, juce::String (k.output).endsWith ("wav") || juce::String (k.output).endsWith ("flac") ? 1.0 : 0.03 * expected);

        // The tone's level in the middle of the output, where no edge reaches.
        double power = 0;
        // The second and third quarters of the file, about one second. For 96000 frames that is
        // 24000 up to 72000, and of each frame just the left sample is summed.
        const auto from = (size_t) out.info.frames / 4, to = 3 * (size_t) out.info.frames / 4;
        for (auto i = from; i < to; ++i)
            power += (double) out.floats[2 * i] * out.floats[2 * i];
        // A sine of amplitude 0.25 has an RMS of 0.177, or about -15.05 dBFS.
        EXPECT_NEAR (10.0 * std::log10 (power / (double) (to - from)), 20.0 * std::log10 (0.25 / std::sqrt (2.0)), 0.2);
    }
}

// Tags and pictures travel through TagLib to every output that holds them, several values of a
// tag and tags of any name included; what an output cannot hold is named, item by item. Cue
// labels go with the cue points, the software field is left as it was, and bext keeps its version
// (as version 2, with the output's loudness).
TEST (CliFiles, TagsPicturesAndLabelsTravelAndWhatIsDroppedIsNamed)
{
    TempDir tmp;
    const auto samples = music (1.0, 0.5f);
    // The length is given outright: 8 bytes of PNG signature and 14 of filler. It is not a real
    // image, which does not matter because the pictures are compared as bytes.
    const TagLib::ByteVector png ("\x89PNG\r\n\x1a\n-a-tiny-cover-", 22);

    // Tags a finished file through TagLib. The text goes in first through the property map, the
    // picture after it through the class for the file's format, and nothing reaches the disk
    // before save.
    const auto tag = [&] (const juce::File& file, const std::vector<std::pair<const char*, TagLib::StringList>>& tags, bool picture)
    {
        TagLib::FileRef ref (file.getFullPathName().toRawUTF8());
        ASSERT_FALSE (ref.isNull());
        TagLib::PropertyMap map;
        for (const auto& [key, values] : tags)
            map.insert (key, values);
        ref.file()->setProperties (map);
        if (picture)
        {
            // A FLAC file takes ownership of the picture added to it. An MP3 takes the frame built
            // in the other branch instead, so there the picture is deleted by hand.
            auto* p = new TagLib::FLAC::Picture();
            p->setMimeType ("image/png");
            p->setType (TagLib::FLAC::Picture::FrontCover);
            p->setData (png);
            if (auto* flac = dynamic_cast<TagLib::FLAC::File*> (ref.file()))
                flac->addPicture (p);
            else if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*> (ref.file()))
            {
                auto* apic = new TagLib::ID3v2::AttachedPictureFrame();
                apic->setMimeType ("image/png");
                apic->setPicture (png);
                // The argument makes TagLib create an ID3v2 tag if the file has none, so there is
                // one to add the frame to. The tag owns the frame from here on.
                mpeg->ID3v2Tag (true)->addFrame (apic);
                delete p;
            }
        }
        ASSERT_TRUE (ref.save());
    };

    // Returns an empty map for a file TagLib cannot open, so the checks on it fail with a readable
    // message. The map is a value and outlives the FileRef it came from.
    const auto propertiesOf = [] (const juce::File& file)
    {
        const TagLib::FileRef ref (file.getFullPathName().toRawUTF8());
        return ref.isNull() ? TagLib::PropertyMap() : ref.file()->properties();
    };
    // Returns the data of the first picture, or an empty vector if the file has none or is neither
    // FLAC nor MP3. The return type is spelled out because the branches return different
    // expressions.
    const auto picturesOf = [] (const juce::File& file) -> TagLib::ByteVector
    {
        const TagLib::FileRef ref (file.getFullPathName().toRawUTF8());
        if (auto* flac = dynamic_cast<TagLib::FLAC::File*> (ref.file()); flac != nullptr && ! flac->pictureList().isEmpty())
            return flac->pictureList().front()->data();
        if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*> (ref.file()); mpeg != nullptr && mpeg->hasID3v2Tag())
            for (auto* f : mpeg->ID3v2Tag()->frameList ("APIC"))
                return static_cast<TagLib::ID3v2::AttachedPictureFrame*> (f)->picture();
        return {};
    };

    // FLAC to FLAC: the picture, ISRC and a second comment stay; the track's ReplayGain is the
    // output's own, never the input's.
    ASSERT_TRUE (writeSoundFile (tmp / "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, nullptr, &samples));
    // The encoding has to be named for the title, since TagLib otherwise takes a plain byte string
    // as Latin-1. The comment has two values, to catch a copy that keeps the first alone.
    tag (tmp / "in.flac", { { "TITLE", TagLib::String ("S\xc3\xa9" "ance", TagLib::String::UTF8) }, { "ISRC", TagLib::String ("GBAYE0000001") },
                            { "REPLAYGAIN_TRACK_GAIN", TagLib::String ("-6.20 dB") },
                            { "COMMENT", TagLib::StringList (TagLib::String ("first")).append ("second") } }, true);
    auto run = runFenlux ({ "render", (tmp / "in.flac").getFullPathName(), (tmp / "out.flac").getFullPathName(), "--json" });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    auto props = propertiesOf (tmp / "out.flac");
    EXPECT_EQ (props["TITLE"].toString().to8Bit (true), "S\xc3\xa9" "ance");
    EXPECT_EQ (props["ISRC"].toString(), "GBAYE0000001");
    // Track gain is the distance from the output's integrated loudness to -18 LUFS, in dB with two
    // decimals. An output at -14.25 LUFS would get "-3.75 dB".
    EXPECT_EQ (props["REPLAYGAIN_TRACK_GAIN"].toString().to8Bit(),
               (juce::String (-18.0 - (double) lastJson (run)["outputLevels"]["integratedLufs"], 2) + " dB").toStdString());
    EXPECT_TRUE (run.output.contains ("REPLAYGAIN_TRACK_GAIN: worked out again from the output's loudness")) << run.output;
    EXPECT_EQ (props["COMMENT"].size(), 2u);
    // The bytes must be identical, so a picture that was decoded and encoded again would fail.
    EXPECT_EQ (picturesOf (tmp / "out.flac"), png);
    EXPECT_FALSE (run.output.contains ("cannot hold")) << run.output;

    // MP3 to MP3: the comment and the picture stay.
    ASSERT_TRUE (writeSoundFile (tmp / "in.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 48000, nullptr, &samples));
    tag (tmp / "in.mp3", { { "COMMENT", TagLib::String ("liner notes") }, { "ARTIST", TagLib::String ("Quartet") } }, true);
    run = runFenlux ({ "render", (tmp / "in.mp3").getFullPathName(), (tmp / "out.mp3").getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    props = propertiesOf (tmp / "out.mp3");
    EXPECT_EQ (props["COMMENT"].toString(), "liner notes");
    EXPECT_EQ (props["ARTIST"].toString(), "Quartet");
    EXPECT_EQ (picturesOf (tmp / "out.mp3"), png);

    // WAV to AIFF: the date and the genre stay; WAV to WAV: the software field is not touched.
    ASSERT_TRUE (writeSoundFile (tmp / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, nullptr, &samples, [] (SNDFILE* f)
    {
        SF_BROADCAST_INFO_VAR (256) bext {};
        std::strcpy (bext.description, "Take 3");
        sf_command (f, SFC_SET_BROADCAST_INFO, &bext, sizeof (bext));
    }));
    {
        // A version 1 bext, as older recorders write it (libsndfile writes version 2).
        juce::MemoryBlock bytes;
        (tmp / "in.wav").loadFileAsData (bytes);
        // Finds the chunk by its id. Its body starts 8 bytes on, and the version follows 346 bytes
        // of fixed fields: 256 + 32 + 32 for three texts, 10 + 8 for date and time and 8 for the
        // time reference.
        auto* bext = std::search ((char*) bytes.getData(), (char*) bytes.getData() + bytes.getSize(), "bext", "bext" + 4);
        // Confirms the offset before anything is changed: the byte must hold the 2 that libsndfile
        // writes. The version is little-endian, so its low byte comes first and the next one stays
        // 0.
        ASSERT_EQ (bext[8 + 346], 2);
        bext[8 + 346] = 1;
        (tmp / "in.wav").replaceWithData (bytes.getData(), bytes.getSize());
    }
    tag (tmp / "in.wav", { { "DATE", TagLib::String ("2026") }, { "GENRE", TagLib::String ("Jazz") } }, false);
    {
        // ISFT is the RIFF field that libsndfile reports as SF_STR_SOFTWARE. The block closes the
        // file after saving, before fenlux opens it.
        TagLib::RIFF::WAV::File wav ((tmp / "in.wav").getFullPathName().toRawUTF8());
        wav.InfoTag()->setFieldText ("ISFT", "FieldRec 2.1");
        ASSERT_TRUE (wav.save());
    }
    run = runFenlux ({ "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.aiff").getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    props = propertiesOf (tmp / "out.aiff");
    EXPECT_EQ (props["DATE"].toString(), "2026");
    EXPECT_EQ (props["GENRE"].toString(), "Jazz");

    run = runFenlux ({ "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.wav").getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    readSoundFile (tmp / "out.wav", [] (SNDFILE* f) { EXPECT_STREQ (sf_get_string (f, SF_STR_SOFTWARE), "FieldRec 2.1"); });
    readSoundFile (tmp / "out.wav", [] (SNDFILE* f)
    {
        SF_BROADCAST_INFO_VAR (8192) bext {};
        ASSERT_EQ (sf_command (f, SFC_GET_BROADCAST_INFO, &bext, sizeof (bext)), SF_TRUE);
        EXPECT_EQ (bext.version, 1) << "bext keeps its version";
        EXPECT_STREQ (bext.description, "Take 3");
    });

    // Wave64 holds every chunk of a WAV, before its audio.
    run = runFenlux ({ "render", (tmp / "in.wav").getFullPathName(), (tmp / "out.w64").getFullPathName() });
    ASSERT_EQ (run.exitCode, 0) << run.output;
    EXPECT_FALSE (run.output.contains ("cannot hold")) << run.output;
    // Searched as raw bytes, so the check does not depend on a reader that knows where Wave64
    // keeps this field.
    EXPECT_TRUE (holds (tmp / "out.w64", "FieldRec 2.1"));
    // Equal counts show that the chunks carried along ahead of the audio are not taken for
    // samples.
    EXPECT_EQ (readSoundFile (tmp / "out.w64").integers.size(), readSoundFile (tmp / "in.wav").integers.size());
}

// fenlux measure: samples at full scale counted as the file's word holds them, silence as null,
// and a file that cannot be read named while the others are measured.
TEST (CliFiles, MeasureCountsFullScaleAndCallsSilenceNull)
{
    TempDir tmp;
    // Four stereo frames with three samples at the limits: one at the top and two at the bottom.
    // At 16 bits the highest int becomes 32767, which counts as full scale although it is a step
    // short of 1. The value 1 << 16 is a single 16-bit step and must not count.
    std::vector<int> clipped = { 0, 0, std::numeric_limits<int>::max(), 0, std::numeric_limits<int>::min(), std::numeric_limits<int>::min(), 1 << 16, 0 };
    ASSERT_TRUE (writeSoundFile (tmp / "clipped.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 48000, &clipped, nullptr));
    // 9600 values in two channels are 4800 frames, or 0.1 seconds.
    std::vector<float> silence (9600, 0.0f);
    ASSERT_TRUE (writeSoundFile (tmp / "silent.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 48000, nullptr, &silence));

    // The unreadable name stands in the middle, so the third result shows that measuring went on
    // after the error.
    const auto run = runFenlux ({ "measure", (tmp / "clipped.wav").getFullPathName(), (tmp / "missing.wav").getFullPathName(),
                                  (tmp / "silent.flac").getFullPathName(), "--json" });
    // One unreadable file makes the whole run end with 2, even though the other two were measured.
    EXPECT_EQ (run.exitCode, 2) << run.output;
    juce::Array<juce::var> objects;
    for (const auto& line : juce::StringArray::fromLines (run.output))
        if (line.startsWithChar ('{'))
            objects.add (juce::JSON::parse (line));
    // Asserted before the objects are indexed. The failed file has an object of its own, so
    // results keep the order of the arguments.
    ASSERT_EQ (objects.size(), 3) << run.output;

    EXPECT_EQ ((int) objects[0]["fullScaleSamples"], 3);
    // The tolerance is tight enough to tell the two limits apart: -32768 is exactly 0 dBFS, while
    // 32767 is about 0.0003 dB below it.
    EXPECT_NEAR ((double) objects[0]["peakDbfs"], 0.0, 1.0e-6);
    EXPECT_TRUE (objects[1]["error"].toString().contains ("missing.wav: No such file or directory"));
    // JSON has no way to write minus infinity, so the level of silence is sent as null, which JUCE
    // parses to a void var.
    EXPECT_TRUE (objects[2]["peakDbfs"].isVoid()) << "silence has no peak in dB";
    EXPECT_TRUE (objects[2]["integratedLufs"].isVoid());
    EXPECT_EQ ((double) objects[2]["seconds"], 0.1);
}

// EBU Tech 3341's first cases: a 1 kHz stereo sine at -23 dBFS reads -23.0 LUFS, at -33 dBFS
// -33.0 LUFS. A loudness target is met, or stops at the true-peak ceiling and says how far off.
TEST (CliFiles, LoudnessIsMeasuredToR128AndATargetIsMet)
{
    TempDir tmp;

    for (double level : { -23.0, -33.0 })
    {
        std::vector<float> sine;
        for (int i = 0; i < 20 * 48000; ++i)
        {
            // `level` sets the peak of the sine, so -23 dBFS is an amplitude of about 0.0708. One
            // cycle is exactly 48 samples.
            const auto x = (float) (std::pow (10.0, level / 20.0) * std::sin (juce::MathConstants<double>::twoPi * 1000.0 * i / 48000.0));
            sine.push_back (x);
            sine.push_back (x);
        }
        ASSERT_TRUE (writeSoundFile (tmp / "sine.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 2, 48000, nullptr, &sine));
        const auto run = runFenlux ({ "render", (tmp / "sine.wav").getFullPathName(), (tmp / "out.wav").getFullPathName(), "--force", "--json" });
        ASSERT_EQ (run.exitCode, 0) << run.output;
        // Each channel has a mean square of half the amplitude squared, and loudness adds the two
        // channels, which gives the amplitude squared. The weighting filter's gain near 1 kHz
        // cancels the constant in the formula, so the loudness equals the peak level.
        EXPECT_NEAR ((double) lastJson (run)["inputLevels"]["integratedLufs"], level, 0.1);
        EXPECT_NEAR ((double) lastJson (run)["inputLevels"]["truePeakDbtp"], level, 0.1);

        // fenlux measure reads the same file to the same figures, the steady tone's loudest
        // windows included, without rendering.
        const auto measured = runFenlux ({ "measure", (tmp / "sine.wav").getFullPathName(), "--json" });
        ASSERT_EQ (measured.exitCode, 0) << measured.output;
        for (auto* key : { "integratedLufs", "maxMomentaryLufs", "maxShortTermLufs", "truePeakDbtp" })
            EXPECT_NEAR ((double) lastJson (measured)[key], level, 0.1) << key;
        // Sample 12 of each cycle falls right on the crest, so the sample peak needs no
        // interpolation and the tolerance can be small.
        EXPECT_NEAR ((double) lastJson (measured)["peakDbfs"], level, 0.01);
        // The RMS of a sine is its peak divided by the square root of 2, which is 3.01 dB lower.
        EXPECT_NEAR ((double) lastJson (measured)["rmsDbfs"], level - 3.01, 0.01);
    }

    // A gain of 0.1 puts the material 20 dB down and leaves headroom, so the -23 LUFS target can
    // be reached without the ceiling coming into play.
    const auto quiet = music (10.0, 0.1f);
    ASSERT_TRUE (writeSoundFile (tmp / "quiet.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 2, 48000, nullptr, &quiet));
    const auto met = runFenlux ({ "render", (tmp / "quiet.wav").getFullPathName(), (tmp / "met.wav").getFullPathName(), "--loudness", "-23", "--json" });
    ASSERT_EQ (met.exitCode, 0) << met.output;
    EXPECT_NEAR ((double) lastJson (met)["outputLevels"]["integratedLufs"], -23.0, 0.1);
    EXPECT_FALSE ((bool) lastJson (met)["stoppedAtTruePeak"]);

    // A target of -5 LUFS asks for far more gain than the peaks allow below -2 dBTP. Falling short
    // of it is reported and is not an error: the exit code stays 0.
    const auto capped = runFenlux ({ "render", (tmp / "quiet.wav").getFullPathName(), (tmp / "capped.wav").getFullPathName(),
                                  "--loudness", "-5", "--true-peak", "-2" });
    ASSERT_EQ (capped.exitCode, 0) << capped.output;
    EXPECT_TRUE (capped.output.contains ("stopped at the true-peak ceiling: -")) << capped.output;
    // The capped file is read back as the input of another render, so the true peak is measured
    // from the samples on disk. Its input levels are taken before any processing.
    const auto again = runFenlux ({ "render", (tmp / "capped.wav").getFullPathName(), (tmp / "x.wav").getFullPathName(), "--json" });
    // The bound works both ways. A peak above it would break the ceiling, and one well below it
    // would mean that gain was held back too far.
    EXPECT_NEAR ((double) lastJson (again)["inputLevels"]["truePeakDbtp"], -2.0, 0.15) << "the ceiling, not a limiter";
}
