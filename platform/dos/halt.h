// Ending the program. Halt restores the host (terminal, tty settings, files of
// the devices) and ends the process with the exit code. On a test machine it
// throws HaltException instead, so a test can assert the exit code.
#pragma once

namespace Platform {

struct HaltException {
    int Code;
};

[[noreturn]] void Halt(int code);

// Platform-internal: things to put right before the process ends (terminal
// modes, tty settings, WAV headers, the last snapshot). Run once, in reverse
// order of registration, by Halt, by the end of main and by fatal signals.
using ExitHook = void (*)();
void AddExitHook(ExitHook hook);
void RunExitHooks();

} // namespace Platform
