#pragma once

// How fenlux says no. Every refusal is one line that names the true reason, and its exit status
// tells a script what kind of failure it was.

#include <juce_core/juce_core.h>

#include <cstring>

namespace fenlux
{

/** Exit statuses: all done (warnings allowed), bad usage or settings (nothing rendered), one or more
    files failed (the lines before say which). */
enum ExitStatus { exitDone = 0, exitUsage = 1, exitFailed = 2 };

/** A problem with what the user asked for: the message is one line, meant for them. */
struct Problem
{
    juce::String message;
    ExitStatus status = exitFailed;
};

/** A problem with the command line or the settings, found before anything was rendered. */
inline Problem usageProblem (const juce::String& message)  { return { message, exitUsage }; }

/** The operating system's reason for the last failed call ("Permission denied"). */
inline juce::String systemReason (int error)  { return juce::String::fromUTF8 (std::strerror (error)); }

} // namespace fenlux
