// The wall file shared by several nodes: a save goes on top of the wall as it
// is on the disk, replaces it whole, and leaves it as it was when it fails.
#include "platform/dos/args.h"
#include "platform/dos/dosfile.h"
#include "platform/pc/halt.h"
#include "platform/testing/failing_files.h"
#include "platform/testing/test_machine.h"
#include "tests/support/door_text.h"
#include "tests/support/joined_thread.h"
#include "wall/keeping.h"
#include "wall/wall_main.h"
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using TestSupport::ExpectEachNodeOnce;
using TestSupport::IsWholeWall;
using TestSupport::JoinLines;
using TestSupport::ReadFileBytes;
using TestSupport::Seed;
using TestSupport::SplitLines;
using TestSupport::WriteFileBytes;

namespace {

struct WallFile : ::testing::Test {
    std::string dir, wall;
    std::string arg0 = "brimlet", arg2;

    void SetUp() override {
        Platform::Testing::StartTestMachine(1);
        WallMain::ResetModules(); // no settings another test read stay in force
        char tmpl[] = "/tmp/brimlet-wallfile-XXXXXX";
        dir = mkdtemp(tmpl);
        wall = dir + "/brimlet.his";
        UseFolder(dir);
    }
    void TearDown() override {
        chmod(dir.c_str(), 0755);
        std::filesystem::remove_all(dir);
    }
    void UseFolder(const std::string &folder) {
        arg2 = folder;
        const char *argv[] = {arg0.c_str(), arg0.c_str(), arg2.c_str()};
        Platform::Dos::SetArguments(3, argv);
    }
    // Runs a wall operation; the exit code it stops with, or 0.
    template <typename F> int Run(F f) {
        try {
            f();
        } catch (const Platform::Pc::HaltException &h) {
            return h.Code;
        }
        return 0;
    }
    int Save(const std::string &author, const std::string &oneLiner) {
        return Run([&] { WallMain::SaveWall(ShortStrOf(author), ShortStrOf(oneLiner)); });
    }
    // The sysop's change begun and given up: the wall's lock and read, no write.
    int CancelledSysopChange() {
        return Run([] {
            Platform::Dos::ShortStr lines[41];
            WallMain::BeginWallChange(lines);
            WallMain::CancelWallChange();
        });
    }
    static Platform::Dos::ShortStr ShortStrOf(const std::string &s) {
        return Platform::Dos::ShortStr(s);
    }
    // The folder holds the wall and the lock file and nothing else.
    void ExpectNoLeftovers() {
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            std::string name = e.path().filename();
            EXPECT_TRUE(name == "brimlet.his" || name == "brimlet.lck") << name;
        }
    }
};

TEST_F(WallFile, SaveGoesOnTopOfTheWallOnTheDiskNotTheOneLoaded) {
    WriteFileBytes(wall, JoinLines({"ALICE", "first"}));
    ASSERT_EQ(Run(WallMain::LoadWall), 0);
    // Another node saves meanwhile.
    WriteFileBytes(wall, JoinLines({"BOB", "second", "ALICE", "first"}));
    ASSERT_EQ(Save("CAROL", "third"), 0);
    std::vector<std::string> expected = {"CAROL", "third", "BOB", "second", "ALICE", "first"};
    expected.resize(40);
    EXPECT_EQ(ReadFileBytes(wall), JoinLines(expected));
    // What was loaded is left as it was; the driver loads again to show it.
    EXPECT_EQ(WallMain::WallLines[1].Str(), "ALICE");
    ExpectNoLeftovers();
}

