#pragma once

// What the tests that drive the built fenlux share: running a command, a scratch folder, and
// audio files written and read back exactly.

#include "DemoMix.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace helpers
{

struct CommandRun
{
    int exitCode = -1;
    juce::String output;   // standard output and standard error together
    bool timedOut = false;
};

/** Runs a program with these arguments and waits up to timeoutMs for it; one that runs longer is
    killed, and its run says so. */
inline CommandRun runCommand (const juce::String& program, const juce::StringArray& arguments, int timeoutMs = 120000)
{
    juce::StringArray command { program };
    command.addArray (arguments);

    juce::ChildProcess process;
    if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        return {};

    // Reading the output waits for the program to close it, so the clock runs on a thread of its own.
    CommandRun run;
    std::atomic<bool> finished { false };
    std::thread watchdog ([&]
    {
        const auto until = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        while (! finished && juce::Time::getMillisecondCounterHiRes() < until)
            juce::Thread::sleep (5);
        if (! finished)
        {
            run.timedOut = true;
            process.kill();
        }
    });

    run.output = process.readAllProcessOutput();
    finished = true;
    watchdog.join();
    process.waitForProcessToFinish (10000);
    run.exitCode = run.timedOut ? -1 : (int) process.getExitCode();
    return run;
}

/** A folder that exists for the life of this object. */
struct TempDir
{
    TempDir()   { dir.createDirectory(); }
    ~TempDir()  { dir.deleteRecursively(); }
    juce::File operator/ (const juce::String& name) const  { return dir.getChildFile (name); }
    juce::File dir = juce::File::createTempFile ("fenlux-test");
};

/** Writes a WAV file; 32 bits are floating point, so the samples come back exactly. */
inline bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate, int bits)
{
    juce::WavAudioFormat wav;
    file.deleteFile();
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (file.createOutputStream().release(), rate,
                                                                          (unsigned int) audio.getNumChannels(), bits, {}, 0));
    return writer != nullptr && writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

/** The samples of any file JUCE's basic formats read; empty if it cannot be read. */
inline juce::AudioBuffer<float> readAudio (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}

/** A stereo test signal as a JUCE buffer. */
inline juce::AudioBuffer<float> toBuffer (const fenlux::demo::Stereo& s)
{
    juce::AudioBuffer<float> audio (2, (int) s.left.size());
    audio.copyFrom (0, 0, s.left.data(), audio.getNumSamples());
    audio.copyFrom (1, 0, s.right.data(), audio.getNumSamples());
    return audio;
}

/** Same channels, same length, the same bits in every sample. */
inline bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (std::memcmp (a.getReadPointer (ch), b.getReadPointer (ch), sizeof (float) * (size_t) a.getNumSamples()) != 0)
            return false;
    return true;
}

} // namespace helpers
