// Two boards on one machine share a wall over echomail, with the real parts a
// sysop runs: each board has its own FTN set-up (crashmail as the tosser with
// a *.msg area, binkd as the mailer on a loopback port) and its own wall
// folder, and the built door runs over a socket pair. A one-liner saved on
// the first board shows on the second's wall after the first scans and polls
// and the second tosses, and back; the same message tossed twice shows once;
// hostile messages sent through the tosser are cleaned or skipped.
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/ftn_message.h"
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

const char *const Crashmail = "/usr/bin/crashmail";
const char *const Crashwrite = "/usr/bin/crashwrite";
const char *const Binkd = "/usr/sbin/binkd";
const std::string AreaTag = "BRIMLET.WALL";

// A loopback port for a binkd server that binds it later, held for the
// whole test. It is drawn at random below the kernel's range of ephemeral
// ports (32768 and up), which every outgoing connection of the other tests
// running at once draws from, so no client takes it meanwhile. The socket
// that found it free stays bound to it with SO_REUSEADDR and never listens:
// binkd, which binds its port with SO_REUSEADDR too, can still listen on it,
// but the plain bind by which any other test looks for a free port fails
// while it is held. So two tests running at once never draw the same port,
// and a poll always reaches this test's own binkd, never another test's
// board; the two boards of one test get two ports too.
class HeldPort {
  public:
    HeldPort() {
        static std::mt19937 random{std::random_device{}()};
        while (Port == 0) {
            int port = std::uniform_int_distribution<int>(20000, 32000)(random);
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(uint16_t(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            int on = 1;
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
                fd_ = fd;
                Port = port;
            } else {
                close(fd);
            }
        }
    }
    ~HeldPort() { close(fd_); }
    HeldPort(const HeldPort &) = delete;
    HeldPort &operator=(const HeldPort &) = delete;
    int Port = 0;

  private:
    int fd_ = -1;
};

bool PortAnswers(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Starts a program with its output in logPath; its process id.
pid_t Spawn(const std::vector<std::string> &args, const std::string &logPath,
            const std::string &cwd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs a program to its end (killed after timeout): its exit code, or -1.
int RunTool(const std::vector<std::string> &args, const std::string &logPath,
            const std::string &cwd, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    pid_t pid = Spawn(args, logPath, cwd);
    if (pid < 0) return -1;
    auto end = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The set-up of a board as the sysop's guide shows it: docs/echomail/board-a and
// board-b hold each board's crashmail.prefs, binkd.cfg and brimlet.ftn. A
// test board runs them as they are, with only the places moved into the
// test's folder (/etc/ftn, /var/spool/ftn and /var/log/ftn) and the binkd
// port and the other board's host given as loopback ports.
std::string Recipe(const std::string &board, const std::string &file) {
    return ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) + "/docs/echomail/" + board + "/" + file);
}

void ReplaceAll(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// One board: its FTN set-up (crashmail, binkd, the echo area as a *.msg
// folder) beside the door's folders.
struct Board {
    DoorRun Door;
    std::string RecipeName, Ftn, Address, Name, Peer;
    int Port = 0, PeerPort = 0;

    std::string Area() const { return Ftn + "/spool/msg/brimlet.wall"; }
    std::string Inbound() const { return Ftn + "/spool/inbound"; }
    std::string Prefs() const { return Ftn + "/etc/crashmail.prefs"; }
    std::string Log() const { return Ftn + "/tools.log"; }
    std::string Logs() const {
        return ReadFileBytes(Log()) + ReadFileBytes(Ftn + "/log/crashmail.log") +
               ReadFileBytes(Ftn + "/log/binkd.log") +
               ReadFileBytes(Door.WallDir + "/brimecho.log");
    }

    // The recipe's file with the places of this test board.
    std::string Local(const std::string &file) const {
        std::string text = Recipe(RecipeName, file);
        ReplaceAll(text, "/etc/ftn", Ftn + "/etc");
        ReplaceAll(text, "/var/spool/ftn", Ftn + "/spool");
        ReplaceAll(text, "/var/log/ftn", Ftn + "/log");
        ReplaceAll(text, "iport 24554", "iport " + std::to_string(Port));
        for (const char *host : {"boarda.example.org:24554", "boardb.example.org:24554"})
            ReplaceAll(text, host, "127.0.0.1:" + std::to_string(PeerPort));
        return text;
    }

    void SetUp(const std::string &recipe, const std::string &address, const std::string &name,
               const std::string &peer, int port, int peerPort) {
        RecipeName = recipe;
        Ftn = Door.Root + "/ftn";
        Address = address;
        Name = name;
        Peer = peer;
        Port = port;
        PeerPort = peerPort;
        // The folders as the guide makes them: the door's user and the
        // tosser's share a group, and everything runs with umask 002.
        for (const char *d : {"etc", "log", "spool/inbound", "spool/outbound", "spool/tmp",
                              "spool/packets", "spool/msg/bad", "spool/msg/brimlet.wall"})
            fs::create_directories(Ftn + "/" + d);
        WriteFileBytes(Prefs(), Local("crashmail.prefs"));
        WriteFileBytes(Ftn + "/etc/binkd.cfg", Local("binkd.cfg"));
        // Each board has a wall already, with its sysop's greeting.
        Door.WriteWallLines({"SYSOP", "Welcome to " + name});
        WriteFileBytes(Door.WallDir + "/brimlet.ftn", Local("brimlet.ftn"));
        chmod((Door.WallDir + "/brimlet.ftn").c_str(), 0644);
    }

    int Crash(const std::vector<std::string> &words) {
        std::vector<std::string> args = {Crashmail, "SETTINGS", Prefs()};
        args.insert(args.end(), words.begin(), words.end());
        return RunTool(args, Log(), Ftn);
    }
    // The *.msg files of the area.
    std::vector<StoredMessage> Messages() const {
        std::vector<StoredMessage> all;
        for (const auto &e : fs::directory_iterator(Area())) {
            StoredMessage m;
            if (e.path().extension() == ".msg" && DecodeMessage(ReadFileBytes(e.path()), m))
                all.push_back(m);
        }
        return all;
    }
};

// Waits until everything binkd took in for the board is tossed: no packet
// left in its inbound and no crashmail running on its settings (crashmail
// holds crashmail.prefs.busy while it runs). binkd gives a packet its name
// in the inbound before the session ends, so before the poll that brought
// it returns, and runs the toss by its exec line after the session;
// crashmail removes the packet once its messages are in the area.
bool WaitTossed(const Board &b, int ms = 30000) {
    auto tossed = [&] {
        if (fs::exists(b.Prefs() + ".busy")) return false;
        for (const auto &e : fs::directory_iterator(b.Inbound()))
            if (e.path().extension() == ".pkt") return false;
        return true;
    };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(10)))
        if (tossed()) return true;
    return tossed();
}

// A caller on the board's door leaves a one-liner under the drop file's name.
void SaveOneLiner(Board &b, const std::string &first, const std::string &last,
                  const std::string &text) {
    DoorRun door;
    DropFile drop;
    drop.FirstName = first;
    drop.LastName = last;
    door.WriteDropFile(drop);
    door.StartWithArgs({door.DropDir, b.Door.WallDir});
    ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
    door.Send("e" + text + "\r");
    ASSERT_TRUE(door.WaitFor("(a/R)"));
    door.Send("R");
    ASSERT_TRUE(door.WaitFor(AnyKey));
    door.Send(" ");
    ASSERT_EQ(door.WaitExit(), 0) << door.Diagnostics();
}

// A caller looks at the wall and at who wrote what; the W view's screen.
Screen LookAtWall(Board &b, const std::string &first, const std::string &expectTop) {
    DoorRun door;
    DropFile drop;
    drop.FirstName = first;
    door.WriteDropFile(drop);
    door.StartWithArgs({door.DropDir, b.Door.WallDir});
    Screen wall = door.WaitForScreen(
        [&](const Screen &s) { return s.Text(9, 3, 2 + int(expectTop.size())) == expectTop; });
    EXPECT_EQ(wall.Text(9, 3, 2 + int(expectTop.size())), expectTop)
        << wall.Dump() << ReadFileBytes(b.Door.WallDir + "/brimecho.log") << ReadFileBytes(b.Log());
    EXPECT_TRUE(WaitMenu(door));
    size_t menu = door.Received().size();
    door.Send("w");
    EXPECT_TRUE(door.WaitFor(AnyKey, 10000ms, menu));
    Screen who = door.WaitForScreen(
        [&](const Screen &s) { return s.Text(22, 1, 80).find(AnyKey) != std::string::npos; });
    door.Send(" ");
    EXPECT_TRUE(WaitMenu(door, 2));
    door.Send("q");
    EXPECT_EQ(door.WaitExit(), 0);
    return who;
}

void SavePicture(const Screen &s, const std::string &name) {
    const char *dir = std::getenv("BRIMLET_TEST_PNG_DIR");
    if (!dir || !s.Valid()) return;
    std::string raw = std::string(dir) + "/" + name + ".snap";
    WriteFileBytes(raw, std::string(s.Cells.begin(), s.Cells.end()));
    RunTool({BRIMLET_SNAPSHOT_PNG, raw, std::string(dir) + "/" + name + ".png"}, raw + ".log", dir);
}

struct EchoMailEndToEnd : ::testing::Test {
    HeldPort PortA, PortB;
    Board A, B;
    pid_t server = -1;
    mode_t savedMask = 0; // the boards' umask is theirs alone: later tests get the old one