TEST_F(WallFile, AHandEditedWallKeepsEveryEntryWhateverItsLineEndsAndIsSavedWithCrLf) {
    std::vector<std::string> fields;
    for (int k = 1; k <= 20; k++) {
        fields.push_back("AUTHOR" + std::to_string(k));
        fields.push_back("one-liner number " + std::to_string(k));
    }
    struct Case {
        const char *Name, *End;
        int Entries; // read before the Ctrl-Z, if any
    };
    const Case cases[] = {
        {"LF only", "\n", 20},
        {"CR only", "\r", 20},
        {"CR LF", "\r\n", 20},
        {"LF only, Ctrl-Z after entry 3", "\n", 3},
        // A wall the door wrote, touched by a Unix editor: the first line end
        // decides nothing.
        {"CR LF, then LF", "\r\n|\n", 20},
        {"LF, then CR LF", "\n|\r\n", 20},
        {"CR, then LF, then CR LF", "\r|\n|\r\n", 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        // Line ends a|b|c: the first line ends a, the next b, the rest c.
        std::vector<std::string> ends;
        for (std::string e = c.End;;) {
            size_t bar = e.find('|');
            ends.push_back(e.substr(0, bar));
            if (bar == std::string::npos) break;
            e = e.substr(bar + 1);
        }
        std::string text;
        for (int i = 0; i < 40; i++) {
            if (i == 2 * c.Entries) text += "\x1a";
            text += fields[i] + ends[std::min<size_t>(size_t(i), ends.size() - 1)];
        }
        WriteFileBytes(wall, text);
        ASSERT_EQ(Run(WallMain::LoadWall), 0);
        for (int i = 1; i <= 40; i++)
            EXPECT_EQ(WallMain::WallLines[i].Str(), i <= 2 * c.Entries ? fields[i - 1] : "") << i;
        ASSERT_EQ(Save("NEW", "on top"), 0);
        std::vector<std::string> expected = {"NEW", "on top"};
        for (int i = 0; i < 38; i++)
            expected.push_back(i < 2 * c.Entries ? fields[i] : "");
        EXPECT_EQ(ReadFileBytes(wall), JoinLines(expected));
    }
}

TEST_F(WallFile, ControlBytesOfANewEntryAreNotStored) {
    // Entries already on the wall are kept as they are held.
    WriteFileBytes(wall, JoinLines({"OLD\x1b[1mONE", "kept\x07as is"}));
    ASSERT_EQ(Run(WallMain::LoadWall), 0);
    ASSERT_EQ(Save(std::string("JO\x1a\r\nHN\x1b[2J\x00\x07", 12), "line\x0c\x7f\xa5"), 0);
    std::vector<std::string> expected = {"JOHN[2J", "line\x7f\xa5", "OLD\x1b[1mONE",
                                         "kept\x07as is"};
    expected.resize(40);
    EXPECT_EQ(ReadFileBytes(wall), JoinLines(expected));
}

TEST_F(WallFile, SaveKeepsTheWallsPermissionsAndDropsAStaleTemporaryFile) {
    WriteFileBytes(wall, JoinLines({"ALICE", "first"}));
    chmod(wall.c_str(), 0640);
    // A node that ended mid-save left its temporary file behind; a link there
    // is removed, never written through.
    WriteFileBytes(dir + "/precious", "keep");
    ASSERT_EQ(symlink((dir + "/precious").c_str(), (dir + "/brimlet.tmp").c_str()), 0);
    ASSERT_EQ(Save("BOB", "second"), 0);
    EXPECT_EQ(SplitLines(ReadFileBytes(wall))[2], "ALICE");
    struct stat st;
    ASSERT_EQ(stat(wall.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFileBytes(dir + "/precious"), "keep");
    std::filesystem::remove(dir + "/precious");
    ExpectNoLeftovers();
}

TEST_F(WallFile, SaveOnAWallThatHasGoneStartsAnEmptyOne) {
    ASSERT_EQ(Run(WallMain::LoadWall), 0);
    std::filesystem::remove(wall);
    ASSERT_EQ(Save("BOB", "alone"), 0);
    std::vector<std::string> expected = {"BOB", "alone"};
    expected.resize(40);
    EXPECT_EQ(ReadFileBytes(wall), JoinLines(expected));
}

// Every failed save stops with its DOS error number and leaves the old wall
// whole and nothing else behind.
TEST_F(WallFile, FailedSavesLeaveTheOldWallWhole) {
    const std::string old = JoinLines({"ALICE", "keep me"});
    struct Case {
        const char *Name;
        int Code;
        std::function<void()> Break, Mend;
    };
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    std::vector<Case> cases = {
        {"read-only wall", 5, [&] { chmod(wall.c_str(), 0444); },
         [&] { chmod(wall.c_str(), 0644); }},
        {"wall is a folder", 5,
         [&] {
             std::filesystem::remove(wall);
             std::filesystem::create_directory(wall);
         },
         [&] {
             std::filesystem::remove(wall);
             WriteFileBytes(wall, old);
         }},
        // The file-size limit makes every write past it fail as a full disk does.
        {"full disk", 101,
         [&] {
             signal(SIGXFSZ, SIG_IGN);
             rlimit small = saved;
             small.rlim_cur = 16;
             setrlimit(RLIMIT_FSIZE, &small);
         },
         [&] {
             setrlimit(RLIMIT_FSIZE, &saved);
             signal(SIGXFSZ, SIG_DFL);
         }},
        {"folder gone", 3, [&] { UseFolder(dir + "/gone"); }, [&] { UseFolder(dir); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(wall, old);
        ASSERT_EQ(Run(WallMain::LoadWall), 0);
        c.Break();
        int code = Save("BOB", "lost");
        c.Mend();
        EXPECT_EQ(code, c.Code);
        EXPECT_EQ(ReadFileBytes(wall), old);
        ExpectNoLeftovers();
    }
}

// The disk failing at each step of a load and of a save: the read faults,
// the write faults and the lack of descriptors each stop with their exit
// code, and the old wall stays as it was.
TEST_F(WallFile, DiskFaultsStopWithTheirExitCodes) {
    const std::string old = JoinLines({"ALICE", "keep me"});
    using Platform::Testing::FileCall;
    struct Case {
        const char *Name;
        FileCall Call;
        int Err;
        bool AtLoad;
        int Code;
    } cases[] = {
        {"read of the wall", FileCall::Read, EIO, true, 30},
        {"read of the wall, failing otherwise", FileCall::Read, EINVAL, true, 30},
        {"open of the wall with no descriptor left", FileCall::Open, EMFILE, true, 4},
        {"read of the wall before a save", FileCall::Read, EIO, false, 30},
        {"commit of the new wall", FileCall::Sync, EIO, false, 29},
        {"new wall put in its place", FileCall::Rename, EIO, false, 29},
        {"new wall full", FileCall::Write, ENOSPC, false, 101},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(wall, old);
        if (!c.AtLoad) {
            ASSERT_EQ(Run(WallMain::LoadWall), 0);
        }
        int code;
        {
            Platform::Testing::FailingFiles files;
            files.Fail(c.Call, c.Err, "brimlet.his");
            code = c.AtLoad ? Run(WallMain::LoadWall) : Save("BOB", "lost");
            EXPECT_EQ(files.Failed(), 1);
        }
        EXPECT_EQ(code, c.Code);
        EXPECT_EQ(ReadFileBytes(wall), old);
        ExpectNoLeftovers();
    }
}

// The wall rewritten in place (a folder that gives no new file, or a sticky
// folder's wall of another user, whose new file may not replace it): a short
// read of the new text stops the save with the old wall whole, never puts
// the missing bytes as NULs over it; and a last commit that fails is a
// failed save, not a saved one.
TEST_F(WallFile, ARewriteInPlaceThatFailsAtItsLastStepsIsAFailedSave) {
    const std::string old = JoinLines({"ALICE", "keep me"});
    using Platform::Testing::FileCall;
    struct Case {
        const char *Name;
        FileCall Route; // Open: no new file beside the wall; Rename: it may not replace it
        FileCall Call;
        int Err, Skip, Code;
        bool OldWall;
    } cases[] = {
        {"short read of the new text behind the old", FileCall::Open, FileCall::ReadAt, 0, 0, 30,
         true},
        {"short read-back of the new file", FileCall::Rename, FileCall::ReadAt, 0, 0, 30, true},
        {"last commit of the rewrite", FileCall::Open, FileCall::Sync, EIO, 1, 29, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        WriteFileBytes(wall, old);
        ASSERT_EQ(Run(WallMain::LoadWall), 0);
        int code;
        {
            Platform::Testing::FailingFiles files;
            if (c.Route == FileCall::Open)
                files.Fail(FileCall::Open, EACCES, "brimlet.his.tmp", 0, 0);
            else
                files.Fail(FileCall::Rename, EPERM, "brimlet.his", 0, 0);
            files.Fail(c.Call, c.Err, "brimlet.his", c.Skip);
            code = Save("BOB", "rewritten in place");
        }
        EXPECT_EQ(code, c.Code);
        std::string now = ReadFileBytes(wall);
        if (c.OldWall) {
            EXPECT_EQ(now, old);
        } else {
            EXPECT_TRUE(IsWholeWall(now));
        }
        EXPECT_EQ(now.find('\0'), std::string::npos);
        ExpectNoLeftovers();
    }
}

// The files the door keeps beside the wall, each found planted: a FIFO, or
// a link another user made to a file of someone else's. The save goes on,
// nothing is written through the link, the name is taken away and the file
// made anew, so what it is for (sending over echomail, the guard's memory,
// the tool's backup) keeps working.
TEST_F(WallFile, PlantedNamesBesideTheWallNeitherStopASaveNorTurnAFeatureOff) {
    const std::string area = dir + "/area";
    std::filesystem::create_directory(area);
    WriteFileBytes(dir + "/brimlet.ftn", "area = " + area + "\naddress = 2:5020/1\n");
    WriteFileBytes(dir + "/brimlet.cfg", "least-minutes = 5\n");
    const std::string precious = dir + "/precious";
    struct Case {
        const char *File;
        bool Fifo;
    } cases[] = {
        {"brimecho.dat", true},   {"brimecho.dat", false}, {"brimguard.dat", true},
        {"brimguard.dat", false}, {"brimlet.bak", true},   {"brimlet.bak", false},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.File) + (c.Fifo ? ", a FIFO" : ", another user's link"));
        const std::string planted = dir + "/" + c.File;
        std::filesystem::remove(planted);
        WriteFileBytes(precious, "keep");
        if (c.Fifo) {
            ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
        } else {
            ASSERT_EQ(symlink(precious.c_str(), planted.c_str()), 0);
            ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(Run(WallMain::LoadWall), 0);
        std::string author = "NAME " + std::to_string(n++);
        if (std::string(c.File) == "brimlet.bak") {
            // A change of the sysop's tool, with its backup.
            ASSERT_EQ(Run([] {
                          Platform::Dos::ShortStr before[41], changed[41], backup[80];
                          WallMain::BeginWallChange(before);
                          for (int i = 1; i <= 40; i++) {
                              changed[i] = before[i];
                              backup[i - 1] = before[i];
                              backup[i + 39] = before[i];
                          }
                          changed[2] = Platform::Dos::ShortStr("edited");
                          backup[41] = changed[2];
                          EXPECT_EQ(WallMain::FinishWallChange(changed, backup,
                                                               WallMain::BackupFilePath()),
                                    0);
                      }),
                      0);
        } else {
            ASSERT_EQ(Save(author, "saved"), 0);
            EXPECT_EQ(SplitLines(ReadFileBytes(wall))[0], author);
        }
        struct stat st;
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadFileBytes(precious), "keep");
        if (std::string(c.File) == "brimguard.dat") {
            // The guard remembers: the same name is held back.
            ASSERT_EQ(Save(author, "too soon"), 0);
            EXPECT_FALSE(WallMain::GuardNotice.Empty());
            EXPECT_EQ(SplitLines(ReadFileBytes(wall))[1], "saved");
        }
        if (std::string(c.File) == "brimecho.dat") {
            bool sent = false;
            for (const auto &e : std::filesystem::directory_iterator(area))
                sent = sent || ReadFileBytes(e.path()).find(author) != std::string::npos;
            EXPECT_TRUE(sent);
        }
    }
    std::filesystem::remove(precious);
}

// A folder planted where echomail keeps its record cannot be taken away: a
// caller's save goes on, on this wall only, and is not sent.
TEST_F(WallFile, AFolderPlantedAsTheEchomailRecordDoesNotStopASave) {
    const std::string area = dir + "/area";
    std::filesystem::create_directory(area);
    WriteFileBytes(dir + "/brimlet.ftn", "area = " + area + "\naddress = 2:5020/1\n");
    std::filesystem::create_directories(dir + "/brimecho.dat/inside");
    WriteFileBytes(wall, JoinLines({"ALICE", "first"}));
    ASSERT_EQ(Run(WallMain::LoadWall), 0);
    ASSERT_EQ(Save("BOB", "saved all the same"), 0);
    std::vector<std::string> expected = {"BOB", "saved all the same", "ALICE", "first"};
    expected.resize(40);
    EXPECT_EQ(ReadFileBytes(wall), JoinLines(expected));
    EXPECT_TRUE(std::filesystem::is_empty(area));
    EXPECT_TRUE(std::filesystem::exists(dir + "/brimecho.dat/inside"));
    std::filesystem::remove_all(dir + "/brimecho.dat");
}

// A file system of our own, 8 KB of tmpfs mounted in a mount namespace of a
// child process, so nothing of it outlives the test. The child runs body on
// a folder there holding a wall, and exits with what body returns; 77 when
// this machine gives no such namespace.
template <typename F> int InSmallFileSystem(WallFile &t, const std::string &wallText, F body) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(77);
        std::string small = t.dir + "/small";
        mkdir(small.c_str(), 0755);
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=8k") != 0) _exit(77);
        WriteFileBytes(small + "/brimlet.his", wallText);
        t.UseFolder(small);
        _exit(body(small));
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST_F(WallFile, FullFileSystemIsDiskFull) {
    const std::string old = JoinLines({"ALICE", "keep me"});
    int code = InSmallFileSystem(*this, old, [&](const std::string &small) {
        if (Run(WallMain::LoadWall) != 0) return 90;
        std::ofstream fill(small + "/filler", std::ios::binary);
        std::string block(1024, 'x');
        for (int i = 0; i < 64 && fill; i++)
            fill.write(block.data(), std::streamsize(block.size())).flush();
        int saved = Save("BOB", std::string(53, 'x'));
        if (ReadFileBytes(small + "/brimlet.his") != old) return 91;
        if (access((small + "/brimlet.tmp").c_str(), F_OK) == 0) return 92;
        return saved;
    });
    if (code == 77) GTEST_SKIP() << "no mount namespace for a small file system";
    EXPECT_EQ(code, 101);
}

TEST_F(WallFile, ReadOnlyFileSystemIsReadWithoutALockAndRefusesASave) {
    const std::string old = JoinLines({"ALICE", "keep me"});
    int code = InSmallFileSystem(*this, old, [&](const std::string &small) {
        if (mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return 77;
        if (Run(WallMain::LoadWall) != 0) return 90;
        if (WallMain::WallLines[2].Str() != "keep me") return 91;
        int saved = Save("BOB", "lost");
        if (ReadFileBytes(small + "/brimlet.his") != old) return 92;
        return saved;
    });
    if (code == 77) GTEST_SKIP() << "no mount namespace for a small file system";
    EXPECT_EQ(code, 5);
}

TEST_F(WallFile, AFolderNameTooLongForTheWallsNameIsAPathNotFound) {
    // Cut at 255, the wall, lock and temporary names would be one file.
    std::string longDir = dir + "/" + std::string(243 - dir.size() - 1, 'd');
    ASSERT_EQ(longDir.size(), 243u);
    std::filesystem::create_directory(longDir);
    UseFolder(longDir); // the names just fit
    EXPECT_EQ(Run(WallMain::LoadWall), 0);
    EXPECT_EQ(Save("BOB", "fits"), 0);
    EXPECT_EQ(SplitLines(ReadFileBytes(longDir + "/brimlet.his"))[1], "fits");
    std::string longer = longDir + "d";
    std::filesystem::create_directory(longer);
    UseFolder(longer);
    EXPECT_EQ(Run(WallMain::LoadWall), 3);
    EXPECT_EQ(Save("BOB", "lost"), 3);
    EXPECT_TRUE(std::filesystem::is_empty(longer));
}

TEST_F(WallFile, LoadSeedsAMissingWall) {
    ASSERT_EQ(Run(WallMain::LoadWall), 0);
    EXPECT_EQ(ReadFileBytes(wall), Seed + "\r\n");
    EXPECT_EQ(WallMain::WallLines[1].Str(), Seed);
    EXPECT_TRUE(WallMain::WallLines[2].Empty());
    ExpectNoLeftovers();
}

// Twenty nodes save one entry each at the same moment, while readers read the
// wall over and over, some through the shared lock and some without any.
TEST_F(WallFile, TwentyNodesSavingAtOnceLoseNothingAndNoReaderSeesATornWall) {
    constexpr int Nodes = 20;
    ASSERT_EQ(Run(WallMain::LoadWall), 0); // the seed wall
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> nodes;
    for (int n = 0; n < Nodes; n++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(gate[1]);
            char b;
            // Every node loaded the seed wall at its start; all wait at the
            // gate and save together.
            if (read(gate[0], &b, 1) != 0) _exit(98);
            _exit(Save("NODE " + std::to_string(n), "entry of node " + std::to_string(n)));
        }
        nodes.push_back(pid);
    }
    close(gate[0]);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    std::string lockPath = dir + "/brimlet.lck";
    auto reader = [&](bool locked) {
        while (!stop) {
            Platform::Dos::FileLock lock;
            if (locked) Platform::Dos::LockFile(lock, Platform::Dos::ShortStr(lockPath), false);
            std::string bytes = ReadFileBytes(wall);
            if (locked) Platform::Dos::UnlockFile(lock);
            reads++;
            if (!IsWholeWall(bytes)) torn++;
        }
    };
    std::vector<TestSupport::JoinedThread> readers;
    readers.reserve(4);
    for (int r = 0; r < 4; r++)
        readers.emplace_back([&reader, r] { reader(r % 2 == 0); }, [&] { stop = true; });
    close(gate[1]); // open the gate

    std::set<int> codes;
    for (pid_t pid : nodes) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        codes.insert(WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status));
    }
    for (auto &t : readers)
        t.Join();
    EXPECT_EQ(codes, std::set<int>{0});
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);

    // The seed entry dropped off as the 21st.
    ASSERT_NO_FATAL_FAILURE(ExpectEachNodeOnce(ReadFileBytes(wall), Nodes));
    ExpectNoLeftovers();
}

} // namespace

