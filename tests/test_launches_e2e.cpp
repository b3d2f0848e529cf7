// Every recorded launch in tests/fixtures/launches (one file each; the format
// is in the README there), replayed: the descriptors, drop files,
// environment, folder and session exactly as that BBS gave them, the built
// door, the BBS's pump and a caller. The caller must get the door's screen and
// nothing of the sysop's, leave a one-liner under an alias (the bytes that
// follow the caller's Enter never answer the alias question), and the
// hang-up must end the door at once; no byte may reach a descriptor that is
// not the caller's, nor the machine's serial ports or console.
#include "tests/support/door_launch.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_io.h"
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

const char *const FakeTimeLibrary = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
const std::string Fixtures = std::string(BRIMLET_SOURCE_DIR) + "/tests/fixtures/";
const std::string LaunchFolder = Fixtures + "launches/";

// One recorded launch, as its file gives it.
struct Launch {
    std::string Name;
    std::map<std::string, std::vector<std::string>> Keys; // key: its values, in order

    std::string One(const std::string &key) const {
        auto it = Keys.find(key);
        return it == Keys.end() || it->second.empty() ? "" : it->second.back();
    }
    const std::vector<std::string> &All(const std::string &key) const {
        static const std::vector<std::string> none;
        auto it = Keys.find(key);
        return it == Keys.end() ? none : it->second;
    }
};

std::string Trimmed(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r"), b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

Launch ReadLaunch(const std::string &name) {
    Launch launch;
    launch.Name = name;
    std::istringstream in(ReadFileBytes(LaunchFolder + name + ".launch"));
    for (std::string line; std::getline(in, line);) {
        std::string t = Trimmed(line);
        if (t.empty() || t[0] == '#') continue;
        size_t colon = t.find(':');
        if (colon == std::string::npos) {
            ADD_FAILURE() << name << ": a line that is no \"key: value\": " << t;
            continue;
        }
        launch.Keys[Trimmed(t.substr(0, colon))].push_back(Trimmed(t.substr(colon + 1)));
    }
    // A key the replay does not know would be a recorded fact left unplayed.
    static const std::vector<std::string> known = {
        "bbs",    "argv",   "environment",  "env",    "cwd",       "session",
        "fd",     "pty",    "connect-back", "drop",   "enter",     "pump-output",
        "caller", "telnet", "hangup",       "sighup", "time-left", "author"};
    for (const auto &[key, values] : launch.Keys)
        if (std::find(known.begin(), known.end(), key) == known.end())
            ADD_FAILURE() << name << ": the replay knows no key \"" << key << "\"";
    return launch;
}

std::vector<std::string> LaunchNames() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(LaunchFolder, error))
        if (entry.path().extension() == ".launch") names.push_back(entry.path().stem());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