    void SetUp() override {
        savedMask = umask(002);
        signal(SIGPIPE, SIG_IGN);
        for (const char *tool : {Crashmail, Crashwrite, Binkd})
            ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: bash scripts/install-deps.sh";
        A.SetUp("board-a", "2:5020/1", "RUSTY", "2:5020/2", PortA.Port, PortB.Port);
        B.SetUp("board-b", "2:5020/2", "ATTIC", "2:5020/1", PortB.Port, PortA.Port);
    }
    void TearDown() override {
        StopServer();
        umask(savedMask);
    }

    void StopServer() {
        if (server > 0) {
            kill(server, SIGTERM);
            int status;
            waitpid(server, &status, 0);
        }
        server = -1;
    }

    // from scans its area and polls to, which answers on its binkd port,
    // running from / as Debian's binkd service does, and tosses what came by
    // its own exec line.
    void Carry(Board &from, Board &to) {
        ASSERT_EQ(from.Crash({"SCAN"}), 0) << from.Logs();
        server = Spawn({Binkd, "-s", to.Ftn + "/etc/binkd.cfg"}, to.Log(), "/");
        ASSERT_GT(server, 0);
        for (int i = 0; i < 500 && !PortAnswers(to.Port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(PortAnswers(to.Port)) << to.Logs();
        ASSERT_EQ(RunTool({Binkd, "-p", "-P", to.Address, from.Ftn + "/etc/binkd.cfg"}, from.Log(),
                          from.Ftn),
                  0)
            << from.Logs();
        // binkd ends well even when it could not call; a packet it sent is
        // removed from the packets folder once the other side has it.
        for (const auto &e : fs::directory_iterator(from.Ftn + "/spool/packets"))
            ASSERT_NE(e.path().extension(), ".pkt")
                << "the poll of " << to.Address << " sent nothing\n"
                << from.Logs() << to.Logs();
        bool tossed = WaitTossed(to);
        StopServer();
        ASSERT_TRUE(tossed) << "binkd at " << to.Address << " did not toss\n"
                            << from.Logs() << to.Logs();
    }
};

const char *const Crashmaint = "/usr/bin/crashmaint";
const char *const Strace = "/usr/bin/strace";

// A caller starts a save of text on the board, through wrapper (such as
// strace killing the door at a system call) when one is given; whether the
// door showed the save as done.
bool TrySave(Board &b, const std::string &text, const std::vector<std::string> &wrapper = {},
             const std::string &first = "JOHN") {
    DoorRun door;
    DropFile drop;
    drop.FirstName = first;
    drop.LastName = "SMITH";
    door.WriteDropFile(drop);
    DoorRunOptions options;
    options.Wrapper = wrapper;
    door.StartWithArgs({door.DropDir, b.Door.WallDir}, options);
    // A save without a wrapper is meant to succeed: when it does not, the
    // step it stopped at and the door's output go to the test's log.
    auto failed = [&](const char *step) {
        if (wrapper.empty())
            std::cerr << "the save of \"" << text << "\" stopped " << step << "\n"
                      << door.Diagnostics() << "\n";
        return false;
    };
    if (!WaitMenu(door)) return failed("before the menu");
    door.Send("e" + text + "\r");
    if (!door.WaitFor("(a/R)")) return failed("before the save question");
    door.Send("R");
    bool saved = false;
    for (int i = 0; i < 100 && !saved; i++) { // the save screen, or a door stopped
        saved = door.WaitFor(AnyKey, 100ms);
        if (!saved && !door.Running()) break;
    }
    if (saved) door.Send(" ");
    door.WaitExit();
    return saved || failed("before the save screen");
}

// A caller comes and goes: the door loads the wall (and with it looks at the
// area) and ends.
void Look(Board &b) {
    DoorRun door;
    door.WriteDropFile(DropFile{});
    door.StartWithArgs({door.DropDir, b.Door.WallDir});
    ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
    door.Send("q");
    ASSERT_EQ(door.WaitExit(), 0) << door.Diagnostics();
}

// How many messages of the board's area hold text as a line: written here
// (Local) or come from elsewhere.
int CountIn(const Board &b, const std::string &text, bool local) {
    int n = 0;
    for (const StoredMessage &m : b.Messages()) {
        if (bool(m.Attributes & MsgLocal) != local) continue;
        for (const std::string &line : TextLines(m.Text))
            n += line == text;
    }
    return n;
}

int OnWall(const Board &b, const std::string &text) {
    int n = 0;
    for (const std::string &line : SplitLines(b.Door.ReadWallFile()))
        n += line == text;
    return n;
}

std::vector<std::string> TempFilesIn(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().extension() == ".tmp") names.push_back(e.path().filename());
    return names;
}

TEST_F(EchoMailEndToEnd, OneLinersTravelBothWaysOnceEach) {
    ASSERT_NO_FATAL_FAILURE(SaveOneLiner(A, "JOHN", "SMITH", "hello from board A"));
    // The door wrote one message into A's area; crashmail exports it.
    ASSERT_NO_FATAL_FAILURE(Carry(A, B));

    // Tossed at B: it shows on B's wall, and the W view names board A.
    Screen who = LookAtWall(B, "ALICE", "hello from board A");
    EXPECT_EQ(who.Text(9, 56, 78), " < JOHN SMITH@RUSTY" + std::string(4, ' ')) << who.Dump();

    // Back: ALICE's line at B reaches A's wall above JOHN's.
    ASSERT_NO_FATAL_FAILURE(SaveOneLiner(B, "ALICE", "JONES", "and hello back from B"));
    ASSERT_NO_FATAL_FAILURE(Carry(B, A));
    Screen whoAtA = LookAtWall(A, "JOHN", "and hello back from B");
    EXPECT_EQ(whoAtA.Text(9, 56, 78), " < ALICE JONES@ATTIC" + std::string(3, ' '))
        << whoAtA.Dump();
    EXPECT_EQ(whoAtA.Text(10, 56, 78), " < JOHN SMITH" + std::string(10, ' ')) << whoAtA.Dump();
    SavePicture(whoAtA, "echomail-wall");

    std::vector<std::string> wallA = SplitLines(A.Door.ReadWallFile());
    ASSERT_EQ(wallA.size(), 40u);
    EXPECT_EQ(wallA[0], "ALICE JONES");
    EXPECT_EQ(wallA[1], "and hello back from B");
    EXPECT_EQ(wallA[2], "JOHN SMITH");
    EXPECT_EQ(wallA[3], "hello from board A");
    EXPECT_EQ(wallA[4], "SYSOP");
    EXPECT_EQ(wallA[5], "Welcome to RUSTY");
    EXPECT_EQ(wallA[6], "");
    // Nothing of A's own came back at A, nothing of B's at B.
    std::vector<std::string> wallB = SplitLines(B.Door.ReadWallFile());
    ASSERT_EQ(wallB.size(), 40u);
    EXPECT_EQ(wallB[0], "ALICE JONES");
    EXPECT_EQ(wallB[2], "JOHN SMITH");
    EXPECT_EQ(wallB[4], "SYSOP");
    EXPECT_EQ(wallB[5], "Welcome to ATTIC");
}

TEST_F(EchoMailEndToEnd, TossedTwiceShowsOnceAndHostileMessagesAreCleanedOrSkipped) {
    // Packets as another system's software would send them, through B's
    // tosser: a line full of escape sequences and control bytes, one without
    // a MSGID, and the first tossed a second time (the tosser is set here to
    // file duplicates, as one without a dupe base would; the recipe kills them).
    std::string prefs = ReadFileBytes(B.Prefs());
    ReplaceAll(prefs, "DUPEMODE KILL", "DUPEMODE IGNORE");
    WriteFileBytes(B.Prefs(), prefs);
    std::string dir = B.Ftn + "/made";
    fs::create_directories(dir);
    auto write = [&](const std::string &text, bool msgId) {
        WriteFileBytes(dir + "/text.txt", text);
        std::vector<std::string> args = {
            Crashwrite, "DIR",      dir,         "FROMNAME", "MALLORY",
            "FROMADDR", "2:5020/1", "TOADDR",    "2:5020/2", "AREA",
            AreaTag,    "ORIGIN",   "Elsewhere", "TEXT",     dir + "/text.txt"};
        if (!msgId) args.push_back("NOMSGID");
        ASSERT_EQ(RunTool(args, B.Log(), dir), 0) << ReadFileBytes(B.Log());
        fs::remove(dir + "/text.txt");
    };
    ASSERT_NO_FATAL_FAILURE(write("\x1b[2J\x1b[5;31mred alert\x07\x1b[0m now\r\n", true));
    std::string firstPacket;
    for (const auto &e : fs::directory_iterator(dir))
        firstPacket = e.path();
    fs::copy_file(firstPacket, B.Ftn + "/again.pkt");
    ASSERT_EQ(B.Crash({"TOSSDIR", dir, "NOSECURITY"}), 0) << ReadFileBytes(B.Log());
    ASSERT_NO_FATAL_FAILURE(write("no MSGID here\r\n", false));
    fs::rename(B.Ftn + "/again.pkt", dir + "/00000001.pkt"); // a name the tosser takes
    ASSERT_EQ(B.Crash({"TOSSDIR", dir, "NOSECURITY"}), 0) << ReadFileBytes(B.Log());
    int messages = 0;
    for (const auto &e : fs::directory_iterator(B.Area()))
        messages += e.path().extension() == ".msg";
    ASSERT_EQ(messages, 3) << "the tosser filed the duplicate and the message without MSGID\n"
                           << B.Logs();

    Screen who = LookAtWall(B, "ALICE", "red alert now");
    EXPECT_EQ(who.Text(9, 56, 78), " < MALLORY@Elsewher" + std::string(4, ' ')) << who.Dump();
    std::vector<std::string> wall = SplitLines(B.Door.ReadWallFile());
    ASSERT_EQ(wall.size(), 40u);
    EXPECT_EQ(wall[0], "MALLORY");
    EXPECT_EQ(wall[1], "red alert now");
    EXPECT_EQ(wall[2], "SYSOP") << "the duplicate and the message without MSGID stay off";
    std::string log = ReadFileBytes(B.Door.WallDir + "/brimecho.log");
    EXPECT_NE(log.find("has no MSGID"), std::string::npos) << log;
    EXPECT_NE(log.find("taken before, a duplicate"), std::string::npos) << log;
}

// Eight nodes of one board, echomail on, start at once on a wall folder whose
// area holds six messages from another board, and all save at once: every
// arrival and every node's entry is on the wall once, and every node's entry
// is in the area once, with a MSGID of its own.
TEST(EchoMailNodes, NodesImportingAndSavingAtOnceTakeEachMessageOnce) {
    constexpr int Nodes = 8, Arrivals = 6;
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::unique_ptr<DoorRun>> doors;
    for (int n = 0; n < Nodes; n++)
        doors.push_back(std::make_unique<DoorRun>());
    const std::string wallDir = doors[0]->WallDir, area = doors[0]->Root + "/area";
    fs::create_directories(area);
    WriteFileBytes(wallDir + "/brimlet.ftn",
                   "area = " + area + "\naddress = 2:5020/1\nname = BOARDA\n");
    chmod((wallDir + "/brimlet.ftn").c_str(), 0644); // the sysop's: writable by its owner alone
    for (int k = 0; k < Arrivals; k++) {
        StoredMessage m;
        m.From = "REMOTE " + std::to_string(k);
        m.To = "All";
        m.Date = "23 Dec 26  10:0" + std::to_string(k) + ":00";
        m.Attributes = MsgSent;
        m.Text = EchoText("2:5020/2 0000000" + std::to_string(k), {"arrival " + std::to_string(k)},
                          "Board B (2:5020/2)");
        WriteFileBytes(area + "/" + std::to_string(k + 2) + ".msg", EncodeMessage(m));
    }
    ASSERT_EQ(BringNodesToTheAliasQuestion(doors, wallDir), "");
    for (auto &d : doors)
        d->Send("R");
    for (int n = 0; n < Nodes; n++) {
        DoorRun &d = *doors[size_t(n)];
        ASSERT_TRUE(d.WaitFor(AnyKey)) << "node " << n << d.Diagnostics();
        d.Send(" ");
    }
    for (int n = 0; n < Nodes; n++)
        EXPECT_EQ(doors[size_t(n)]->WaitExit(), 0) << "node " << n;

    std::vector<std::string> wall = SplitLines(doors[0]->ReadWallFile());
    ASSERT_EQ(wall.size(), 40u);
    std::multiset<std::string> entries;
    for (size_t i = 0; i + 1 < wall.size(); i += 2)
        if (!wall[i].empty()) entries.insert(wall[i] + ": " + wall[i + 1]);
    for (int n = 0; n < Nodes; n++)
        EXPECT_EQ(
            entries.count("NODE " + std::to_string(n) + ": entry of node " + std::to_string(n)), 1u)
            << n;
    for (int k = 0; k < Arrivals; k++)
        EXPECT_EQ(entries.count("REMOTE " + std::to_string(k) + ": arrival " + std::to_string(k)),
                  1u)
            << k;
    // Nothing else, but for the seed line: a node that finds another node
    // importing loads the wall at once, and when it comes first to a wall
    // that is not there yet it starts the wall with the seed as usual.
    size_t seeds = 0;
    for (const std::string &e : entries)
        if (e.rfind(Seed + ":", 0) == 0) seeds++;
    EXPECT_LE(seeds, 1u);
    EXPECT_EQ(entries.size() - seeds, size_t(Nodes + Arrivals));

    std::map<std::string, int> ids; // MSGID -> how often
    int ours = 0;
    for (const auto &e : fs::directory_iterator(area)) {
        StoredMessage m;
        ASSERT_TRUE(DecodeMessage(ReadFileBytes(e.path()), m)) << e.path();
        if (!(m.Attributes & MsgLocal)) continue;
        ours++;
        ids[TextLines(m.Text)[0]]++;
    }
    EXPECT_EQ(ours, Nodes);
    EXPECT_EQ(ids.size(), size_t(Nodes));
}

} // namespace

namespace {

// The sysop's guide shows board A's files exactly as the end-to-end test runs
// them, each as a code block in its step.
TEST(EchoMailRecipe, TheGuideShowsTheFilesTheTestRuns) {
    std::string readme = ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) + "/docs/guide.md");
    for (const char *file : {"crashmail.prefs", "binkd.cfg", "brimlet.ftn"}) {
        std::string block;
        std::string text = Recipe("board-a", file);
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            block += (line.empty() ? "" : "       " + line) + "\n";
            at = end == std::string::npos ? text.size() : end + 1;
        }
        EXPECT_NE(readme.find(block), std::string::npos) << file << " as the guide shows it:\n"
                                                         << block;
    } // The network's hub, as it is in docs/echomail/hub (scripts/ftn-network.py
    // runs them).
    for (const char *file : {"crashmail.prefs", "binkd.cfg", "toss", "poll"}) {
        std::string block, text = Recipe("hub", file);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            std::string line = text.substr(at, end - at);
            block += (line.empty() ? "" : "    " + line) + "\n";
            at = end == std::string::npos ? text.size() : end + 1;
        }
        EXPECT_NE(readme.find(block), std::string::npos) << "hub/" << file;
    }
}

} // namespace

