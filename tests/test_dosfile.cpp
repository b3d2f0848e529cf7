// DOS paths on the host and DOS text files: lookup, line rules, error numbers.
#include "platform/dos/dosfile.h"
#include "platform/dos/sysop_file.h"
#include "platform/pc/halt.h"
#include "platform/testing/failing_files.h"
#include "platform/testing/test_machine.h"
#include "tests/support/door_run.h"
#include "tests/support/temp_dir.h"
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

using namespace Platform::Pc;
using namespace Platform::Dos;
using namespace Platform::Testing;
using TestSupport::ReadFileBytes;
using TestSupport::WriteFileBytes;

namespace {

struct TempDir : TestSupport::TempDir {
    TempDir() : TestSupport::TempDir("brimlet-dosfile") {}
};

std::string Dos(const std::string &host) {
    std::string s = host;
    for (char &c : s)
        if (c == '/') c = '\\';
    return s;
}

std::vector<std::string> ReadLines(const std::string &path, int count,
                                   LineEnds ends = LineEnds::Dos) {
    TextFile f;
    EXPECT_EQ(OpenTextRead(f, ShortStr(path)), DosOk);
    f.Ends = ends;
    std::vector<std::string> lines;
    for (int i = 0; i < count; i++) {
        ShortStr line;
        EXPECT_EQ(ReadTextLine(f, line), DosOk);
        lines.push_back(line.Str());
    }
    EXPECT_EQ(CloseText(f), DosOk);
    return lines;
}

} // namespace

TEST(DosPath, NamesAreMatchedIgnoringCase) {
    TempDir d;
    mkdir((d / "Bbs").c_str(), 0755);
    mkdir((d / "Bbs/Node1").c_str(), 0755);
    WriteFileBytes(d / "Bbs/Node1/DORINFO1.DEF", "x");
    std::string base = Dos(d.Path);
    EXPECT_EQ(HostPath(ShortStr(base + "\\bbs\\NODE1\\Dorinfo1.def")),
              d / "Bbs/Node1/DORINFO1.DEF");
    EXPECT_EQ(HostPath(ShortStr(d.Path + "/BBS/node1/dorinfo1.DEF")), d / "Bbs/Node1/DORINFO1.DEF");
    // Doubled and trailing separators are one separator.
    EXPECT_EQ(HostPath(ShortStr(base + "\\\\bbs\\node1\\")), d / "Bbs/Node1");
    // A name that does not exist yet is kept as written, and so is all after it.
    EXPECT_EQ(HostPath(ShortStr(base + "\\bbs\\brimlet.his")), d / "Bbs/brimlet.his");
    EXPECT_EQ(HostPath(ShortStr(base + "\\New\\Sub\\File.Txt")), d / "New/Sub/File.Txt");
    // Folders there as written, only the last name in another case.
    EXPECT_EQ(HostPath(ShortStr(base + "\\Bbs\\Node1\\dorinfo1.def")),
              d / "Bbs/Node1/DORINFO1.DEF");
    EXPECT_EQ(HostPath(ShortStr(base + "\\bbs\\..\\BBS\\node1")), d / "Bbs/../Bbs/Node1");
    // An exact name wins over one that differs only in case.
    WriteFileBytes(d / "Bbs/wall", "a");
    WriteFileBytes(d / "Bbs/WALL", "b");
    EXPECT_EQ(HostPath(ShortStr(base + "\\bbs\\WALL")), d / "Bbs/WALL");
    EXPECT_EQ(HostPath(ShortStr(base + "\\bbs\\wall")), d / "Bbs/wall");
    // A file is no folder: what follows it is kept as written.
    EXPECT_EQ(HostPath(ShortStr(base + "\\bbs\\wall\\Node1")), d / "Bbs/wall/Node1");
    // Opening goes through the same lookup.
    TextFile f;
    EXPECT_EQ(OpenTextRead(f, ShortStr(base + "\\BBS\\node1\\dorinfo1.def")), DosOk);
    EXPECT_EQ(CloseText(f), DosOk);
}

TEST(DosPath, EmptyDirectoryIsTheRootAndDriveLettersAreDropped) {
    // The program forms "<directory>\name"; an empty directory gives "\name".
    EXPECT_EQ(HostPath(ShortStr(std::string("") + "\\TMP")), "/tmp");
    EXPECT_EQ(HostPath(ShortStr("\\")), "/");
    EXPECT_EQ(HostPath(ShortStr("")), "/");
    EXPECT_EQ(HostPath(ShortStr("C:\\tmp")), "/tmp");
    EXPECT_EQ(HostPath(ShortStr("c:tmp")), "/tmp");
}