void ReplaceAll(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

// "CR", "CR NUL", "CR LF" as bytes.
std::string Bytes(const std::string &names) {
    std::string out;
    for (const std::string &w : Words(names)) {
        if (w == "CR") out += '\r';
        if (w == "NUL") out += '\0';
        if (w == "LF") out += '\n';
    }
    return out;
}

// One descriptor the BBS hands the door, and the BBS's side of it.
struct Descriptor {
    std::string Kind;
    int DoorEnd = -1; // what the door gets
    int BbsEnd = -1;  // the other end the test holds (a socket's peer, a pipe's reader)
};

// The BBS of one launch: its folders, its descriptors, the door it started
// and the caller at the other end.
struct Replay {
    const Launch &L;
    TempDir Root{"brimlet-launch"};
    std::string Drop, Wall, SnapshotPath, LogPath;
    std::unique_ptr<Pty> Line;     // the pty the BBS pumps
    std::unique_ptr<Pty> Terminal; // the BBS's own terminal
    std::unique_ptr<Pty> StandIn;
    std::unique_ptr<LoopbackListener> Back; // connect-back
    std::vector<std::unique_ptr<LoopbackListener>> Listeners;
    std::map<int, Descriptor> Fds;
    termios LineModesBefore{};
    pid_t Pid = -1;
    int Status = -1;
    int Caller = -1; // the caller's end of the caller's line (-1: a local session)
    bool CallerOnPty = false;
    std::string Got;                      // what the caller received, after the pump
    std::string Enter;                    // the caller's Enter, as the door's line carries it
    std::map<int, std::string> Elsewhere; // bytes that reached another descriptor
    // The door's clock of the time of day, moved by the test (libfaketime):
    // the offset from the real clock, in seconds, is in this file.
    bool FakeClock = false;
    std::string ClockFile;
    uint64_t StartedAtSeconds = 0; // the real time just before the door started

    explicit Replay(const Launch &launch) : L(launch) {
        Drop = Root.Path + "/node";
        Wall = Root.Path + "/wall";
        SnapshotPath = Root.Path + "/screen.snapshot";
        LogPath = Root.Path + "/bbs.log";
        std::filesystem::create_directories(Drop);
        std::filesystem::create_directories(Wall);
        Enter = Bytes(L.One("enter"));
    }

    std::string Expand(std::string text) const {
        ReplaceAll(text, "{door}", BRIMLET_BINARY);
        ReplaceAll(text, "{drop}", Drop);
        ReplaceAll(text, "{wall}", Wall);
        ReplaceAll(text, "{root}", Root.Path);
        ReplaceAll(text, "{port}", Back ? std::to_string(Back->Port) : "0");
        return text;
    }

    void WriteDropFiles() {
        for (const std::string &d : L.All("drop")) {
            std::vector<std::string> w = Words(d);
            ASSERT_EQ(w.size(), 2u) << "drop: " << d;
            std::string bytes = ReadFileBytes(Fixtures + w[1]);
            ASSERT_FALSE(bytes.empty()) << Fixtures + w[1];
            WriteFileBytes(Drop + "/" + w[0], bytes);
        }
    }

    // The descriptors as the launch lists them.
    void MakeDescriptors() {
        for (const std::string &f : L.All("fd")) {
            std::vector<std::string> w = Words(f);
            ASSERT_GE(w.size(), 2u) << "fd: " << f;
            int number = std::stoi(w[0]);
            std::string kind = w[1] + (w.size() > 2 ? " " + w[2] : "");
            Descriptor d;
            d.Kind = kind;
            if (kind == "pty") {
                if (!Line) {
                    Line = std::make_unique<Pty>();
                    if (L.One("pty") == "raw") {
                        int slave = open(Line->SlavePath.c_str(), O_RDWR | O_NOCTTY);
                        termios t{};
                        tcgetattr(slave, &t);
                        cfmakeraw(&t);
                        tcsetattr(slave, TCSANOW, &t);
                        close(slave);
                    }
                    winsize size{};
                    size.ws_row = 24;
                    size.ws_col = 80;
                    ioctl(Line->Master, TIOCSWINSZ, &size);
                    LineModesBefore = Line->Modes();
                }
                d.DoorEnd = open(Line->SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            } else if (kind == "terminal") {
                if (!Terminal) {
                    Terminal = std::make_unique<Pty>();
                    winsize size{};
                    size.ws_row = 25;
                    size.ws_col = 80;
                    ioctl(Terminal->Master, TIOCSWINSZ, &size);
                }
                d.DoorEnd = open(Terminal->SlavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            } else if (kind == "socket caller") {
                int sv[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
                d.DoorEnd = sv[0]; // the BBS keeps its copy open as well
                d.BbsEnd = sv[1];  // the caller's telnet client
            } else if (kind == "socket relay") {
                auto relay = std::make_unique<LoopbackListener>();
                ASSERT_NE(relay->Port, 0);
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(uint16_t(relay->Port));
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
                d.DoorEnd = fd;
                d.BbsEnd = relay->Accept(5000); // the BBS's end of its relay
                ASSERT_GE(d.BbsEnd, 0);
                Listeners.push_back(std::move(relay));
            } else if (kind == "listener") {
                auto listener = std::make_unique<LoopbackListener>();
                d.DoorEnd = fcntl(listener->Fd, F_DUPFD_CLOEXEC, 3);
                Listeners.push_back(std::move(listener));
            } else if (kind == "devnull") {
                d.DoorEnd = open("/dev/null", O_RDWR | O_CLOEXEC);
            } else if (kind == "log") {
                d.DoorEnd = open(LogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
            } else if (kind == "pipe") {
                int p[2];
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
                d.DoorEnd = p[1];
                d.BbsEnd = p[0];
            } else {
                FAIL() << "unknown descriptor kind: " << f;
            }
            ASSERT_GE(d.DoorEnd, 0) << f;
            Fds[number] = d;
        }
    }

    void Start() {
        auto oneOf = [&](const std::string &key, std::vector<std::string> values) {
            ASSERT_NE(std::find(values.begin(), values.end(), L.One(key)), values.end())
                << key << ": " << L.One(key);
        };
        oneOf("enter", {"CR", "CR NUL", "CR LF"});
        oneOf("telnet", {"on", "off"});
        oneOf("pty", {"", "raw", "cooked"});
        oneOf("pump-output", {"", "as-is", "lf-crlf"});
        oneOf("connect-back", {"", "yes", "no"});
        if (::testing::Test::HasFatalFailure()) return;
        WriteDropFiles();
        if (L.One("connect-back") == "yes") Back = std::make_unique<LoopbackListener>();
        MakeDescriptors();
        if (::testing::Test::HasFatalFailure()) return;

        DoorLaunch launch;
        std::vector<std::string> argv = Words(L.One("argv"));
        ASSERT_FALSE(argv.empty()) << "no argv";
        for (size_t i = 0; i < argv.size(); i++) {
            if (argv[i] == "-c") {
                // A shell's -c takes the rest of the line as its one word.
                std::string rest;
                for (size_t j = i + 1; j < argv.size(); j++)
                    rest += (rest.empty() ? "" : " ") + Expand(argv[j]);
                launch.Argv.push_back("-c");
                launch.Argv.push_back(rest);
                break;
            }
            launch.Argv.push_back(Expand(argv[i]));
        }
        if (L.One("environment") == "bbs") {
            launch.Env = HostEnvironment();
            std::erase_if(launch.Env,
                          [](const std::string &e) { return e.rfind("TERM=", 0) == 0; });
        } else {
            ASSERT_EQ(L.One("environment"), "only");
        }
        for (const std::string &e : L.All("env"))
            SetEnvEntry(launch.Env, Expand(e));
        SetEnvEntry(launch.Env, "BRIMLET_SNAPSHOT=" + SnapshotPath);
        SetEnvEntry(launch.Env, "BRIMLET_SPEAKER=off");
        if (FakeClock) {
            ClockFile = Root.Path + "/clock";
            WriteFileBytes(ClockFile, "+0\n");
            SetEnvEntry(launch.Env, std::string("LD_PRELOAD=") + FakeTimeLibrary);
            SetEnvEntry(launch.Env, "FAKETIME_TIMESTAMP_FILE=" + ClockFile);
            SetEnvEntry(launch.Env, "FAKETIME_NO_CACHE=1");
            SetEnvEntry(launch.Env, "FAKETIME_DONT_FAKE_MONOTONIC=1");
            // A door built with the address sanitizer wants its runtime first.
            const char *asan = getenv("ASAN_OPTIONS");
            SetEnvEntry(launch.Env, std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                        (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
        }
        launch.Cwd = Expand(L.One("cwd"));

        std::string session = L.One("session");
        ASSERT_TRUE(session == "leader" || session == "bbs") << session;
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        auto at = [&](int n) { return Fds.count(n) ? Fds[n].DoorEnd : devnull; };
        if (session == "leader") {
            ASSERT_TRUE(Line) << "a session the door leads needs a pty";
            for (auto &[n, d] : Fds)
                if (d.Kind == "pty") {
                    launch.Terminal = d.DoorEnd;
                    break;
                }
        } else {
            launch.NewSession = true; // no controlling terminal
        }
        launch.Stdin = at(0);
        launch.Stdout = at(1);
        launch.Stderr = at(2);
        for (auto &[n, d] : Fds)
            if (n > 2) launch.Fds.push_back({n, d.DoorEnd});
        launch.CloseOthers = true;
        std::string hangupSignal = L.One("sighup");
        ASSERT_TRUE(hangupSignal == "" || hangupSignal == "default" || hangupSignal == "ignored" ||
                    hangupSignal == "blocked")
            << "sighup: " << hangupSignal;
        if (hangupSignal == "ignored") launch.IgnoredSignals = {SIGHUP};
        if (hangupSignal == "blocked") launch.BlockedSignals = {SIGHUP};
        if (StandInsWork()) {
            StandIn = std::make_unique<Pty>();
            StandInForDevices(launch, StandIn->SlavePath);
        }
        StartedAtSeconds = uint64_t(time(nullptr));
        Pid = LaunchDoor(launch);
        close(devnull);
        // The door has its copies; the BBS keeps only the caller's socket it
        // handed over (and its own listeners).
        for (auto &[n, d] : Fds)
            if (d.Kind != "socket caller") {
                close(d.DoorEnd);
                d.DoorEnd = -1;
            }

        std::string caller = L.One("caller");
        if (caller == "pty") {
            ASSERT_TRUE(Line);
            Caller = Line->Master;
            CallerOnPty = true;
        } else if (caller == "connect-back") {
            ASSERT_TRUE(Back);
            Caller = Back->Accept(10000);
            ASSERT_GE(Caller, 0) << "the door never connected back";
        } else if (caller.rfind("fd ", 0) == 0) {
            int n = std::stoi(caller.substr(3));
            ASSERT_TRUE(Fds.count(n)) << caller;
            Caller = Fds[n].BbsEnd;
        } else {
            ASSERT_EQ(caller, "none");
        }
    }

    // What the pump hands the caller of the door's output.
    void Pump(int ms) {
        if (Caller < 0) {
            usleep(useconds_t(ms) * 1000);
            return;
        }
        std::string bytes = ReadFor(Caller, ms);
        if (CallerOnPty && L.One("pump-output") == "lf-crlf") ReplaceAll(bytes, "\n", "\r\n");
        Got += bytes;
    }

    // The local screen as the snapshot holds it.
    Screen Local() const {
        std::string bytes = ReadFileBytes(SnapshotPath);
        Screen s;
        s.Cells.assign(bytes.begin(), bytes.end());
        return s;
    }
    bool LocalShows(const std::string &text) const {
        Screen s = Local();
        if (!s.Valid()) return false;
        for (int row = 1; row <= 25; row++)
            if (s.Text(row).find(text) != std::string::npos) return true;
        return false;
    }

    // Waits until the caller got marker (or, in a local session, the local
    // screen shows screenText).
    bool WaitFor(const std::string &marker, const std::string &screenText, int ms = 10000) {
        return WaitWhilePumping(
            [&] {
                return Caller >= 0 ? Got.find(marker) != std::string::npos : LocalShows(screenText);
            },
            ms, [this](int step) { Pump(step); });
    }
    // Keys from the caller, or from the sysop's keyboard in a local session.
    void Send(const std::string &keys) {
        if (Caller >= 0)
            WriteAll(Caller, keys);
        else if (Terminal)
            WriteAll(Terminal->Master, keys);
    }
    int WaitExit(int ms = 10000) {
        return WaitExitWhilePumping(Pid, Status, ms, [this](int step) { Pump(step); });
    }

    // Bytes that reached the descriptors that are not the caller's line.
    void CollectElsewhere() {
        for (auto &[n, d] : Fds)
            if (d.BbsEnd >= 0 && d.BbsEnd != Caller) Elsewhere[n] += ReadFor(d.BbsEnd, 50);
        if (Line && !CallerOnPty) Elsewhere[-1] += ReadFor(Line->Master, 50);
        if (StandIn) Elsewhere[-2] += ReadFor(StandIn->Master, 50);
    }

    // The door's time of day moves to second 30 of the minute that lies
    // minutes after the one it started in.
    void SetClockAfter(int minutes) {
        uint64_t target = (StartedAtSeconds / 60 + uint64_t(minutes)) * 60 + 30;
        long offset = long(target) - long(time(nullptr));
        WriteFileBytes(ClockFile, (offset >= 0 ? "+" : "") + std::to_string(offset) + "\n");
    }
    bool Running() {
        if (Status >= 0) return false;
        int st;
        if (waitpid(Pid, &st, WNOHANG) != Pid) return true;
        Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }

    // The caller hangs up, as the launch says the BBS tells the door.
    void HangUp() {
        std::string how = L.One("hangup");
        if (how == "sighup") {
            kill(Pid, SIGHUP);
        } else if (how == "eof") {
            ASSERT_GE(Caller, 0);
            shutdown(Caller, SHUT_RDWR);
        } else if (how == "close-pty") {
            ASSERT_TRUE(Line);
            Caller = -1;
            Line->HangUp();
        } else {
            FAIL() << "unknown hangup: " << how;
        }
    }

    ~Replay() {
        KillIfRunning(Pid, Status);
        for (auto &[n, d] : Fds) {
            if (d.DoorEnd >= 0) close(d.DoorEnd);
            if (d.BbsEnd >= 0) close(d.BbsEnd);
        }
        if (Back && Caller >= 0 && L.One("caller") == "connect-back") close(Caller);
    }
};

std::string TestName(const std::string &name) {
    std::string out;
    for (char c : name)
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

class Replayed : public ::testing::TestWithParam<std::string> {};

// The caller leaves a one-liner under an alias; only the session reaches the
// caller, and the door gives the line back as it found it.
TEST_P(Replayed, TheCallerSignsTheWallWithAnAlias) {
    Launch launch = ReadLaunch(GetParam());
    Replay r(launch);
    r.Start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(r.WaitFor("\x1b[24;1H", "to quit", 15000))
        << "no menu; the caller got: " << r.Got << "\nthe log: " << ReadFileBytes(r.LogPath);
    r.Send("e");
    ASSERT_TRUE(r.WaitFor("\x1b[53D", "Enter Your One-Liner"));
    r.Send("Replayed launch" + r.Enter);
    ASSERT_TRUE(r.WaitFor("(a/R)", "(a/R)"));
    // Whatever the line carries after the CR has arrived before the caller
    // answers; it must not have answered for the caller.
    r.Pump(300);
    r.Send("a");
    ASSERT_TRUE(r.WaitFor("Enter your ALIAS to use", "Enter your ALIAS to use"))
        << "the alias question was answered before the caller's key";
    r.Send("Night Owl" + r.Enter);
    ASSERT_TRUE(r.WaitFor("Press any Key to continue", "Press any Key to continue"));
    r.Send(" ");
    EXPECT_EQ(r.WaitExit(), 0);
    r.CollectElsewhere();

    std::string wall = ReadFileBytes(r.Wall + "/brimlet.his");
    EXPECT_EQ(wall.substr(0, wall.find("\r\n", wall.find("\r\n") + 2)),
              "Night Owl\r\nReplayed launch");
    if (r.Caller >= 0) {
        if (launch.One("telnet") == "on") {
            EXPECT_EQ(r.Got.substr(0, 1), "\xff") << "no telnet negotiation";
        } else {
            EXPECT_EQ(r.Got.substr(0, FirstScreen.size()), FirstScreen)
                << "the session does not open the screen";
        }
        for (const char *sysop : {"brimlet:", "\x1b[?1049h", "Com Port", "\x1b]", "\xe2\x94"})
            EXPECT_EQ(r.Got.find(sysop), std::string::npos)
                << "the caller got the sysop's \"" << sysop << "\"";
        if (launch.One("telnet") == "off") {
            EXPECT_EQ(r.Got.find('\xff'), std::string::npos) << "telnet on a line without it";
        }
    } else {
        Screen s = r.Local();
        ASSERT_TRUE(s.Valid());
        EXPECT_EQ(s.Text(25, 60, 64), "Local") << s.Dump();
    }
    for (const auto &[n, bytes] : r.Elsewhere)
        EXPECT_EQ(bytes, "") << "bytes on "
                             << (n == -1   ? "the BBS's pty"
                                 : n == -2 ? "a serial port or the console"
                                           : "descriptor " + std::to_string(n));
    if (r.Line && r.CallerOnPty) {
        termios after = r.Line->Modes();
        EXPECT_EQ(after.c_lflag, r.LineModesBefore.c_lflag) << "the pty's modes were not put back";
        EXPECT_EQ(after.c_iflag, r.LineModesBefore.c_iflag);
        EXPECT_EQ(after.c_oflag, r.LineModesBefore.c_oflag);
    }
}

// The caller hangs up at the menu, as the BBS tells it: the door ends at
// once, with the session's exit code.
TEST_P(Replayed, TheHangUpEndsTheDoor) {
    Launch launch = ReadLaunch(GetParam());
    Replay r(launch);
    r.Start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(r.WaitFor("\x1b[24;1H", "to quit", 15000)) << "no menu; the caller got: " << r.Got;
    r.HangUp();
    if (HasFatalFailure()) return;
    uint64_t at = NowMs();
    int code = r.WaitExit(5000);
    EXPECT_LT(NowMs() - at, 3000u) << "the door went on after the hang-up";
    EXPECT_EQ(code, launch.One("caller") == "none" ? 128 + SIGHUP : 0);
}

// The door takes the time left the launch's drop files give: the door's
// time of day (libfaketime) is moved on a minute at a time while the caller
// types in the one-liner field, so the session is never idle; it still runs
// one minute before its time is up and ends at the key after it is.
TEST_P(Replayed, TheDoorTakesTheTimeLeft) {
    Launch launch = ReadLaunch(GetParam());
    ASSERT_EQ(access(FakeTimeLibrary, R_OK), 0) << FakeTimeLibrary << " (libfaketime) is missing";
    int minutes = std::stoi(launch.One("time-left"));
    ASSERT_GT(minutes, 1);
    Replay r(launch);
    r.FakeClock = true;
    r.Start();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(r.WaitFor("\x1b[24;1H", "to quit", 15000)) << "no menu; the caller got: " << r.Got;
    r.Send("e");
    ASSERT_TRUE(r.WaitFor("\x1b[53D", "Enter Your One-Liner"));
    if (uint64_t(time(nullptr)) / 60 != r.StartedAtSeconds / 60)
        GTEST_SKIP() << "the door started across a minute's turn: its start minute is unsure";
    // One minute on, then a key the door answers (a letter, then its
    // Backspace), so no pass of the watchdog ever sees two minutes idle.
    auto minuteOn = [&](int minute) {
        r.SetClockAfter(minute);
        size_t before = r.Got.size();
        r.Send(minute % 2 ? "a" : "\b");
        if (r.Caller < 0) {
            usleep(20000); // a local session's echo is on the local screen only
            return r.Running();
        }
        uint64_t deadline = NowMs() + 5000;
        while (r.Got.size() == before && r.Running() && NowMs() < deadline)
            r.Pump(2);
        return r.Got.size() > before;
    };
    for (int minute = 1; minute < minutes; minute++)
        ASSERT_TRUE(minuteOn(minute))
            << "the session ended " << minutes - minute
            << " minutes before its time was up (exit code " << r.Status << ")";
    ASSERT_TRUE(r.Running());
    minuteOn(minutes);
    EXPECT_EQ(r.WaitExit(3000), 0) << "the session went on after its time was up";
}

INSTANTIATE_TEST_SUITE_P(Launches, Replayed, ::testing::ValuesIn(LaunchNames()),
                         [](const auto &info) { return TestName(info.param); });

} // namespace