namespace {

// A node killed at each step of a save (strace stops it at that system call):
// the entry is on the wall and in the area exactly once, or, when it never
// reached the wall, nowhere; no temporary file stays; every MSGID is its own.
// The other board gets each saved entry exactly once.
TEST_F(EchoMailEndToEnd, ANodeKilledAtEachStepOfASaveLosesNothingAndSendsNothingTwice) {
    ASSERT_EQ(access(Strace, X_OK), 0) << "strace is missing: bash scripts/install-deps.sh";
    ASSERT_NO_FATAL_FAILURE(Look(A)); // the first look at the area
    struct Step {
        const char *Syscall;
        int When;
        const char *What;
        bool OnWall;
    };
    // In a save the door makes these calls in this order (nothing else of
    // these kinds): it writes the new wall beside the old one, writes and
    // commits the record of the change in brimecho.dat and puts it in place,
    // commits the new wall and puts it in place, commits the wall's folder,
    // then writes the message
    // under its temporary name and gives it its number.
    const Step steps[] = {
        {"fsync", 1, "committing the record of the change", false},
        {"rename", 1, "putting the record in place", false},
        {"fsync", 2, "committing the new wall", false},
        {"rename", 2, "putting the new wall in place", false},
        {"fsync", 3, "committing the wall's folder", true},
        {"renameat2", 1, "giving the message its number", true},
    };
    std::vector<std::pair<std::string, bool>> saved;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.What);
        std::string text = std::string("killed ") + step.What;
        std::string inject = std::string("inject=") + step.Syscall +
                             ":signal=SIGKILL:when=" + std::to_string(step.When);
        EXPECT_FALSE(TrySave(A, text, {Strace, "-qq", "-f", "-o", "/dev/null", "-e", inject}))
            << "the door was not stopped";
        ASSERT_NO_FATAL_FAILURE(Look(A));
        ASSERT_NO_FATAL_FAILURE(Look(A));
        EXPECT_EQ(OnWall(A, text), step.OnWall ? 1 : 0) << A.Logs();
        EXPECT_EQ(CountIn(A, text, true), step.OnWall ? 1 : 0) << A.Logs();
        EXPECT_EQ(TempFilesIn(A.Area()), std::vector<std::string>{});
        saved.push_back({text, step.OnWall});
    }
    // And a save that is not stopped, after them all.
    ASSERT_TRUE(TrySave(A, "not stopped"));
    saved.push_back({"not stopped", true});
    std::set<std::string> ids;
    int ours = 0;
    for (const StoredMessage &m : A.Messages())
        if (m.Attributes & MsgLocal) {
            ours++;
            ids.insert(TextLines(m.Text)[0]);
        }
    EXPECT_EQ(size_t(ours), ids.size()) << "two messages share a MSGID";

    ASSERT_NO_FATAL_FAILURE(Carry(A, B));
    ASSERT_NO_FATAL_FAILURE(Look(B));
    for (const auto &[text, sent] : saved) {
        EXPECT_EQ(CountIn(B, text, false), sent ? 1 : 0) << text;
        EXPECT_EQ(OnWall(B, text), sent ? 1 : 0) << text;
    }
    std::string log = ReadFileBytes(A.Door.WallDir + "/brimecho.log");
    EXPECT_NE(log.find("cut short before the wall was replaced"), std::string::npos) << log;
}

