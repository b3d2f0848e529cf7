// Signals on the host. Every way the process can be ended from outside puts
// the host right first: SIGHUP, SIGTERM and SIGINT run the exit hooks and end
// the process with 128 + the signal number; a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT) runs them and then takes its usual course (core
// dump, sanitizer report). A normal exit() or return from main runs them too.
#pragma once

namespace Platform {

// Installs the handlers once; later calls do nothing.
void InstallHostSignals();

// True while the exit hooks run inside a signal handler. A hook must then use
// only async-signal-safe calls (write, tcsetattr, close, ...): the signal may
// have arrived in the middle of any library call.
bool ExitingOnSignal();

} // namespace Platform