TEST(DosTextFile, LineRules) {
    TempDir d;
    struct Case {
        const char *Name;
        std::string Bytes;
        std::vector<std::string> Lines;
    };
    std::string longLine(300, 'x');
    const Case cases[] = {
        {"crlf", "one\r\ntwo\r\n", {"one", "two", "", ""}},
        {"cr alone", "one\rtwo\r", {"one", "two", ""}},
        {"lf is text", "a\nb\r\nc", {"a\nb", "c", ""}},
        {"cr cr lf", "a\r\r\nb", {"a", "", "b"}},
        {"lf lf after cr", "a\r\n\nb\r", {"a", "\nb", ""}},
        {"cut at 255", longLine + "\r\nnext\r\n", {std::string(255, 'x'), "next", ""}},
        {"exactly 255", std::string(255, 'y') + "\rz", {std::string(255, 'y'), "z"}},
        {"ctrl-z mid line",
         "a\r\nbc\x1A"
         "de\r\nf\r\n",
         {"a", "bc", "", "", ""}},
        {"ctrl-z at start",
         "\x1A"
         "abc",
         {"", ""}},
        {"ctrl-z inside a cut tail",
         longLine + "\x1A"
                    "zz\r\nq",
         {std::string(255, 'x'), "", ""}},
        {"no final cr", "last", {"last", "", ""}},
        {"empty file", "", {"", ""}},
    };
    for (const Case &c : cases) {
        WriteFileBytes(d / "f.txt", c.Bytes);
        EXPECT_EQ(ReadLines(d / "f.txt", int(c.Lines.size())), c.Lines) << c.Name;
    }
}

TEST(DosTextFile, AnyLineEndsTheFirstEndDecides) {
    // A file whose first line end is a CR reads exactly as under the DOS
    // rule (a stray LF stays in its line); one whose first end is an LF
    // takes CR, LF and CR LF as line ends. Ctrl-Z ends either.
    TempDir d;
    struct Case {
        std::string Bytes;
        std::vector<std::string> Lines;
    } cases[] = {
        {"a\r\nb\nc\r\nd\r\n", {"a", "b\nc", "d", ""}},
        {"a\rb\rc\r", {"a", "b", "c", ""}},
        {"a\nb\r\nc\rd\n", {"a", "b", "c", "d"}},
        {"a\nb\n\x1a"
         "c\n",
         {"a", "b", "", ""}},
        {"", {"", "", "", ""}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Bytes);
        WriteFileBytes(d / "f", c.Bytes);
        EXPECT_EQ(ReadLines(d / "f", 4, LineEnds::AnyEnd), c.Lines);
    }
    // Under the DOS rule an LF-only file is one line.
    WriteFileBytes(d / "f", "a\nb\n");
    EXPECT_EQ(ReadLines(d / "f", 2), (std::vector<std::string>{"a\nb\n", ""}));
}

TEST(DosFiles, FindNamesInNameOrder) {
    TempDir d;
    for (const char *name : {"b.txt", "a.txt", "c.dat"})
        WriteFileBytes(d / name, "x");
    ShortStr names[2];
    int count = 0;
    auto txt = [](const char *name) {
        std::string n = name;
        return n.size() > 4 && n.substr(n.size() - 4) == ".txt";
    };
    EXPECT_EQ(FindNames(ShortStr(d.Path), txt, names, 2, count), DosOk);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(names[0].Str(), "a.txt");
    EXPECT_EQ(names[1].Str(), "b.txt");
    EXPECT_EQ(FindNames(ShortStr(d / "none"), txt, names, 2, count), DosPathNotFound);
}

TEST(DosTextFile, CrLfSplitAcrossTheReadBuffer) {
    TempDir d;
    TextFile probe;
    size_t buffer = sizeof probe.Buffer;
    std::string first(buffer - 1, 'a');
    WriteFileBytes(d / "f.txt", first + "\r\nb\r\n");
    EXPECT_EQ(ReadLines(d / "f.txt", 3),
              (std::vector<std::string>{std::string(255, 'a'), "b", ""}));
    WriteFileBytes(d / "g.txt",
                   std::string(100, 'c') + "\r" + std::string(buffer - 102, 'd') + "\r\ne\r\n");
    EXPECT_EQ(ReadLines(d / "g.txt", 3),
              (std::vector<std::string>{std::string(100, 'c'), std::string(255, 'd'), "e"}));
}

TEST(DosTextFile, WrittenLinesEndInCrLfAndReadBack) {
    TempDir d;
    TextFile f;
    std::string path = Dos(d / "Wall.His");
    ASSERT_EQ(CreateNewText(f, ShortStr(path)), DosOk);
    EXPECT_EQ(WriteTextLine(f, ShortStr("QORVANTHELIX")), DosOk);
    EXPECT_EQ(WriteTextLine(f, ShortStr("")), DosOk);
    EXPECT_EQ(WriteTextBytes(f, ShortStr("no end")), DosOk);
    EXPECT_EQ(CloseText(f), DosOk);
    EXPECT_EQ(ReadFileBytes(d / "Wall.His"), "QORVANTHELIX\r\n\r\nno end");
    // A replacement finds the file under another case.
    ASSERT_EQ(BeginReplaceText(f, ShortStr(Dos(d / "WALL.HIS"))), DosOk);
    EXPECT_EQ(WriteTextLine(f, ShortStr("x")), DosOk);
    EXPECT_EQ(FinishReplaceText(f), DosOk);
    EXPECT_EQ(ReadFileBytes(d / "Wall.His"), "x\r\n");
    EXPECT_EQ(access((d / "WALL.HIS").c_str(), F_OK), -1);
}