// A caller comes and goes through wrapper (strace killing the door at a
// system call); whether the door reached its menu.
bool TryLook(Board &b, const std::vector<std::string> &wrapper) {
    DoorRun door;
    door.WriteDropFile(DropFile{});
    DoorRunOptions options;
    options.Wrapper = wrapper;
    door.StartWithArgs({door.DropDir, b.Door.WallDir}, options);
    bool menu = false;
    for (int i = 0; i < 100 && !menu; i++) { // the menu, or a door stopped
        menu = WaitMenu(door, 1, 100ms);
        if (!menu && !door.Running()) break;
    }
    if (menu) door.Send("q");
    door.WaitExit();
    return menu;
}

// A node killed at each step of the look that moves the MSGIDs listed in
// brimecho.dat into a new list of brimecho.ids (the list written and put in
// place, then brimecho.dat naming it): the next looks finish the move, and
// every MSGID taken is still known: a copy tossed again is refused, and
// nothing stands on the wall twice.
TEST_F(EchoMailEndToEnd, ANodeKilledWhileMovingItsMsgIdsForgetsNone) {
    ASSERT_EQ(access(Strace, X_OK), 0) << "strace is missing: bash scripts/install-deps.sh";
    char date[32];
    time_t now = time(nullptr);
    strftime(date, sizeof date, "%d %b %y  %H:%M:%S", localtime(&now));
    auto message = [&](int n) {
        StoredMessage m;
        m.From = "MANY";
        m.To = "All";
        m.Subject = "One-liner";
        m.Date = date;
        m.Attributes = MsgSent;
        m.Text = EchoText("2:5020/2 " + std::to_string(n), {"line " + std::to_string(n)},
                          "Board B (2:5020/2)");
        return EncodeMessage(m);
    };
    const std::string wall = A.Door.WallDir, area = A.Area();
    for (int n = 2; n <= 301; n++) // more than brimecho.dat lists
        WriteFileBytes(area + "/" + std::to_string(n) + ".msg", message(n));
    ASSERT_NO_FATAL_FAILURE(Look(A)); // takes them, listed in brimecho.dat
    std::map<std::string, std::string> before;
    for (const char *name : {"brimecho.dat", "brimlet.his", "brimecho.log"})
        before[name] = ReadFileBytes(wall + "/" + name);
    ASSERT_NE(before["brimecho.dat"].find("TAKEN "), std::string::npos);
    ASSERT_FALSE(fs::exists(wall + "/brimecho.ids"));

    struct Step {
        const char *Syscall;
        int When;
        const char *What;
    };
    const Step steps[] = {
        {"fsync", 1, "committing the list"},
        {"rename", 1, "putting the list in place"},
        {"fsync", 2, "committing the list's folder"},
        {"fsync", 3, "committing brimecho.dat naming it"},
        {"rename", 2, "putting brimecho.dat in place"},
        {"fsync", 4, "committing brimecho.dat's folder"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.What);
        for (const auto &[name, bytes] : before)
            WriteFileBytes(wall + "/" + name, bytes);
        fs::remove(wall + "/brimecho.ids");
        std::string inject = std::string("inject=") + step.Syscall +
                             ":signal=SIGKILL:when=" + std::to_string(step.When);
        EXPECT_FALSE(TryLook(A, {Strace, "-qq", "-f", "-o", "/dev/null", "-e", inject}))
            << "the door was not stopped";
        ASSERT_NO_FATAL_FAILURE(Look(A));
        ASSERT_NO_FATAL_FAILURE(Look(A));
        std::string state = ReadFileBytes(wall + "/brimecho.dat");
        EXPECT_EQ(state.find("TAKEN "), std::string::npos) << state;
        EXPECT_NE(state.find("\nIDS "), std::string::npos) << state;

        // Copies of the oldest and the newest, tossed again.
        WriteFileBytes(area + "/302.msg", message(2));
        WriteFileBytes(area + "/303.msg", message(301));
        ASSERT_NO_FATAL_FAILURE(Look(A));
        std::string log = ReadFileBytes(wall + "/brimecho.log");
        for (int n : {2, 301})
            EXPECT_NE(log.find("2:5020/2 " + std::to_string(n) + " taken before, a duplicate"),
                      std::string::npos)
                << n << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
        EXPECT_EQ(OnWall(A, "line 301"), 1);
        EXPECT_EQ(TempFilesIn(wall), std::vector<std::string>{});
        fs::remove(area + "/302.msg");
        fs::remove(area + "/303.msg");
    }
}

