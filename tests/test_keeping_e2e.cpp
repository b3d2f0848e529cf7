// Keeping the wall, with the built door and the built brimlet-wall: settings
// files in the wall folder honoured only when the sysop plainly wrote them.
// Other users are plain user ids taken on through setpriv; the tests run as
// root.
#include "tests/support/door_launch.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/ftn_message.h"
#include "tests/support/joined_thread.h"
#include "tests/support/reference_terminal.h"
#include "tests/support/snapshot_png.h"
#include <algorithm>
#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

using namespace TestSupport;

namespace {

// Two ordinary ids apart from root. In the cases below NodeA is the user the door runs as, and
// NodeB is a stranger who owns what he should not.
constexpr uid_t NodeA = 40011, NodeB = 40012;

// A run of brimlet-wall: its exit code and what it wrote.
struct ToolResult {
    // Stays -1 unless the tool ended by its own exit, so a run killed by a signal can't pass for
    // one of the codes 0, 1 or 2 the tests expect.
    int Code = -1;
    std::string Out, Err;
};

// Starts brimlet-wall with these arguments (after the program's name), with a
// UTF-8 locale and stdin a pipe the test writes; Finish closes stdin and
// collects the result.
struct Tool {
    pid_t Pid = -1;
    // The test's ends of the three pipes: In is for writing, Out and Err for reading. Finish
    // closes them, so it is called once for each Tool.
    int In = -1, Out = -1, Err = -1;
    // What was read so far. WaitErr and Finish both append to ErrText, so the result holds the
    // whole of stderr, the prompts already waited for included.
    std::string OutText, ErrText;

    // wrapper: words that start the tool (strace, setpriv), before its own.
    explicit Tool(const std::vector<std::string> &args,
                  const std::vector<std::string> &wrapper = {}) {
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) abort();
        TestSupport::DoorLaunch launch;
        launch.Argv = wrapper;
        launch.Argv.push_back(BRIMLET_WALL_TOOL);
        launch.Argv.insert(launch.Argv.end(), args.begin(), args.end());
        launch.Env = HostEnvironment();
        SetEnvEntry(launch.Env, "LC_ALL=C.UTF-8");
        launch.Stdin = in[0];
        launch.Stdout = out[1];
        launch.Stderr = err[1];
        Pid = TestSupport::LaunchDoor(launch);
        close(in[0]);
        close(out[1]);
        close(err[1]);
        In = in[1];
        Out = out[0];
        Err = err[0];
    }
    // Reads stderr until it holds text (or the tool ends); true when found.
    bool WaitErr(const std::string &text) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ErrText.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            pollfd p = {Err, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            ssize_t n = read(Err, buf, sizeof buf);
            if (n <= 0) return ErrText.find(text) != std::string::npos;
            ErrText.append(buf, size_t(n));
        }
        return true;
    }
    void Answer(const std::string &line) {
        ssize_t n = write(In, line.data(), line.size());
        (void)n;
    }
    ToolResult Finish() {
        if (In >= 0) close(In);
        In = -1;
        for (int fd : {Out, Err}) {
            std::string &to = fd == Out ? OutText : ErrText;
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                to.append(buf, size_t(n));
            close(fd);
        }
        int status = 0;
        waitpid(Pid, &status, 0);
        ToolResult r;
        r.Code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.Out = OutText;
        r.Err = ErrText;
        return r;
    }
};

// Runs the tool to its end with all its input given beforehand. The pipe keeps the answers until
// the tool asks for them; with no input it finds its stdin at an end. Tests that must act while
// the tool is asking use Tool directly.
ToolResult RunTool(const std::vector<std::string> &args, const std::string &input = "") {
    Tool t(args);
    t.Answer(input);
    return t.Finish();
}

// A wall of these entries (author, one-liner, ...), 40 lines.
std::string WallOf(std::vector<std::string> fields) {
    // A wall is 20 entries of two lines, author then text. Three entries give 6 fields, and the
    // resize adds 34 empty ones, so the expected wall can be compared with the file as a whole.
    fields.resize(40);
    return JoinLines(fields);
}

