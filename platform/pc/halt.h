// Ending the program. Halt restores the host (terminal, tty settings, files of
// the devices) and ends the process with the exit code. On a test machine it
// throws HaltException instead, so a test can assert the exit code.
#pragma once
#include <string>
#include <string_view>

namespace Platform::Pc {

struct HaltException {
    int Code;
};

[[noreturn]] void Halt(int code);

// The one line a stop before or instead of a session leaves for the sysop
// and the BBS's log on stderr ("brimlet: " and the reason). It is kept until
// Halt, which writes it after the terminal is given back, so the local
// screen never covers it. On a test machine it is only kept, for the test.
void SetStopLine(std::string_view line);
const std::string &StopLine();
// Where stop lines go: stderr unless the host sets a writer of its own (one
// that keeps them off the caller's line).
using StopLineWriter = void (*)(const std::string &line);
void SetStopLineWriter(StopLineWriter writer);
// Writes a line for the sysop now, through the same writer.
void WriteStopLine(const std::string &line);

// Platform-internal: things to put right before the process ends (terminal
// modes, tty settings, WAV headers, the last snapshot). Run once, in reverse
// order of registration, by Halt, by the end of main and by fatal signals.
using ExitHook = void (*)();
void AddExitHook(ExitHook hook);
void RunExitHooks();
// A test machine starts with no hooks and no stop line, and may run the
// hooks again.
void ResetExitHooks();

} // namespace Platform::Pc
