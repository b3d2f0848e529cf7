// Signals on the host. Every way the process can be ended from outside puts
// the host right first: SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGVTALRM, SIGPROF, SIGIO, SIGPWR and SIGSTKFLT run the exit hooks and end
// the process with 128 + the signal number; a fatal signal (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGXCPU, SIGSYS) runs them and then takes
// its usual course (core dump, sanitizer report). A normal exit() or return
// from main runs them too. SIGPIPE is ignored: a closed peer shows up as a
// failed write. SIGXFSZ is ignored: a write past a file-size limit fails as
// a full disk does.
//
// SIGHUP is how a BBS tells a door that the caller hung up. While a caller's
// line is attached it only counts: the lines then report carrier lost and the
// session watchdog ends the door with exit code 0. Without such a line (a
// local session whose terminal went away) it ends the process like SIGTERM.
// It is caught even when the door was started with it ignored or blocked.
#pragma once
#include <cstdint>

namespace Platform::Host {

// Installs the handlers once; later calls do nothing.
void InstallHostSignals();

// True while the exit hooks run inside a signal handler. A hook must then use
// only async-signal-safe calls (write, tcsetattr, close, ...): the signal may
// have arrived in the middle of any library call.
bool ExitingOnSignal();

// How many SIGHUPs have arrived. A line remembers the count when it opens and
// reports carrier lost once it has changed.
uint32_t HangupCount();
// A caller's line is attached: SIGHUP from now on means carrier lost.
void TreatHangupAsCarrierLoss();

// A descriptor that turns readable when a SIGHUP has been counted, so that an
// input wait watching it ends even when the signal came just before the wait
// began; -1 before InstallHostSignals. DrainSignalWake empties it.
int SignalWakeFd();
void DrainSignalWake();

} // namespace Platform::Host
