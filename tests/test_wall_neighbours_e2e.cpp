// The built door against hostile neighbours, odd files and faulty disks: a
// FIFO or a device where a file should be, a lock someone else holds, a
// file-size limit, nodes run by different users in one group folder, a
// folder the door may not write, and I/O errors on the wall (injected with
// strace). Other users are plain user ids taken on through setpriv; the tests
// run as root.
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

constexpr uid_t NodeA = 40001, NodeB = 40002;
constexpr gid_t BbsGroup = 40000;

bool CanRun(const std::string &command) {
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The words that start the door as user uid, in BbsGroup as well.
std::vector<std::string> AsUser(uid_t uid) {
    std::string id = std::to_string(uid);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
            "--groups=" + std::to_string(BbsGroup), "--"};
}

// The words that start the door under strace with these fault-injection
// arguments (the trace itself goes nowhere).
std::vector<std::string> Injecting(const std::vector<std::string> &args) {
    std::vector<std::string> words = {"/usr/bin/strace", "-f", "-o", "/dev/null"};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back("--");
    return words;
}

// Lets user uid reach the door's folders and write its snapshot.
void OpenTo(DoorRun &door) {
    chmod(door.Root.c_str(), 0777);
}

// The report the door left on row 24 of the local screen.
std::string Report(DoorRun &door) {
    return door.Snapshot().Text(24);
}

// Types a one-liner, signs it with the caller's name and waits for the end.
void SaveOneLiner(DoorRun &door, const std::string &text) {
    ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
    door.Send("e");
    ASSERT_TRUE(door.WaitFor(Esc + "[53D"));
    door.Send(text + "\r");
    ASSERT_TRUE(door.WaitFor("(a/R)"));
    ASSERT_TRUE(door.WaitFor(Esc + "[14;10H" + Esc + "[0;1;36;40m", 10000ms, door.FoundAt()));
    door.Send("R");
}

// A wall of 40 lines of the given entries.
std::string WallOf(std::vector<std::string> lines) {
    lines.resize(40);
    return JoinLines(lines);
}

} // namespace

// A FIFO or a device as the drop file counts as no drop file: the door ends at
// once with 0, sending nothing, instead of waiting for a writer or reading
// zeros forever.
TEST(WallNeighbours, ADropFileThatIsNoRegularFileCountsAsMissing) {
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        DoorRun door;
        std::string drop = door.DropDir + "/DORINFO1.DEF";
        ASSERT_EQ(fifo ? mkfifo(drop.c_str(), 0666) : symlink("/dev/zero", drop.c_str()), 0);
        door.Start();
        EXPECT_EQ(door.WaitExit(20000ms), 0);
        EXPECT_EQ(door.Received(), "");
        EXPECT_EQ(door.ReadWallFile(), "");
    }
}

// A FIFO or a device as the wall stops the door before the banner with access
// denied, and leaves it as it is.
TEST(WallNeighbours, AWallThatIsNoRegularFileStopsBeforeTheBanner) {
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "link to /dev/zero");
        DoorRun door;
        door.WriteDropFile({});
        std::string wall = door.WallFilePath();
        ASSERT_EQ(fifo ? mkfifo(wall.c_str(), 0666) : symlink("/dev/zero", wall.c_str()), 0);
        door.Start();
        EXPECT_EQ(door.WaitExit(20000ms), 5);
        EXPECT_EQ(door.Received(), "");
        EXPECT_NE(Report(door).find("brimlet.his: DOS error 5 (access denied)"), std::string::npos)
            << Report(door);
        struct stat st;
        ASSERT_EQ(lstat(wall.c_str(), &st), 0);
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
    }
}

// `flock -x brimlet.lck sleep 999` by anyone who can read the lock file: the
// door waits a few seconds, then stops with a lock violation and says so.
TEST(WallNeighbours, ALockHeldByAnotherProgramStopsWithALockViolation) {
    if (!CanRun("flock --version")) GTEST_SKIP() << "no flock command here";
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines({"ALICE", "keep me"});
    const std::string before = door.ReadWallFile();
    std::string lock = door.WallDir + "/brimlet.lck";
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        setpgid(0, 0); // flock runs sleep as its child, which keeps the lock
        execl("/usr/bin/flock", "flock", "-x", lock.c_str(), "sleep", "999", nullptr);
        _exit(127);
    }
    // Wait until it holds the lock.
    bool held = false;
    for (int i = 0; i < 1000 && !held; i++) {
        int fd = open(lock.c_str(), O_RDONLY);
        held = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (fd >= 0) close(fd);
        if (!held) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(held);
    door.Start();
    EXPECT_EQ(door.WaitExit(30000ms), 33);
    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(door.Received(), "");
    EXPECT_NE(Report(door).find("Error waiting for "), std::string::npos) << Report(door);
    EXPECT_NE(Report(door).find("brimlet.lck: DOS error 33 (lock violation)"), std::string::npos);
    EXPECT_EQ(door.ReadWallFile(), before);
}