// Hostile neighbours, odd files and other users. The tests run as root; the
// door's other users and the neighbours are plain user ids that need no
// account: a child process takes them on with setresuid.
namespace {

constexpr uid_t Neighbour = 65534; // another user of a shared folder
constexpr uid_t NodeA = 40001, NodeB = 40002;
constexpr gid_t BbsGroup = 40000;

// Runs body in a child process as user uid (its own group of the same number,
// and BbsGroup as a supplementary one) and returns what body returns: -1
// when the child died, -2 when it had not ended after timeoutMs and was
// killed. uid 0 stays root.
template <typename F> int InChild(uid_t uid, F body, int timeoutMs = 60000) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (uid != 0) {
            gid_t groups[] = {BbsGroup};
            if (setgroups(1, groups) != 0 || setresgid(uid, uid, uid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(77);
        }
        _exit(body());
    }
    for (int waited = 0;; waited += 5) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (waited >= timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -2;
        }
        usleep(5000);
    }
}

bool IsLink(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

struct stat StatOf(const std::string &path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st;
}

// A wall of the given entries as a save writes it: 40 lines.
std::string WallOf(std::vector<std::string> lines) {
    lines.resize(40);
    return JoinLines(lines);
}

} // namespace

// A link in the wall's place is followed only when the door's own user or
// root made it: another user's link in a shared folder would show the caller
// any file the door may read, and copy it into the wall at the first save.
TEST_F(WallFile, LinksAreFollowedOnlyWhenTheDoorsUserOrRootMadeThem) {
    struct Case {
        uid_t Door, LinkOwner;
        bool Followed;
    } cases[] = {{0, Neighbour, false},
                 {0, 0, true},
                 {NodeA, NodeA, true},
                 {NodeA, 0, true},
                 {NodeA, NodeB, false}};
    chmod(dir.c_str(), 01777); // a sticky folder every user may write
    std::string other = dir + "/elsewhere";
    mkdir(other.c_str(), 0777);
    chmod(other.c_str(), 01777);
    std::string target = other + "/target.txt";
    const std::string secret = JoinLines({"SECRET", "not for callers"});
    for (const Case &c : cases) {
        SCOPED_TRACE("door " + std::to_string(c.Door) + ", link of " + std::to_string(c.LinkOwner));
        std::filesystem::remove(wall);
        WriteFileBytes(target, secret);
        chmod(target.c_str(), 0666);
        ASSERT_EQ(symlink(target.c_str(), wall.c_str()), 0);
        ASSERT_EQ(lchown(wall.c_str(), c.LinkOwner, c.LinkOwner), 0);
        int loaded = InChild(c.Door, [&] {
            int code = Run(WallMain::LoadWall);
            return code != 0 ? code : WallMain::WallLines[1].Str() == "SECRET" ? 0 : 90;
        });
        int saved = InChild(c.Door, [&] { return Save("BOB", "new"); });
        EXPECT_TRUE(IsLink(wall)); // the link stays a link either way
        if (c.Followed) {
            EXPECT_EQ(loaded, 0);
            EXPECT_EQ(saved, 0);
            EXPECT_EQ(ReadFileBytes(target), WallOf({"BOB", "new", "SECRET", "not for callers"}));
            EXPECT_EQ(StatOf(target).st_mode & 07777, 0666u);
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(other), {}), 1)
                << "the temporary file beside the target is gone";
        } else {
            EXPECT_EQ(loaded, 5);
            EXPECT_EQ(saved, 5);
            EXPECT_EQ(ReadFileBytes(target), secret);
        }
    }
}

