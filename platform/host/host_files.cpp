// The host's file system: every call of the DOS file layer straight to the
// kernel; and the host's random source.
#include "platform/pc/file_system.h"
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

namespace Platform::Pc {

namespace {

// Each method passes its arguments to one system or C library call and returns the result as it
// comes, so a caller sees that call's own errno, and short counts and EINTR are left to the
// caller. Callers reach the methods through Files(), which yields whatever Current points at, and
// UseFiles switches that pointer. UnpredictableBits stays outside this path: it asks the kernel
// directly, whichever file system is in use.
struct HostFiles final : FileSystem {
    int Open(const char *path, int flags, mode_t mode) override { return open(path, flags, mode); }
    int Close(int fd) override { return close(fd); }
    ssize_t Read(int fd, void *data, size_t count) override { return read(fd, data, count); }
    ssize_t Write(int fd, const void *data, size_t count) override {
        return write(fd, data, count);
    }
    // Leaves the descriptor's offset alone: after ReadWhole the offset is still at the end, where
    // its Seek put it.
    ssize_t ReadAt(int fd, void *data, size_t count, off_t at) override {
        return pread(fd, data, count, at);
    }
    ssize_t WriteAt(int fd, const void *data, size_t count, off_t at) override {
        return pwrite(fd, data, count, at);
    }
    off_t Seek(int fd, off_t offset, int whence) override { return lseek(fd, offset, whence); }
    int Truncate(int fd, off_t length) override { return ftruncate(fd, length); }
    int Sync(int fd) override { return fsync(fd); }
    // Offset 0 with length 0 covers the whole file. The call only starts the writing of changed
    // pages; it waits for none of them and commits no metadata, so Sync is still needed for
    // durability.
    int StartWriteBack(int fd) override { return sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }
    int GetFlags(int fd) override { return fcntl(fd, F_GETFL); }
    int SetFlags(int fd, int flags) override { return fcntl(fd, F_SETFL, flags); }
    int Lock(int fd, int operation) override { return flock(fd, operation); }
    int FileStatus(int fd, struct stat *st) override { return fstat(fd, st); }
    int ChangeOwner(int fd, uid_t uid, gid_t gid) override { return fchown(fd, uid, gid); }
    int ChangeMode(int fd, mode_t mode) override { return fchmod(fd, mode); }
    int Status(const char *path, struct stat *st) override { return stat(path, st); }
    int LinkStatus(const char *path, struct stat *st) override { return lstat(path, st); }
    int StatusAt(int dirFd, const char *name, struct stat *st, int flags) override {
        return fstatat(dirFd, name, st, flags);
    }
    int Access(const char *path, int mode, bool effective) override {
        // access() judges by the real user and group, AT_EACCESS by the effective ones, which an
        // open goes by. The two differ in a set-uid program.
        return effective ? faccessat(AT_FDCWD, path, mode, AT_EACCESS) : access(path, mode);
    }
    ssize_t ReadLink(const char *path, char *to, size_t size) override {
        return readlink(path, to, size);
    }
    int Unlink(const char *path) override { return unlink(path); }
    int Rename(const char *from, const char *to) override { return rename(from, to); }
    // RenameKeeping chooses its fallback by the errno left here: EINVAL or ENOSYS leads to Link
    // and Unlink, anything else, such as EEXIST, ends the attempt.
    int RenameNoReplace(const char *from, const char *to) override {
        return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    }
    int Link(const char *from, const char *to) override { return link(from, to); }
    DIR *OpenFolder(const char *path) override { return opendir(path); }
    dirent *ReadFolder(DIR *folder) override { return readdir(folder); }
    int CloseFolder(DIR *folder) override { return closedir(folder); }
};

// The file system the DOS file services use, the host's or a test's stand-in:
// one for the process, as the DOS services take only a path.
HostFiles TheHostFiles;
FileSystem *Current = &TheHostFiles;

} // namespace

FileSystem &Files() {
    return *Current;
}

// Null selects the host's files, so Current is never null. The returned pointer lets the caller
// put the earlier one back; fs is not owned and must outlive its use.
FileSystem *UseFiles(FileSystem *fs) {
    FileSystem *before = Current;
    Current = fs ? fs : &TheHostFiles;
    return before;
}

uint64_t UnpredictableBits() {
    uint64_t bits = 0;
    size_t got = 0;
    while (got < sizeof bits) {
        // A call may deliver only part: after 3 bytes the next asks for 5 more at offset 3.
        ssize_t n = getrandom(reinterpret_cast<char *>(&bits) + got, sizeof bits - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (errno != EINTR)
            break;
    }
    if (got < sizeof bits) { // no random source at all: the clock's finest digits
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        // Xor keeps the random bytes that did arrive.
        bits ^= (uint64_t(t.tv_nsec) << 32) ^ uint64_t(t.tv_sec) ^ (uint64_t(getpid()) << 16);
    }
    return bits;
}

} // namespace Platform::Pc
