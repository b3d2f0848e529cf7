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
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <netinet/in.h>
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

// A loopback port nobody listens on now.
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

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

// The set-up of a board as the README shows it: docs/echomail/board-a and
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
        // The folders as the README makes them: the door's user and the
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
    Board A, B;
    pid_t server = -1;

    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        for (const char *tool : {Crashmail, Crashwrite, Binkd})
            ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing: bash scripts/install-deps.sh";
        int pa = FreePort(), pb = FreePort();
        umask(002);
        A.SetUp("board-a", "2:5020/1", "RUSTY", "2:5020/2", pa, pb);
        B.SetUp("board-b", "2:5020/2", "ATTIC", "2:5020/1", pb, pa);
    }
    void TearDown() override { StopServer(); }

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
        // binkd runs the toss once the packet is in: it is gone from the
        // inbound when the toss is done.
        bool tossed = false;
        for (int i = 0; i < 1000 && !tossed; i++) {
            tossed = ReadFileBytes(to.Ftn + "/log/binkd.log").find("rc(") != std::string::npos;
            for (const auto &e : fs::directory_iterator(to.Inbound()))
                tossed = tossed && e.path().extension() != ".pkt";
            if (!tossed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        StopServer();
        ASSERT_TRUE(tossed) << "binkd at " << to.Address << " did not toss\n"
                            << from.Logs() << to.Logs();
    }
};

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
    for (int n = 0; n < Nodes; n++) {
        DropFile drop;
        drop.FirstName = "NODE";
        drop.LastName = std::to_string(n);
        doors[size_t(n)]->WriteDropFile(drop);
    }
    for (auto &d : doors)
        d->StartWithArgs({d->DropDir, wallDir});
    for (int n = 0; n < Nodes; n++) {
        DoorRun &d = *doors[size_t(n)];
        ASSERT_TRUE(WaitMenu(d)) << "node " << n << d.Diagnostics();
        d.Send("eentry of node " + std::to_string(n) + "\r");
    }
    for (auto &d : doors)
        ASSERT_TRUE(d->WaitFor("(a/R)"));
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

// The README shows board A's files exactly as the end-to-end test runs them,
// each as a code block in its step.
TEST(EchoMailRecipe, TheReadmeShowsTheFilesTheTestRuns) {
    std::string readme = ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) + "/README.md");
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
        EXPECT_NE(readme.find(block), std::string::npos) << file << " as the README shows it:\n"
                                                         << block;
    }
}

} // namespace
