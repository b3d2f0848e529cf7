// The caller's line found without settings, end to end: the built door is
// started exactly as Linux BBSes start it (a pty that is stdin, stdout,
// stderr and the controlling terminal, with an environment of only PWD and
// TERM; pipes under a pty; a serial pty that is also the BBS's own terminal)
// with the drop files a real BBS wrote (tests/fixtures/dropfiles). On the
// caller's side every byte must be the session's, the same bytes a socket
// on stdio gets, and nothing else; on the host no device but the caller's line
// is opened (strace), and the machine's real serial ports and console are
// never reached: where the door would look for a default device, stand-ins
// are bound over /dev/ttyS0 and /dev/console in a private mount namespace.
#include "tests/support/door_launch.h"
#include "tests/support/reference_terminal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_io.h"
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

std::string Fixture(const std::string &name) {
    std::ifstream in(std::string(BRIMLET_SOURCE_DIR) + "/tests/fixtures/dropfiles/enigma/" + name,
                     std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first count lines of a CR LF text, each with its CR LF.
std::string FirstLines(const std::string &text, int count) {
    size_t at = 0;
    for (int i = 0; i < count && at != std::string::npos; i++) {
        at = text.find("\r\n", at);
        if (at != std::string::npos) at += 2;
    }
    return text.substr(0, at);
}

constexpr const char *MainScreenDrawn = "\x1b[24;1H";

struct Outcome {
    int Exit = -1;
    std::string Caller;   // what the caller received
    std::string Terminal; // what reached the pty when it is not the caller's line
    std::string Trace;    // strace's record of open, openat and connect
};

// How one run is wired.
enum class Wiring {
    PtyStdio,        // the pty is stdin, stdout, stderr and the controlling terminal
    PipesUnderPty,   // stdin and stdout pipes; stderr and controlling terminal the pty
    SerialIsBbsTerm, // BRIMLET_COM1 names the pty, which is also stdio and controlling
    SocketReference, // BRIMLET_COM1=fd:3 on a socket pair, nothing else: the reference
};

struct Wired {
    Wiring How = Wiring::PtyStdio;
    std::string DropName, DropText; // written into the drop folder
    std::vector<std::string> ExtraEnv;
    bool Quit = true;         // the caller presses q once the main screen is there
    bool Traced = true;       // run under strace
    bool NoSystemLog = false; // nothing listens on /dev/log (a stand-in over it)
};

int WaitExit(pid_t pid, int ms) {
    uint64_t end = NowMs() + uint64_t(ms);
    while (NowMs() < end) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(5000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Reads fd until the marker has come (then sends the key on keyFd, once)
// and until it ends (EOF, or EIO on a pty master whose other side is gone).
std::string Play(int fd, int keyFd, bool quit, int ms) {
    std::string got;
    bool sent = !quit;
    uint64_t end = NowMs() + uint64_t(ms);
    while (NowMs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buffer[4096];
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
        if (!sent && got.find(MainScreenDrawn) != std::string::npos) {
            WriteAll(keyFd, "q");
            sent = true;
        }
    }
    return got;
}

Outcome RunDoor(const Wired &s, const TempDir &dir) {
    std::string drop = dir / "drop", wall = dir / "wall";
    mkdir(drop.c_str(), 0755);
    mkdir(wall.c_str(), 0755);
    if (!s.DropName.empty()) dir.Write("drop/" + s.DropName, s.DropText);
    Outcome out;
    DoorLaunch launch;
    std::string trace = dir / "trace";
    if (s.Traced)
        launch.Argv = {"/usr/bin/strace",          "-f", "-qq", "-o", trace, "-e",
                       "trace=open,openat,connect"};
    for (const std::string &a : {std::string(BRIMLET_BINARY), drop, wall})
        launch.Argv.push_back(a);
    launch.Env = {"PWD=" + dir.Path, "TERM=xterm"};
    for (const std::string &e : s.ExtraEnv)
        launch.Env.push_back(e);
    launch.Cwd = dir.Path;
    Pty pty, standIn;
    termios before = pty.Modes();
    // Should the door ever look for a default device, it finds a stand-in.
    if (s.How != Wiring::SocketReference)
        launch.StandIns = {{"/dev/ttyS0", standIn.SlavePath}, {"/dev/console", standIn.SlavePath}};
    if (s.NoSystemLog) launch.StandIns.push_back({"/dev/log", "/dev/null"});
    int slave = open(pty.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int toDoor[2] = {-1, -1}, fromDoor[2] = {-1, -1};
    SocketPair line;
    if (s.How == Wiring::SocketReference) {
        launch.Stdin = launch.Stdout = line.Door;
        launch.Env.push_back("BRIMLET_LOCAL=off");
        launch.NewSession = true;
    } else {
        launch.Terminal = slave;
    }
    if (s.How == Wiring::PipesUnderPty) {
        EXPECT_EQ(pipe2(toDoor, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(fromDoor, O_CLOEXEC), 0);
        launch.Stdin = toDoor[0];
        launch.Stdout = fromDoor[1];
    }
    if (s.How == Wiring::SerialIsBbsTerm) launch.Env.push_back("BRIMLET_COM1=" + pty.SlavePath);
    pid_t pid = LaunchDoor(launch);
    close(slave);
    if (s.How == Wiring::SocketReference) {
        close(line.Door);
        line.Door = -1;
        out.Caller = Play(line.Caller, line.Caller, s.Quit, 15000);
    } else if (s.How == Wiring::PipesUnderPty) {
        close(toDoor[0]);
        close(fromDoor[1]);
        out.Caller = Play(fromDoor[0], toDoor[1], s.Quit, 15000);
        out.Terminal = ReadFor(pty.Master, 200);
        close(toDoor[1]);
        close(fromDoor[0]);
    } else {
        out.Caller = Play(pty.Master, pty.Master, s.Quit, 15000);
    }
    out.Exit = WaitExit(pid, 10000);
    EXPECT_EQ(ReadFor(standIn.Master, 50), "") << "bytes on the stand-in serial port";
    if (s.How != Wiring::SocketReference) {
        termios after = pty.Modes();
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal was not given back";
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
    }
    if (s.Traced) {
        std::ifstream in(trace);
        std::stringstream t;
        t << in.rdbuf();
        out.Trace = t.str();
    }
    return out;
}

// The devices the door opened by name, from strace's lines.
std::vector<std::string> OpenedDevices(const std::string &trace) {
    std::vector<std::string> devices;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("open") == std::string::npos) continue;
        size_t q = line.find("\"/dev/");
        if (q == std::string::npos) continue;
        size_t e = line.find('"', q + 1);
        devices.push_back(line.substr(q + 1, e - q - 1));
    }
    return devices;
}

// The sound card, which the speaker's auto setting looks for (ALSA's
// device nodes and its module loader's probes).
bool IsSoundDevice(const std::string &path) {
    return path.rfind("/dev/snd/", 0) == 0 || path.rfind("/dev/aload", 0) == 0;
}

// Nothing of the sysop's reached the caller: no stop line, no local screen
// (box drawing in UTF-8, ncurses' alternate screen), no terminal title.
void ExpectOnlyTheSession(const std::string &got) {
    EXPECT_EQ(got.find("brimlet"), std::string::npos) << got;
    EXPECT_EQ(got.find("\xe2\x94"), std::string::npos) << "the local screen reached the caller";
    EXPECT_EQ(got.find("\x1b[?1049"), std::string::npos) << "ncurses start-up reached the caller";
    EXPECT_EQ(got.find("\x1b]"), std::string::npos) << "a terminal title reached the caller";
}

struct SessionCase {
    std::string Name;
    Wiring How;
    std::string DropName, DropText;
};

void PrintTo(const SessionCase &c, std::ostream *os) {
    *os << c.Name;
}

class CallerLine : public ::testing::TestWithParam<SessionCase> {};

// The whole session, from the first byte to the last, is exactly what the
// same drop file gives on a socket line; and no device but the caller's
// line was opened.
TEST_P(CallerLine, EveryByteIsTheSessionsAndNoOtherDeviceIsOpened) {
    const SessionCase &c = GetParam();
    TempDir refDir("brimlet-line-ref"), dir("brimlet-line");
    Wired reference{Wiring::SocketReference, c.DropName, c.DropText, {}, true, false};
    Outcome want = RunDoor(reference, refDir);
    ASSERT_EQ(want.Exit, 0);
    ASSERT_NE(want.Caller.find(MainScreenDrawn), std::string::npos);

    Wired setup{c.How, c.DropName, c.DropText, {}, true, true};
    Outcome got = RunDoor(setup, dir);
    if (got.Exit == NoStandInsExit) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(got.Exit, 0);
    EXPECT_EQ(got.Caller, want.Caller);
    ExpectOnlyTheSession(got.Caller);
    EXPECT_EQ(got.Terminal, "") << "bytes on the BBS's terminal";
    ASSERT_FALSE(got.Trace.empty()) << "strace left no record";
    for (const std::string &device : OpenedDevices(got.Trace)) {
        bool callerLine = c.How == Wiring::SerialIsBbsTerm && device.rfind("/dev/pts/", 0) == 0;
        EXPECT_TRUE(callerLine || IsSoundDevice(device)) << device << " was opened";
    }
    // The drop file is opened once: one reading gives the driver the
    // caller's name and the door the port.
    size_t opens = 0;
    std::istringstream lines(got.Trace);
    for (std::string line; std::getline(lines, line);)
        if (line.find("open") != std::string::npos &&
            line.find("/drop/" + c.DropName + "\"") != std::string::npos)
            opens++;
    EXPECT_EQ(opens, 1u) << got.Trace;
    // The wall file was written by the session, in its own folder.
    EXPECT_TRUE(dir.Has("wall/brimlet.his"));
}

std::vector<SessionCase> SessionCases() {
    std::string door32 = Fixture("node1-door32.sys");
    std::string door32Port12 = door32;
    door32Port12.replace(0, door32Port12.find("\r\n", 3), "1\r\n12");
    std::string doorSys = Fixture("node1-DOOR.SYS");
    auto withHandle = [&](const std::string &handle) {
        return "2\r\n" + handle + door32.substr(door32.find("\r\n", 3));
    };
    return {
        // Handles that are no socket of the door never win over stdin: 0,
        // empty, not a number, and 2 (open, but the pty, not a socket).
        {"Door32HandleZero", Wiring::PtyStdio, "door32.sys", withHandle("0")},
        {"Door32HandleEmpty", Wiring::PtyStdio, "door32.sys", withHandle("")},
        {"Door32HandleNotANumber", Wiring::PtyStdio, "door32.sys", withHandle("socket")},
        {"Door32HandleOpenButNoSocket", Wiring::PtyStdio, "door32.sys", withHandle("2")},
        // Comm type 2 and handle -1, no settings: the caller is on stdio.
        {"Door32HandleMinusOneOnAPty", Wiring::PtyStdio, "door32.sys", door32},
        {"Door32OnPipesUnderAPty", Wiring::PipesUnderPty, "door32.sys", door32},
        {"Door32SerialPortTwelveOnAPty", Wiring::PtyStdio, "door32.sys", door32Port12},
        {"Door32Node11", Wiring::PtyStdio, "door32.sys", Fixture("node11-door32.sys")},
        {"DorinfoOfNode11", Wiring::PtyStdio, "DORINFOa.DEF", Fixture("node1-DORINFO1.DEF")},
        {"DoorSys52Lines", Wiring::PtyStdio, "DOOR.SYS", doorSys},
        {"DoorSys31Lines", Wiring::PtyStdio, "DOOR.SYS", FirstLines(doorSys, 31)},
        // A serial line that is also the BBS's own terminal: the line the
        // sysop named, and no local screen on it.
        {"SerialLineIsTheBbsTerminal", Wiring::SerialIsBbsTerm, "DORINFO1.DEF",
         Fixture("node1-DORINFO1.DEF")},
    };
}

INSTANTIATE_TEST_SUITE_P(LinuxBbs, CallerLine, ::testing::ValuesIn(SessionCases()),
                         [](const auto &info) { return info.param.Name; });

// Stops on a pty that carries the caller: the caller gets nothing at all,
// and the line goes to BRIMLET_LOG (or, without it, to the system log).
TEST(CallerLineStops, StopLinesNeverReachTheCallersPty) {
    struct Case {
        std::string Name, DropName, DropText;
        int Exit;
        std::string LineStart; // the stop line, from its start
        bool SessionRuns;
    };
    std::string dorinfo = Fixture("node1-DORINFO1.DEF");
    std::string noTime = dorinfo;
    noTime.replace(noTime.find("546"), 3, "0");
    const Case cases[] = {
        {"NoDropFile", "", "", 0, "brimlet: no drop file in ", false},
        {"NoTimeLeft", "DORINFO1.DEF", noTime, 0, "brimlet: ", true},
    };
    enum class To { Log, SystemLog, NoSystemLog };
    for (const Case &c : cases) {
        for (To to : {To::Log, To::SystemLog, To::NoSystemLog}) {
            SCOPED_TRACE(c.Name + (to == To::Log         ? " with BRIMLET_LOG"
                                   : to == To::SystemLog ? " to the system log"
                                                         : " where no system log listens"));
            TempDir dir("brimlet-stop");
            Wired s;
            s.DropName = c.DropName;
            s.DropText = c.DropText;
            s.Quit = false;
            s.NoSystemLog = to == To::NoSystemLog;
            if (to == To::Log) s.ExtraEnv = {"BRIMLET_LOG=" + (dir / "door.log")};
            Outcome got = RunDoor(s, dir);
            if (got.Exit == NoStandInsExit) GTEST_SKIP() << "no private mount namespace here";
            EXPECT_EQ(got.Exit, c.Exit);
            ExpectOnlyTheSession(got.Caller);
            if (!c.SessionRuns) {
                EXPECT_EQ(got.Caller, "");
            }
            if (to == To::Log) {
                std::ifstream in(dir / "door.log");
                std::string line;
                std::getline(in, line);
                EXPECT_EQ(line.rfind(c.LineStart, 0), 0u) << line;
            } else if (to == To::SystemLog) {
                EXPECT_NE(got.Trace.find("/dev/log"), std::string::npos)
                    << "no attempt to reach the system log";
            } else {
                // The door's own file has it, this run's line (it names this
                // run's folder) among those of other runs.
                std::string file = "/tmp/brimlet-" + std::to_string(geteuid()) + "/brimlet.log";
                std::ifstream in(file);
                bool found = false;
                for (std::string line; std::getline(in, line);)
                    if (line.rfind(c.LineStart, 0) == 0 && line.find(dir.Path) != std::string::npos)
                        found = true;
                EXPECT_TRUE(found) << "the stop line is not in " << file;
            }
        }
    }
}

// Two stops into one BRIMLET_LOG: the second line goes after the first.
TEST(CallerLineStops, EveryStopLineIsAddedToTheLog) {
    TempDir log("brimlet-twostops");
    std::vector<std::string> folders;
    for (int run = 0; run < 2; run++) {
        TempDir dir("brimlet-stop");
        Wired s;
        s.Quit = false;
        s.Traced = false;
        s.ExtraEnv = {"BRIMLET_LOG=" + (log / "door.log")};
        Outcome got = RunDoor(s, dir);
        if (got.Exit == NoStandInsExit) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(got.Exit, 0);
        folders.push_back(dir / "drop");
    }
    std::ifstream in(log / "door.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    for (int run = 0; run < 2; run++)
        EXPECT_NE(lines[size_t(run)].find(folders[size_t(run)]), std::string::npos)
            << lines[size_t(run)];
}

// A BBS that gives the door the caller's socket as stdout and stderr only
// (stdin /dev/null): a stop before the drop file is read never reaches it.
TEST(CallerLineStops, AnEarlyStopNeverReachesACallerOnStdoutAndStderr) {
    TempDir dir("brimlet-earlystop");
    mkdir((dir / "drop").c_str(), 0755);
    mkdir((dir / "wall").c_str(), 0755);
    SocketPair line;
    DoorLaunch launch;
    launch.Argv = {BRIMLET_BINARY, dir / "drop", dir / "wall"};
    launch.Env = {"PWD=" + dir.Path, "BRIMLET_SPEAKER=off", "BRIMLET_LOG=" + (dir / "door.log")};
    launch.Stdout = launch.Stderr = line.Door;
    launch.NewSession = true;
    pid_t pid = LaunchDoor(launch);
    close(line.Door);
    line.Door = -1;
    EXPECT_EQ(WaitExit(pid, 10000), 0);
    EXPECT_EQ(ReadFor(line.Caller, 100), "");
    std::ifstream in(dir / "door.log");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text.rfind("brimlet: no drop file in ", 0), 0u) << text;
}

// A BBS that runs the door on a pty nobody reads and has the caller connect
// back (the Node.js BBS's socket mode): a stop after the drop file is read
// goes to that pty, and to the door's own file too, where the sysop finds it.
TEST(CallerLineStops, AStopOnAnUnreadBbsTerminalIsKeptInTheDoorsFile) {
    TempDir dir("brimlet-unreadstop");
    mkdir((dir / "drop").c_str(), 0755);
    dir.Write("drop/door32.sys", Fixture("node1-door32.sys"));
    LoopbackListener listener;
    ASSERT_NE(listener.Port, 0);
    Pty pty;
    int slave = open(pty.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    DoorLaunch launch;
    launch.Argv = {BRIMLET_BINARY, "--com1=tcp:127.0.0.1:" + std::to_string(listener.Port),
                   dir / "drop", dir / "nowall"};
    launch.Env = {"PWD=" + dir.Path, "TERM=xterm", "BRIMLET_LOCAL=off", "BRIMLET_SPEAKER=off"};
    launch.Terminal = slave;
    pid_t pid = LaunchDoor(launch);
    close(slave);
    int caller = listener.Accept(5000);
    int exit = WaitExit(pid, 10000);
    if (caller >= 0) close(caller);
    EXPECT_EQ(exit, 3);
    std::string file = "/tmp/brimlet-" + std::to_string(geteuid()) + "/brimlet.log";
    std::ifstream in(file);
    bool found = false;
    for (std::string line; std::getline(in, line);)
        if (line.find("brimlet: Error") == 0 && line.find(dir / "nowall") != std::string::npos)
            found = true;
    EXPECT_TRUE(found) << "the stop line is not in " << file;
}

// A wall folder the door may not search stops the door naming that folder,
// with the wall file's exit code for access denied (5), before anything is
// drawn; not as a refused settings file the sysop never made.
TEST(CallerLineStops, AWallFolderThatCannotBeSearchedIsNamed) {
    TempDir dir("brimlet-nosearch");
    mkdir((dir / "drop").c_str(), 0755);
    mkdir((dir / "wall").c_str(), 0700);
    chmod(dir.Path.c_str(), 0755);
    std::string dorinfo = Fixture("node1-DORINFO1.DEF");
    dir.Write("drop/DORINFO1.DEF", dorinfo);
    chmod((dir / "drop/DORINFO1.DEF").c_str(), 0644);
    SocketPair line;
    int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    DoorLaunch launch;
    if (geteuid() == 0)
        launch.Argv = {"/usr/bin/setpriv", "--reuid=4242", "--regid=4242", "--clear-groups", "--"};
    else
        chmod((dir / "wall").c_str(), 0600);
    for (const std::string &a : {std::string(BRIMLET_BINARY), dir / "drop", dir / "wall"})
        launch.Argv.push_back(a);
    launch.Env = {"PWD=" + dir.Path, "BRIMLET_SPEAKER=off", "BRIMLET_COM1=fd:3",
                  "BRIMLET_LOCAL=off"};
    launch.Fds = {{3, line.Door}};
    launch.Stderr = err;
    launch.NewSession = true;
    int exit = WaitExit(LaunchDoor(launch), 10000);
    close(err);
    EXPECT_EQ(exit, 5);
    std::ifstream in(dir / "stderr");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "brimlet: Error searching " + (dir / "wall") + ": DOS error 5 (access denied)");
    close(line.Door);
    line.Door = -1;
    EXPECT_EQ(ReadFor(line.Caller, 100), "") << "the session ran";
}

// No line can be the caller's: DOOR32.SYS handle -1, no settings, stdin
// not a terminal, socket or pipe. The default device is looked at, never
// opened, and refused (here a pty stands in for /dev/ttyS0: not a serial
// port; the same pty over /dev/console: the system console). One stop line
// on stderr, exit code 2, and nothing on the stand-in.
TEST(CallerLineStops, NoUsableLineStopsWithExitTwoAndNeverTouchesTheDefaultDevice) {
    struct Case {
        std::string Name;
        bool SameAsConsole;
        std::string Why;
    };
    const Case cases[] = {
        {"NotASerialPort", false, "/dev/ttyS0 is not a serial port"},
        {"TheSystemConsole", true, "/dev/ttyS0 is the system console"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir("brimlet-nodefault");
        std::string drop = dir / "drop", wall = dir / "wall";
        mkdir(drop.c_str(), 0755);
        mkdir(wall.c_str(), 0755);
        dir.Write("drop/door32.sys", Fixture("node1-door32.sys"));
        Pty serial, console;
        termios before = serial.Modes();
        int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        DoorLaunch launch;
        launch.Argv = {"/usr/bin/strace",   "-f",           "-qq", "-o", dir / "trace", "-e",
                       "trace=open,openat", BRIMLET_BINARY, drop,  wall};
        launch.Env = {"PWD=" + dir.Path, "TERM=xterm"};
        launch.Stderr = err;
        launch.NewSession = true;
        launch.StandIns = {
            {"/dev/ttyS0", serial.SlavePath},
            {"/dev/console", c.SameAsConsole ? serial.SlavePath : console.SlavePath}};
        int exit = WaitExit(LaunchDoor(launch), 10000);
        close(err);
        if (exit == NoStandInsExit) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(exit, 2);
        std::ifstream in(dir / "stderr");
        std::stringstream text;
        text << in.rdbuf();
        if (access("/dev/ttyS0", F_OK) == 0)
            EXPECT_EQ(text.str(), "brimlet: " + drop +
                                      "/door32.sys line 1 names COM1, which is not wired: stdin "
                                      "and stdout are not a terminal, socket or pipe, and " +
                                      c.Why + " (BRIMLET_COM1 is not set)\n");
        else
            EXPECT_EQ(text.str().rfind("brimlet: " + drop + "/door32.sys line 1 names COM1", 0), 0u)
                << text.str();
        EXPECT_EQ(ReadFor(serial.Master, 100), "");
        EXPECT_EQ(serial.Modes().c_lflag, before.c_lflag);
        std::ifstream t(dir / "trace");
        std::stringstream trace;
        trace << t.rdbuf();
        for (const std::string &device : OpenedDevices(trace.str()))
            EXPECT_TRUE(IsSoundDevice(device)) << device << " was opened";
        EXPECT_FALSE(dir.Has("wall/brimlet.his")) << "the session ran";
    }
}

} // namespace

namespace {

// --com1=VALUE, for a BBS whose command line is templated but whose
// environment is not: taken off the arguments, and it wins over
// BRIMLET_COM1. Any other --com option is a bad command line.
TEST(CallerLineOption, TheCommandLineFormWiresThePortAndWinsOverTheEnvironment) {
    TempDir dir("brimlet-option");
    mkdir((dir / "drop").c_str(), 0755);
    mkdir((dir / "wall").c_str(), 0755);
    dir.Write("drop/door32.sys", Fixture("node1-door32.sys"));
    LoopbackListener listener;
    ASSERT_NE(listener.Port, 0);
    DoorLaunch launch;
    launch.Argv = {BRIMLET_BINARY, "--com1=tcp:127.0.0.1:" + std::to_string(listener.Port),
                   dir / "drop", dir / "wall"};
    launch.Env = {"PWD=" + dir.Path, "TERM=xterm", "BRIMLET_COM1=/nonexistent",
                  "BRIMLET_SPEAKER=off"};
    launch.NewSession = true;
    pid_t pid = LaunchDoor(launch);
    int caller = listener.Accept(5000);
    ASSERT_GE(caller, 0);
    std::string got = Play(caller, caller, true, 15000);
    close(caller);
    EXPECT_EQ(WaitExit(pid, 10000), 0);
    EXPECT_NE(got.find(MainScreenDrawn), std::string::npos);
    EXPECT_TRUE(dir.Has("wall/brimlet.his"));

    int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    launch.Argv = {BRIMLET_BINARY, "--com5=stdio", dir / "drop", dir / "wall"};
    launch.Stderr = err;
    EXPECT_EQ(WaitExit(LaunchDoor(launch), 10000), 2);
    close(err);
    std::ifstream in(dir / "stderr");
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "brimlet: unknown option --com5=stdio (use --com1=VALUE to --com4=VALUE)");
}

} // namespace

namespace {

// stdio set for one port is that port's line: a drop file that names
// another port does not get stdin and stdout a second time.
TEST(CallerLineStops, StdioSetForOnePortIsNotAnotherPortsLine) {
    TempDir dir("brimlet-stdioset");
    mkdir((dir / "drop").c_str(), 0755);
    mkdir((dir / "wall").c_str(), 0755);
    std::string dorinfo = Fixture("node1-DORINFO1.DEF");
    dorinfo.replace(dorinfo.find("COM1"), 4, "COM2");
    dir.Write("drop/DORINFO1.DEF", dorinfo);
    SocketPair line;
    Pty standIn;
    int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    DoorLaunch launch;
    launch.Argv = {BRIMLET_BINARY, dir / "drop", dir / "wall"};
    launch.Env = {"PWD=" + dir.Path, "TERM=xterm", "BRIMLET_COM1=stdio", "BRIMLET_SPEAKER=off"};
    launch.Stdin = launch.Stdout = line.Door;
    launch.Stderr = err;
    launch.NewSession = true;
    launch.StandIns = {{"/dev/ttyS1", standIn.SlavePath}, {"/dev/console", standIn.SlavePath}};
    int exit = WaitExit(LaunchDoor(launch), 10000);
    close(err);
    if (exit == NoStandInsExit) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(exit, 2);
    std::ifstream in(dir / "stderr");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text.rfind("brimlet: " + dir.Path +
                             "/drop/DORINFO1.DEF line 4 names COM2, which is not wired: stdin and "
                             "stdout are another port's line, and /dev/ttyS1",
                         0),
              0u)
        << text;
    close(line.Door);
    line.Door = -1;
    EXPECT_EQ(ReadFor(line.Caller, 100), "");
}

} // namespace

namespace {

// BRIMLET_LOCAL naming the very terminal the caller is on stops the door
// before anything is drawn or sent there; naming another terminal, the
// session runs, its local screen there.
TEST(CallerLineStops, ALocalTerminalThatIsTheCallersLineStopsTheDoor) {
    for (bool same : {true, false}) {
        SCOPED_TRACE(same ? "the caller's own terminal" : "another terminal");
        TempDir dir("brimlet-localcaller");
        mkdir((dir / "drop").c_str(), 0755);
        mkdir((dir / "wall").c_str(), 0755);
        dir.Write("drop/door32.sys", Fixture("node1-door32.sys"));
        Pty pty, other;
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        ioctl(other.Master, TIOCSWINSZ, &size);
        std::string local = same ? pty.SlavePath : other.SlavePath;
        int slave = open(pty.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        DoorLaunch launch;
        launch.Argv = {BRIMLET_BINARY, dir / "drop", dir / "wall"};
        launch.Env = {"PWD=" + dir.Path, "TERM=xterm", "BRIMLET_LOCAL=" + local,
                      "BRIMLET_SPEAKER=off"};
        launch.Terminal = slave;
        launch.Stderr = err;
        pid_t pid = LaunchDoor(launch);
        close(slave);
        if (same) {
            std::string got = ReadFor(pty.Master, 1000);
            EXPECT_EQ(WaitExit(pid, 10000), 2);
            EXPECT_EQ(got, "");
        } else {
            std::string got = Play(pty.Master, pty.Master, true, 15000);
            EXPECT_EQ(WaitExit(pid, 10000), 0);
            EXPECT_NE(got.find(MainScreenDrawn), std::string::npos) << got;
            ExpectOnlyTheSession(got);
            EXPECT_NE(ReadFor(other.Master, 200).find("\x1b[?1049h"), std::string::npos)
                << "no local screen on the other terminal";
        }
        close(err);
        std::ifstream in(dir / "stderr");
        std::string text;
        std::getline(in, text);
        if (same)
            EXPECT_EQ(text,
                      "brimlet: " + dir.Path +
                          "/drop/door32.sys line 1 names COM1, which is not wired: BRIMLET_LOCAL=" +
                          local + " is the caller's line");
        else
            EXPECT_EQ(text, "");
    }
}

} // namespace

namespace {

// Fills what the pty holds for its master, as a session's local screen does
// on a pty nobody reads: writes through the slave until it takes no more.
size_t FillPty(const Pty &pty) {
    int fd = open(pty.SlavePath.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::string block(4096, 'x');
    size_t filled = 0;
    // The kernel moves what was written on to the master's side in the
    // background, which makes room again: full is when a pause makes none.
    for (size_t before = SIZE_MAX; filled != before;) {
        before = filled;
        for (;;) {
            ssize_t n = write(fd, block.data(), block.size());
            if (n <= 0) break;
            filled += size_t(n);
        }
        usleep(50000);
    }
    close(fd);
    return filled;
}

// A Node.js BBS in its socket mode starts the door on a pty that is its
// stdin, stdout, stderr and controlling terminal and never reads it; the
// caller is on the socket the door connects back to. With no settings the
// door draws its local screen on that pty, whose buffer is full from the
// start here: the whole session goes on all the same (main screen, entry,
// save, credits, exit 0), and once the pty is read again the local screen
// catches up and is given back at the end, its modes as they were.
TEST(CallerLineLocalScreen, AnUnreadTerminalNeverStallsTheSession) {
    TempDir dir("brimlet-unread");
    mkdir((dir / "drop").c_str(), 0755);
    mkdir((dir / "wall").c_str(), 0755);
    dir.Write("drop/door32.sys", Fixture("node1-door32.sys"));
    LoopbackListener listener;
    ASSERT_NE(listener.Port, 0);
    Pty pty;
    termios before = pty.Modes();
    int slave = open(pty.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    size_t filled = FillPty(pty);
    ASSERT_GT(filled, 0u);
    DoorLaunch launch;
    launch.Argv = {BRIMLET_BINARY, "--com1=tcp:127.0.0.1:" + std::to_string(listener.Port),
                   dir / "drop", dir / "wall"};
    launch.Env = {"PWD=" + dir.Path, "TERM=xterm"};
    launch.Cwd = dir.Path;
    launch.Terminal = slave;
    pid_t pid = LaunchDoor(launch);
    int caller = listener.Accept(5000);
    ASSERT_GE(caller, 0);

    // The caller's keys, each sent once its cue has come; the pty is read
    // from the moment the entry is saved.
    const struct {
        std::string Cue, Keys;
    } steps[] = {
        {MainScreenDrawn, "e"},
        {"\x1b[53D", "Hello wall\r"},
        {"(a/R)", "\r"},
        {"Press any Key to continue", " "},
    };
    std::string got, terminal;
    size_t step = 0, cueFrom = 0;
    bool reading = false;
    uint64_t end = NowMs() + 20000;
    bool ended = false;
    while (!ended && NowMs() < end) {
        pollfd p[2] = {{caller, POLLIN, 0}, {pty.Master, short(reading ? POLLIN : 0), 0}};
        if (poll(p, 2, 50) <= 0) continue;
        char buffer[4096];
        if (p[1].revents & POLLIN) {
            ssize_t n = read(pty.Master, buffer, sizeof buffer);
            if (n > 0) terminal.append(buffer, size_t(n));
        }
        if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(caller, buffer, sizeof buffer);
        if (n <= 0) {
            ended = true;
            break;
        }
        got.append(buffer, size_t(n));
        if (step < std::size(steps)) {
            size_t at = got.find(steps[step].Cue, cueFrom);
            if (at != std::string::npos) {
                WriteAll(caller, steps[step].Keys);
                cueFrom = at + steps[step].Cue.size();
                if (steps[step].Cue == "(a/R)") reading = true;
                step++;
            }
        }
    }
    close(caller);
    EXPECT_TRUE(ended) << "the session stalled at step " << step;
    EXPECT_EQ(step, std::size(steps));
    EXPECT_EQ(WaitExit(pid, 10000), 0);
    terminal += ReadFor(pty.Master, 200);
    close(slave);

    // The credits came, the entry was saved.
    ReferenceTerminal screen(25, 80);
    screen.Feed(got);
    std::string credit;
    for (int col = 19; col <= 37; col++)
        credit.push_back(char(screen.At(2, col).Char));
    EXPECT_EQ(credit, "by Vosk-Productions");
    std::ifstream in(dir / "wall/brimlet.his", std::ios::binary);
    std::stringstream wall;
    wall << in.rdbuf();
    EXPECT_NE(wall.str().find("\r\nHello wall\r\n"), std::string::npos) << wall.str();
    // The local screen was there, caught up, and was given back.
    ASSERT_GT(terminal.size(), filled);
    EXPECT_EQ(terminal.substr(0, filled), std::string(filled, 'x'));
    EXPECT_NE(terminal.find("\x1b[?1049h", filled), std::string::npos) << "no local screen";
    EXPECT_NE(terminal.find("Hello wall", filled), std::string::npos) << "the screen fell behind";
    EXPECT_NE(terminal.find("\x1b[?1049l", filled), std::string::npos) << "not given back";
    termios after = pty.Modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's modes were not given back";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(memcmp(after.c_cc, before.c_cc, sizeof before.c_cc), 0);
}

} // namespace

namespace {

// The same pty, full and unread, is the door's stderr as well: a stop line
// there (the wall folder is missing) is given up after a bounded wait, and
// the door ends with its exit code instead of waiting for a reader forever.
TEST(CallerLineLocalScreen, AStopLineOnAnUnreadTerminalDoesNotHoldTheDoor) {
    TempDir dir("brimlet-unreadstop");
    mkdir((dir / "drop").c_str(), 0755);
    dir.Write("drop/door32.sys", Fixture("node1-door32.sys"));
    LoopbackListener listener;
    ASSERT_NE(listener.Port, 0);
    Pty pty;
    termios before = pty.Modes();
    int slave = open(pty.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GT(FillPty(pty), 0u);
    DoorLaunch launch;
    launch.Argv = {BRIMLET_BINARY, "--com1=tcp:127.0.0.1:" + std::to_string(listener.Port),
                   dir / "drop", dir / "no-such-wall"};
    launch.Env = {"PWD=" + dir.Path, "TERM=xterm"};
    launch.Cwd = dir.Path;
    launch.Terminal = slave;
    pid_t pid = LaunchDoor(launch);
    int caller = listener.Accept(5000);
    ASSERT_GE(caller, 0);
    std::string got = ReadFor(caller, 8000);
    close(caller);
    EXPECT_EQ(WaitExit(pid, 10000), 3);
    close(slave);
    EXPECT_EQ(got.find("brimlet"), std::string::npos) << "a stop line reached the caller";
    termios after = pty.Modes();
    EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's modes were not given back";
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
}

} // namespace

namespace {

// A caller who reads slowly (a real serial line's pace) holds the door's
// writes back; the sysop's screen is not held with them: it shows what the
// door has drawn while those bytes are still on their way to the caller.
TEST(CallerLineLocalScreen, ASlowCallerDoesNotHoldTheLocalScreenBack) {
    TempDir dir("brimlet-slowcaller");
    mkdir((dir / "drop").c_str(), 0755);
    mkdir((dir / "wall").c_str(), 0755);
    dir.Write("drop/DORINFO1.DEF", Fixture("node1-DORINFO1.DEF"));
    // The caller's line on stdin and stdout; stdout a pipe of one page.
    int toDoor[2], fromDoor[2];
    ASSERT_EQ(pipe2(toDoor, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromDoor, O_CLOEXEC), 0);
    fcntl(fromDoor[1], F_SETPIPE_SZ, 4096);
    std::string snapshot = dir / "screen";
    DoorLaunch launch;
    launch.Argv = {BRIMLET_BINARY, dir / "drop", dir / "wall"};
    launch.Env = {"PWD=" + dir.Path, "BRIMLET_SPEAKER=off", "BRIMLET_COM1=stdio",
                  "BRIMLET_LOCAL=off", "BRIMLET_SNAPSHOT=" + snapshot};
    launch.Stdin = toDoor[0];
    launch.Stdout = fromDoor[1];
    launch.NewSession = true;
    pid_t pid = LaunchDoor(launch);
    close(toDoor[0]);
    close(fromDoor[1]);
    struct Caller {
        int Fd;
    } line{fromDoor[0]};
    // The menu's last line as the local screen shows it, and the bytes the
    // caller had then.
    const std::string menuText = "to quit";
    std::string got;
    bool shown = false;
    uint64_t end = NowMs() + 20000;
    while (!shown && NowMs() < end) {
        // A page every 300 ms: the door's writes go on, at that pace.
        usleep(300000);
        pollfd p{line.Fd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
            char buffer[4096];
            ssize_t n = read(line.Fd, buffer, sizeof buffer);
            if (n > 0) got.append(buffer, size_t(n));
        }
        std::ifstream in(snapshot, std::ios::binary);
        std::stringstream cells;
        cells << in.rdbuf();
        std::string text;
        for (size_t i = 0; i < cells.str().size(); i += 2)
            text += cells.str()[i];
        shown = text.find(menuText) != std::string::npos;
    }
    EXPECT_TRUE(shown) << "the local screen never showed the menu";
    EXPECT_EQ(got.find(menuText), std::string::npos)
        << "the local screen waited until the caller had the menu (" << got.size() << " bytes)";
    kill(pid, SIGTERM);
    WaitExit(pid, 10000);
    close(toDoor[1]);
    close(fromDoor[0]);
}

} // namespace