TEST(DosTextFile, ErrorNumbers) {
    TempDir d;
    TextFile f;
    ShortStr line;
    // A missing file in an existing directory, and a missing directory.
    EXPECT_EQ(OpenTextRead(f, ShortStr(Dos(d / "nothing.def"))), DosFileNotFound);
    EXPECT_EQ(OpenTextRead(f, ShortStr(Dos(d / "nodir/dorinfo1.def"))), DosPathNotFound);
    EXPECT_EQ(BeginReplaceText(f, ShortStr(Dos(d / "nodir/brimlet.his"))), DosPathNotFound);
    EXPECT_EQ(BeginReplaceText(f, ShortStr(Dos(d / "a/b/c/brimlet.his"))), DosPathNotFound);
    // A file used as a directory.
    WriteFileBytes(d / "plain", "x");
    EXPECT_EQ(BeginReplaceText(f, ShortStr(Dos(d / "plain/brimlet.his"))), DosPathNotFound);
    // A directory opened as a file.
    EXPECT_EQ(OpenTextRead(f, ShortStr(Dos(d.Path))), DosAccessDenied);
    EXPECT_EQ(BeginReplaceText(f, ShortStr(Dos(d.Path))), DosAccessDenied);
    // Operations on a file that is not open.
    EXPECT_EQ(ReadTextLine(f, line), DosFileNotOpen);
    EXPECT_EQ(WriteTextLine(f, ShortStr("x")), DosFileNotOpen);
    EXPECT_EQ(CloseText(f), DosFileNotOpen);
    EXPECT_EQ(f.Fd, -1);
}

// What the host says when a call fails becomes the DOS error number of the
// operation, each call failing on purpose where the disk or the kernel
// rarely would.
TEST(DosFiles, HostErrorsBecomeDosErrorNumbers) {
    using Op = std::function<int(const std::string &dir)>;
    auto openRead = [](const std::string &dir) {
        TextFile f;
        int err = OpenTextRead(f, ShortStr(Dos(dir + "/old.txt")));
        CloseText(f);
        return err;
    };
    auto createNew = [](const std::string &dir) {
        TextFile f;
        int err = CreateNewText(f, ShortStr(Dos(dir + "/new.txt")));
        CloseText(f);
        return err;
    };
    // Writes a line to a new file, then commits it (or only closes it).
    auto written = [](bool commit) {
        return [commit](const std::string &dir) {
            TextFile f;
            if (CreateNewText(f, ShortStr(Dos(dir + "/new.txt"))) != DosOk) return -1;
            WriteTextLine(f, ShortStr("line"));
            int err = commit ? CommitText(f) : DosOk;
            int closed = CloseText(f);
            return err != DosOk ? err : closed;
        };
    };
    auto closeRead = [](const std::string &dir) {
        TextFile f;
        if (OpenTextRead(f, ShortStr(Dos(dir + "/old.txt"))) != DosOk) return -1;
        return CloseText(f);
    };
    auto remove = [](const std::string &dir) {
        return DeleteFile(ShortStr(Dos(dir + "/old.txt")));
    };
    auto rename = [](const std::string &dir) {
        return RenameFile(ShortStr(Dos(dir + "/old.txt")), ShortStr(Dos(dir + "/moved.txt")));
    };
    auto lock = [](bool wait) {
        return [wait](const std::string &dir) {
            FileLock l;
            ShortStr path(Dos(dir + "/old.lck"));
            int err = wait ? LockFile(l, path, true) : TryLockFile(l, path, true);
            if (err == DosOk) UnlockFile(l);
            return err;
        };
    };
    struct Case {
        const char *Name;
        FileCall Call;
        int Err;
        Op Run;
        int Dos;
    } cases[] = {
        {"open with no descriptor left", FileCall::Open, EMFILE, openRead, DosTooManyOpenFiles},
        {"open refused", FileCall::Open, EACCES, openRead, DosAccessDenied},
        {"open of a failing disk", FileCall::Open, EIO, openRead, DosReadFault},
        {"create on a failing disk", FileCall::Open, EIO, createNew, DosWriteFault},
        {"create on a full disk", FileCall::Open, ENOSPC, createNew, DosWriteShort},
        {"write to a full disk", FileCall::Write, ENOSPC, written(false), DosWriteShort},
        {"write to a failing disk", FileCall::Write, EIO, written(true), DosWriteFault},
        {"commit of a failing disk", FileCall::Sync, EIO, written(true), DosWriteFault},
        {"commit a file needs none of", FileCall::Sync, EINVAL, written(true), DosOk},
        {"commit interrupted", FileCall::Sync, EINTR, written(true), DosOk},
        {"close of a written file", FileCall::Close, EIO, written(false), DosWriteFault},
        {"close interrupted", FileCall::Close, EINTR, written(false), DosOk},
        {"close of a file only read", FileCall::Close, EIO, closeRead, DosOk},
        {"delete on a failing disk", FileCall::Unlink, EIO, remove, DosWriteFault},
        {"delete on a read-only disk", FileCall::Unlink, EROFS, remove, DosAccessDenied},
        {"rename onto a name taken meanwhile", FileCall::RenameNoReplace, EEXIST, rename,
         DosFileExists},
        {"rename on a failing disk", FileCall::RenameNoReplace, EIO, rename, DosWriteFault},
        {"lock on a file system without locks", FileCall::Lock, ENOLCK, lock(true),
         DosAccessDenied},
        {"lock interrupted", FileCall::Lock, EINTR, lock(true), DosOk},
        {"lock held, without the wait", FileCall::Lock, EWOULDBLOCK, lock(false), DosLockViolation},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir d;
        WriteFileBytes(d / "old.txt", "old\r\n");
        FailingFiles files;
        files.Fail(c.Call, c.Err);
        EXPECT_EQ(c.Run(d.Path), c.Dos);
        EXPECT_EQ(files.Failed(), 1);
    }
}