// A file-size limit is a full disk: 101, and the old wall is whole.
TEST(WallNeighbours, AFileSizeLimitIsAFullDisk) {
    DoorRun door;
    door.WriteDropFile({});
    std::vector<std::string> lines;
    for (int i = 0; i < 40; i++)
        lines.push_back(std::string(150, char('a' + i % 26)));
    door.WriteWallLines(lines); // about 6 KB; the snapshot needs 4,000 bytes
    const std::string before = door.ReadWallFile();
    DoorRunOptions options;
    options.Wrapper = {"/usr/bin/prlimit", "--fsize=5000", "--"};
    door.Start(options);
    SaveOneLiner(door, "too big for the limit");
    EXPECT_EQ(door.WaitExit(), 101) << door.Diagnostics();
    EXPECT_NE(Report(door).find("DOS error 101 (disk full)"), std::string::npos) << Report(door);
    EXPECT_EQ(door.ReadWallFile(), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(door.WallDir), {}), 2)
        << "the wall and the lock file, nothing else";
}

// Two nodes run by different users in one setgid group folder (umask 022):
// both save, and the wall keeps its group and permissions.
TEST(WallNeighbours, NodesOfTwoUsersSaveInOneGroupFolder) {
    if (!CanRun("/usr/bin/setpriv --reuid=40001 --regid=40001 --clear-groups true"))
        GTEST_SKIP() << "setpriv cannot change the user here";
    mode_t mask = umask(022);
    DoorRun a, b;
    OpenTo(a);
    OpenTo(b);
    std::string wallDir = a.WallDir;
    ASSERT_EQ(chown(wallDir.c_str(), 0, BbsGroup), 0);
    chmod(wallDir.c_str(), 02775);
    a.WriteWallLines({"SYSOP", "welcome"});
    ASSERT_EQ(chown(a.WallFilePath().c_str(), 0, BbsGroup), 0);
    chmod(a.WallFilePath().c_str(), 0664);
    int n = 0;
    for (auto [door, uid] : {std::pair{&a, NodeA}, std::pair{&b, NodeB}}) {
        SCOPED_TRACE(uid);
        DropFile drop;
        drop.FirstName = "NODE";
        drop.LastName = std::to_string(n);
        door->WriteDropFile(drop);
        DoorRunOptions options;
        options.Wrapper = AsUser(uid);
        door->StartWithArgs({door->DropDir, wallDir}, options);
        SaveOneLiner(*door, "entry of node " + std::to_string(n));
        ASSERT_TRUE(door->WaitFor(AnyKey)) << door->Diagnostics();
        door->Send(" ");
        EXPECT_EQ(door->WaitExit(), 0);
        n++;
    }
    umask(mask);
    EXPECT_EQ(a.ReadWallFile(), WallOf({"NODE 1", "entry of node 1", "NODE 0", "entry of node 0",
                                        "SYSOP", "welcome"}));
    struct stat st;
    ASSERT_EQ(stat(a.WallFilePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, BbsGroup);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
}

// The wall may be written but its folder not: the save still succeeds, the
// wall rewritten in place.
TEST(WallNeighbours, AWallInAFolderTheDoorMayNotWriteIsSaved) {
    if (!CanRun("/usr/bin/setpriv --reuid=40001 --regid=40001 --clear-groups true"))
        GTEST_SKIP() << "setpriv cannot change the user here";
    DoorRun door;
    OpenTo(door);
    door.WriteDropFile({});
    door.WriteWallLines({"ALICE", "first"});
    chmod(door.WallFilePath().c_str(), 0666);
    chmod(door.WallDir.c_str(), 0755); // root's
    DoorRunOptions options;
    options.Wrapper = AsUser(NodeA);
    door.Start(options);
    SaveOneLiner(door, "saved in place");
    ASSERT_TRUE(door.WaitFor(AnyKey)) << door.Diagnostics();
    door.Send(" ");
    EXPECT_EQ(door.WaitExit(), 0);
    EXPECT_EQ(door.ReadWallFile(), WallOf({"JOHN SMITH", "saved in place", "ALICE", "first"}));
}

// I/O errors on the wall, injected by strace: each is reported as the DOS
// error that fits, and only when the entry is really not saved; a failed
// save leaves the old wall whole.
TEST(WallNeighbours, IoErrorsAreWriteAndReadFaults) {
    if (!CanRun("/usr/bin/strace -f -o /dev/null -e inject=fsync:error=EIO:when=1 true"))
        GTEST_SKIP() << "strace cannot trace here";
    bool otherUsers = CanRun("/usr/bin/setpriv --reuid=40001 --regid=40001 --clear-groups true");
    struct Case {
        const char *Name;
        std::vector<std::string> Inject; // {} means: on the wall's own path, see below
        bool InPlace, AtStart;
        int Code;
        // A rename is not told apart by path: the snapshot, replaced by
        // one too, is left out, and the report read from stderr.
        bool Snapshot = true;
    } cases[] = {
        {"commit of the new wall", {"-e", "inject=fsync:error=EIO:when=1"}, false, false, 29},
        {"commit of the folder after the new wall is in place",
         {"-e", "inject=fsync:error=EIO:when=2"},
         false,
         false,
         0},
        {"read of the wall", {"-e", "inject=read:error=EIO"}, false, true, 30},
        {"read of the wall, failing otherwise",
         {"-e", "inject=read:error=EINVAL"},
         false,
         true,
         30},
        {"open of the wall with no descriptor left",
         {"-e", "inject=openat:error=EMFILE"},
         false,
         true,
         4},
        {"new wall put in its place", {"-e", "inject=rename:error=EIO"}, false, false, 29, false},
        {"write in place", {"-e", "inject=write:error=EIO"}, true, false, 29},
        {"copy over the old wall", {"-e", "inject=pwrite64:error=EIO"}, true, false, 29},
        // The new wall is there: a Ctrl-Z after it ends it instead of the cut.
        {"cut after the copy in place", {"-e", "inject=ftruncate:error=EIO"}, true, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        if (c.InPlace && !otherUsers) continue;
        DoorRun door;
        door.WriteDropFile({});
        door.WriteWallLines({"ALICE", "keep me"});
        const std::string before = door.ReadWallFile();
        std::vector<std::string> inject = c.Inject;
        if (c.AtStart || c.InPlace) inject.insert(inject.begin(), {"-P", door.WallFilePath()});
        DoorRunOptions options;
        options.Wrapper = Injecting(inject);
        if (!c.Snapshot) options.ExtraEnv.push_back("BRIMLET_SNAPSHOT=");
        if (c.InPlace) {
            OpenTo(door);
            chmod(door.WallFilePath().c_str(), 0666);
            chmod(door.WallDir.c_str(), 0755);
            std::vector<std::string> user = AsUser(NodeA);
            options.Wrapper.insert(options.Wrapper.end(), user.begin(), user.end());
        }
        door.Start(options);
        if (!c.AtStart) SaveOneLiner(door, "written to a faulty disk");
        if (c.Code == 0) {
            ASSERT_TRUE(door.WaitFor(AnyKey)) << door.Diagnostics();
            door.Send(" ");
        }
        EXPECT_EQ(door.WaitExit(30000ms), c.Code) << Report(door);
        if (c.Code == 0) {
            std::string saved =
                WallOf({"JOHN SMITH", "written to a faulty disk", "ALICE", "keep me"});
            std::string wall = door.ReadWallFile();
            EXPECT_EQ(wall.substr(0, saved.size()), saved);
            if (wall.size() > saved.size()) {
                EXPECT_EQ(wall[saved.size()], '\x1A');
            }
        } else {
            EXPECT_EQ(door.ReadWallFile(), before);
            const char *meaning = c.Code == 29   ? "(write fault)"
                                  : c.Code == 30 ? "(read fault)"
                                                 : "(too many open files)";
            std::string report = c.Snapshot ? Report(door) : door.Diagnostics();
            EXPECT_NE(report.find(meaning), std::string::npos) << report;
        }
    }
}
