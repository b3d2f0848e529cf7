// The built door on real lines: bad settings stop it before anything is
// drawn; a caller on a socket (fd:N), on stdio over a pty and on a pty device
// is served and ends the session by hanging up.
#include "tests/support/door_launch.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_io.h"
#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using TestSupport::NowMs;
using TestSupport::Pty;
using TestSupport::ReadFor;
using TestSupport::SocketPair;
using TestSupport::WriteAll;

namespace {

struct TempDir : TestSupport::TempDir {
    TempDir() : TestSupport::TempDir("brimlet-serial") {}
};

// How the door is started: environment on top of ours (BRIMLET_SPEAKER=off
// unless given), its stdin and stdout (/dev/null when -1) and fd 3, or a tty
// that becomes its controlling terminal, stdin and stdout (as a BBS runs a
// door on the caller's pty).
struct DoorSetup {
    std::vector<std::string> Env;
    int In = -1, Out = -1, Fd3 = -1;
    std::string ControllingTty;
};

// The door as a child process, stderr captured.
struct Door {
    pid_t Pid = -1;
    int Stderr = -1;
    int Status = -1;

    void Start(const DoorSetup &setup, const std::string &dir) {
        int errPipe[2];
        ASSERT_EQ(pipe(errPipe), 0);
        TestSupport::DoorLaunch launch;
        launch.Argv = {BRIMLET_BINARY, dir, dir};
        launch.Env = TestSupport::HostEnvironment(true);
        TestSupport::SetEnvEntry(launch.Env, "BRIMLET_SPEAKER=off");
        for (const std::string &e : setup.Env)
            TestSupport::SetEnvEntry(launch.Env, e);
        launch.NewSession = true; // no controlling terminal unless the tty's
        launch.ControllingTty = setup.ControllingTty;
        if (setup.ControllingTty.empty()) {
            launch.Stdin = setup.In;
            launch.Stdout = setup.Out;
        }
        launch.Stderr = errPipe[1];
        if (setup.Fd3 >= 0) launch.Fds.push_back({3, setup.Fd3});
        launch.CloseOthers = true;
        Pid = TestSupport::LaunchDoor(launch);
        close(errPipe[1]);
        Stderr = errPipe[0];
    }
    // The exit code (128 + signal when killed), or -1 if it has not ended in ms.
    int Wait(int ms) {
        uint64_t deadline = NowMs() + uint64_t(ms);
        while (Status < 0) {
            int st;
            pid_t r = waitpid(Pid, &st, WNOHANG);
            if (r == Pid) {
                Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (NowMs() >= deadline) return -1;
            usleep(2000);
        }
        return Status;
    }
    ~Door() {
        if (Pid > 0 && Wait(0) < 0) {
            kill(Pid, SIGKILL);
            Wait(5000);
        }
        if (Stderr >= 0) close(Stderr);
    }
};

} // namespace

TEST(DoorSettings, ABadPortOrSpeakerSettingStopsTheDoorWithOneLineBeforeDrawing) {
    struct Case {
        std::string Variable, Value, Message;
    } cases[] = {
        {"BRIMLET_COM1", "COM1",
         "brimlet: BRIMLET_COM1=COM1: unknown port kind \"COM1\" (use stdio, fd:N, "
         "tcp:HOST:PORT or a tty device path)\n"},
        {"BRIMLET_COM2", "fd:77", "brimlet: BRIMLET_COM2=fd:77: descriptor 77 is not open\n"},
        {"BRIMLET_COM3", "/dev/no-such-tty",
         "brimlet: BRIMLET_COM3=/dev/no-such-tty: cannot open /dev/no-such-tty: No such file or "
         "directory\n"},
        {"BRIMLET_COM4", "stdio,telnet,fast",
         "brimlet: BRIMLET_COM4=stdio,telnet,fast: unknown option \"fast\" (options are telnet, "
         "utf8 and detect)\n"},
        {"BRIMLET_COM1", "tcp:127.0.0.1:1",
         "brimlet: BRIMLET_COM1=tcp:127.0.0.1:1: cannot connect to 127.0.0.1:1: Connection "
         "refused\n"},
        {"BRIMLET_SPEAKER", "loud",
         "brimlet: BRIMLET_SPEAKER=loud: unknown speaker setting; use auto, off or wav:PATH\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Variable + "=" + c.Value);
        TempDir dir;
        int outPipe[2];
        ASSERT_EQ(pipe(outPipe), 0);
        Door door;
        DoorSetup setup;
        setup.Env = {c.Variable + "=" + c.Value, "BRIMLET_SNAPSHOT=" + dir.Path + "/screen.bin"};
        setup.Out = outPipe[1];
        door.Start(setup, dir.Path);
        close(outPipe[1]);
        EXPECT_EQ(door.Wait(10000), 2);
        EXPECT_EQ(ReadFor(door.Stderr, 2000), c.Message);
        EXPECT_EQ(ReadFor(outPipe[0], 200), ""); // nothing drawn anywhere
        EXPECT_FALSE(dir.Has("screen.bin"));
        close(outPipe[0]);
    }
}

namespace {

const char *const DropFileText = "TEST BBS\r\nSYSOP\r\nNAME\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\n"
                                 "JOHN\r\nSMITH\r\nSOMEWHERE\r\n1\r\n100\r\n45\r\n";
// The door waits for the menu key with the cursor here.
const char *const MenuWait = "\x1b[24;1H";

// Reads until marker has arrived and the line has then been quiet for a while.
std::string ReadUntilMenu(int fd, int ms = 10000) {
    std::string got;
    uint64_t deadline = NowMs() + uint64_t(ms);
    while (got.find(MenuWait) == std::string::npos && NowMs() < deadline) {
        std::string more = ReadFor(fd, 50);
        got += more;
    }
    for (std::string more; !(more = ReadFor(fd, 300)).empty();)
        got += more;
    return got;
}

// Waits for the door to end while reading what it still sends (the closing
// credits); its exit code, or -1.
int WaitReading(Door &door, int fd, int ms) {
    uint64_t deadline = NowMs() + uint64_t(ms);
    while (door.Wait(0) < 0 && NowMs() < deadline)
        ReadFor(fd, 20);
    return door.Wait(0);
}

bool SameModes(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
}

} // namespace

// A pty device as COM1: the caller gets the menu and an echo; a regular end
// puts the device's settings back; closing the other side is loss of carrier.
TEST(DoorLines, PtyDeviceAsCom1) {
    for (bool hangUp : {false, true}) {
        SCOPED_TRACE(hangUp ? "caller hangs up" : "caller quits");
        TempDir dir;
        dir.Write("DORINFO1.DEF", DropFileText);
        Pty pty;
        termios before = pty.Modes();
        Door door;
        door.Start({{"BRIMLET_COM1=" + pty.SlavePath}, -1, -1, -1, ""}, dir.Path);
        std::string screen = ReadUntilMenu(pty.Master);
        ASSERT_NE(screen.find(MenuWait), std::string::npos) << ReadFor(door.Stderr, 100);
        EXPECT_FALSE(SameModes(pty.Modes(), before)); // raw while the door runs
        WriteAll(pty.Master, "z");
        // The echo comes first (the wipe after it may share the read).
        EXPECT_EQ(ReadFor(pty.Master, 5000, 1).substr(0, 1), "z");
        if (hangUp) {
            pty.HangUp();
            EXPECT_EQ(door.Wait(5000), 0);
        } else {
            WriteAll(pty.Master, "q");
            EXPECT_EQ(WaitReading(door, pty.Master, 20000), 0);
            EXPECT_TRUE(SameModes(pty.Modes(), before));
        }
    }
}

// The caller on stdin and stdout, a pty that is the door's controlling
// terminal. SIGHUP from the BBS, or the BBS closing the pty, ends the session
// with exit code 0; SIGTERM (or SIGUSR1, SIGALRM, SIGQUIT) ends it at once.
// The pty's modes are put back.
TEST(DoorLines, StdioOnAPtyEndsCleanlyOnHangUpAndTerm) {
    enum How { Sighup, ClosePty, Sigterm, Sigusr1, Sigalrm, Sigquit };
    for (How how : {Sighup, ClosePty, Sigterm, Sigusr1, Sigalrm, Sigquit}) {
        const char *names[] = {"SIGHUP", "pty closed", "SIGTERM", "SIGUSR1", "SIGALRM", "SIGQUIT"};
        SCOPED_TRACE(names[how]);
        TempDir dir;
        dir.Write("DORINFO1.DEF", DropFileText);
        Pty pty;
        termios before = pty.Modes();
        Door door;
        door.Start({{"BRIMLET_COM1=stdio"}, -1, -1, -1, pty.SlavePath}, dir.Path);
        std::string screen = ReadUntilMenu(pty.Master);
        ASSERT_NE(screen.find(MenuWait), std::string::npos) << ReadFor(door.Stderr, 100);
        // Raw: the door's bytes arrive unchanged (no LF to CR LF), and a
        // typed ^C is a byte for the door, not a signal.
        EXPECT_EQ(screen.find("\r\r\n"), std::string::npos);
        WriteAll(pty.Master, "\x03");
        EXPECT_EQ(ReadFor(pty.Master, 5000, 1).substr(0, 1), "\x03");
        EXPECT_EQ(door.Wait(300), -1);
        switch (how) {
        case Sighup:
            kill(door.Pid, SIGHUP);
            EXPECT_EQ(door.Wait(5000), 0);
            EXPECT_TRUE(SameModes(pty.Modes(), before));
            break;
        case ClosePty:
            pty.HangUp();
            EXPECT_EQ(door.Wait(5000), 0);
            break;
        case Sigterm:
        case Sigusr1:
        case Sigalrm: {
            int sig = how == Sigterm ? SIGTERM : how == Sigusr1 ? SIGUSR1 : SIGALRM;
            kill(door.Pid, sig);
            EXPECT_EQ(door.Wait(2000), 128 + sig);
            EXPECT_TRUE(SameModes(pty.Modes(), before));
            break;
        }
        case Sigquit:
            // Its usual course (a core dump) follows, after the modes are back.
            kill(door.Pid, SIGQUIT);
            EXPECT_EQ(door.Wait(5000), 128 + SIGQUIT);
            EXPECT_TRUE(SameModes(pty.Modes(), before));
            break;
        }
    }
}

// A BBS that listens on a loopback port for the door to connect back.
TEST(DoorLines, TcpConnectBack) {
    TestSupport::LoopbackListener listener;
    ASSERT_NE(listener.Port, 0);
    TempDir dir;
    dir.Write("DORINFO1.DEF", DropFileText);
    Door door;
    door.Start({{"BRIMLET_COM1=tcp:127.0.0.1:" + std::to_string(listener.Port)}, -1, -1, -1, ""},
               dir.Path);
    int bbs = listener.Accept(10000);
    ASSERT_GE(bbs, 0);
    std::string screen = ReadUntilMenu(bbs);
    EXPECT_NE(screen.find(MenuWait), std::string::npos);
    close(bbs); // the caller drops
    EXPECT_EQ(door.Wait(5000), 0);
}

// A caller's socket with the telnet and UTF-8 options: the negotiation comes
// first, the screen arrives as valid UTF-8, a telnet Enter is one CR.
TEST(DoorLines, TelnetUtf8SocketShowsTheBannerInUtf8) {
    TempDir dir;
    dir.Write("DORINFO1.DEF", DropFileText);
    SocketPair pair;
    Door door;
    door.Start({{"BRIMLET_COM1=fd:3,telnet,utf8"}, -1, -1, pair.Door, ""}, dir.Path);
    std::string screen = ReadUntilMenu(pair.Caller);
    const std::string greeting("\xFF\xFB\x01\xFF\xFB\x03\xFF\xFB\x00\xFF\xFD\x03\xFF\xFD\x00", 15);
    ASSERT_EQ(screen.rfind(greeting, 0), 0u);
    std::string text = screen.substr(greeting.size());
    // Well-formed UTF-8 throughout, with the PC's block and box characters.
    size_t wide = 0;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = text[i];
        int n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 0;
        ASSERT_NE(n, 0) << "byte " << i;
        for (int k = 1; k < n; k++)
            ASSERT_EQ(text[i + size_t(k)] & 0xC0, 0x80) << "byte " << i;
        if (n > 1) wide++;
        i += size_t(n);
    }
    EXPECT_GT(wide, 100u);
    // Enter as a telnet client sends it leaves the menu (CR NUL is one CR).
    WriteAll(pair.Caller, std::string("\r\0", 2));
    EXPECT_EQ(WaitReading(door, pair.Caller, 20000), 0);
}

// A caller who stops reading: the door's sends time out and are dropped, so
// it still reaches its menu, takes the key and ends.
TEST(DoorLines, ACallerWhoStopsReadingDoesNotHangTheDoor) {
    TempDir dir;
    dir.Write("DORINFO1.DEF", DropFileText);
    SocketPair pair;
    int small = 4096;
    setsockopt(pair.Door, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.Caller, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    Door door;
    door.Start({{"BRIMLET_COM1=fd:3"}, -1, -1, pair.Door, ""}, dir.Path);
    WriteAll(pair.Caller, "q"); // typed ahead; the caller never reads
    EXPECT_EQ(door.Wait(30000), 0);
}

// The caller's line as a packet socket, where every write of the door is one
// record: the banner, the wall and the menu come in a few whole writes, and a
// key's echo is the first byte of the next one.
TEST(DoorLines, TheMainScreenComesInAFewWholeWrites) {
    TempDir dir;
    dir.Write("DORINFO1.DEF", DropFileText);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    Door door;
    door.Start({{"BRIMLET_COM1=fd:3"}, -1, -1, sv[0], ""}, dir.Path);
    close(sv[0]);
    // One record, or "" when none comes within ms.
    auto record = [&](int ms) {
        pollfd p{sv[1], POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return std::string();
        char buf[65536];
        ssize_t n = recv(sv[1], buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    };
    int writes = 0;
    std::string all;
    while (all.find(MenuWait) == std::string::npos) {
        std::string r = record(10000);
        if (r.empty()) break;
        writes++;
        all += r;
    }
    ASSERT_NE(all.find(MenuWait), std::string::npos);
    EXPECT_GT(all.size(), 4000u);
    EXPECT_LE(writes, 20);
    while (!record(300).empty()) {
    }

    WriteAll(sv[1], "z"); // not a menu key: echoed, then wiped
    std::string answer = record(5000);
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], 'z');
    close(sv[1]);
    EXPECT_EQ(door.Wait(10000), 0);
}

// SIGHUP to a door on a socket line is loss of carrier too: exit code 0.
TEST(DoorLines, SighupOnASocketLineEndsWithZero) {
    TempDir dir;
    dir.Write("DORINFO1.DEF", DropFileText);
    SocketPair pair;
    Door door;
    door.Start({{"BRIMLET_COM1=fd:3"}, -1, -1, pair.Door, ""}, dir.Path);
    ASSERT_NE(ReadUntilMenu(pair.Caller).find(MenuWait), std::string::npos);
    kill(door.Pid, SIGHUP);
    EXPECT_EQ(door.Wait(5000), 0);
}