TEST(DosTextFile, ReadOnlyFileIsAccessDenied) {
    TempDir d;
    TextFile f;
    // No write permission for anyone marks a file read-only, as the DOS
    // attribute does, even for a door run as root.
    WriteFileBytes(d / "brimlet.his", "keep\r\n");
    chmod((d / "brimlet.his").c_str(), 0444);
    EXPECT_EQ(BeginReplaceText(f, ShortStr(Dos(d / "BRIMLET.HIS"))), DosAccessDenied);
    EXPECT_EQ(ReadFileBytes(d / "brimlet.his"), "keep\r\n"); // not truncated
    EXPECT_EQ(f.Fd, -1);
    // It can still be read.
    EXPECT_EQ(ReadLines(d / "brimlet.his", 1), std::vector<std::string>{"keep"});
    // A place the host itself refuses to write: sysfs takes no new files, not
    // even from root.
    struct statfs fs;
    constexpr long SysfsMagic = 0x62656572;
    if (statfs("/sys", &fs) == 0 && long(fs.f_type) == SysfsMagic) {
        EXPECT_EQ(BeginReplaceText(f, ShortStr("\\sys\\brimlet.his")), DosAccessDenied);
    }
}

// Writes are collected and reach the disk at a commit or the close, where a
// full disk (here: a file-size limit) is reported; a full buffer is handed on
// while writing.
TEST(DosTextFile, FullDiskIsWriteShort) {
    TempDir d;
    TextFile f;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4;
    ASSERT_EQ(CreateNewText(f, ShortStr(Dos(d / "a.txt"))), DosOk);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_EQ(WriteTextLine(f, ShortStr("one-liner")), DosOk);
    EXPECT_EQ(CommitText(f), DosWriteShort);
    EXPECT_EQ(WriteTextBytes(f, ShortStr("x")), DosOk);
    EXPECT_EQ(CloseText(f), DosWriteShort);
    ASSERT_EQ(CreateNewText(f, ShortStr(Dos(d / "b.txt"))), DosOk);
    int err = DosOk;
    for (int i = 0; i < 40 && err == DosOk; i++)
        err = WriteTextLine(f, ShortStr(std::string(200, 'x')));
    EXPECT_EQ(err, DosWriteShort);
    EXPECT_EQ(CloseText(f), DosOk);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
}

TEST(DosTextFile, AnIoErrorIsAReadFault) {
    // Reading the start of a process's own address space fails with EIO.
    if (access("/proc/self/mem", R_OK) != 0) GTEST_SKIP() << "no /proc on this machine";
    TextFile f;
    ASSERT_EQ(OpenTextRead(f, ShortStr("\\proc\\self\\mem")), DosOk);
    ShortStr line("stale");
    EXPECT_EQ(ReadTextLine(f, line), DosReadFault);
    EXPECT_TRUE(line.Empty());
    EXPECT_EQ(CloseText(f), DosOk);
}

TEST(DosTextFile, ReadingAWrittenFileIsRefused) {
    TempDir d;
    TextFile f;
    ShortStr line;
    ASSERT_EQ(CreateNewText(f, ShortStr(Dos(d / "x.txt"))), DosOk);
    EXPECT_EQ(ReadTextLine(f, line), DosAccessDenied);
    EXPECT_EQ(CloseText(f), DosOk);
    ASSERT_EQ(OpenTextRead(f, ShortStr(Dos(d / "x.txt"))), DosOk);
    EXPECT_EQ(WriteTextLine(f, ShortStr("x")), DosAccessDenied);
    EXPECT_EQ(CloseText(f), DosOk);
}

