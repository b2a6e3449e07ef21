// fenlux: the Dravik Compressor from the command line. Renders audio files through the plug-in's
// own processor, lists its parameters, writes and reads saved states, and runs a demo.

#include "Render.h"
#include "TestSignals.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    using fenlux::Problem;

    //==============================================================================
    /** A command's arguments (JUCE's list, without the command itself), with options taken out
        as they are read. fenlux's options take their values as the next word ("--set ID=VALUE"),
        where JUCE's long options would want "--set=ID=VALUE". */
    struct Arguments
    {
        explicit Arguments (const juce::ArgumentList& list) : args (list)
        {
            args.arguments.remove (0);   // the command
        }

        bool takeFlag (const char* name)  { return args.removeOptionIfFound (name); }

        juce::String takeValue (const char* name)
        {
            const auto index = args.indexOfOption (name);
            if (index < 0)
                return {};
            if (index + 1 >= args.size())
                throw Problem { juce::String (name) + " needs a value" };
            const auto value = args[index + 1].text;
            args.arguments.removeRange (index, 2);
            return value;
        }

        juce::StringArray takeAll (const char* name)
        {
            juce::StringArray values;
            for (auto value = takeValue (name); value.isNotEmpty(); value = takeValue (name))
                values.add (value);
            return values;
        }

        juce::String takeWord (const char* what)
        {
            if (args.size() == 0 || args[0].isOption())
                throw Problem { juce::String ("missing ") + what };
            const auto word = args[0].text;
            args.arguments.remove (0);
            return word;
        }

        bool contains (const char* name) const  { return args.containsOption (name); }
        bool isEmpty() const                    { return args.size() == 0; }

        void expectNothingElse() const
        {
            if (! isEmpty())
                throw Problem { "unexpected argument '" + args[0].text + "'" };
        }

        juce::ArgumentList args;
    };

    juce::File fileArgument (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }

    //==============================================================================
    // A half-written output never survives an interruption: it is written to a temporary file
    // beside the target and renamed only when complete; Ctrl-C removes the temporary file.
    char pendingTemporary[4096] = {};

    void removePendingAndExit (int signal)
    {
        if (pendingTemporary[0] != 0)
            ::unlink (pendingTemporary);
        std::_Exit (128 + signal);
    }

    class OutputFile
    {
    public:
        OutputFile (const juce::File& targetFile, bool force) : target (targetFile), temp (targetFile)
        {
            if (target.isDirectory())
                throw Problem { target.getFullPathName() + " is a folder" };
            if (target.exists() && ! force)
                throw Problem { target.getFullPathName() + " exists (use --force to replace it)" };
            if (! target.getParentDirectory().isDirectory())
                throw Problem { "no folder " + target.getParentDirectory().getFullPathName() };

            std::strncpy (pendingTemporary, temp.getFile().getFullPathName().toRawUTF8(), sizeof (pendingTemporary) - 1);
            std::signal (SIGINT, removePendingAndExit);
            std::signal (SIGTERM, removePendingAndExit);
        }

        ~OutputFile()
        {
            pendingTemporary[0] = 0;
        }

        juce::File getTemporary() const  { return temp.getFile(); }

        void commit()
        {
            if (! temp.overwriteTargetFileWithTemporary())
                throw Problem { "cannot write " + target.getFullPathName() };
        }

    private:
        juce::File target;
        juce::TemporaryFile temp;
    };

    bool isSameFile (const juce::File& a, const juce::File& b)
    {
        struct stat sa {}, sb {};
        if (::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0)
            return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
        return a.getLinkedTarget() == b.getLinkedTarget();
    }

    //==============================================================================
    struct Audio
    {
        juce::AudioBuffer<float> buffer;
        double sampleRate = 0;
    };

    Audio readAudio (const juce::File& file)
    {
        if (! file.existsAsFile())
            throw Problem { "no file " + file.getFullPathName() };

        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));

        if (reader == nullptr)
            throw Problem { "cannot read " + file.getFileName() + ": not a WAV, AIFF or FLAC file" };

        const auto bits = (int) reader->bitsPerSample;
        const bool supported = reader->usesFloatingPointData ? bits == 32 : (bits == 16 || bits == 24 || bits == 32);
        if (! supported)
            throw Problem { file.getFileName() + " has " + juce::String (bits) + "-bit "
                            + (reader->usesFloatingPointData ? "float" : "integer")
                            + " samples; fenlux reads 16-, 24- or 32-bit integer and 32-bit float" };

        if (reader->numChannels != 1 && reader->numChannels != 2)
            throw Problem { file.getFileName() + " has " + juce::String (reader->numChannels) + " channels; fenlux takes mono or stereo" };

        if (! (reader->sampleRate >= 1000.0 && reader->sampleRate <= 768000.0))
            throw Problem { file.getFileName() + " has a sample rate of " + juce::String (reader->sampleRate) + " Hz; fenlux takes 1 kHz to 768 kHz" };

        if (reader->lengthInSamples > std::numeric_limits<int>::max() / 2)
            throw Problem { file.getFileName() + " is too long" };

        Audio audio;
        audio.sampleRate = reader->sampleRate;
        audio.buffer.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);

        if (! reader->read (&audio.buffer, 0, (int) reader->lengthInSamples, 0, true, true))
            throw Problem { "cannot read the samples of " + file.getFileName() };

        return audio;
    }

    void writeAudio (const Audio& audio, const juce::File& target, int bits, bool force)
    {
        juce::AudioFormatManager formats;
        formats.registerBasicFormats();
        auto* format = formats.findFormatForFileExtension (target.getFileExtension());

        if (format == nullptr || ! format->canDoStereo())
            throw Problem { "cannot write '" + target.getFileExtension() + "' files: use .wav, .aif, .aiff or .flac" };

        if (! format->getPossibleBitDepths().contains (bits))
            throw Problem { format->getFormatName() + " cannot be written with " + juce::String (bits) + "-bit samples" };

        OutputFile output (target, force);
        {
            auto stream = output.getTemporary().createOutputStream();
            if (stream == nullptr)
                throw Problem { "cannot write in " + target.getParentDirectory().getFullPathName() };

            std::unique_ptr<juce::AudioFormatWriter> writer (format->createWriterFor (stream.get(), audio.sampleRate,
                                                                                      (unsigned int) audio.buffer.getNumChannels(),
                                                                                      bits, {}, 0));
            if (writer == nullptr)
                throw Problem { "cannot write " + format->getFormatName() + " at " + juce::String (audio.sampleRate) + " Hz" };

            stream.release();   // the writer owns it now
            if (! writer->writeFromAudioSampleBuffer (audio.buffer, 0, audio.buffer.getNumSamples()))
                throw Problem { "cannot write " + target.getFullPathName() };
        }
        output.commit();
    }

    //==============================================================================
    /** Applies --state, then --set, to a fresh processor; returns the notes on clamped values. */
    juce::StringArray configure (DravikCompressor& processor, Arguments& args)
    {
        if (const auto state = args.takeValue ("--state"); state.isNotEmpty())
            fenlux::loadState (processor, fileArgument (state));

        return fenlux::applySettings (processor, args.takeAll ("--set"));
    }

    class ProgressBar
    {
    public:
        explicit ProgressBar (bool show) : visible (show) {}

        void operator() (double fraction) const
        {
            if (! visible)
                return;
            const auto filled = (int) (fraction * 40.0);
            std::cerr << "\rrendering [" << std::string ((size_t) filled, '#') << std::string ((size_t) (40 - filled), '.')
                      << "] " << (int) (fraction * 100.0) << " %" << std::flush;
            if (fraction >= 1.0)
                std::cerr << "\r" << std::string (60, ' ') << "\r" << std::flush;
        }

    private:
        bool visible;
    };

    //==============================================================================
    int render (Arguments& args)
    {
        const auto input = fileArgument (args.takeWord ("INPUT"));
        const auto output = fileArgument (args.takeWord ("OUTPUT"));
        const bool force = args.takeFlag ("--force");
        const bool asFloat = args.takeFlag ("--float");
        const auto bitsText = args.takeValue ("--bits");
        const auto blockText = args.takeValue ("--block");
        const auto plotPath = args.takeValue ("--plot");

        DravikCompressor processor;
        const auto notes = configure (processor, args);
        args.expectNothingElse();

        const auto bits = asFloat ? 32 : (bitsText.isEmpty() ? 24 : bitsText.getIntValue());
        if (bitsText.isNotEmpty() && ! juce::StringArray { "16", "24", "32" }.contains (bitsText.trim()))
            throw Problem { "--bits takes 16, 24 or 32" };
        if (asFloat && ! output.hasFileExtension ("wav"))
            throw Problem { "--float writes WAV files only" };

        const auto blockSize = blockText.isEmpty() ? 512 : blockText.getIntValue();
        if (blockText.isNotEmpty() && (! blockText.containsOnly ("0123456789") || blockSize < 1 || blockSize > 65536))
            throw Problem { "--block takes a whole number of samples from 1 to 65536" };

        if (input.existsAsFile() && isSameFile (input, output))
            throw Problem { "OUTPUT is the input file; choose another name" };
        if (output.exists() && ! force)
            throw Problem { output.getFullPathName() + " exists (use --force to replace it)" };
        if (plotPath.isNotEmpty() && fileArgument (plotPath).exists() && ! force)
            throw Problem { fileArgument (plotPath).getFullPathName() + " exists (use --force to replace it)" };

        auto audio = readAudio (input);
        const ProgressBar progress (::isatty (STDERR_FILENO) && audio.buffer.getNumSamples() > audio.sampleRate * 5.0);
        const auto summary = fenlux::render (processor, audio.buffer, audio.sampleRate, blockSize, progress);

        writeAudio (audio, output, bits, force);

        if (plotPath.isNotEmpty())
            fenlux::writePlot (summary, fileArgument (plotPath), input.getFileName() + " through the Dravik Compressor");

        std::cout << fenlux::describe (summary, notes);
        return 0;
    }

    int params (Arguments& args)
    {
        DravikCompressor processor;
        const auto notes = configure (processor, args);
        args.expectNothingElse();

        for (const auto& note : notes)
            std::cout << "note: " << note << "\n";

        std::cout << juce::String ("#").paddedLeft (' ', 2) << "  " << juce::String ("ID").paddedRight (' ', 14)
                  << juce::String ("Name").paddedRight (' ', 14) << juce::String ("Range").paddedRight (' ', 34)
                  << juce::String ("Default").paddedRight (' ', 14) << "Value\n";

        int index = 0;
        for (auto* id : ParamIDs::all)
        {
            auto* p = processor.apvts.getParameter (id);
            juce::String range;

            if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p))
                range = choice->choices.joinIntoString (" | ");
            else if (dynamic_cast<juce::AudioParameterBool*> (p) != nullptr)
                range = p->getText (0.0f, 64) + " | " + p->getText (1.0f, 64);
            else
                range = p->getText (0.0f, 64) + " to " + p->getText (1.0f, 64);

            std::cout << juce::String (index++).paddedLeft (' ', 2) << "  " << juce::String (id).paddedRight (' ', 14)
                      << p->getName (64).paddedRight (' ', 14) << range.paddedRight (' ', 34)
                      << p->getText (p->getDefaultValue(), 64).paddedRight (' ', 14) << p->getCurrentValueAsText() << "\n";
        }

        return 0;
    }

    int state (Arguments& args)
    {
        const auto action = args.takeWord ("state action (save or show)");
        const auto file = fileArgument (args.takeWord ("FILE"));

        if (action == "save")
        {
            const bool force = args.takeFlag ("--force");
            DravikCompressor processor;
            const auto notes = configure (processor, args);
            args.expectNothingElse();

            juce::MemoryBlock blob;
            processor.getStateInformation (blob);

            OutputFile output (file, force);
            if (! output.getTemporary().replaceWithData (blob.getData(), blob.getSize()))
                throw Problem { "cannot write " + file.getFullPathName() };
            output.commit();

            for (const auto& note : notes)
                std::cout << "note: " << note << "\n";
            std::cout << "saved " << file.getFullPathName() << " (" << (int) blob.getSize() << " bytes)\n";
            return 0;
        }

        if (action == "show")
        {
            args.expectNothingElse();
            juce::MemoryBlock blob;

            if (! file.existsAsFile() || ! file.loadFileAsData (blob))
                throw Problem { "cannot read " + file.getFullPathName() };
            if (const auto why = fenlux::whyNotAState (blob); why.isNotEmpty())
                throw Problem { file.getFileName() + " is not a saved state: " + why };

            auto xml = DravikCompressor::readStateXml (blob.getData(), (int) blob.getSize());
            std::cout << xml->toString();
            return 0;
        }

        throw Problem { "state takes save or show, not '" + action + "'" };
    }

    int demo (Arguments& args)
    {
        const bool settingsGiven = args.contains ("--set") || args.contains ("--state");
        DravikCompressor processor;
        const auto notes = configure (processor, args);
        const auto dir = args.isEmpty() ? juce::File::getCurrentWorkingDirectory() : fileArgument (args.takeWord ("DIR"));
        args.expectNothingElse();

        if (! dir.isDirectory() && ! dir.createDirectory())
            throw Problem { "cannot make the folder " + dir.getFullPathName() };

        // Twelve seconds of a loud mix with a backbeat, peaking just below full scale.
        constexpr double rate = 48000.0;
        const auto signal = testsignals::musicLike (rate, 12.0, 1, { 0.8, 1.5, 0.42, 1.4 });
        Audio audio { juce::AudioBuffer<float> (2, (int) signal.left.size()), rate };
        audio.buffer.copyFrom (0, 0, signal.left.data(), audio.buffer.getNumSamples());
        audio.buffer.copyFrom (1, 0, signal.right.data(), audio.buffer.getNumSamples());

        const auto inputFile = dir.getChildFile ("fenlux-demo-input.wav");
        const auto outputFile = dir.getChildFile ("fenlux-demo-output.wav");
        const auto plotFile = dir.getChildFile ("fenlux-demo.png");
        writeAudio (audio, inputFile, 24, true);

        const auto summary = fenlux::render (processor, audio.buffer, rate, 512);
        writeAudio (audio, outputFile, 24, true);
        fenlux::writePlot (summary, plotFile, juce::String ("fenlux demo: the built-in mix through the Dravik Compressor, ")
                                                  + (settingsGiven ? "your settings" : "default settings"));

        std::cout << "wrote " << inputFile.getFullPathName() << "\n      " << outputFile.getFullPathName()
                  << "\n      " << plotFile.getFullPathName() << "\n"
                  << fenlux::describe (summary, notes);

        if (! settingsGiven && summary.maxGainReductionDb > -0.5f)
            std::cout << "hint: the default threshold (-6 dB on a high-passed key) barely touches this mix;\n"
                         "      hear the compressor work with: fenlux demo --set threshold=-24 --set ratio=6\n";
        return 0;
    }
}