// Files another user of the area put there under the names older doors gave
// their temporary messages (brim and the time in hex) neither stop a save nor
// are touched; the entry travels.
TEST_F(EchoMailEndToEnd, PlantedTemporaryNamesStopNothing) {
    time_t now = time(nullptr);
    std::vector<std::string> planted;
    for (long t = now - 5; t < now + 60; t++) {
        char name[32];
        snprintf(name, sizeof name, "brim%08lx.tmp", t);
        planted.push_back(name);
        WriteFileBytes(A.Area() + "/" + name, "not the door's");
    }
    ASSERT_TRUE(TrySave(A, "saved among planted names"));
    ASSERT_NO_FATAL_FAILURE(Carry(A, B));
    ASSERT_NO_FATAL_FAILURE(Look(B));
    EXPECT_EQ(OnWall(B, "saved among planted names"), 1) << A.Logs() << B.Logs();
    for (const std::string &name : planted)
        EXPECT_EQ(ReadFileBytes(A.Area() + "/" + name), "not the door's") << name;
}

// crashmail takes the number after the highest and opens it with truncation:
// a message it tosses at the moment the door writes its own takes the door's
// number and writes over it. The door's next look writes its entry again,
// and both lines travel, each once.
TEST_F(EchoMailEndToEnd, AMessageTheTosserWroteOverIsSentAgain) {
    ASSERT_TRUE(TrySave(A, "written over by the tosser"));
    std::string ours;
    for (const auto &e : fs::directory_iterator(A.Area()))
        if (e.path().extension() == ".msg") ours = e.path();
    ASSERT_FALSE(ours.empty());
    // The tosser's check that the number was free came before the door's
    // message: as if it had not been there yet.
    fs::rename(ours, A.Ftn + "/aside.msg");
    ASSERT_TRUE(TrySave(B, "tossed over it", {}, "ALICE"));
    ASSERT_NO_FATAL_FAILURE(Carry(B, A));
    ASSERT_TRUE(fs::exists(ours)) << "the tosser took another number" << A.Logs();
    ASSERT_EQ(CountIn(A, "written over by the tosser", true), 0);
    ASSERT_NO_FATAL_FAILURE(Look(A));
    EXPECT_EQ(OnWall(A, "tossed over it"), 1) << A.Logs();
    EXPECT_EQ(CountIn(A, "written over by the tosser", true), 1) << A.Logs();
    ASSERT_NO_FATAL_FAILURE(Carry(A, B));
    ASSERT_NO_FATAL_FAILURE(Look(B));
    EXPECT_EQ(OnWall(B, "written over by the tosser"), 1) << B.Logs();
    EXPECT_EQ(CountIn(B, "written over by the tosser", false), 1) << B.Logs();
    std::string log = ReadFileBytes(A.Door.WallDir + "/brimecho.log");
    EXPECT_NE(log.find("holds another message now (another program wrote over it): writing it "
                       "again"),
              std::string::npos)
        << log;
}