// The front part of a command line that runs the door as this user. The group id is set to the
// same number and root's supplementary groups are dropped, so no right of root's reaches the door
// through a group. The last "--" ends setpriv's own options.
std::vector<std::string> AsUser(uid_t uid) {
    std::string id = std::to_string(uid);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

// One thing placed where the door looks for a settings file, and whether the door should go on
// with it. Owner is applied to regular files and links only, and Mode to all but links.
struct Planted {
    const char *Name;
    const char *File; // in the wall folder
    enum Kind { Regular, Fifo, Folder, LinkToGood } Make;
    uid_t Owner;    // of the file, or of the link
    mode_t Mode;    // of the file
    uid_t DoorUser; // 0: root
    bool Honoured;
};

TEST(PlantedSettings, ASettingsFileIsHonouredOnlyWhenTheSysopPlainlyWroteIt) {
    const Planted cases[] = {
        {"root's, 0644", "brimlet.ftn", Planted::Regular, 0, 0644, 0, true},
        {"root's, 0644, for a node user's door", "brimlet.cfg", Planted::Regular, 0, 0644, NodeA,
         true},
        {"root's, group-writable (a node user could rewrite it)", "brimlet.ftn", Planted::Regular,
         0, 0664, NodeA, false},
        {"the door user's own", "brimlet.cfg", Planted::Regular, NodeA, 0600, NodeA, true},
        {"world-writable echomail settings", "brimlet.ftn", Planted::Regular, 0, 0666, 0, false},
        {"world-writable wall settings", "brimlet.cfg", Planted::Regular, 0, 0646, 0, false},
        {"another user's echomail settings", "brimlet.ftn", Planted::Regular, NodeB, 0644, NodeA,
         false},
        {"another user's wall settings", "brimlet.cfg", Planted::Regular, NodeB, 0644, 0, false},
        {"a FIFO", "brimlet.cfg", Planted::Fifo, 0, 0644, 0, false},
        {"a folder", "brimlet.ftn", Planted::Folder, 0, 0755, 0, false},
        {"another user's link to root's file", "brimlet.cfg", Planted::LinkToGood, NodeB, 0644, 0,
         false},
        {"root's link to root's file", "brimlet.cfg", Planted::LinkToGood, 0, 0644, NodeA, true},
    };
    for (const Planted &c : cases) {
        SCOPED_TRACE(c.Name);
        DoorRun door;
        chmod(door.Root.c_str(), 0777);
        chmod(door.WallDir.c_str(), 0777);
        door.WriteDropFile({});
        door.WriteWallLines({"SYSOP", "hello"});
        chmod(door.WallFilePath().c_str(), 0666);
        std::string path = door.WallDir + "/" + c.File;
        // Settings that change nothing a session shows: an empty bulletin
        // folder setting and no echo area named.
        std::string text = std::string(c.File) == "brimlet.ftn" ? "# echomail\n" : "# wall\n";
        switch (c.Make) {
        case Planted::Regular:
            WriteFileBytes(path, text);
            ASSERT_EQ(chown(path.c_str(), c.Owner, c.Owner), 0);
            ASSERT_EQ(chmod(path.c_str(), c.Mode), 0);
            break;
        case Planted::Fifo: ASSERT_EQ(mkfifo(path.c_str(), c.Mode), 0); break;
        case Planted::Folder: ASSERT_EQ(mkdir(path.c_str(), c.Mode), 0); break;
        case Planted::LinkToGood:
            WriteFileBytes(door.Root + "/good.cfg", text);
            ASSERT_EQ(symlink((door.Root + "/good.cfg").c_str(), path.c_str()), 0);
            ASSERT_EQ(lchown(path.c_str(), c.Owner, c.Owner), 0);
            break;
        }
        DoorRunOptions options;
        if (c.DoorUser != 0) options.Wrapper = AsUser(c.DoorUser);
        door.Start(options);
        if (c.Honoured) {
            ASSERT_TRUE(door.WaitFor("\x1b[24;1H")) << door.Diagnostics();
            door.Send("q");
            EXPECT_EQ(door.WaitExit(), 0) << door.Diagnostics();
            continue;
        }
        EXPECT_EQ(door.WaitExit(), 2);
        std::string said = door.Diagnostics();
        EXPECT_NE(said.find(path + " is not honoured: "), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(door.Received(), "") << "the caller is sent nothing";
        EXPECT_EQ(door.ReadWallFile(), JoinLines({"SYSOP", "hello"}));
    }
}

// One command and all it should leave behind. Code and Wall are compared in every case; an empty
// Out or Err means that the stream is not checked, not that it must be silent.
struct ToolCase {
    const char *Name;
    std::vector<std::string> Args;
    std::string Input;
    int Code;
    std::vector<std::string> Wall; // fields after the run
    std::string Out;               // stdout, when not empty
    std::string Err;               // a part of stderr, when not empty
};

TEST(WallTool, EachCommandOnAQuietWall) {
    const std::vector<std::string> start = {"ALICE",         "first \xdb\xb0", "BOB",
                                            "second\x1b[2J", "alice",          "third"};
    const ToolCase cases[] = {
        {"list: numbered, CP437 as UTF-8, no control byte",
         {"list"},
         "",
         0,
         start,
         " 1  ALICE: first \u2588\u2591\n 2  BOB: second\u2190[2J\n 3  alice: third\n",
         ""},
        {"remove one, asked and said yes",
         {"remove", "2"},
         "y\n",
         0,
         {"ALICE", "first \xdb\xb0", "alice", "third"},
         "",
         "Remove this entry? [y/N]"},
        {"remove, said no", {"remove", "2"}, "n\n", 1, start, "", "nothing changed"},
        {"remove, no answer at all", {"remove", "1"}, "", 1, start, "", "nothing changed"},
        {"remove several", {"-y", "remove", "3", "1"}, "", 0, {"BOB", "second\x1b[2J"}, "", ""},
        {"remove the same number twice: that entry alone, not the one below it",
         {"-y", "remove", "2", "2"},
         "",
         0,
         {"ALICE", "first \xdb\xb0", "alice", "third"},
         "",
         ""},
        {"remove an author, any case",
         {"-y", "remove", "--author", "Alice"},
         "",
         0,
         {"BOB", "second\x1b[2J"},
         "",
         ""},
        {"remove an empty entry", {"-y", "remove", "4"}, "", 1, start, "", "entry 4 is empty"},
        {"remove no number", {"-y", "remove", "21"}, "", 2, start, "", "no entry number"},
        {"edit the text from the command line, UTF-8 to CP437",
         {"-y", "edit", "2", "--text", "caf\u00e9 \u00f1"},
         "",
         0,
         {"ALICE", "first \xdb\xb0", "BOB", "caf\x82 \xa4", "alice", "third"},
         "",
         ""},
        {"edit the author when asked",
         {"edit", "1"},
         "\nCAROL\ny\n",
         0,
         {"CAROL", "first \xdb\xb0", "BOB", "second\x1b[2J", "alice", "third"},
         "",
         ""},
        {"edit: 53 characters and an author of 20, the dialog's limits",
         {"-y", "edit", "3", "--text", std::string(53, 't'), "--author", std::string(20, 'a')},
         "",
         0,
         {"ALICE", "first \xdb\xb0", "BOB", "second\x1b[2J", std::string(20, 'a'),
          std::string(53, 't')},
         "",
         ""},
        {"edit: 54 characters",
         {"-y", "edit", "1", "--text", std::string(54, 'x')},
         "",
         2,
         start,
         "",
         "longer than 53"},
        {"edit: an author of 21",
         {"-y", "edit", "1", "--author", std::string(21, 'x')},
         "",
         2,
         start,
         "",
         "longer than 20"},
        {"edit: a character the dialog never takes",
         {"-y", "edit", "1", "--text", "a \u2588 block"},
         "",
         2,
         start,
         "",
         "not a character"},
        {"edit: a control byte",
         {"-y", "edit", "1", "--text", "a\x1b[2Jb"},
         "",
         2,
         start,
         "",
         "not a character"},
        {"restore without a change", {"-y", "restore"}, "", 1, start, "", "no change to undo"},
        {"unknown command", {"frobnicate"}, "", 2, start, "", "unknown command"},
    };
    for (const ToolCase &c : cases) {
        SCOPED_TRACE(c.Name);
        DoorRun door;
        door.WriteWallFile(WallOf(start));
        std::vector<std::string> args = {door.WallDir};
        if (!c.Args.empty() && c.Args[0] == "-y") args.insert(args.begin(), "-y");
        for (const std::string &a : c.Args)
            if (a != "-y") args.push_back(a);
        ToolResult r = RunTool(args, c.Input);
        EXPECT_EQ(r.Code, c.Code) << r.Err;
        EXPECT_EQ(door.ReadWallFile(), WallOf(c.Wall));
        if (!c.Out.empty()) {
            EXPECT_EQ(r.Out, c.Out);
        }
        if (!c.Err.empty()) {
            EXPECT_NE(r.Err.find(c.Err), std::string::npos) << r.Err;
        }
    }
}

// The sysop's look at a folder without a wall, run as root: it creates no
// file a node's user could then not write.
TEST(WallTool, ListAndExportCreateNothingInTheWallFolder) {
    DoorRun door;
    ToolResult r = RunTool({door.WallDir, "list"});
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Out, "");
    const std::string web = door.Root + "/web";
    mkdir(web.c_str(), 0755);
    r = RunTool({door.WallDir, "export", web});
    EXPECT_EQ(r.Code, 0) << r.Err;
    EXPECT_TRUE(std::filesystem::exists(web + "/brimlet.json"));
    r = RunTool({"-y", door.WallDir, "remove", "1"});
    EXPECT_EQ(r.Code, 1) << r.Err;
    for (const auto &e : std::filesystem::directory_iterator(door.WallDir))
        ADD_FAILURE() << "created " << e.path();
}

// A change of the tool and its backup are one step: killed at any step of a
// removal, the tool leaves either the wall as it was with a restore that
// undoes the change before, or the wall changed with a restore that undoes
// exactly this removal. A backup that cannot be written changes nothing.
TEST(WallTool, AChangeAndItsBackupAreOneStepWhereverTheToolIsKilled) {
    if (system("/usr/bin/strace -qq -o /dev/null -e inject=fsync:error=EIO:when=1 true "
               ">/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::string first = WallOf({"ALICE", "one", "BOB", "two", "CAROL", "three"});
    const std::string before = WallOf({"ALICE", "one", "CAROL", "three"}); // BOB removed
    const std::string after = WallOf({"CAROL", "three"});                  // then ALICE
    DoorRun door;
    door.WriteWallFile(first);
    ASSERT_EQ(RunTool({"-y", door.WallDir, "remove", "2"}).Code, 0);
    ASSERT_EQ(door.ReadWallFile(), before);
    const std::string backup = ReadFileBytes(door.WallDir + "/brimlet.bak");
    auto reset = [&] {
        std::filesystem::remove_all(door.WallDir);
        std::filesystem::create_directory(door.WallDir);
        door.WriteWallFile(before);
        WriteFileBytes(door.WallDir + "/brimlet.bak", backup);
    };
    int killed = 0, changed = 0;
    for (const char *call : {"write", "fsync", "rename", "pwrite64", "ftruncate"}) {
        for (int when = 1; when < 40; when++) {
            SCOPED_TRACE(std::string(call) + " " + std::to_string(when));
            reset();
            std::string inject =
                "inject=" + std::string(call) + ":signal=SIGKILL:when=" + std::to_string(when);
            ToolResult r = Tool({"-y", door.WallDir, "remove", "1"},
                                {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", inject, "--"})
                               .Finish();
            // strace ends with the signal that killed the tool, as a shell does.
            bool wasKilled = r.Code == 128 + SIGKILL || r.Code == -1;
            if (!wasKilled) {
                EXPECT_EQ(r.Code, 0) << r.Err;
                EXPECT_EQ(door.ReadWallFile(), after);
                break;
            }
            killed++;
            std::string wall = door.ReadWallFile();
            ASSERT_TRUE(wall == before || wall == after) << wall;
            if (wall == after) changed++;
            ToolResult restore = RunTool({"-y", door.WallDir, "restore"});
            EXPECT_EQ(restore.Code, 0) << restore.Err;
            EXPECT_EQ(door.ReadWallFile(), wall == after ? before : first);
        }
    }
    EXPECT_GT(killed, 0);
    EXPECT_GT(changed, 0);

    // The backup read-only: the removal is not made, and says so.
    reset();
    chmod((door.WallDir + "/brimlet.bak").c_str(), 0444);
    ToolResult r = RunTool({"-y", door.WallDir, "remove", "1"});
    EXPECT_EQ(r.Code, 5) << r.Err;
    EXPECT_EQ(door.ReadWallFile(), before);
}

// Restore must undo the one change and not put back the file as it was before it, or the entry
// saved in between would be lost.
TEST(WallTool, RestoreUndoesTheLastChangeAndKeepsWhatWasSavedSince) {
    DoorRun door;
    door.WriteWallFile(WallOf({"ALICE", "first", "BOB", "second", "CAROL", "third"}));
    ASSERT_EQ(RunTool({"-y", door.WallDir, "remove", "2"}).Code, 0);
    // A caller saves after the removal.
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    // The e opens the entry dialog, the first return ends the text and the second answers the
    // question that follows. The entry is then saved under JOHN SMITH.
    door.Send("eafter the removal\r\r");
    ASSERT_TRUE(door.WaitFor(AnyKey));
    door.Send(" ");
    ASSERT_EQ(door.WaitExit(), 0);
    ToolResult r = RunTool({"-y", door.WallDir, "restore"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    // BOB comes back between ALICE and CAROL, where he was, although the new entry has moved all
    // of them down by one place.
    EXPECT_EQ(door.ReadWallFile(), WallOf({"JOHN SMITH", "after the removal", "ALICE", "first",
                                           "BOB", "second", "CAROL", "third"}));
    // A restore is a change too: a second one takes BOB off again.
    ASSERT_EQ(RunTool({"-y", door.WallDir, "restore"}).Code, 0);
    // Only BOB goes: the second restore undoes the first one, and does not reach further back to
    // the caller's save.
    EXPECT_EQ(door.ReadWallFile(),
              WallOf({"JOHN SMITH", "after the removal", "ALICE", "first", "CAROL", "third"}));
}

TEST(WallTool, TheLockIsNotHeldWhileAskingAndTheEntryIsFoundByWhatItIs) {
    DoorRun door;
    door.WriteWallFile(WallOf({"ALICE", "first", "BOB", "second"}));
    // A Tool and not RunTool, because the tool has to stay at its question while the door below
    // saves.
    Tool asking({door.WallDir, "remove", "2"});
    ASSERT_TRUE(asking.WaitErr("[y/N]"));
    // A caller saves while the sysop thinks: the save goes through at once,
    // and BOB's entry is number 3 now.
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send("ewhile asked\r\r");
    // The short limit is the check itself. A tool that held the wall's lock while asking would
    // keep the door's save waiting until it was answered, which happens only further down.
    ASSERT_TRUE(door.WaitFor(AnyKey, 3000ms)) << "the save waited for the tool";
    door.Send(" ");
    ASSERT_EQ(door.WaitExit(), 0);
    asking.Answer("y\n");
    ToolResult r = asking.Finish();
    EXPECT_EQ(r.Code, 0) << r.Err;
    // The tool was told 2 and showed BOB's entry. The save put a new entry on top, so BOB was at 3
    // when the answer came, and removing by number alone would have taken ALICE off.
    EXPECT_NE(r.Out.find("it was entry 3 by then"), std::string::npos) << r.Out;
    EXPECT_EQ(door.ReadWallFile(), WallOf({"JOHN SMITH", "while asked", "ALICE", "first"}));

    // Gone meanwhile (another sysop took it off): nothing changes.
    door.WriteWallFile(WallOf({"ALICE", "first", "BOB", "second", "CAROL", "third"}));
    Tool late({door.WallDir, "remove", "2"});
    ASSERT_TRUE(late.WaitErr("[y/N]"));
    // An edit serves here instead of a removal: BOB is still at number 2, but with another text.
    // The tool must compare the text as well as the author, or it would take off an entry the
    // sysop was never shown.
    ASSERT_EQ(RunTool({"-y", door.WallDir, "edit", "2", "--text", "changed"}).Code, 0);
    late.Answer("y\n");
    r = late.Finish();
    EXPECT_EQ(r.Code, 1);
    EXPECT_NE(r.Err.find("is no longer on the wall"), std::string::npos) << r.Err;
    EXPECT_EQ(door.ReadWallFile(), WallOf({"ALICE", "first", "BOB", "changed", "CAROL", "third"}));
}

TEST(WallTool, TwentyNodesSaveWhileTheSysopRemovesAndNothingIsLostOrTorn) {
    constexpr int Nodes = 20;
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::unique_ptr<DoorRun>> doors;
    for (int n = 0; n < Nodes; n++)
        doors.push_back(std::make_unique<DoorRun>());
    const std::string wallDir = doors[0]->WallDir;
    const std::string wall = doors[0]->WallFilePath();
    // The sysop's old entries, all to be pushed off by the twenty new ones.
    std::vector<std::string> old;
    for (int k = 1; k <= 20; k++) {
        old.push_back("OLD " + std::to_string(k));
        old.push_back("old entry " + std::to_string(k));
    }
    doors[0]->WriteWallFile(WallOf(old));

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    JoinedThread reader(
        [&] {
            while (!stop) {
                std::ifstream in(wall, std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)), {});
                reads++;
                if (!IsWholeWall(bytes)) torn++;
            }
        },
        [&] { stop = true; });
    ASSERT_EQ(BringNodesToTheAliasQuestion(doors, wallDir), "");
    std::vector<ToolResult> removals;
    // The sysop removes old entries while every node saves: by number, asked
    // and saying yes only to an old entry shown; and by name.
    JoinedThread sysop([&] {
        for (int k = 0; k < 4; k++) {
            Tool t({wallDir, "remove", std::to_string(1 + 5 * k)});
            if (!t.WaitErr("[y/N]")) {
                removals.push_back(t.Finish());
                continue;
            }
            bool old = t.ErrText.find("  OLD ") != std::string::npos;
            t.Answer(old ? "y\n" : "n\n");
            ToolResult r = t.Finish();
            if (old) removals.push_back(r);
        }
        for (int k = 1; k <= 20; k += 4)
            removals.push_back(
                RunTool({"-y", wallDir, "remove", "--author", "OLD " + std::to_string(k)}));
    });
    for (auto &d : doors)
        d->Send("R");
    sysop.Join();
    for (int n = 0; n < Nodes; n++) {
        DoorRun &d = *doors[size_t(n)];
        ASSERT_TRUE(d.WaitFor(AnyKey, 10000ms)) << "node " << n << d.Diagnostics();
        d.Send(" ");
    }
    for (int n = 0; n < Nodes; n++)
        EXPECT_EQ(doors[size_t(n)]->WaitExit(10000ms), 0) << "node " << n;
    reader.Join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Each removal took off the old entry it was shown, or none: never a
    // node's entry, which are all on the wall once.
    for (const ToolResult &r : removals) {
        EXPECT_TRUE(r.Code == 0 || r.Code == 1) << r.Err;
        if (r.Code == 0) {
            EXPECT_EQ(r.Out.rfind("removed: OLD ", 0), 0u) << r.Out;
        } else {
            EXPECT_TRUE(r.Err.find("no longer on the wall") != std::string::npos ||
                        r.Err.find("no entry of OLD") != std::string::npos)
                << r.Err;
        }
    }
    ASSERT_NO_FATAL_FAILURE(ExpectEachNodeOnce(doors[0]->ReadWallFile(), Nodes));
}

// The date line of a stored message, some hours ago.
std::string MessageDate(time_t when) {
    // The result has 19 characters, with two spaces between date and time, as in "05 Mar 24
    // 14:07:09".
    char buf[32];
    struct tm tm;
    localtime_r(&when, &tm);
    strftime(buf, sizeof buf, "%d %b %y  %H:%M:%S", &tm);
    return buf;
}

// A message from another board in the area as its tosser leaves it: an hour
// old, and written ten minutes ago (so no import waits for it to settle).
void Arrive(const std::string &area, int number, const std::string &msgId, const std::string &text,
            bool countedOneByOne = false) {
    StoredMessage m;
    m.From = "FAR AWAY";
    m.To = "All";
    m.Subject = "One-liner";
    m.Date = MessageDate(time(nullptr) - 3600);
    m.Attributes = MsgSent;
    std::vector<std::string> lines = {text};
    if (countedOneByOne)
        lines.insert(lines.begin(), "\x01"
                                    "BRIMSERIALS: 1");
    m.Text = EchoText(msgId, lines, "Board B (2:5020/2)");
    std::string path = area + "/" + std::to_string(number) + ".msg";
    WriteFileBytes(path, EncodeMessage(m));
    struct utimbuf past = {time(nullptr) - 600, time(nullptr) - 600};
    utime(path.c_str(), &past);
}

TEST(WallTool, AnEchomailEntryTakenOffIsNeverImportedAgain) {
    DoorRun door;
    std::string area = door.Root + "/area";
    std::filesystem::create_directories(area);
    door.WriteWallFile(WallOf({"SYSOP", "welcome"}));
    WriteFileBytes(door.WallDir + "/brimlet.ftn",
                   "area = " + area + "\naddress = 2:5020/1\nname = BOARDA\n");
    Arrive(area, 2, "2:5020/2 00000001", "spam from afar");
    // The tool's look takes nothing: a caller's load brings it on.
    ToolResult r = RunTool({door.WallDir, "list"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    EXPECT_EQ(r.Out, " 1  SYSOP: welcome\n");
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send("q");
    ASSERT_EQ(door.WaitExit(), 0);
    r = RunTool({door.WallDir, "list"});
    ASSERT_EQ(r.Out.rfind(" 1  FAR AWAY @", 0), 0u) << "imported first: " << r.Out;
    ASSERT_EQ(RunTool({"-y", door.WallDir, "remove", "1"}).Code, 0);
    // Later loads (a caller's door, the tool's change) look at the area again.
    EXPECT_EQ(RunTool({door.WallDir, "list"}).Out, " 1  SYSOP: welcome\n");
    DoorRun next;
    next.WriteDropFile({});
    next.StartWithArgs({next.DropDir, door.WallDir});
    ASSERT_TRUE(WaitMenu(next));
    next.Send("q");
    ASSERT_EQ(next.WaitExit(), 0);
    // Even tossed again under another number.
    Arrive(area, 3, "2:5020/2 00000001", "spam from afar");
    EXPECT_EQ(RunTool({door.WallDir, "list"}).Out, " 1  SYSOP: welcome\n");
    EXPECT_EQ(door.ReadWallFile(), WallOf({"SYSOP", "welcome"}));
}

// The echo as this board knows it: its own serials, and each system heard
// from with the serials of it that never arrived.
TEST(WallTool, TheEchoViewShowsEachSystemAndWhatNeverArrived) {
    DoorRun door;
    std::string area = door.Root + "/area";
    std::filesystem::create_directories(area);
    door.WriteWallFile(WallOf({"SYSOP", "welcome"}));
    ToolResult off = RunTool({door.WallDir, "echo"});
    EXPECT_EQ(off.Code, 0);
    EXPECT_EQ(off.Out, "echomail is off: there is no brimlet.ftn in the wall folder\n");
    WriteFileBytes(door.WallDir + "/brimlet.ftn",
                   "area = " + area + "\naddress = 2:5020/1\nname = BOARDA\n");
    Arrive(area, 2, "2:5020/2 0000a001", "first", true);
    Arrive(area, 3, "2:5020/2 0000a004", "fourth", true);
    Arrive(area, 4, "2:5020/3 00000777", "not counted");
    ToolResult r = RunTool({door.WallDir, "echo"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    char today[16];
    time_t now = time(nullptr);
    strftime(today, sizeof today, "%Y-%m-%d", localtime(&now));
    EXPECT_EQ(r.Out, "this system: 2:5020/1, area " + area +
                         "\n"
                         "last serial given: none; 0 saved entries not yet in the area; 3 MSGIDs "
                         "remembered\n"
                         "system                     taken  last        serial    never arrived\n"
                         "2:5020/2                       2  " +
                         std::string(today) + "  0000a004  2: 0000a002 0000a003\n");
    std::string log = ReadFileBytes(door.WallDir + "/brimecho.log");
    EXPECT_NE(log.find("2 one-liners of 2:5020/2 never arrived: serials 0000a002, 0000a003"),
              std::string::npos)
        << log;
}

// brimlet.cfg naming a bulletin folder in the test's folder.
std::string UseBulletins(DoorRun &door) {
    // Returns the folder for the checks. It writes brimlet.cfg as a whole, so it is called before
    // the tool or the door runs and replaces any settings already there.
    std::string folder = door.Root + "/bulletins";
    std::filesystem::create_directories(folder);
    WriteFileBytes(door.WallDir + "/brimlet.cfg",
                   "# the wall's bulletins\nbulletins = " + folder + "\n");
    return folder;
}

// The bytes of the SAUCE record after the data: everything but its date.
// The record is the last 128 bytes, behind the end-of-file mark and the start
// of a terminal's string that its last two bytes end (so a terminal shows none
// of it).
void ExpectSauce(const std::string &ans, size_t rows) {
    ASSERT_GT(ans.size(), 131u);
    std::string sauce = ans.substr(ans.size() - 128);
    size_t data = ans.size() - 131;
    EXPECT_EQ(ans.substr(data, 3), "\x1a\x1b]");
    std::string expected =
        "SAUCE00" + std::string("Brimlet one-liners") + std::string(17, ' ') + std::string(40, ' ');
    EXPECT_EQ(sauce.substr(0, 82), expected);
    std::string date = sauce.substr(82, 8);
    EXPECT_TRUE(std::all_of(date.begin(), date.end(), ::isdigit)) << date;
    std::string tail;
    for (int i = 0; i < 4; i++)
        tail += char((data >> (8 * i)) & 0xFF);
    tail += std::string("\x01\x01\x50\x00", 4) + char(rows) + std::string(5, '\0') +
            std::string("\x00\x00", 2) + "IBM VGA" + std::string(13, '\0') + "\x1b\\";
    EXPECT_EQ(sauce.substr(90), tail);
}

TEST(Bulletins, ASaveWritesEveryBulletinAndTheAnsiOneIsTheDoorsPanelCellByCell) {
    DoorRun door;
    std::string folder = UseBulletins(door);
    door.WriteWallFile(WallOf({"ALICE", "a \xdb\xb2\xb1\xb0 block", "BOB", "caf\x82 au lait"}));
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send("ethe newest\r\r");
    ASSERT_TRUE(door.WaitFor(AnyKey));
    door.Send(" ");
    ASSERT_EQ(door.WaitExit(), 0);

    // Byte for byte: the plain panels, the entries newest first.
    std::string longRule(79, '\xc4');
    auto row = [](const std::string &text, const std::string &author) {
        std::string r = "  " + text;
        r.resize(55, ' ');
        return r + " < " + author;
    };
    std::vector<std::string> rows = {row("the newest", "JOHN SMITH"),
                                     row("a \xdb\xb2\xb1\xb0 block", "ALICE"),
                                     row("caf\x82 au lait", "BOB")};
    for (int k = 4; k <= 10; k++)
        rows.push_back(std::string(55, ' ') + " <");
    rows.push_back("");
    rows.push_back(longRule);
    std::string asc, txt;
    for (const std::string &r : rows) {
        asc += r + "\r\n";
        for (unsigned char c : r) {
            if (c < 0x80) {
                txt += char(c);
            } else {
                const char *glyph = c == 0xc4   ? "\u2500"
                                    : c == 0xdb ? "\u2588"
                                    : c == 0xb2 ? "\u2593"
                                    : c == 0xb1 ? "\u2592"
                                    : c == 0xb0 ? "\u2591"
                                                : "\u00e9";
                txt += glyph;
            }
        }
        txt += "\n";
    }
    EXPECT_EQ(ReadFileBytes(folder + "/brimlet.asc"), asc);
    EXPECT_EQ(ReadFileBytes(folder + "/brimlet.txt"), txt);
    EXPECT_EQ(ReadFileBytes(folder + "/brimlet.json"),
              "{\n  \"entries\": [\n"
              "    {\"author\": \"JOHN SMITH\", \"text\": \"the newest\", \"board\": null},\n"
              "    {\"author\": \"ALICE\", \"text\": \"a \u2588\u2593\u2592\u2591 block\", "
              "\"board\": null},\n"
              "    {\"author\": \"BOB\", \"text\": \"caf\u00e9 au lait\", \"board\": null}\n"
              "  ]\n}\n");
    std::string ans = ReadFileBytes(folder + "/brimlet.ans");
    ASSERT_NO_FATAL_FAILURE(ExpectSauce(ans, 12));
    EXPECT_EQ(ans.substr(0, 4), "\x1b[0m");
    EXPECT_NE(ans.find("\x1b[0;1;36;40mthe newest\x1b[0;37;40m"), std::string::npos);

    // The same wall in the door's who-wrote-what view, against the .ans as a
    // caller's terminal shows it.
    DoorRun viewer;
    viewer.WriteWallFile(door.ReadWallFile());
    viewer.WriteDropFile({});
    viewer.Start();
    ASSERT_TRUE(WaitMenu(viewer));
    viewer.Send("w");
    ASSERT_TRUE(viewer.WaitFor(AnyKey));
    Screen screen = viewer.WaitForScreen([](const Screen &s) {
        return s.Valid() && s.Text(22).find("Press any Key") != std::string::npos;
    });
    viewer.Send(" ");
    viewer.Send("q");
    ASSERT_EQ(viewer.WaitExit(), 0);
    ASSERT_TRUE(screen.Valid());
    ReferenceTerminal terminal(25, 80);
    terminal.Feed(std::string_view(ans).substr(0, ans.size() - 131));
    std::vector<uint8_t> panel(screen.Cells.begin() + 8 * 160, screen.Cells.begin() + 20 * 160);
    std::vector<CellDifference> diff = CompareScreens(terminal, panel.data(), 12);
    EXPECT_TRUE(diff.empty()) << DescribeDifferences(diff, terminal, panel.data());
    // A picture of the bulletin as a caller's terminal shows it.
    uint8_t shown[4000] = {};
    CopyReferenceScreen(terminal, shown);
    std::string error;
    SaveTestPicture("bulletin-ans", shown, error);
    EXPECT_EQ(error, "");

    // Shown whole by cat on a terminal of today, the file leaves the screen
    // as its text alone does: nothing of the SAUCE record shows. (libvterm
    // acts on the C0 controls inside a string, where the DEC terminals and
    // xterm ignore them, so its cursor may move; the browser test checks the
    // cursor in xterm.js.)
    ReferenceOptions xterm;
    xterm.Utf8 = true;
    ReferenceTerminal text(25, 80, xterm), whole(25, 80, xterm);
    text.Feed(std::string_view(ans).substr(0, ans.size() - 131));
    whole.Feed(ans);
    for (int r = 1; r <= 25; r++)
        for (int c = 1; c <= 80; c++) {
            ReferenceCell a = text.At(r, c), b = whole.At(r, c);
            ASSERT_TRUE(a.Char == b.Char && a.Attr == b.Attr) << "row " << r << ", column " << c;
        }
}

TEST(Bulletins, HostileTextReachesNoBulletinAsControlOrMarkup) {
    DoorRun door;
    std::string folder = UseBulletins(door);
    // A hand-edited wall holding what an attacker would like the sysop's web
    // site and the BBS's logon to run.
    door.WriteWallFile(
        WallOf({"<script>alert(1)</script>", "\x1b[2J\x1b]0;x\x07<img src=x onerror=alert(2)>",
                "E\"vil\\", "&amp; \x01\x7f\x1a end", "\xff", "</pre><b>"}));
    ToolResult r = RunTool({door.WallDir, "export"});
    ASSERT_EQ(r.Code, 0) << r.Err;
    for (const char *name :
         {"brimlet.ans", "brimlet.asc", "brimlet.txt", "brimlet.json", "brimlet.html"}) {
        SCOPED_TRACE(name);
        std::string bytes = ReadFileBytes(folder + "/" + name);
        ASSERT_FALSE(bytes.empty());
        std::string body =
            std::string(name) == "brimlet.ans" ? bytes.substr(0, bytes.size() - 131) : bytes;
        for (size_t i = 0; i < body.size(); i++) {
            unsigned char c = body[i];
            bool ownEscape =
                c == 0x1b && std::string(name) == "brimlet.ans" &&
                (body.compare(i, 4, "\x1b[0m") == 0 || body.compare(i, 4, "\x1b[0;") == 0);
            EXPECT_TRUE(c >= 32 || c == '\r' || c == '\n' || ownEscape)
                << "byte " << i << ": " << int(c);
        }
        EXPECT_EQ(body.find("\x1b[2J"), std::string::npos);
        EXPECT_EQ(body.find("\x1b]"), std::string::npos);
        if (std::string(name) == "brimlet.html") {
            EXPECT_EQ(body.find("<script"), std::string::npos);
            EXPECT_EQ(body.find("<img"), std::string::npos);
            EXPECT_EQ(body.find("<b>"), std::string::npos);
            EXPECT_EQ(std::count(body.begin(), body.end(), '<'),
                      std::count(body.begin(), body.end(), '>'));
            EXPECT_NE(body.find("&lt;script&gt;"), std::string::npos);
            EXPECT_NE(body.find("&amp;amp;"), std::string::npos);
        }
        if (std::string(name) == "brimlet.json") {
            EXPECT_NE(
                body.find("\"author\": \"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\""),
                std::string::npos)
                << body;
            EXPECT_NE(body.find("\"E\\\"vil\\\\\""), std::string::npos) << body;
        }
    }
}

TEST(Bulletins, EveryChangeOfTheToolAndEveryEchomailArrivalWritesThem) {
    DoorRun door;
    std::string folder = UseBulletins(door);
    door.WriteWallFile(WallOf({"ALICE", "first", "BOB", "second"}));
    // Reads the file again at each call, so each check sees what the last command wrote.
    auto json = [&] { return ReadFileBytes(folder + "/brimlet.json"); };
    ASSERT_EQ(RunTool({"-y", door.WallDir, "remove", "1"}).Code, 0);
    EXPECT_EQ(json().find("ALICE"), std::string::npos);
    EXPECT_NE(json().find("BOB"), std::string::npos);
    ASSERT_EQ(RunTool({"-y", door.WallDir, "edit", "1", "--text", "edited"}).Code, 0);
    EXPECT_NE(json().find("\"edited\""), std::string::npos);
    // Undoes the edit, the last change, and not the removal before it: BOB's old text returns and
    // ALICE stays off.
    ASSERT_EQ(RunTool({"-y", door.WallDir, "restore"}).Code, 0);
    EXPECT_NE(json().find("\"second\""), std::string::npos);

    std::string area = door.Root + "/area";
    std::filesystem::create_directories(area);
    WriteFileBytes(door.WallDir + "/brimlet.ftn", "area = " + area + "\naddress = 2:5020/1\n");
    Arrive(area, 2, "2:5020/2 00000007", "hello from afar");
    // A caller's door that only looks takes the arrival and writes them.
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send("q");
    ASSERT_EQ(door.WaitExit(), 0);
    EXPECT_NE(json().find("\"text\": \"hello from afar\""), std::string::npos) << json();
}

// The bulletins show the wall as it is: a node killed after its wall was in
// place and before its bulletins were leaves them to the next load, which
// writes them again; a bulletin folder named without a leading / is in the
// wall folder; one that cannot be written is said in the log.
TEST(Bulletins, TheyFollowTheWallEvenWhenANodeIsKilledBeforeThem) {
    DoorRun door;
    WriteFileBytes(door.WallDir + "/brimlet.cfg", "bulletins = bull\n");
    const std::string folder = door.WallDir + "/bull";
    std::filesystem::create_directories(folder);
    door.WriteWallFile(WallOf({"ALICE", "first"}));
    ASSERT_EQ(RunTool({door.WallDir, "export"}).Code, 0);
    ASSERT_NE(ReadFileBytes(folder + "/brimlet.json").find("ALICE"), std::string::npos);
    door.WriteDropFile({});
    DoorRunOptions killed;
    // Killed at the first bulletin put in place, the rename after the wall's
    // (the snapshot, replaced by renames too, is left out): the wall is in
    // place, the bulletins are not.
    killed.ExtraEnv.push_back("BRIMLET_SNAPSHOT=");
    const std::string inject = "inject=rename:signal=SIGKILL:when=2";
    killed.Wrapper = {"/usr/bin/strace", "-qq", "-f", "-o", "/dev/null", "-e", inject, "--"};
    door.Start(killed);
    ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
    door.Send("e");
    ASSERT_TRUE(door.WaitFor(Esc + "[53D"));
    door.Send("killed before its bulletins\r");
    ASSERT_TRUE(door.WaitFor("(a/R)"));
    ASSERT_TRUE(door.WaitFor(Esc + "[14;10H" + Esc + "[0;1;36;40m", 10000ms, door.FoundAt()));
    door.Send("R");
    EXPECT_NE(door.WaitExit(), 0);
    ASSERT_EQ(SplitLines(door.ReadWallFile())[1], "killed before its bulletins");
    auto json = [&] { return ReadFileBytes(folder + "/brimlet.json"); };
    EXPECT_EQ(json().find("killed before"), std::string::npos) << json() << door.Diagnostics();
    // The next caller only looks.
    DoorRun next;
    next.WriteDropFile({});
    next.StartWithArgs({next.DropDir, door.WallDir});
    ASSERT_TRUE(WaitMenu(next));
    next.Send("q");
    ASSERT_EQ(next.WaitExit(), 0);
    EXPECT_NE(json().find("\"text\": \"killed before its bulletins\""), std::string::npos)
        << json();
    EXPECT_NE(ReadFileBytes(folder + "/brimlet.ans").find("killed before its bulletins"),
              std::string::npos);

    // A folder that cannot be written: the save goes on, and says so.
    WriteFileBytes(door.WallDir + "/brimlet.cfg", "bulletins = /nonexistent/bulletins\n");
    DoorRun third;
    third.WriteDropFile({});
    third.StartWithArgs({third.DropDir, door.WallDir});
    ASSERT_TRUE(WaitMenu(third));
    third.Send("e");
    ASSERT_TRUE(third.WaitFor(Esc + "[53D"));
    third.Send("saved all the same\r");
    ASSERT_TRUE(third.WaitFor("(a/R)"));
    ASSERT_TRUE(third.WaitFor(Esc + "[14;10H" + Esc + "[0;1;36;40m", 10000ms, third.FoundAt()));
    third.Send("R");
    ASSERT_TRUE(third.WaitFor(AnyKey));
    third.Send(" ");
    EXPECT_EQ(third.WaitExit(), 0);
    EXPECT_EQ(SplitLines(door.ReadWallFile())[1], "saved all the same");
    EXPECT_NE(third.Diagnostics().find("Error writing the bulletins into /nonexistent/bulletins"),
              std::string::npos)
        << third.Diagnostics();
}

// Seconds since 1 January 1980 in local time, as brimguard.dat counts them.
long GuardSeconds(time_t when) {
    // The local clock's fields are counted as though they were UTC, which leaves the time zone out
    // of the number. Noon on 2 January 1980 gives 129600 everywhere; 315532800 is the distance
    // from 1970 to 1980 in seconds.
    struct tm tm;
    localtime_r(&when, &tm);
    return long(timegm(&tm)) - 315532800L;
}

struct GuardCase {
    const char *Name;
    std::string Settings;                                     // brimlet.cfg
    std::string Words;                                        // brimwords.txt, when not empty
    std::vector<std::string> Wall;                            // before the caller's save
    std::vector<std::pair<int, std::string>> SavedMinutesAgo; // brimguard.dat
    std::string Text;                                         // the caller JOHN SMITH types
    std::string Notice;                                       // empty: saved
    std::string Answer = "\r"; // to the alias question: Enter signs with the drop file's name
    std::string Author = "JOHN SMITH"; // the entry's author when it is saved
};

TEST(Guard, ARefusedOneLinerIsNotSavedAndTheSessionGoesOn) {
    std::vector<std::string> twoOfJohn = {"JOHN SMITH", "one",         "BOB",
                                          "two",        "john smith ", "three"};
    const GuardCase cases[] = {
        {"off by default", "", "", twoOfJohn, {}, "fine", ""},
        {"most entries reached, any case",
         "most-entries = 2\n",
         "",
         twoOfJohn,
         {},
         "a third",
         "Sorry, you have 2 One-Liners on the wall already"},
        {"most entries not reached", "most-entries = 3\n", "", twoOfJohn, {}, "a third", ""},
        {"too soon after the name's last save",
         "least-minutes = 5\n",
         "",
         {"BOB", "x"},
         {{1, "JOHN SMITH"}},
         "again",
         "Sorry, one One-Liner every 5 minutes: try again in 4 minutes"},
        {"long enough after it",
         "least-minutes = 5\n",
         "",
         {"BOB", "x"},
         {{10, "JOHN SMITH"}},
         "again",
         ""},
        {"another name's save is no matter",
         "least-minutes = 5\n",
         "",
         {"BOB", "x"},
         {{0, "BOB"}},
         "mine",
         ""},
        {"a refused word, any case",
         "refused-words = brimwords.txt\n",
         "darn\nbad phrase\n",
         {"BOB", "x"},
         {},
         "What a DaRn day",
         "Sorry, this wall does not take that One-Liner"},
        {"a refused phrase",
         "refused-words = brimwords.txt\n",
         "darn\nbad phrase\n",
         {"BOB", "x"},
         {},
         "say BAD PHRASE now",
         "Sorry, this wall does not take that One-Liner"},
        {"a refused word in CP437 capitals",
         "refused-words = brimwords.txt\n",
         "caf\x82\n",
         {"BOB", "x"},
         {},
         "CAF\x90 NOIR",
         "Sorry, this wall does not take that One-Liner"},
        {"words apart are no phrase",
         "refused-words = brimwords.txt\n",
         "bad phrase\n",
         {"BOB", "x"},
         {},
         "bad, phrase",
         ""},
        {"a refused word in the alias",
         "refused-words = brimwords.txt\n",
         "darn\n",
         {"BOB", "x"},
         {},
         "a fine day",
         "Sorry, this wall does not take that One-Liner",
         "aDarn Owl\r"},
        {"an alias without one",
         "refused-words = brimwords.txt\n",
         "darn\n",
         {"BOB", "x"},
         {},
         "a fine day",
         "",
         "aNight Owl\r",
         "Night Owl"},
    };
    for (const GuardCase &c : cases) {
        SCOPED_TRACE(c.Name);
        DoorRun door;
        door.WriteWallFile(WallOf(c.Wall));
        if (!c.Settings.empty()) WriteFileBytes(door.WallDir + "/brimlet.cfg", c.Settings);
        if (!c.Words.empty()) WriteFileBytes(door.WallDir + "/brimwords.txt", c.Words);
        std::string remembered;
        for (const auto &[minutes, name] : c.SavedMinutesAgo)
            remembered +=
                std::to_string(GuardSeconds(time(nullptr) - 60 * minutes)) + "\t" + name + "\r\n";
        if (!remembered.empty()) WriteFileBytes(door.WallDir + "/brimguard.dat", remembered);
        door.WriteDropFile({});
        door.Start();
        ASSERT_TRUE(WaitMenu(door));
        door.Send("e" + c.Text + "\r" + c.Answer);
        if (c.Notice.empty()) {
            ASSERT_TRUE(door.WaitFor(AnyKey)) << door.Diagnostics();
            door.Send(" ");
            EXPECT_EQ(door.WaitExit(), 0);
            std::vector<std::string> saved = {c.Author, c.Text};
            saved.insert(saved.end(), c.Wall.begin(), c.Wall.end());
            EXPECT_EQ(door.ReadWallFile(), WallOf(saved));
            continue;
        }
        // The notice where the entry dialog shows its notices, in yellow.
        ASSERT_TRUE(door.WaitFor(Esc + "[18;1H" + Esc + "[0;1;33;40m" + c.Notice, 10000ms))
            << door.Received();
        // Then the menu again, as after a cancelled entry: the caller may
        // still look and leave.
        ASSERT_TRUE(WaitMenu(door, 2));
        Screen screen = door.WaitForScreen([](const Screen &s) {
            return s.Valid() && s.Text(21).find("Press E to Enter") != std::string::npos;
        });
        EXPECT_EQ(screen.Text(18).find("Sorry"), std::string::npos) << screen.Dump();
        EXPECT_EQ(screen.Text(13).find("ALIAS"), std::string::npos) << screen.Dump();
        door.Send("q");
        EXPECT_EQ(door.WaitExit(), 0);
        EXPECT_EQ(door.ReadWallFile(), WallOf(c.Wall));
    }
}

TEST(Guard, ANameSavesOnceInTheIntervalWhicheverNodeItCallsFrom) {
    DoorRun first, second;
    first.WriteWallFile(WallOf({"BOB", "x"}));
    WriteFileBytes(first.WallDir + "/brimlet.cfg", "least-minutes = 30\n");
    for (DoorRun *d : {&first, &second}) {
        d->WriteDropFile({});
        // Both nodes get the first one's wall folder but their own drop folder, so the second door
        // can learn of the earlier save only from what lies beside the wall.
        d->StartWithArgs({d->DropDir, first.WallDir});
        ASSERT_TRUE(WaitMenu(*d));
        d->Send("efrom node\r\r");
        if (d == &first) {
            ASSERT_TRUE(d->WaitFor(AnyKey));
            d->Send(" ");
        } else {
            // The first save was moments ago, so the whole interval is still to wait. The limit
            // goes by the caller's name, the same on both nodes, and not by the node.
            ASSERT_TRUE(d->WaitFor("try again in 30 minutes"));
            ASSERT_TRUE(WaitMenu(*d, 2));
            d->Send("q");
        }
        EXPECT_EQ(d->WaitExit(), 0);
    }
    EXPECT_EQ(first.ReadWallFile(), WallOf({"JOHN SMITH", "from node", "BOB", "x"}));
}

} // namespace
