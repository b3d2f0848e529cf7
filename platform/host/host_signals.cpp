#include "platform/host/host_signals.h"
#include "platform/pc/halt.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace Platform::Host {

namespace {
// Shared with the signal handlers, which can reach nothing else; they are
// installed once for the process.
volatile sig_atomic_t OnSignal = 0;
bool Installed = false;
std::atomic<uint32_t> Hangups{0};
std::atomic<bool> HangupIsCarrierLoss{false};
int WakePipe[2] = {-1, -1};

// Every signal whose default action ends the process puts the host right
// first. These end it with 128 + the signal number ...
constexpr int EndingSignals[] = {SIGHUP,    SIGTERM, SIGINT, SIGUSR1, SIGUSR2,  SIGALRM,
                                 SIGVTALRM, SIGPROF, SIGIO,  SIGPWR,  SIGSTKFLT};
// ... and these then take their usual course (a core dump, a sanitizer's
// report).
constexpr int FatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGXCPU, SIGSYS};
struct sigaction PreviousFatal[sizeof(FatalSignals) / sizeof(FatalSignals[0])];

void OnEndingSignal(int sig) {
    if (sig == SIGHUP) {
        Hangups.fetch_add(1);
        if (HangupIsCarrierLoss.load()) {
            int saved = errno;
            if (WakePipe[1] >= 0) (void)!write(WakePipe[1], "h", 1);
            errno = saved;
            return;
        }
    }
    OnSignal = 1;
    Pc::RunExitHooks();
    _exit(128 + sig);
}

// Restores the host, then gives the signal back to whatever handled it before
// (the default action or a sanitizer): for a fault the instruction runs again
// on return and faults again; for a raised signal the pending one is delivered.
void OnFatalSignal(int sig) {
    OnSignal = 1;
    Pc::RunExitHooks();
    for (size_t i = 0; i < sizeof(FatalSignals) / sizeof(FatalSignals[0]); i++)
        if (FatalSignals[i] == sig) sigaction(sig, &PreviousFatal[i], nullptr);
    raise(sig);
}

void RunHooksAtExit() {
    Pc::RunExitHooks();
}
} // namespace

bool ExitingOnSignal() {
    return OnSignal != 0;
}

uint32_t HangupCount() {
    return Hangups.load();
}

void TreatHangupAsCarrierLoss() {
    HangupIsCarrierLoss.store(true);
}

int SignalWakeFd() {
    return WakePipe[0];
}

void DrainSignalWake() {
    char buf[64];
    if (WakePipe[0] >= 0)
        while (read(WakePipe[0], buf, sizeof buf) > 0) {
        }
}

void InstallHostSignals() {
    if (Installed) return;
    Installed = true;
    if (pipe2(WakePipe, O_NONBLOCK | O_CLOEXEC) != 0) WakePipe[0] = WakePipe[1] = -1;
    // Each handler is set with one call that also gives the action it
    // replaces. A signal ignored by whoever started us (nohup, a background
    // job) is given back its SIG_IGN; the signals stay blocked meanwhile, so
    // one that comes in between is held and then dropped as ignored.
    sigset_t all, before;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &before);
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    // A write past a file-size limit fails (EFBIG, reported as a full disk)
    // instead of killing the door in the middle of a save.
    sigaction(SIGXFSZ, &sa, nullptr);
    sigfillset(&sa.sa_mask); // nothing else interrupts the restoring
    sa.sa_handler = OnEndingSignal;
    sa.sa_flags = SA_RESTART; // a counted SIGHUP must not break a wait or a read
    for (int sig : EndingSignals) {
        // SIGHUP is how a BBS says the caller has gone, and some BBSes
        // start their doors with it ignored or blocked: it is always taken.
        struct sigaction old;
        if (sigaction(sig, &sa, &old) == 0 && old.sa_handler == SIG_IGN && sig != SIGHUP)
            sigaction(sig, &old, nullptr);
    }
    sa.sa_handler = OnFatalSignal;
    sa.sa_flags = 0;
    for (size_t i = 0; i < sizeof(FatalSignals) / sizeof(FatalSignals[0]); i++)
        if (sigaction(FatalSignals[i], &sa, &PreviousFatal[i]) == 0 &&
            PreviousFatal[i].sa_handler == SIG_IGN)
            sigaction(FatalSignals[i], &PreviousFatal[i], nullptr); // SIGQUIT of a background job
    sigdelset(&before, SIGHUP);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    atexit(RunHooksAtExit);
}

} // namespace Platform::Host
