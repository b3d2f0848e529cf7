// The wall file shared by several nodes: a save goes on top of the wall as it
// is on the disk, replaces it whole, and leaves it as it was when it fails.
#include "platform/dos/args.h"
#include "platform/dos/dosfile.h"
#include "platform/dos/halt.h"
#include "platform/testing/test_machine.h"
#include "tests/support/door_text.h"
#include "wall/wall_main.h"
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <set>
#include <string>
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
        Platform::StartTestMachine(1);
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
        Platform::SetArguments(3, argv);
    }
    // Runs a wall operation; the exit code it stops with, or 0.
    template <typename F> int Run(F f) {
        try {
            f();
        } catch (const Platform::HaltException &h) {
            return h.Code;
        }
        return 0;
    }
    int Save(const std::string &author, const std::string &oneLiner) {
        return Run([&] { WallMain::SaveWall(ShortStrOf(author), ShortStrOf(oneLiner)); });
    }
    static Platform::ShortStr ShortStrOf(const std::string &s) { return Platform::ShortStr(s); }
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

TEST_F(WallFile, ControlBytesOfANewEntryAreNotStored) {
    // Entries already on the wall are kept as they are held.
    WriteFileBytes(wall, JoinLines({"OLD\x1b[1mONE", "kept\nas is"}));
    ASSERT_EQ(Run(WallMain::LoadWall), 0);
    ASSERT_EQ(Save(std::string("JO\x1a\r\nHN\x1b[2J\x00\x07", 12), "line\x0c\x7f\xa5"), 0);
    std::vector<std::string> expected = {"JOHN[2J", "line\x7f\xa5", "OLD\x1b[1mONE", "kept\nas is"};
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
            Platform::FileLock lock;
            if (locked) Platform::LockFile(lock, Platform::ShortStr(lockPath), false);
            std::string bytes = ReadFileBytes(wall);
            if (locked) Platform::UnlockFile(lock);
            reads++;
            if (!IsWholeWall(bytes)) torn++;
        }
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++)
        readers.emplace_back(reader, r % 2 == 0);
    close(gate[1]); // open the gate

    std::set<int> codes;
    for (pid_t pid : nodes) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        codes.insert(WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status));
    }
    stop = true;
    for (auto &t : readers)
        t.join();
    EXPECT_EQ(codes, std::set<int>{0});
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_GT(reads, 0);

    // The seed entry dropped off as the 21st.
    ASSERT_NO_FATAL_FAILURE(ExpectEachNodeOnce(ReadFileBytes(wall), Nodes));
    ExpectNoLeftovers();
}

} // namespace