//==============================================================================
namespace
{
    struct CommandText
    {
        const char* name;
        const char* arguments;
        const char* details;
        int (*run) (Arguments&);
    };

    const CommandText commands[] = {
        { "render", "render INPUT OUTPUT [--set ID=VALUE]... [--state FILE] [--block N]\n"
                    "                           [--bits 16|24|32] [--float] [--plot PNG] [--force]",
          "Runs a WAV, AIFF or FLAC file (mono or stereo) through the compressor and writes OUTPUT in\n"
          "the format its extension names (.wav, .aif/.aiff, .flac), 24-bit unless --bits or --float\n"
          "say otherwise (32-bit WAV is floating point). VALUE is a real value (threshold=-20) or the\n"
          "text a host would type (release=1.5 s, postSmoothMs=Off). --state loads a saved state\n"
          "first; --set values apply after it. An existing OUTPUT is kept unless --force is given.",
          render },
        { "params", "params [--state FILE] [--set ID=VALUE]...",
          "The nineteen parameters in host order: ID, name, range, default and current value.",
          params },
        { "state", "state save FILE [--state FILE] [--set ID=VALUE]... [--force]\n"
                   "  fenlux state show FILE",
          "Writes a saved state, the same bytes a host keeps; or prints the XML inside one, or says\n"
          "why it is not one.",
          state },
        { "demo", "demo [DIR] [--set ID=VALUE]... [--state FILE]",
          "Renders a built-in music-like signal (kick, bass, snare, chords, loud and quiet passages)\n"
          "with the default settings, or the ones given, and writes the input, the output and a plot\n"
          "into DIR (default: the current folder).",
          demo },
    };