// A FIFO, a device or a folder in the wall's place stops the door with
// access denied at once, instead of waiting for a writer or reading forever.
TEST_F(WallFile, AWallThatIsNoRegularFileStopsAtOnce) {
    struct Case {
        const char *Name;
        std::function<void()> Make;
    } cases[] = {
        {"FIFO", [&] { mkfifo(wall.c_str(), 0666); }},
        {"link to /dev/zero", [&] { EXPECT_EQ(symlink("/dev/zero", wall.c_str()), 0); }},
        {"folder", [&] { mkdir(wall.c_str(), 0755); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::filesystem::remove_all(wall);
        c.Make();
        struct stat before = StatOf(wall);
        EXPECT_EQ(InChild(
                      0, [&] { return Run(WallMain::LoadWall); }, 20000),
                  5);
        EXPECT_EQ(InChild(
                      0, [&] { return Save("BOB", "lost"); }, 20000),
                  5);
        struct stat after = StatOf(wall);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    std::filesystem::remove_all(wall);
    ExpectNoLeftovers();
}

// Only a missing wall is started anew. One that exists but cannot be read
// (here: write-only for its own user) is left as it is, and the door stops.
TEST_F(WallFile, AWallThatCannotBeOpenedIsLeftAlone) {
    chmod(dir.c_str(), 0777);
    const std::string old = WallOf({"ALICE", "twenty entries of history"});
    WriteFileBytes(wall, old);
    ASSERT_EQ(chown(wall.c_str(), NodeA, NodeA), 0);
    chmod(wall.c_str(), 0200);
    EXPECT_EQ(InChild(NodeA, [&] { return Run(WallMain::LoadWall); }), 5);
    EXPECT_EQ(InChild(NodeA, [&] { return Save("BOB", "lost"); }), 5);
    EXPECT_EQ(ReadFileBytes(wall), old);
    EXPECT_EQ(StatOf(wall).st_mode & 07777, 0200u);
}

// Whoever holds the lock (a reader or writer of any kind, or a node stopped
// inside its save), a node waits for it a few seconds at most, then stops with
// a lock violation and leaves the wall as it was.
TEST_F(WallFile, ALockHeldTooLongStopsWithALockViolation) {
    const std::string old = JoinLines({"ALICE", "keep me"});
    WriteFileBytes(wall, old);
    std::string lockPath = dir + "/brimlet.lck";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        int fd = open(lockPath.c_str(), O_RDONLY | O_CREAT, 0644);
        if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char b;
    ASSERT_EQ(read(ready[0], &b, 1), 1);
    EXPECT_EQ(InChild(0, [&] { return Run(WallMain::LoadWall); }), 33);
    EXPECT_EQ(InChild(0, [&] { return Save("BOB", "lost"); }), 33);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(ReadFileBytes(wall), old);
    // With the holder gone, the save goes through.
    EXPECT_EQ(Save("BOB", "saved"), 0);
}

// Another user's files in a shared, sticky folder: a FIFO or a link where the
// lock file goes, a file or folder where older doors put their temporary
// file, a link where this door's temporary files go. None stops a save, and
// nothing is written through any of them.
TEST_F(WallFile, OtherUsersFilesInTheFolderNeitherStopASaveNorAreWrittenThrough) {
    chmod(dir.c_str(), 01777);
    std::string precious = dir + "/precious";
    struct Case {
        const char *Name;
        std::function<void()> Plant;
    } cases[] = {
        {"FIFO as lock file", [&] { mkfifo((dir + "/brimlet.lck").c_str(), 0666); }},
        {"link as lock file",
         [&] { EXPECT_EQ(symlink(precious.c_str(), (dir + "/brimlet.lck").c_str()), 0); }},
        {"file as temporary file", [&] { WriteFileBytes(dir + "/brimlet.tmp", "theirs"); }},
        {"folder as temporary file", [&] { mkdir((dir + "/brimlet.tmp").c_str(), 0755); }},
        {"link as a temporary file of this door",
         [&] {
             EXPECT_EQ(symlink(precious.c_str(), (dir + "/brimlet.his.tmp.1.00000000").c_str()), 0);
         }},
    };
    for (uid_t door : {uid_t(0), NodeA}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.Name) + (door == 0 ? ", door as root" : ", door as a user"));
            for (const auto &e : std::filesystem::directory_iterator(dir))
                std::filesystem::remove_all(e.path());
            WriteFileBytes(precious, "keep");
            chmod(precious.c_str(), 0666);
            WriteFileBytes(wall, JoinLines({"ALICE", "first"}));
            ASSERT_EQ(chown(wall.c_str(), door, door), 0);
            c.Plant();
            for (const auto &e : std::filesystem::directory_iterator(dir)) {
                if (e.path() != wall && e.path() != precious) {
                    EXPECT_EQ(lchown(e.path().c_str(), Neighbour, Neighbour), 0);
                }
            }
            EXPECT_EQ(InChild(
                          door, [&] { return Save("BOB", "second"); }, 30000),
                      0);
            EXPECT_EQ(ReadFileBytes(wall), WallOf({"BOB", "second", "ALICE", "first"}));
            EXPECT_EQ(StatOf(wall).st_uid, door);
            EXPECT_EQ(ReadFileBytes(precious), "keep");
            EXPECT_EQ(InChild(
                          door, [&] { return Run(WallMain::LoadWall); }, 30000),
                      0);
        }
    }
}