// The tosser's maintenance deletes old messages and packs the area,
// renumbering what is left from 2: what arrives afterwards gets numbers the
// door has looked at before, and is taken all the same; nothing is taken twice.
TEST_F(EchoMailEndToEnd, APackedAreaStillGivesEveryNewMessage) {
    for (int k = 0; k < 4; k++)
        ASSERT_TRUE(TrySave(B, "before the packing " + std::to_string(k), {}, "ALICE"));
    ASSERT_NO_FATAL_FAILURE(Carry(B, A));
    ASSERT_NO_FATAL_FAILURE(Look(A));
    for (int k = 0; k < 4; k++)
        ASSERT_EQ(OnWall(A, "before the packing " + std::to_string(k)), 1) << A.Logs();
    // Three of them gone, then the pack: one is left, as 2.msg.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(A.Area()))
        if (e.path().extension() == ".msg") names.push_back(e.path());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 4u);
    for (size_t i = 0; i + 1 < names.size(); i++)
        fs::remove(names[i]);
    ASSERT_EQ(RunTool({Crashmaint, "PACK", "SETTINGS", A.Prefs()}, A.Log(), A.Ftn), 0) << A.Logs();
    ASSERT_TRUE(fs::exists(A.Area() + "/2.msg")) << A.Logs();
    for (int k = 0; k < 2; k++)
        ASSERT_TRUE(TrySave(B, "after the packing " + std::to_string(k), {}, "ALICE"));
    ASSERT_NO_FATAL_FAILURE(Carry(B, A));
    ASSERT_NO_FATAL_FAILURE(Look(A));
    for (int k = 0; k < 2; k++)
        EXPECT_EQ(OnWall(A, "after the packing " + std::to_string(k)), 1) << A.Logs();
    for (int k = 0; k < 4; k++)
        EXPECT_EQ(OnWall(A, "before the packing " + std::to_string(k)), 1) << k;
    std::string log = ReadFileBytes(A.Door.WallDir + "/brimecho.log");
    EXPECT_NE(log.find("renumbered or packed"), std::string::npos) << log;
}

