// LaunchDoor: starts the built door (or another program) as a child process
// wired exactly as a test asks: its arguments and environment, its stdin,
// stdout and stderr, a terminal or a tty it opens as its controlling
// terminal, extra descriptors at fixed numbers, its folder, and stand-ins
// for host devices in a mount namespace of its own. DoorRun
// starts every door through it; tests that need other wiring use it directly.
//
// The child is killed when the thread that started it ends (so a crashed test
// leaves no door behind). A child that cannot open its tty or folder exits
// 126; one whose program cannot be run exits 127; one that cannot bind its
// stand-in devices exits 125.
constexpr int NoStandInsExit = 125;
#pragma once
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace TestSupport {

struct DoorLaunch {
    // The program and its arguments (argv[0] included); the first word is an
    // absolute path.
    std::vector<std::string> Argv;
    // The whole environment ("NAME=value").
    std::vector<std::string> Env;
    // Stdin, stdout and stderr: these descriptors, or /dev/null when -1 (or
    // the terminal's, when Terminal or ControllingTty is given).
    int Stdin = -1, Stdout = -1, Stderr = -1;
    // A descriptor (such as a pty slave) that becomes the child's stdin,
    // stdout, stderr and controlling terminal, in a new session; -1: none.
    int Terminal = -1;
    // Or a tty device the child opens in a new session, so that it becomes its
    // controlling terminal, as its stdin and stdout.
    std::string ControllingTty;
    // Without a terminal: start the child in a new session all the same, so
    // that it has no controlling terminal.
    bool NewSession = false;
    // Descriptors the child gets at fixed numbers: {number in the child,
    // descriptor of the test}.
    std::vector<std::pair<int, int>> Fds;
    // Close every other descriptor from 3 up in the child.
    bool CloseOthers = false;
    // The child's working folder; empty: the test's.
    std::string Cwd;
    // Stand-in devices: {host path, stand-in} pairs bound over the host's
    // devices (such as /dev/ttyS0 and /dev/console) in a private mount
    // namespace of the child, so the door never reaches the real ones. A host
    // path that does not exist is left alone (nothing there can be opened). A
    // child that cannot make the namespace exits 125.
    std::vector<std::pair<std::string, std::string>> StandIns;
    // Signals the child inherits ignored, or blocked, as some BBSes leave
    // them for the programs they start.
    std::vector<int> IgnoredSignals, BlockedSignals;
};

// Starts the child; its process id (throws when fork fails).
pid_t LaunchDoor(const DoorLaunch &launch);

// In a child just forked: SIGINT and SIGQUIT back to their default actions,
// as a BBS in the foreground starts its door. A test run as a background job
// (a script's `cmd &`, some CI runners) inherits both ignored, and the door
// keeps a signal ignored that its starter ignored, so a test sending either
// would see it do nothing. Async-signal-safe.
void DefaultStopSignals();

// Whether this machine lets a child bind stand-ins over devices in a mount
// namespace of its own (asked once, by a child that does nothing else).
bool StandInsWork();

// Binds standIn (such as an idle pty's slave) over the machine's serial ports
// and its console, so that a door which lost its wiring reaches none of the
// real ones.
void StandInForDevices(DoorLaunch &launch, const std::string &standIn);

// Waiting on a door started with LaunchDoor while its caller reads: pump(ms)
// reads what the door sent, for up to ms.
using PumpStep = std::function<void(int ms)>;
// Pumps in 20 ms steps until done() holds or ms have passed; whether it held.
bool WaitWhilePumping(const std::function<bool()> &done, int ms, const PumpStep &pump);
// Waits up to ms for the door pid to end, pumping in 10 ms steps meanwhile and
// for 50 ms more after, for its last bytes. Its exit code (128 + the signal
// that ended it), kept in status; a code already in status is returned after
// the last pump without a wait. -1 when the time runs out.
int WaitExitWhilePumping(pid_t pid, int &status, int ms, const PumpStep &pump);
// Kills and reaps the door pid unless it has ended (status holds its code).
void KillIfRunning(pid_t pid, int status);

// The test's own environment, without the BRIMLET_ settings unless asked for.
std::vector<std::string> HostEnvironment(bool keepBrimlet = false);
// Adds entry ("NAME=value") to env, replacing any entry of the same name.
void SetEnvEntry(std::vector<std::string> &env, const std::string &entry);

} // namespace TestSupport