// Nodes run by different users in one group folder: each may save (the lock
// file needs only read access, whoever created it), and a save keeps the
// wall's group and permissions, whether the folder passes its group on
// (setgid) or not.
TEST_F(WallFile, NodesOfDifferentUsersShareAGroupFolder) {
    mode_t oldMask = umask(022);
    for (mode_t folderMode : {mode_t(02775), mode_t(0775)}) {
        SCOPED_TRACE(folderMode == 02775 ? "setgid folder" : "plain group folder");
        for (const auto &e : std::filesystem::directory_iterator(dir))
            std::filesystem::remove_all(e.path());
        ASSERT_EQ(chown(dir.c_str(), 0, BbsGroup), 0);
        chmod(dir.c_str(), folderMode);
        // The sysop starts the wall writable for the group.
        WriteFileBytes(wall, Seed + "\r\n");
        ASSERT_EQ(chown(wall.c_str(), 0, BbsGroup), 0);
        chmod(wall.c_str(), 0664);
        EXPECT_EQ(InChild(NodeA, [&] { return Run(WallMain::LoadWall); }), 0);
        EXPECT_EQ(StatOf(dir + "/brimlet.lck").st_mode & 0777, 0644u); // made by node A
        EXPECT_EQ(InChild(NodeA, [&] { return Save("NODE 0", "entry of node 0"); }), 0);
        EXPECT_EQ(InChild(NodeB, [&] { return Save("NODE 1", "entry of node 1"); }), 0);
        EXPECT_EQ(InChild(NodeA, [&] { return Save("NODE 2", "entry of node 2"); }), 0);
        ExpectEachNodeOnce(ReadFileBytes(wall), 3);
        struct stat st = StatOf(wall);
        EXPECT_EQ(st.st_gid, BbsGroup);
        EXPECT_EQ(st.st_mode & 07777, 0664u);
        EXPECT_EQ(st.st_uid, NodeA); // only root could keep the owner
        // Root keeps the owner too.
        EXPECT_EQ(Save("SYSOP", "root's entry"), 0);
        EXPECT_EQ(StatOf(wall).st_uid, NodeA);
        EXPECT_EQ(StatOf(wall).st_gid, BbsGroup);
        ExpectNoLeftovers();
    }
    umask(oldMask);
}