TEST(DosFiles, CreateNewRefusesAnyExistingName) {
    TempDir d;
    TextFile f;
    WriteFileBytes(d / "target", "keep");
    WriteFileBytes(d / "brimlet.tmp", "old");
    EXPECT_EQ(CreateNewText(f, ShortStr(Dos(d / "brimlet.tmp"))), DosFileExists);
    ASSERT_EQ(symlink((d / "target").c_str(), (d / "link").c_str()), 0);
    ASSERT_EQ(symlink((d / "nowhere").c_str(), (d / "dangling").c_str()), 0);
    EXPECT_EQ(CreateNewText(f, ShortStr(Dos(d / "link"))), DosFileExists);
    EXPECT_EQ(CreateNewText(f, ShortStr(Dos(d / "dangling"))), DosFileExists);
    EXPECT_EQ(access((d / "nowhere").c_str(), F_OK), -1);
    EXPECT_EQ(CreateNewText(f, ShortStr(Dos(d / "nodir/x"))), DosPathNotFound);
    EXPECT_EQ(f.Fd, -1);
    // Deleting a link removes the link, not what it names.
    EXPECT_EQ(DeleteFile(ShortStr(Dos(d / "link"))), DosOk);
    EXPECT_EQ(ReadFileBytes(d / "target"), "keep");
    EXPECT_EQ(DeleteFile(ShortStr(Dos(d / "link"))), DosFileNotFound);
    EXPECT_EQ(DeleteFile(ShortStr(Dos(d.Path))), DosAccessDenied);
    ASSERT_EQ(CreateNewText(f, ShortStr(Dos(d / "new"))), DosOk);
    EXPECT_EQ(WriteTextLine(f, ShortStr("x")), DosOk);
    EXPECT_EQ(CommitText(f), DosOk);
    EXPECT_EQ(CloseText(f), DosOk);
    EXPECT_EQ(CommitText(f), DosFileNotOpen);
    EXPECT_EQ(ReadFileBytes(d / "new"), "x\r\n");
}

TEST(DosFiles, Attributes) {
    TempDir d;
    uint8_t a = 0xFF;
    WriteFileBytes(d / "plain", "x");
    EXPECT_EQ(GetFileAttributes(ShortStr(Dos(d / "PLAIN")), a), DosOk);
    EXPECT_EQ(a, 0);
    chmod((d / "plain").c_str(), 0444);
    EXPECT_EQ(GetFileAttributes(ShortStr(Dos(d / "plain")), a), DosOk);
    EXPECT_EQ(a, AttrReadOnly);
    EXPECT_EQ(GetFileAttributes(ShortStr(Dos(d.Path)), a), DosOk);
    EXPECT_EQ(a, AttrDirectory);
    EXPECT_EQ(GetFileAttributes(ShortStr(Dos(d / "none")), a), DosFileNotFound);
    EXPECT_EQ(GetFileAttributes(ShortStr(Dos(d / "nodir/none")), a), DosPathNotFound);
}

