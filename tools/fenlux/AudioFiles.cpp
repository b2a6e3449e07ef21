/*
 * Takes a render from an input file to a finished output. renderFile settles the output format and
 * claims the target before it opens the input, then lets render stream from reader to writer and
 * commits last. While an OutputFile lives, its temporary file is also listed in the global
 * `pending` table, so that either the destructor or the signal handler can remove it. Failures
 * leave as a thrown Problem, with the destructors cleaning up on the way out. Reading and writing
 * share one format manager.
 */
#include "AudioFiles.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace fenlux
{

namespace
{
    //==============================================================================
    // The temporary files being written, where a signal handler can find them: a path is copied
    // in before its slot is armed, and the handler only reads armed slots.
    struct PendingTemporary
    {
        // `reserved` settles which thread owns the slot; `armed` tells the signal handler that the
        // path is complete.
        std::atomic<bool> reserved { false }, armed { false };
        char path[4096] = {};
    };

    PendingTemporary pending[OutputFile::maxOpen];

    // Restricted to atomic loads, unlink and _Exit, since a handler may interrupt code that holds
    // the heap's or the library's locks. _Exit skips destructors and exit handlers. The status
    // follows the shell's convention: SIGINT (2) gives 130, SIGTERM (15) gives 143.
    void removePendingAndExit (int signal)
    {
        for (auto& p : pending)
            if (p.armed.load())
                ::unlink (p.path);
        std::_Exit (128 + signal);
    }

    // Claims a free slot for the path and returns its index, or -1 when none is left, which disarm
    // accepts. The handlers are installed on first use, so a process that writes no output keeps
    // the default ones.
    int arm (const juce::File& temporary)
    {
        static std::once_flag handlers;
        std::call_once (handlers, []
        {
            std::signal (SIGINT, removePendingAndExit);
            std::signal (SIGTERM, removePendingAndExit);
        });

        for (int i = 0; i < OutputFile::maxOpen; ++i)
        {
            // `expected` is declared afresh for each slot because a failed exchange overwrites it
            // with true; carried over, it would match a slot that is already taken.
            if (bool expected = false; pending[i].reserved.compare_exchange_strong (expected, true))
            {
                // strncpy fills the remainder with zeros, so a shorter path leaves nothing of the
                // slot's previous one behind.
                std::strncpy (pending[i].path, temporary.getFullPathName().toRawUTF8(), sizeof (pending[i].path) - 1);
                pending[i].armed = true;
                return i;
            }
        }

        jassertfalse;   // more outputs at once than the slots allow
        return -1;
    }

    void disarm (int slot)
    {
        if (slot < 0)
            return;
        // Disarmed before it is released: in the other order, another thread could claim and arm
        // the slot in between, and this store would then disarm that thread's file.
        pending[slot].armed = false;
        pending[slot].reserved = false;
    }

    /** Hands a writer the file's stream without giving it away: once the writer has finished
        (its header is written when it is destroyed), the stream can still say whether every
        byte reached the disk. */
    class LentStream : public juce::OutputStream
    {
    public:
        explicit LentStream (juce::FileOutputStream& s) : stream (s) {}

        void flush() override                              { stream.flush(); }
        bool setPosition (juce::int64 position) override   { return stream.setPosition (position); }
        juce::int64 getPosition() override                 { return stream.getPosition(); }
        bool write (const void* data, size_t numBytes) override  { return stream.write (data, numBytes); }

    private:
        juce::FileOutputStream& stream;
    };

    juce::AudioFormatManager& basicFormats()
    {
        static juce::AudioFormatManager formats;
        // A static initialiser runs once even when several threads arrive together, so the formats
        // are registered a single time.
        static const bool registered = (formats.registerBasicFormats(), true);
        juce::ignoreUnused (registered);
        return formats;
    }
}

//==============================================================================
std::unique_ptr<juce::AudioFormatReader> openInput (const juce::File& file, juce::String* note)
{
    if (! file.existsAsFile())
        throw Problem { "no file " + file.getFullPathName() };

    std::unique_ptr<juce::AudioFormatReader> reader (basicFormats().createReaderFor (file));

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

    // Written as a negated range so that a NaN rate, for which both comparisons are false, is
    // refused too.
    if (! (reader->sampleRate >= 1000.0 && reader->sampleRate <= 768000.0))
        throw Problem { file.getFileName() + " has a sample rate of " + juce::String (reader->sampleRate) + " Hz; fenlux takes 1 kHz to 768 kHz" };

    if (reader->lengthInSamples < 0)
        throw Problem { "cannot read the samples of " + file.getFileName() };

    // JUCE reads silence past the end of the data; a length the file cannot hold would otherwise
    // render as silence, without end for a header left unfinished.
    if (reader->getFormatName() != "FLAC file")
    {
        // FLAC is left out because its compressed size says nothing about its length. The headers
        // are counted as if they were audio, so the result is an upper bound: a stereo 24-bit file
        // of 6,000,044 bytes has 6 bytes per frame and gives 1,000,007 frames, a few more than it
        // really holds.
        const auto bytesPerFrame = (juce::int64) reader->numChannels * (reader->bitsPerSample / 8);
        const auto framesHeld = file.getSize() / bytesPerFrame;

        if (reader->lengthInSamples > framesHeld)
        {
            if (note != nullptr)
                *note = file.getFileName() + " is cut short: its header promises "
                        + juce::String (reader->lengthInSamples) + " samples, the file holds at most "
                        + juce::String (framesHeld) + "; rendered those";
            // Shortening the reader itself makes whatever loops over its length stop there.
            reader->lengthInSamples = framesHeld;
        }
    }

    return reader;
}

juce::AudioFormat& outputFormat (const juce::File& target, int bits)
{
    auto* format = basicFormats().findFormatForFileExtension (target.getFileExtension());

    if (format == nullptr || ! format->canDoStereo())
        throw Problem { "cannot write '" + target.getFileExtension() + "' files: use .wav, .aif, .aiff or .flac" };

    if (! format->getPossibleBitDepths().contains (bits))
        throw Problem { format->getFormatName() + " cannot be written with " + juce::String (bits) + "-bit samples" };

    return *format;
}

bool isSameFile (const juce::File& a, const juce::File& b)
{
    // Device and inode together identify a file, and stat follows symbolic links, so hard links
    // match as well. When either path cannot be examined, as with an output that does not exist
    // yet, the resolved paths are compared instead.
    struct stat sa {}, sb {};
    if (::stat (a.getFullPathName().toRawUTF8(), &sa) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    return a.getLinkedTarget() == b.getLinkedTarget();
}

//==============================================================================
OutputFile::OutputFile (const juce::File& targetFile, bool force) : target (targetFile), temp (targetFile)
{
    // Tested before exists(), which is true for a folder as well and would suggest --force where
    // it cannot help.
    if (target.isDirectory())
        throw Problem { target.getFullPathName() + " is a folder" };
    if (target.exists() && ! force)
        throw Problem { target.getFullPathName() + " exists (use --force to replace it)" };
    if (! target.getParentDirectory().isDirectory())
        throw Problem { "no folder " + target.getParentDirectory().getFullPathName() };

    // Comes last because a constructor that throws gets no destructor call, and a slot taken
    // earlier would stay taken.
    slot = arm (temp.getFile());
}

OutputFile::~OutputFile()
{
    // Deleted while the slot is still armed, so a signal arriving between the two steps still
    // finds the path.
    temp.getFile().deleteFile();   // nothing, once committed
    disarm (slot);
}

std::unique_ptr<juce::AudioFormatWriter> OutputFile::createWriter (double sampleRate, int numChannels, int bits)
{
    auto& format = outputFormat (target, bits);
    stream = std::make_unique<juce::FileOutputStream> (temp.getFile());

    if (! stream->openedOk())
        throw Problem { "cannot write in " + target.getParentDirectory().getFullPathName() };

    // createWriterFor takes ownership only when it succeeds; on null the unique_ptr still holds
    // the wrapper and frees it.
    auto lent = std::make_unique<LentStream> (*stream);
    std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (lent.get(), sampleRate, (unsigned int) numChannels, bits, {}, 0));

    if (writer == nullptr)
        throw Problem { "cannot write " + format.getFormatName() + " at " + juce::String (sampleRate) + " Hz" };

    lent.release();   // the writer owns it now
    return writer;
}

void OutputFile::commit (std::unique_ptr<juce::AudioFormatWriter> writer)
{
    // The order matters: destroying the writer sends the last bytes through the LentStream, the
    // flush pushes them to the file, and the status has to be read before the stream is closed.
    // The rename comes after closing and is skipped on a failed status, which leaves an existing
    // target as it was.
    writer.reset();   // writes the header
    stream->flush();
    const auto ok = stream->getStatus().wasOk();
    stream.reset();

    if (! ok || ! temp.overwriteTargetFileWithTemporary())
        throw Problem { "cannot write " + target.getFullPathName() + " (is the disk full?)" };
}

void OutputFile::commit (const juce::MemoryBlock& bytes)
{
    // Needs no createWriter call beforehand, as the bytes bypass `stream`.
    if (! temp.getFile().replaceWithData (bytes.getData(), bytes.getSize()) || ! temp.overwriteTargetFileWithTemporary())
        throw Problem { "cannot write " + target.getFullPathName() };
}

//==============================================================================
Summary renderFile (DravikCompressor& processor, const juce::File& input, const juce::File& output, const RenderOptions& options,
                    const std::function<void (juce::int64 done, juce::int64 total)>& progress)
{
    // A missing input passes this test and is reported by openInput instead.
    if (input.existsAsFile() && isSameFile (input, output))
        throw Problem { output.getFullPathName() + " is the input file; choose another name" };

    const auto& format = outputFormat (output, options.bits);
    OutputFile out (output, options.force);
    juce::String note;
    const auto reader = openInput (input, &note);

    // AIFF counts its bytes in 32 bits (WAV turns into RF64 past that, FLAC has no such limit).
    const auto outputBytes = reader->lengthInSamples * reader->numChannels * (options.bits / 8);
    // The bound is 4,294,967,040 bytes, 256 short of 2^32, because the 32-bit size has to cover
    // the headers too. Stereo at 24 bits reaches it at 715,827,840 frames, a little over four
    // hours at 48 kHz.
    if (format.getFormatName() == "AIFF file" && outputBytes > 0xffffff00LL)
        throw Problem { output.getFileName() + " would pass AIFF's 4 GB limit: write .wav (RF64) or .flac" };

    // Declared after `out`, so if render throws, the writer is destroyed first, while the stream
    // it still writes to exists.
    auto writer = out.createWriter (reader->sampleRate, (int) reader->numChannels, options.bits);
    auto summary = render (processor, *reader, *writer, options.blockSize, progress);
    out.commit (std::move (writer));

    if (note.isNotEmpty())
        summary.notes.add (note);
    return summary;
}

} // namespace fenlux