    void printUsage (std::ostream& out)
    {
        out << "usage:\n";
        for (const auto& c : commands)
        {
            out << "  fenlux " << c.arguments << "\n";
            for (const auto& line : juce::StringArray::fromLines (c.details))
                out << "      " << line << "\n";
        }
        out << "  fenlux --help\n      This text.\n";
    }
}

int main (int argc, char* argv[])
{
    juce::ScopedJuceInitialiser_GUI juce;   // the parameter tree and the plot's fonts need it

    juce::ConsoleApplication app;

    for (const auto& c : commands)
    {
        app.addCommand ({ c.name, c.arguments, c.details, {}, [run = c.run] (const juce::ArgumentList& list)
        {
            // A command's problems end it with "fenlux: ..." and exit status 1.
            try
            {
                Arguments args (list);
                run (args);
            }
            catch (const Problem& p)
            {
                juce::ConsoleApplication::fail ("fenlux: " + p.message, 1);
            }
        } });
    }

    app.addCommand ({ "--help|-h", "--help", "This text.", {}, [] (const juce::ArgumentList&) { printUsage (std::cout); } });

    const juce::ArgumentList arguments (argc, argv);
    const auto known = std::any_of (std::begin (commands), std::end (commands),
                                    [&] (const CommandText& c) { return arguments.size() > 0 && arguments[0] == c.name; });

    if (! known && ! (arguments.size() > 0 && arguments[0] == "--help|-h"))
    {
        if (arguments.size() > 0)
            std::cerr << "fenlux: unknown command '" << arguments[0].text << "'\n";
        printUsage (std::cerr);
        return 2;
    }

    return app.findAndRunCommand (arguments, true);
}