// Sixty messages that will not be taken (no MSGID) arrive through the
// tosser in front of a one-liner: it is taken, and each of them has its line.
TEST_F(EchoMailEndToEnd, AOneLinerBehindSixtyJunkMessagesIsTaken) {
    std::string dir = A.Ftn + "/made";
    fs::create_directories(dir);
    auto write = [&](const std::string &text, bool msgId, int serial) {
        WriteFileBytes(dir + "/text.txt", text + "\r\n");
        std::vector<std::string> args = {
            Crashwrite, "DIR",      dir,         "FROMNAME", "MALLORY",
            "FROMADDR", "2:5020/2", "TOADDR",    "2:5020/1", "AREA",
            AreaTag,    "ORIGIN",   "Elsewhere", "TEXT",     dir + "/text.txt"};
        if (!msgId) args.push_back("NOMSGID");
        ASSERT_EQ(RunTool(args, A.Log(), dir), 0) << A.Logs();
        fs::remove(dir + "/text.txt");
        // One packet each, tossed in the order written.
        for (const auto &e : fs::directory_iterator(dir))
            if (e.path().extension() == ".pkt") {
                char name[32];
                snprintf(name, sizeof name, "/%08x.pkt", unsigned(serial));
                fs::rename(e.path(), A.Ftn + "/packets-made" + name);
            }
    };
    fs::create_directories(A.Ftn + "/packets-made");
    ASSERT_NO_FATAL_FAILURE(write("the one-liner behind the junk", true, 0));
    for (int k = 1; k <= 60; k++)
        ASSERT_NO_FATAL_FAILURE(write("junk " + std::to_string(k), false, k));
    ASSERT_EQ(A.Crash({"TOSSDIR", A.Ftn + "/packets-made", "NOSECURITY"}), 0) << A.Logs();
    ASSERT_EQ(A.Messages().size(), 61u) << A.Logs();
    ASSERT_NO_FATAL_FAILURE(Look(A));
    EXPECT_EQ(OnWall(A, "the one-liner behind the junk"), 1) << A.Logs();
    std::string log = ReadFileBytes(A.Door.WallDir + "/brimecho.log");
    EXPECT_EQ(Count(log, "has no MSGID"), 60u) << log;
}