TEST(DosFiles, ReplaceTakesTheOldFilesPermissionsAndFailsWithoutHarm) {
    TempDir d;
    TextFile f;
    WriteFileBytes(d / "wall", "old");
    chmod((d / "wall").c_str(), 0640);
    ASSERT_EQ(BeginReplaceText(f, ShortStr(Dos(d / "WALL"))), DosOk);
    EXPECT_EQ(ReadFileBytes(d / "wall"), "old"); // nothing changes before the finish
    EXPECT_EQ(WriteTextLine(f, ShortStr("new")), DosOk);
    EXPECT_EQ(FinishReplaceText(f), DosOk);
    EXPECT_EQ(f.Fd, -1);
    EXPECT_EQ(ReadFileBytes(d / "wall"), "new\r\n");
    struct stat st;
    ASSERT_EQ(stat((d / "wall").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A replacement thrown away leaves the old file and nothing else.
    ASSERT_EQ(BeginReplaceText(f, ShortStr(Dos(d / "wall"))), DosOk);
    EXPECT_EQ(WriteTextLine(f, ShortStr("lost")), DosOk);
    EXPECT_EQ(CloseText(f), DosOk);
    EXPECT_EQ(ReadFileBytes(d / "wall"), "new\r\n");
    // A missing folder and a folder in the way fail and leave what is there.
    EXPECT_EQ(BeginReplaceText(f, ShortStr(Dos(d / "nodir/wall"))), DosPathNotFound);
    mkdir((d / "folder").c_str(), 0755);
    WriteFileBytes(d / "folder/inside", "x");
    EXPECT_EQ(BeginReplaceText(f, ShortStr(Dos(d / "folder"))), DosAccessDenied);
    EXPECT_EQ(ReadFileBytes(d / "folder/inside"), "x");
    EXPECT_EQ(FinishReplaceText(f), DosFileNotOpen);
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(d.Path))
        entries += e.path().filename() != "folder";
    EXPECT_EQ(entries, 1); // the wall alone
}

// The steps of a shared replacement that the host refuses or fails, each
// with what it leaves: a refused rename or a refused new file (a sticky
// folder, a folder the door may not write) turns into a rewrite in place of
// the same file; a failure anywhere else keeps the old text and leaves
// nothing beside it. Also the rename that never replaces on a file system
// without it, and a lock that needs a descriptor open for writing.
TEST(DosFiles, ReplacementStepsTheHostRefusesOrFails) {
    auto replace = [](const std::string &dir) {
        TextFile f;
        int err = BeginReplaceText(f, ShortStr(Dos(dir + "/wall")));
        if (err == DosOk) err = WriteTextLine(f, ShortStr("new"));
        if (err == DosOk) return FinishReplaceText(f);
        CloseText(f);
        return err;
    };
    struct Case {
        const char *Name;
        FileCall Call;
        int Err;
        const char *PathPart;
        int Dos;
        bool SameFile; // replaced where it is
        int Skip = 0;  // calls of that kind that go through first
    } cases[] = {
        {"rename refused in a sticky folder", FileCall::Rename, EPERM, "wall", DosOk, true},
        {"rename refused by the folder", FileCall::Rename, EACCES, "wall", DosOk, true},
        {"new file refused by the folder", FileCall::Open, EACCES, ".tmp.", DosOk, true},
        {"rename on a failing disk", FileCall::Rename, EIO, "wall", DosWriteFault, false},
        {"read-back after a refused rename", FileCall::ReadAt, EIO, ".tmp.", DosReadFault, false},
        {"new file on a failing disk", FileCall::Open, EIO, ".tmp.", DosWriteFault, false},
        // The path's lookup and the walk along links look first.
        {"look at the old file failing", FileCall::LinkStatus, EIO, "wall", DosReadFault, false, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir d;
        WriteFileBytes(d / "wall", "old\r\n");
        chmod((d / "wall").c_str(), 0640);
        struct stat before;
        ASSERT_EQ(stat((d / "wall").c_str(), &before), 0);
        FailingFiles files;
        if (c.Call == FileCall::ReadAt) files.Fail(FileCall::Rename, EPERM, "wall");
        files.Fail(c.Call, c.Err, c.PathPart, c.Skip);
        EXPECT_EQ(replace(d.Path), c.Dos);
        EXPECT_GE(files.Failed(), 1);
        struct stat after;
        ASSERT_EQ(stat((d / "wall").c_str(), &after), 0);
        EXPECT_EQ(ReadFileBytes(d / "wall"), c.Dos == DosOk ? "new\r\n" : "old\r\n");
        if (c.SameFile) {
            EXPECT_EQ(after.st_ino, before.st_ino);
        }
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        int entries = 0;
        for (const auto &e : std::filesystem::directory_iterator(d.Path))
            entries += e.path().filename() != "wall";
        EXPECT_EQ(entries, 0); // nothing left beside it
    }

    TempDir d;
    WriteFileBytes(d / "old.txt", "x");
    {
        FailingFiles files;
        files.Fail(FileCall::RenameNoReplace, EINVAL);
        EXPECT_EQ(RenameFile(ShortStr(Dos(d / "old.txt")), ShortStr(Dos(d / "new.txt"))), DosOk);
        EXPECT_EQ(ReadFileBytes(d / "new.txt"), "x");
        EXPECT_FALSE(std::filesystem::exists(d / "old.txt"));
        WriteFileBytes(d / "old.txt", "y");
        files.Fail(FileCall::RenameNoReplace, ENOSYS);
        EXPECT_EQ(RenameFile(ShortStr(Dos(d / "old.txt")), ShortStr(Dos(d / "new.txt"))),
                  DosFileExists);
        EXPECT_EQ(ReadFileBytes(d / "new.txt"), "x");
    }
    {
        FailingFiles files;
        files.Fail(FileCall::Lock, EBADF); // the read-only descriptor cannot take it
        FileLock l;
        EXPECT_EQ(LockFile(l, ShortStr(Dos(d / "wall.lck")), true), DosOk);
        EXPECT_EQ(files.Failed(), 1);
        UnlockFile(l);
        files.Fail(FileCall::Lock, EBADF, "", 0, 2); // nor the one open for writing
        EXPECT_EQ(LockFile(l, ShortStr(Dos(d / "wall.lck")), true), DosAccessDenied);
        EXPECT_EQ(l.Fd, -1);
    }
}

// What a rewrite in place leaves when its writer is killed after adding the
// new text behind the old one (the old text, a Ctrl-Z, part of the new) is
// cut back to the old text once it has been read; a file that ends at its
// Ctrl-Z, or has none, stays as it is, and a cut the disk refuses leaves
// the file as it was.
TEST(DosFiles, ARewriteInPlaceStoppedMidwayIsCutBackToItsOldText) {
    const std::string wall = "ALICE\r\nfirst\r\n", ctrlZ = "\x1A";
    // Lines of 100 bytes up to 4095: the Ctrl-Z is the last byte of the
    // first read, and what follows it is not in the buffer.
    std::string block;
    while (block.size() + 100 <= 4095)
        block += std::string(98, 'a') + "\r\n";
    block += std::string(4095 - block.size() - 2, 'b') + "\r\n";
    std::string longLines;
    for (int i = 0; i < 40; i++)
        longLines += std::string(200, 'c') + "\r\n";
    struct Case {
        const char *Name;
        std::string Bytes, After;
    } cases[] = {
        {"stopped after part of the new text", wall + ctrlZ + "BOB\r\nsec", wall},
        {"stopped after all of the new text", wall + ctrlZ + "BOB\r\nsecond\r\n" + wall, wall},
        {"the Ctrl-Z ends the file", wall + ctrlZ, wall + ctrlZ},
        {"no Ctrl-Z", wall, wall},
        {"the Ctrl-Z at the end of the first read", block + ctrlZ + "new", block},
        {"more than one read before the Ctrl-Z", longLines + ctrlZ + "new", longLines},
        {"a Ctrl-Z at the end of a longer file", longLines + ctrlZ, longLines + ctrlZ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir d;
        WriteFileBytes(d / "wall", c.Bytes);
        TextFile f;
        ASSERT_EQ(OpenSharedText(f, ShortStr(Dos(d / "wall"))), DosOk);
        ShortStr line;
        for (int i = 0; i < 40; i++)
            ASSERT_EQ(ReadTextLine(f, line), DosOk);
        EXPECT_EQ(CutStoppedRewrite(f), DosOk);
        EXPECT_EQ(CloseText(f), DosOk);
        EXPECT_EQ(ReadFileBytes(d / "wall"), c.After);
    }

    TempDir d;
    const std::string stopped = wall + ctrlZ + "BOB\r\nsec";
    WriteFileBytes(d / "wall", stopped);
    TextFile f;
    ASSERT_EQ(OpenSharedText(f, ShortStr(Dos(d / "wall"))), DosOk);
    ShortStr line;
    ASSERT_EQ(ReadTextLine(f, line), DosOk);
    FailingFiles files;
    files.Fail(FileCall::Truncate, EIO, "wall");
    EXPECT_EQ(CutStoppedRewrite(f), DosWriteFault);
    EXPECT_EQ(CloseText(f), DosOk);
    EXPECT_EQ(ReadFileBytes(d / "wall"), stopped);
}

TEST(DosFiles, LocksAreSharedByReadersAndExclusiveForOneWriter) {
    TempDir d;
    ShortStr path(Dos(d / "brimlet.lck"));
    FileLock a, b, w;
    ASSERT_EQ(LockFile(a, path, false), DosOk); // creates the lock file
    ASSERT_EQ(LockFile(b, path, false), DosOk); // a second reader shares it
    std::atomic<bool> writerIn{false};
    std::thread writer([&] {
        EXPECT_EQ(LockFile(w, path, true), DosOk);
        writerIn = true;
        // A reader now waits for the writer.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(UnlockFile(w), DosOk);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writerIn) << "writer got in past two readers";
    EXPECT_EQ(UnlockFile(a), DosOk);
    EXPECT_FALSE(writerIn);
    EXPECT_EQ(UnlockFile(b), DosOk);
    while (!writerIn)
        std::this_thread::yield();
    FileLock r;
    EXPECT_EQ(LockFile(r, path, false), DosOk); // waits for the writer to finish
    EXPECT_EQ(UnlockFile(r), DosOk);
    writer.join();
    EXPECT_EQ(UnlockFile(r), DosInvalidHandle);
    EXPECT_EQ(LockFile(r, ShortStr(Dos(d / "nodir/brimlet.lck")), false), DosPathNotFound);
    EXPECT_EQ(LockFile(r, ShortStr(Dos(d.Path)), true), DosAccessDenied);
}

// Whether the kernel holds a waiter queued on a flock of the file with this
// inode number (a line "N: -> FLOCK ..." of /proc/locks naming it).
bool KernelQueuesAWaiterOn(ino_t ino) {
    std::ifstream locks("/proc/locks");
    std::string line, inode = ":" + std::to_string(ino) + " ";
    while (std::getline(locks, line))
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
            return true;
    return false;
}

// A wait for a lock is a wait in the kernel's queue of that lock, so whoever
// lets it go hands it over there and then, not after the waiter's next look.
TEST(DosFiles, AWaiterIsQueuedOnTheLockAndTakesItWhenItIsLetGo) {
    if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks";
    TempDir d;
    ShortStr path(Dos(d / "wall.lck"));
    FileLock held, waiting;
    ASSERT_EQ(LockFile(held, path, true), DosOk);
    struct stat st;
    ASSERT_EQ(stat((d / "wall.lck").c_str(), &st), 0);
    std::atomic<int> got{-1};
    std::thread waiter([&] { got = LockFile(waiting, path, true); });
    bool queued = false;
    for (int i = 0; i < 4000 && !queued && got == -1; i++) {
        queued = KernelQueuesAWaiterOn(st.st_ino);
        if (!queued) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    EXPECT_TRUE(queued) << "the waiter is not in the kernel's queue of the lock";
    EXPECT_EQ(got, -1) << "took a lock someone holds";
    EXPECT_EQ(UnlockFile(held), DosOk);
    waiter.join();
    EXPECT_EQ(got, DosOk);
    EXPECT_EQ(UnlockFile(waiting), DosOk);
}

// The wait ends when its time is up, whichever thread waits and whatever
// signals that thread holds back, and gives the lock to no one meanwhile.
TEST(DosFiles, AWaitForALockHeldOnEndsWhenItsTimeIsUp) {
    TempDir d;
    ShortStr path(Dos(d / "wall.lck"));
    FileLock held;
    ASSERT_EQ(LockFile(held, path, false), DosOk);
    for (bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "every signal blocked" : "no signal blocked");
        int result = 0, err = 0;
        std::chrono::milliseconds waited{};
        std::thread waiter([&] {
            if (masked) {
                sigset_t all;
                sigfillset(&all);
                pthread_sigmask(SIG_BLOCK, &all, nullptr);
            }
            int fd = -1;
            ASSERT_EQ(Files().OpenLockFile((d / "wall.lck").c_str(), fd),
                      FileSystem::Opening::Opened);
            auto start = std::chrono::steady_clock::now();
            result = Files().LockWaiting(fd, true, 300);
            err = errno;
            waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            Files().Close(fd);
        });
        waiter.join();
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, EWOULDBLOCK);
        EXPECT_GE(waited.count(), 300);
    }
    // A shared lock is still shared at once, with no wait.
    FileLock reader;
    EXPECT_EQ(TryLockFile(reader, path, false), DosOk);
    EXPECT_EQ(UnlockFile(reader), DosOk);
    EXPECT_EQ(UnlockFile(held), DosOk);
}

// A ShortStr keeps at most 255 bytes; DecimalText writes a number in decimal.
TEST(ShortStr, CutsAt255) {
    std::string big(300, 'x');
    Platform::Dos::ShortStr s(big);
    EXPECT_EQ(s.Length, 255);
    EXPECT_EQ(Platform::Dos::DecimalText(-12).Str(), "-12");
    EXPECT_EQ(Platform::Dos::DecimalText(0).Str(), "0");
}

// A start keeps its first looks: names are still found in any case, the
// files it makes under their written names are found, a settings file is
// read once with its check made (a refused one stops every read, not only
// the first), and once off everything is looked at anew.
TEST(DosPath, AStartLooksAtEachNameOnce) {
    StartTestMachine();
    TempDir d;
    mkdir((d / "Wall").c_str(), 0755);
    WriteFileBytes(d / "Wall/Brimlet.Cfg", "most-entries = 5\n");
    WriteFileBytes(d / "Wall/DORINFO1.DEF", "x");
    WriteFileBytes(d / "Wall/planted.cfg", "a = 1\n");
    chmod((d / "Wall/planted.cfg").c_str(), 0664); // its group may write it: refused
    std::string wall = Dos(d.Path) + "\\wall";
    struct Kept {
        Kept() { KeepFirstLooks(true); }
        ~Kept() { KeepFirstLooks(false); }
    };
    auto settingOf = [](const std::string &path) {
        SysopSetting settings[4];
        int count = 0;
        int err = ReadSysopSettings(ShortStr(path), settings, 4, count);
        return err != DosOk ? "DOS error " + std::to_string(err)
               : count      ? settings[0].Value.Str()
                            : "none";
    };
    auto refused = [](const std::string &path) {
        uint8_t bytes[64];
        int length = 0;
        try {
            ReadSysopFile(ShortStr(path), bytes, int(sizeof bytes), length);
        } catch (const HaltException &h) {
            return h.Code == 2;
        }
        return false;
    };
    {
        Kept kept;
        EXPECT_EQ(HostPath(ShortStr(wall + "\\brimlet.cfg")), d / "Wall/Brimlet.Cfg");
        EXPECT_EQ(HostPath(ShortStr(wall + "\\Dorinfo1.def")), d / "Wall/DORINFO1.DEF");
        // A folder whose names are taken as written keeps that rule.
        std::string asOnDisk = Dos(d.Path) + "\\Wall";
        ExactNamesIn(ShortStr(asOnDisk));
        EXPECT_EQ(HostPath(ShortStr(asOnDisk + "\\brimlet.cfg")), d / "Wall/brimlet.cfg");
        ExactNamesIn(ShortStr());
        EXPECT_EQ(settingOf(wall + "\\brimlet.cfg"), "5");
        EXPECT_EQ(settingOf(wall + "\\brimlet.ftn"), "DOS error 2");
        // What the sysop changes meanwhile waits for the next start.
        WriteFileBytes(d / "Wall/Brimlet.Cfg", "most-entries = 7\n");
        WriteFileBytes(d / "Wall/brimlet.ftn", "area = x\n");
        EXPECT_EQ(settingOf(wall + "\\brimlet.cfg"), "5");
        EXPECT_EQ(settingOf(wall + "\\brimlet.ftn"), "DOS error 2");
        EXPECT_TRUE(refused(wall + "\\planted.cfg"));
        EXPECT_TRUE(refused(wall + "\\planted.cfg"));
        // A file the start makes itself is there under the name it gave.
        TextFile f;
        ASSERT_EQ(CreateNewText(f, ShortStr(wall + "\\brimlet.lck")), DosOk);
        EXPECT_EQ(CloseText(f), DosOk);
        EXPECT_EQ(OpenTextRead(f, ShortStr(wall + "\\brimlet.lck")), DosOk);
        EXPECT_EQ(CloseText(f), DosOk);
    }
    EXPECT_EQ(settingOf(wall + "\\brimlet.cfg"), "7");
    EXPECT_EQ(settingOf(wall + "\\brimlet.ftn"), "x");
    EXPECT_TRUE(refused(wall + "\\planted.cfg"));
}