// A wall the door may write in a folder it may not: the save rewrites it in
// place under the lock. A file-size limit (as a full disk would) stops it
// before the old wall is touched; readers under the shared lock never see
// half a wall while several nodes save at once.
// A save killed in the middle of its rewrite in place (a folder that does
// not let the door replace the wall) leaves the old wall, a Ctrl-Z and the
// part of its new text it had written, its own entry on top of the old
// ones. The door reads the old wall; and the next node that holds the
// wall's exclusive lock, a load that looks at the echomail area, the
// sysop's change or a save, cuts that text away, so nothing that reads the
// whole file finds the old entries twice or the killed save's entry.
TEST_F(WallFile, WhatASaveKilledInTheMiddleOfARewriteInPlaceLeftIsCutAway) {
    const std::string old = WallOf({"ALICE", "first"});
    const std::string stopped = old + "\x1A" + JoinLines({"BOB", "killed", "ALICE", "first", ""});
    const std::string area = dir + "/area";
    std::filesystem::create_directory(area);
    WriteFileBytes(dir + "/brimlet.ftn", "area = " + area + "\naddress = 2:5020/1\n");
    WriteFileBytes(wall, stopped);
    ASSERT_EQ(Run(WallMain::LoadWall), 0);
    EXPECT_EQ(WallMain::WallLines[1].Str(), "ALICE");
    EXPECT_EQ(ReadFileBytes(wall), old) << "a load looking at the echomail area";

    std::filesystem::remove(dir + "/brimlet.ftn");
    WallMain::ResetModules();
    WriteFileBytes(wall, stopped);
    ASSERT_EQ(CancelledSysopChange(), 0);
    EXPECT_EQ(ReadFileBytes(wall), old) << "the sysop's change, cancelled";

    WriteFileBytes(wall, stopped);
    ASSERT_EQ(Save("CAROL", "third"), 0);
    EXPECT_EQ(ReadFileBytes(wall), WallOf({"CAROL", "third", "ALICE", "first"})) << "a save";

    // Stopped after the copy over the start, before the cut (here the cut
    // fails): the new wall, a Ctrl-Z, and the rest of the old file.
    {
        using Platform::Testing::FileCall;
        Platform::Testing::FailingFiles files;
        files.Fail(FileCall::Open, EACCES, "brimlet.his.tmp", 0, 0);
        files.Fail(FileCall::Truncate, EIO, "brimlet.his");
        ASSERT_EQ(Save("DAVE", "fourth"), 0);
    }
    const std::string saved = WallOf({"DAVE", "fourth", "CAROL", "third", "ALICE", "first"});
    ASSERT_EQ(ReadFileBytes(wall).substr(0, saved.size() + 1), saved + "\x1A");
    ASSERT_EQ(CancelledSysopChange(), 0);
    EXPECT_EQ(ReadFileBytes(wall), saved) << "after a cut that failed";
}