// A writer that takes its time: the message without its end is looked at
// again at the next look, and taken once it is whole.
TEST_F(EchoMailEndToEnd, AMessageStillBeingWrittenIsTakenWhenItIsWhole) {
    StoredMessage m;
    m.From = "SLOW WRITER";
    m.To = "All";
    m.Subject = "One-liner";
    m.Date = "24 Dec 26  10:00:00";
    m.Attributes = MsgSent;
    m.Text = EchoText("2:5020/2 5107e001", {"written slowly"}, "Board B (2:5020/2)");
    std::string whole = EncodeMessage(m);
    // Its number follows the highest, as a tosser gives it.
    ASSERT_NO_FATAL_FAILURE(Look(A));
    WriteFileBytes(A.Area() + "/2.msg", whole.substr(0, whole.size() / 2));
    ASSERT_NO_FATAL_FAILURE(Look(A));
    EXPECT_EQ(OnWall(A, "written slowly"), 0);
    WriteFileBytes(A.Area() + "/2.msg", whole);
    ASSERT_NO_FATAL_FAILURE(Look(A));
    EXPECT_EQ(OnWall(A, "written slowly"), 1) << A.Logs();
    std::string log = ReadFileBytes(A.Door.WallDir + "/brimecho.log");
    EXPECT_NE(log.find("2.msg: still being written: looked at again later"), std::string::npos)
        << log;
}

// Both boards save, several nodes at once, while their binkd servers take
// the other's mail and toss it, round after round: at the end every
// one-liner is in its own board's area once and in the other's once.
TEST_F(EchoMailEndToEnd, TwoBoardsSavingWhileTossingLoseNothingAndSendNothingTwice) {
    constexpr int Rounds = 4, Nodes = 3;
    auto startServer = [](Board &b) {
        pid_t pid = Spawn({Binkd, "-s", b.Ftn + "/etc/binkd.cfg"}, b.Log(), "/");
        for (int i = 0; i < 500 && !PortAnswers(b.Port); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pid;
    };
    pid_t serverA = startServer(A), serverB = startServer(B);
    ASSERT_TRUE(PortAnswers(A.Port) && PortAnswers(B.Port));
    std::vector<std::string> fromA, fromB;
    for (int round = 0; round < Rounds; round++) {
        // The scans of what was saved so far, then the polls both ways while
        // the nodes save.
        ASSERT_EQ(A.Crash({"SCAN"}), 0) << A.Logs();
        ASSERT_EQ(B.Crash({"SCAN"}), 0) << B.Logs();
        pid_t pollA =
            Spawn({Binkd, "-p", "-P", B.Address, A.Ftn + "/etc/binkd.cfg"}, A.Log(), A.Ftn);
        pid_t pollB =
            Spawn({Binkd, "-p", "-P", A.Address, B.Ftn + "/etc/binkd.cfg"}, B.Log(), B.Ftn);
        std::vector<std::thread> nodes;
        std::vector<int> ok(2 * Nodes, 0);
        for (int n = 0; n < 2 * Nodes; n++) {
            Board &b = n < Nodes ? A : B;
            std::string text = "round " + std::to_string(round) + " node " + std::to_string(n);
            (n < Nodes ? fromA : fromB).push_back(text);
            nodes.emplace_back([&, n, text] { ok[size_t(n)] = TrySave(b, text); });
        }
        for (auto &t : nodes)
            t.join();
        for (pid_t p : {pollA, pollB})
            waitpid(p, nullptr, 0);
        for (int n = 0; n < 2 * Nodes; n++)
            EXPECT_TRUE(ok[size_t(n)]) << "round " << round << " node " << n;
    }
    // The last of it, with nobody saving.
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(A.Crash({"SCAN"}), 0);
        ASSERT_EQ(B.Crash({"SCAN"}), 0);
        ASSERT_EQ(RunTool({Binkd, "-p", "-P", B.Address, A.Ftn + "/etc/binkd.cfg"}, A.Log(), A.Ftn),
                  0);
        ASSERT_EQ(RunTool({Binkd, "-p", "-P", A.Address, B.Ftn + "/etc/binkd.cfg"}, B.Log(), B.Ftn),
                  0);
        ASSERT_TRUE(WaitTossed(A) && WaitTossed(B)) << A.Logs() << B.Logs();
        ASSERT_NO_FATAL_FAILURE(Look(A));
        ASSERT_NO_FATAL_FAILURE(Look(B));
    }
    for (pid_t p : {serverA, serverB}) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
    }
    for (const std::string &text : fromA) {
        EXPECT_EQ(CountIn(A, text, true), 1) << text << A.Logs();
        EXPECT_EQ(CountIn(B, text, false), 1) << text << B.Logs();
    }
    for (const std::string &text : fromB) {
        EXPECT_EQ(CountIn(B, text, true), 1) << text << B.Logs();
        EXPECT_EQ(CountIn(A, text, false), 1) << text << A.Logs();
    }
    for (Board *b : {&A, &B}) {
        std::multiset<std::string> lines;
        std::vector<std::string> wall = SplitLines(b->Door.ReadWallFile());
        for (size_t i = 1; i < wall.size(); i += 2)
            if (wall[i].rfind("round ", 0) == 0) lines.insert(wall[i]);
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size())
            << "a line twice on the wall";
    }
}

} // namespace

namespace {

// A name that fills the W view's 20 columns is cut so that the board it came
// from still shows after it.
TEST_F(EchoMailEndToEnd, ALongNameKeepsItsBoardInTheWView) {
    DoorRun door;
    door.WriteDropFile(DropFile{});
    door.StartWithArgs({door.DropDir, A.Door.WallDir});
    ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
    door.Send("ea long name\r");
    ASSERT_TRUE(door.WaitFor("(a/R)"));
    door.Send("a");
    ASSERT_TRUE(door.WaitFor("ALIAS"));
    door.Send("BARTHOLOMEW FITZWILL\r"); // an alias of the whole 20 columns
    ASSERT_TRUE(door.WaitFor(AnyKey));
    door.Send(" ");
    ASSERT_EQ(door.WaitExit(), 0);
    ASSERT_NO_FATAL_FAILURE(Carry(A, B));
    Screen who = LookAtWall(B, "ALICE", "a long name");
    EXPECT_EQ(who.Text(9, 56, 80), " < BARTHOLOMEW FI@RUSTY  ") << who.Dump();
}

} // namespace
