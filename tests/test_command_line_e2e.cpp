// The door's command line and the sysop's terminal, end to end: usage, help
// and version; a bad BRIMLET_LOCAL; and several doors started from one
// terminal, of which only the first owns it and which leave it as it was.
#include "tests/support/door_launch.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_io.h"
#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace TestSupport;

struct DoorResult {
    int Code = -1;
    std::string Out, Err;
};

std::string ReadAllOf(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    return s;
}

// Runs the door to its end in folder cwd, with no terminal and the extra
// environment entries; stdout and stderr kept apart.
DoorResult RunDoor(const std::vector<std::string> &args, const std::string &cwd,
                   const std::vector<std::string> &env = {}) {
    DoorLaunch launch;
    launch.Argv = {BRIMLET_BINARY};
    launch.Argv.insert(launch.Argv.end(), args.begin(), args.end());
    launch.Env = HostEnvironment();
    launch.Env.push_back("BRIMLET_SNAPSHOT=" + cwd + "/snapshot");
    launch.Env.push_back("BRIMLET_SPEAKER=off");
    launch.Env.push_back("BRIMLET_COM1=stdio");
    launch.Env.insert(launch.Env.end(), env.begin(), env.end());
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    launch.Stdout = out[1];
    launch.Stderr = err[1];
    launch.NewSession = true; // no controlling terminal
    launch.Cwd = cwd;
    pid_t pid = LaunchDoor(launch);
    close(out[1]);
    close(err[1]);
    DoorResult r;
    r.Out = ReadAllOf(out[0]);
    r.Err = ReadAllOf(err[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

struct TempFolder : TestSupport::TempDir {
    TempFolder() : TestSupport::TempDir("brimlet-cmdline") {}
};

TEST(CommandLine, HelpAndVersionOnStdout) {
    TempFolder cwd;
    for (const char *option : {"--help", "-h"}) {
        DoorResult r = RunDoor({option}, cwd.Path);
        EXPECT_EQ(r.Code, 0) << option;
        EXPECT_EQ(r.Out.rfind("Usage: brimlet DROP WALL-FOLDER\n", 0), 0u) << r.Out;
        EXPECT_NE(r.Out.find("brimlet(1)"), std::string::npos);
        EXPECT_EQ(r.Err, "");
    }
    DoorResult r = RunDoor({"--version"}, cwd.Path);
    EXPECT_EQ(r.Code, 0);
    EXPECT_EQ(r.Out, "brimlet 1.0\n");
    EXPECT_TRUE(cwd.Empty());
}

TEST(CommandLine, BadCommandLinesExitTwoWithUsageAndWriteNothing) {
    // Nothing is written anywhere: not in the current folder, not the
    // snapshot, never a wall in the root of the file system.
    bool rootWall = std::filesystem::exists("/brimlet.his");
    struct Case {
        std::vector<std::string> Args;
        std::string FirstLine;
    } cases[] = {
        {{}, "brimlet: needs two arguments, the drop file's folder and the wall folder"},
        {{"/tmp"}, "brimlet: needs two arguments, the drop file's folder and the wall folder"},
        {{"/tmp", ""}, "brimlet: the wall folder argument is empty"},
        {{"", "/tmp"}, "brimlet: the drop file argument is empty"},
        {{"-x", "/tmp"}, "brimlet: unknown option -x"},
    };
    for (const Case &c : cases) {
        TempFolder cwd;
        DoorResult r = RunDoor(c.Args, cwd.Path);
        SCOPED_TRACE(c.FirstLine);
        EXPECT_EQ(r.Code, 2);
        EXPECT_EQ(r.Out, "");
        EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), c.FirstLine);
        EXPECT_NE(r.Err.find("Usage: brimlet DROP WALL-FOLDER"), std::string::npos);
        EXPECT_TRUE(cwd.Empty());
    }
    EXPECT_EQ(std::filesystem::exists("/brimlet.his"), rootWall);
}

TEST(CommandLine, ABadLocalSettingStopsWithOneLine) {
    TempFolder cwd;
    struct Case {
        std::string Value, Line;
    } cases[] = {
        {"bogus", "brimlet: BRIMLET_LOCAL=bogus: use auto, off or the path of a tty device\n"},
        {"/nonexistent-tty",
         "brimlet: BRIMLET_LOCAL=/nonexistent-tty: cannot open /nonexistent-tty: No such file or "
         "directory\n"},
        {"/dev/null", "brimlet: BRIMLET_LOCAL=/dev/null: /dev/null is not a terminal\n"},
    };
    for (const Case &c : cases) {
        DoorResult r = RunDoor({cwd.Path, cwd.Path}, cwd.Path, {"BRIMLET_LOCAL=" + c.Value});
        EXPECT_EQ(r.Code, 2) << c.Value;
        EXPECT_EQ(r.Err, c.Line);
        EXPECT_EQ(r.Out, "");
    }
    EXPECT_TRUE(cwd.Empty());
}

// A pseudo-terminal whose output is drained all the time (so no door ever
// blocks on it) and kept.
struct SharedTerminal {
    Pty Tty;
    int Slave = -1;
    std::atomic<bool> Stop{false};
    std::mutex Mutex;
    std::string Output;
    std::thread Reader;
    SharedTerminal() {
        Slave = open(Tty.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        ioctl(Slave, TIOCSWINSZ, &size);
        Reader = std::thread([this] {
            while (!Stop) {
                std::string s = ReadFor(Tty.Master, 50);
                std::lock_guard<std::mutex> lock(Mutex);
                Output += s;
            }
        });
    }
    ~SharedTerminal() {
        Stop = true;
        Reader.join();
        close(Slave);
    }
    std::string TakeOutput() {
        std::lock_guard<std::mutex> lock(Mutex);
        std::string s;
        s.swap(Output);
        return s;
    }
};

bool SameModes(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag;
}

TEST(LocalTerminal, TwoDoorsOnOneTerminalOnlyTheFirstOwnsIt) {
    SharedTerminal terminal;
    termios before = terminal.Tty.Modes();
    ASSERT_TRUE(before.c_lflag & ICANON);
    DoorRunOptions options;
    options.TerminalFd = terminal.Slave;
    options.ExtraEnv = {"TERM=xterm"};

    DoorRun first, second;
    first.WriteDropFile({});
    second.WriteDropFile({});
    first.Start(options);
    ASSERT_TRUE(WaitMenu(first));
    // The first door has the terminal in raw mode.
    for (int i = 0; i < 100 && (terminal.Tty.Modes().c_lflag & ICANON); i++)
        usleep(20000);
    EXPECT_FALSE(terminal.Tty.Modes().c_lflag & ICANON);

    second.Start(options);
    ASSERT_TRUE(WaitMenu(second));
    // Headless, its snapshot still works (written at the display's flush,
    // which comes after the caller's bytes have been handed on).
    EXPECT_TRUE(second.WaitForScreen([](const Screen &) { return true; }).Valid());

    // The first ends and gives the terminal back as it found it; the second,
    // still running, has not touched it.
    first.Send("q");
    EXPECT_EQ(first.WaitExit(), 0);
    EXPECT_TRUE(SameModes(terminal.Tty.Modes(), before));
    terminal.TakeOutput();
    second.Send("h");
    Screen s = second.WaitForScreen(
        [](const Screen &s) { return s.Text(22, 22, 54) == "Sorry, but History is still empty"; });
    ASSERT_EQ(s.Text(22, 22, 54), "Sorry, but History is still empty") << s.Dump();
    usleep(300000);
    EXPECT_EQ(terminal.TakeOutput().find("History"), std::string::npos)
        << "the second door drew on the terminal";
    second.Send(" q");
    EXPECT_EQ(second.WaitExit(), 0);
    EXPECT_TRUE(SameModes(terminal.Tty.Modes(), before));

    // With the terminal free again, the next door takes it.
    DoorRun third;
    third.WriteDropFile({});
    third.Start(options);
    ASSERT_TRUE(WaitMenu(third));
    for (int i = 0; i < 100 && (terminal.Tty.Modes().c_lflag & ICANON); i++)
        usleep(20000);
    EXPECT_FALSE(terminal.Tty.Modes().c_lflag & ICANON);
    third.Send("q");
    EXPECT_EQ(third.WaitExit(), 0);
    EXPECT_TRUE(SameModes(terminal.Tty.Modes(), before));
}

TEST(LocalTerminal, OffLeavesTheTerminalAloneAndAPathTakesThatTerminal) {
    SharedTerminal terminal;
    termios before = terminal.Tty.Modes();
    {
        DoorRun door;
        door.WriteDropFile({});
        DoorRunOptions options;
        options.TerminalFd = terminal.Slave;
        options.ExtraEnv = {"TERM=xterm", "BRIMLET_LOCAL=off"};
        door.Start(options);
        ASSERT_TRUE(WaitMenu(door));
        EXPECT_TRUE(SameModes(terminal.Tty.Modes(), before));
        EXPECT_TRUE(door.WaitForScreen([](const Screen &) { return true; }).Valid());
        door.Send("q");
        EXPECT_EQ(door.WaitExit(), 0);
    }
    terminal.TakeOutput();
    {
        // Started with no terminal at all, the door draws on the one named.
        DoorRun door;
        door.WriteDropFile({});
        DoorRunOptions options;
        options.ExtraEnv = {"TERM=xterm", "BRIMLET_LOCAL=" + terminal.Tty.SlavePath};
        door.Start(options);
        ASSERT_TRUE(WaitMenu(door));
        for (int i = 0; i < 100 && (terminal.Tty.Modes().c_lflag & ICANON); i++)
            usleep(20000);
        EXPECT_FALSE(terminal.Tty.Modes().c_lflag & ICANON);
        door.Send("q");
        EXPECT_EQ(door.WaitExit(), 0);
        EXPECT_TRUE(SameModes(terminal.Tty.Modes(), before));
        EXPECT_NE(terminal.TakeOutput().find("JOHN SMITH"), std::string::npos);
    }
}

} // namespace

namespace {

// The shared objects mapped into the process, one path a line.
std::string MappedFiles(pid_t pid) {
    return ReadFileBytes("/proc/" + std::to_string(pid) + "/maps");
}

} // namespace

// The terminal library comes with the terminal module only when a local
// screen is drawn; the sound library is not loaded before a tone plays.
TEST(LocalTerminal, LibrariesAreLoadedOnlyWhenASessionUsesThem) {
    struct Case {
        const char *name;
        bool terminal;
        std::vector<std::string> loaded, absent;
    } cases[] = {
        {"headless", false, {}, {"brimlet-terminal.so", "ncurses", "brimlet-sound.so", "asound"}},
        {"local screen", true, {"brimlet-terminal.so", "ncurses"}, {"brimlet-sound.so", "asound"}},
    };
    for (const Case &c : cases) {
        DoorRun door;
        door.WriteDropFile({});
        DoorRunOptions options;
        options.Terminal = c.terminal;
        options.Speaker = "auto";
        door.Start(options);
        ASSERT_TRUE(WaitMenu(door)) << c.name;
        std::string maps = MappedFiles(door.Pid());
        for (const std::string &lib : c.loaded)
            EXPECT_NE(maps.find(lib), std::string::npos) << c.name << ": " << lib << " not loaded";
        for (const std::string &lib : c.absent)
            EXPECT_EQ(maps.find(lib), std::string::npos) << c.name << ": " << lib << " loaded";
        door.Send("q");
        EXPECT_EQ(door.WaitExit(), 0) << c.name;
    }
}

// A door installed without its terminal module says so and serves the
// caller headless.
TEST(LocalTerminal, AMissingTerminalModuleIsReportedAndTheDoorGoesOnHeadless) {
    TempDir bin;
    std::string door = bin.Path + "/brimlet";
    std::filesystem::copy_file(BRIMLET_BINARY, door);
    DoorRun run;
    run.WriteDropFile({});
    DoorRunOptions options;
    options.Terminal = true;
    options.Program = door;
    run.Start(options);
    ASSERT_TRUE(WaitMenu(run));
    run.Send("q");
    EXPECT_EQ(run.WaitExit(), 0);
    EXPECT_NE(
        run.TerminalOutput().find("no local screen: the module brimlet-terminal.so is missing"),
        std::string::npos)
        << run.TerminalOutput();
}
