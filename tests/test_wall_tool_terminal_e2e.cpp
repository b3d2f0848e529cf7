// brimlet-wall and the door at a sysop's terminal: what the sysop types at a
// question is read with line editing, and no message that quotes what came
// from outside (a typed line, an argument, a path) writes a control byte to
// the terminal.
#include "tests/support/door_launch.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/test_io.h"
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

struct Folder {
    std::string Path;
    Folder() {
        char name[] = "/tmp/brimlet-tool-tty-XXXXXX";
        Path = mkdtemp(name);
    }
    ~Folder() { std::filesystem::remove_all(Path); }
};

// A wall whose entry 1 is JOHN SMITH's "first line".
std::string WallWithOneEntry() {
    std::vector<std::string> lines = {"JOHN SMITH", "first line"};
    lines.resize(40);
    return JoinLines(lines);
}

// brimlet-wall on a pty, as a sysop runs it at a terminal.
struct ToolOnTerminal {
    Pty Terminal;
    pid_t Pid = -1;
    std::string Seen; // everything the terminal received
    std::string Why;  // why WaitFor gave up

    explicit ToolOnTerminal(const std::vector<std::string> &args) {
        int slave = open(Terminal.SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(slave, 0) << Terminal.SlavePath << ": " << strerror(errno);
        DoorLaunch launch;
        launch.Argv = {BRIMLET_WALL_TOOL};
        launch.Argv.insert(launch.Argv.end(), args.begin(), args.end());
        launch.Env = HostEnvironment();
        SetEnvEntry(launch.Env, "LC_ALL=C.UTF-8");
        SetEnvEntry(launch.Env, "TERM=xterm");
        launch.Terminal = slave;
        Pid = LaunchDoor(launch);
        close(slave);
    }
    ~ToolOnTerminal() {
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
    }
    // Reads what the terminal receives until it holds text (after what was
    // waited for before); false after ten seconds without it.
    bool WaitFor(const std::string &text) {
        size_t from = Seen.size();
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Seen.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) {
                Why = "ten seconds without it" + Ended();
                return false;
            }
            pollfd p = {Terminal.Master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(Terminal.Master, buf, sizeof buf);
            if (n <= 0) {
                Why = std::string("the terminal's read gave ") +
                      (n < 0 ? strerror(errno) : "nothing") + Ended();
                return false;
            }
            Seen.append(buf, size_t(n));
        }
        return true;
    }
    // Whether and how the tool has ended, for a failure's message.
    std::string Ended() {
        int status = 0;
        if (Pid <= 0 || waitpid(Pid, &status, WNOHANG) != Pid) return "; the tool runs";
        Pid = -1;
        return WIFEXITED(status)
                   ? "; the tool ended with " + std::to_string(WEXITSTATUS(status))
                   : "; the tool was killed by signal " + std::to_string(WTERMSIG(status));
    }
    void Type(const std::string &keys) {
        ssize_t n = write(Terminal.Master, keys.data(), keys.size());
        EXPECT_EQ(n, ssize_t(keys.size()));
    }
    int Exit() {
        int status = 0;
        // Drain the terminal so the tool is never held up writing to it.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(Pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) return -1;
            pollfd p = {Terminal.Master, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buf[4096];
                ssize_t n = read(Terminal.Master, buf, sizeof buf);
                if (n > 0) Seen.append(buf, size_t(n));
            }
        }
        Pid = -1;
        // What it wrote last is still in the terminal: the rest, up to the
        // end the closed terminal gives.
        for (;;) {
            pollfd p = {Terminal.Master, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) break;
            char buf[4096];
            ssize_t n = read(Terminal.Master, buf, sizeof buf);
            if (n <= 0) break;
            Seen.append(buf, size_t(n));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// The one-liner asked for at the terminal is edited as it is typed: the
// cursor keys move in it, Backspace and Delete erase, Home and End jump; none
// of their escape sequences ends up in the text.
TEST(WallToolTerminal, EditReadsTheLineWithLineEditing) {
    const struct {
        const char *Name;
        std::string Keys; // typed at the one-liner's question, Enter included
        std::string Text; // what the entry then holds
    } cases[] = {
        {"left arrow, then a letter", "abc\x1b[DX\r", "abXc"},
        {"left twice, right once", "abcd\x1b[D\x1b[D\x1b[CX\r", "abcXd"},
        {"backspace", "abcx\x7f\r", "abc"},
        {"home and delete", "xabc\x1b[H\x1b[3~\r", "abc"},
        {"home, then end", "bc\x1b[Ha\x1b[Fd\r", "abcd"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Folder wall;
        WriteFileBytes(wall.Path + "/brimlet.his", WallWithOneEntry());
        ToolOnTerminal tool({wall.Path, "edit", "1"});
        ASSERT_TRUE(tool.WaitFor("New one-liner (Enter keeps it): ")) << tool.Why << "\n"
                                                                      << tool.Seen;
        tool.Type(c.Keys);
        ASSERT_TRUE(tool.WaitFor("New author (Enter keeps it): ")) << tool.Why << "\n" << tool.Seen;
        tool.Type("\r");
        ASSERT_TRUE(tool.WaitFor("[y/N] ")) << tool.Why << "\n" << tool.Seen;
        tool.Type("y\r");
        EXPECT_EQ(tool.Exit(), 0) << tool.Why << "\n" << tool.Seen;
        EXPECT_NE(tool.Seen.find("entry 1 is now JOHN SMITH: " + c.Text), std::string::npos)
            << tool.Why << "\n"
            << tool.Seen;
        EXPECT_EQ(
            ReadFileBytes(wall.Path + "/brimlet.his").rfind("JOHN SMITH\r\n" + c.Text + "\r\n", 0),
            0u);
    }
}

// A refusal of what was typed names it with its controls made visible.
TEST(WallToolTerminal, ARefusedLineReachesTheTerminalWithoutItsControls) {
    Folder wall;
    WriteFileBytes(wall.Path + "/brimlet.his", WallWithOneEntry());
    ToolOnTerminal tool({wall.Path, "edit", "1"});
    ASSERT_TRUE(tool.WaitFor("New one-liner (Enter keeps it): ")) << tool.Why << "\n" << tool.Seen;
    // Ctrl-V makes the next key literal: an ESC in the text itself.
    tool.Type("bad \x16\x1b[31mred\r");
    ASSERT_TRUE(tool.WaitFor("New author (Enter keeps it): ")) << tool.Why << "\n" << tool.Seen;
    size_t asked = tool.Seen.size();
    tool.Type("\r");
    EXPECT_EQ(tool.Exit(), 1) << tool.Why << "\n" << tool.Seen;
    std::string answer = tool.Seen.substr(asked);
    EXPECT_NE(answer.find("the one-liner: \"^[\" is not a character a caller may type"),
              std::string::npos)
        << answer;
    EXPECT_EQ(answer.find('\x1b'), std::string::npos) << answer;
}

// A program's output on stdout and stderr, from pipes.
struct Output {
    int Code = -1;
    std::string Out, Err;
};

Output RunProgram(const std::vector<std::string> &argv, const std::string &input = "") {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) abort();
    DoorLaunch launch;
    launch.Argv = argv;
    launch.Env = HostEnvironment();
    SetEnvEntry(launch.Env, "LC_ALL=C.UTF-8");
    launch.Stdin = in[0];
    launch.Stdout = out[1];
    launch.Stderr = err[1];
    pid_t pid = LaunchDoor(launch);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    ssize_t w = write(in[1], input.data(), input.size());
    (void)w;
    close(in[1]);
    Output r;
    for (int fd : {out[0], err[0]}) {
        std::string &to = fd == out[0] ? r.Out : r.Err;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            to.append(buf, size_t(n));
        close(fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

bool HasControlBytes(const std::string &text) {
    for (char c : text)
        if ((uint8_t(c) < 0x20 && c != '\n') || uint8_t(c) == 0x7F) return true;
    return false;
}

// Every message that quotes an argument, a typed line or a path shows its
// controls as ^X: the wall tool's refusals and results, the door's stop
// lines and the spy's.
TEST(WallToolTerminal, NoMessageWritesAControlByte) {
    Folder wall;
    WriteFileBytes(wall.Path + "/brimlet.his", WallWithOneEntry());
    const std::string esc = "\x1b]0;owned\x07";
    std::string oddFolder = wall.Path + "/bulletins" + esc;
    std::filesystem::create_directory(oddFolder);
    const struct {
        const char *Name;
        std::vector<std::string> Argv;
        std::string Input;
        int Code;
    } cases[] = {
        {"a one-liner given as an argument",
         {BRIMLET_WALL_TOOL, "-y", wall.Path, "edit", "1", "--text", "red " + esc},
         "",
         2},
        {"an author's name given as an argument",
         {BRIMLET_WALL_TOOL, "-y", wall.Path, "remove", "--author", "EVIL" + esc},
         "",
         2},
        {"an unknown argument", {BRIMLET_WALL_TOOL, wall.Path, "edit", "1", esc}, "", 2},
        {"an unknown command", {BRIMLET_WALL_TOOL, wall.Path, esc}, "", 2},
        {"a one-liner typed on a pipe",
         {BRIMLET_WALL_TOOL, wall.Path, "edit", "1"},
         esc + "\n\n",
         1},
        {"the folder of the bulletins", {BRIMLET_WALL_TOOL, wall.Path, "export", oddFolder}, "", 0},
        {"the door's drop folder", {BRIMLET_BINARY, wall.Path + "/node" + esc, wall.Path}, "", 0},
        {"the spy's folder", {BRIMLET_SPY_BINARY, wall.Path + "/spy" + esc}, "", 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Output r = RunProgram(c.Argv, c.Input);
        EXPECT_EQ(r.Code, c.Code) << r.Err;
        EXPECT_FALSE(HasControlBytes(r.Out)) << r.Out;
        EXPECT_FALSE(HasControlBytes(r.Err)) << r.Err;
        EXPECT_NE((r.Out + r.Err).find("^["), std::string::npos) << r.Out << r.Err;
    }
}

} // namespace
