// A file system for tests that makes chosen calls fail: it stands in for the
// one in use (the host's) while it lives, hands every call on to it, and
// fails the calls a rule names with the rule's errno, as the disk or the
// kernel would.
#pragma once
#include "platform/pc/file_system.h"
#include <string>
#include <vector>

namespace Platform::Testing {

enum class FileCall {
    Open,
    Close,
    Read,
    Write,
    ReadAt,
    WriteAt,
    Seek,
    Truncate,
    Sync,
    Lock,
    FileStatus,
    Status,
    LinkStatus,
    Access,
    Unlink,
    Rename,
    RenameNoReplace,
    Link,
    OpenFolder,
};

struct FailingFiles final : Pc::FileSystem {
    FailingFiles();
    ~FailingFiles() override;
    FailingFiles(const FailingFiles &) = delete;
    FailingFiles &operator=(const FailingFiles &) = delete;

    // Calls of that kind fail with err: those naming a path that holds
    // pathPart (any, when empty; a call on a descriptor counts as naming the
    // path it was opened with, a rename or a link the new name), after the
    // first skip such calls went through, times of them (every one when
    // times is 0).
    // An err of 0 on Read, Write, ReadAt or WriteAt makes the call short
    // instead: it moves half the bytes asked, as a file cut meanwhile or a
    // disk filling up does.
    void Fail(FileCall call, int err, const std::string &pathPart = "", int skip = 0,
              int times = 1);
    // How many calls failed so far.
    int Failed() const { return FailedCalls; }

    int Open(const char *path, int flags, mode_t mode) override;
    int Close(int fd) override;
    ssize_t Read(int fd, void *data, size_t count) override;
    ssize_t Write(int fd, const void *data, size_t count) override;
    ssize_t ReadAt(int fd, void *data, size_t count, off_t at) override;
    ssize_t WriteAt(int fd, const void *data, size_t count, off_t at) override;
    off_t Seek(int fd, off_t offset, int whence) override;
    int Truncate(int fd, off_t length) override;
    int Sync(int fd) override;
    int StartWriteBack(int fd) override { return Real->StartWriteBack(fd); }
    int GetFlags(int fd) override { return Real->GetFlags(fd); }
    int SetFlags(int fd, int flags) override { return Real->SetFlags(fd, flags); }
    int Lock(int fd, int operation) override;
    int FileStatus(int fd, struct stat *st) override;
    int ChangeOwner(int fd, uid_t uid, gid_t gid) override {
        return Real->ChangeOwner(fd, uid, gid);
    }
    int ChangeMode(int fd, mode_t mode) override { return Real->ChangeMode(fd, mode); }
    int Status(const char *path, struct stat *st) override;
    int LinkStatus(const char *path, struct stat *st) override;
    int StatusAt(int dirFd, const char *name, struct stat *st, int flags) override {
        return Real->StatusAt(dirFd, name, st, flags);
    }
    int Access(const char *path, int mode, bool effective) override;
    ssize_t ReadLink(const char *path, char *to, size_t size) override {
        return Real->ReadLink(path, to, size);
    }
    int Unlink(const char *path) override;
    int Rename(const char *from, const char *to) override;
    int RenameNoReplace(const char *from, const char *to) override;
    int Link(const char *from, const char *to) override;
    DIR *OpenFolder(const char *path) override;
    dirent *ReadFolder(DIR *folder) override { return Real->ReadFolder(folder); }
    int CloseFolder(DIR *folder) override { return Real->CloseFolder(folder); }

  private:
    struct Rule {
        FileCall Call;
        int Err;
        std::string PathPart;
        int Skip, Times;
    };
    // Whether this call fails (errno set when it does).
    bool Trips(FileCall call, const std::string &path);
    // The count a transfer on fd moves; fails when it fails instead.
    size_t Tripped(FileCall call, int fd, size_t count, bool &fails);
    std::string PathOf(int fd) const;
    Pc::FileSystem *Real;
    std::vector<Rule> Rules;
    std::vector<std::string> OpenPaths; // by descriptor
    int FailedCalls = 0;
};

} // namespace Platform::Testing