TEST_F(WallFile, AWallInAFolderTheDoorMayNotWriteIsRewrittenInPlace) {
    chmod(dir.c_str(), 0755); // root's folder
    const std::string old = JoinLines({"ALICE", "first"});
    WriteFileBytes(wall, old);
    chmod(wall.c_str(), 0666);
    ino_t inode = StatOf(wall).st_ino;
    // No lock file can be made there: the folder itself is the lock.
    EXPECT_EQ(InChild(NodeA, [&] { return Save("BOB", "second"); }), 0);
    EXPECT_EQ(ReadFileBytes(wall), WallOf({"BOB", "second", "ALICE", "first"}));
    EXPECT_EQ(StatOf(wall).st_ino, inode);
    EXPECT_EQ(StatOf(wall).st_uid, 0u);
    EXPECT_EQ(InChild(NodeA, [&] { return Run(WallMain::LoadWall); }), 0);
    ExpectNoLeftovers();

    const std::string full = ReadFileBytes(wall);
    int limited = InChild(NodeA, [&] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit small{rlim_t(full.size() + 20), rlim_t(full.size() + 20)};
        setrlimit(RLIMIT_FSIZE, &small);
        return Save("CAROL", std::string(53, 'x'));
    });
    EXPECT_EQ(limited, 101);
    EXPECT_EQ(ReadFileBytes(wall), full);

    // Eight nodes at once, with readers under the shared lock.
    constexpr int Nodes = 8;
    WriteFileBytes(wall, Seed + "\r\n");
    WriteFileBytes(dir + "/brimlet.lck", "");
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    auto reader = [&] {
        while (!stop) {
            Platform::Dos::FileLock lock, folder;
            Platform::Dos::LockFile(lock, Platform::Dos::ShortStr(dir + "/brimlet.lck"), false);
            Platform::Dos::LockFolder(folder, Platform::Dos::ShortStr(dir), false);
            std::string bytes = ReadFileBytes(wall);
            Platform::Dos::UnlockFile(lock);
            Platform::Dos::UnlockFile(folder);
            reads++;
            if (!IsWholeWall(bytes)) torn++;
        }
    };
    std::vector<pid_t> nodes;
    for (int n = 0; n < Nodes; n++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            _exit(InChild(NodeA, [&] {
                return Save("NODE " + std::to_string(n), "entry of node " + std::to_string(n));
            }));
        }
        nodes.push_back(pid);
    }
    TestSupport::JoinedThread r1(reader, [&] { stop = true; }), r2(reader, [&] { stop = true; });
    std::set<int> codes;
    for (pid_t pid : nodes) {
        int status = 0;
        waitpid(pid, &status, 0);
        codes.insert(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    r1.Join();
    r2.Join();
    EXPECT_EQ(codes, std::set<int>{0});
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    ExpectEachNodeOnce(ReadFileBytes(wall), Nodes);
    EXPECT_EQ(StatOf(wall).st_ino, inode);
}

// A huge sparse wall whose third line has no end for 32 GB: the rest of that
// line is skipped over the hole, not read, and the lines read are the same.
TEST_F(WallFile, AnOverlongLineOfAHugeSparseWallIsSkippedWithoutReadingIt) {
    const std::string head = JoinLines({"ALICE", "first"}) + std::string(300, 'x');
    const std::string tail = "\r\nBOB\r\nsecond\r\n";
    constexpr off_t Size = off_t(32) << 30;
    int fd = open(wall.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, head.data(), head.size()), ssize_t(head.size()));
    if (pwrite(fd, tail.data(), tail.size(), Size) != ssize_t(tail.size())) {
        close(fd);
        GTEST_SKIP() << "this file system takes no file of 32 GB";
    }
    close(fd);
    auto bytesRead = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        long long value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return -1LL;
    };
    long long before = bytesRead();
    ASSERT_EQ(Run(WallMain::LoadWall), 0);
    long long readBytes = bytesRead() - before;
    EXPECT_EQ(WallMain::WallLines[3].Str(), std::string(255, 'x'));
    EXPECT_EQ(WallMain::WallLines[4].Str(), "BOB");
    EXPECT_EQ(WallMain::WallLines[5].Str(), "second");
    EXPECT_TRUE(WallMain::WallLines[6].Empty());
    if (before >= 0) {
        EXPECT_LT(readBytes, 1 << 20) << "bytes read";
    }
    ASSERT_EQ(Save("CAROL", "third"), 0);
    EXPECT_EQ(ReadFileBytes(wall),
              WallOf({"CAROL", "third", "ALICE", "first", std::string(255, 'x'), "BOB", "second"}));
}
