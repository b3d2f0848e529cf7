// The disk the PC is wired to: the file-system calls the DOS file layer
// makes, one virtual call per host call, with the host's own arguments and
// results (a failure is -1, or nullptr, with the reason in errno). The DOS
// layer keeps the DOS rules (paths, error numbers, text lines, FindFirst, the
// steps of replacing a shared file) and turns errno into DOS error numbers
// itself. The POSIX jobs made of several calls (a lock with a bounded wait,
// the walk along links, a folder's listing, the copy of a rewrite in place)
// are members here too; they make their calls through the virtual ones, so a
// double that fails a call fails the job. The host implementation is in
// platform/host/ (host_files.cpp, the jobs in host_files_locks.cpp,
// host_files_links.cpp, host_files_dirs.cpp and host_files_replace.cpp), a
// test double that fails chosen calls in platform/testing/.
#pragma once
#include <cstddef>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace Platform {

struct FileSystem {
    virtual ~FileSystem() = default;
    // Descriptors.
    virtual int Open(const char *path, int flags, mode_t mode = 0) = 0;
    virtual int Close(int fd) = 0;
    virtual ssize_t Read(int fd, void *data, size_t count) = 0;
    virtual ssize_t Write(int fd, const void *data, size_t count) = 0;
    virtual ssize_t ReadAt(int fd, void *data, size_t count, off_t at) = 0;
    virtual ssize_t WriteAt(int fd, const void *data, size_t count, off_t at) = 0;
    virtual off_t Seek(int fd, off_t offset, int whence) = 0;
    virtual int Truncate(int fd, off_t length) = 0;
    virtual int Sync(int fd) = 0;
    // Asks the disk to start writing what the file holds, without waiting
    // (sync_file_range with SYNC_FILE_RANGE_WRITE over the whole file).
    virtual int StartWriteBack(int fd) = 0;
    virtual int GetFlags(int fd) = 0; // the status flags (F_GETFL)
    virtual int SetFlags(int fd, int flags) = 0;
    virtual int Lock(int fd, int operation) = 0; // a whole-file lock (flock)
    virtual int FileStatus(int fd, struct stat *st) = 0;
    virtual int ChangeOwner(int fd, uid_t uid, gid_t gid) = 0;
    virtual int ChangeMode(int fd, mode_t mode) = 0;
    // Names.
    virtual int Status(const char *path, struct stat *st) = 0;     // follows a link
    virtual int LinkStatus(const char *path, struct stat *st) = 0; // the link itself
    virtual int StatusAt(int dirFd, const char *name, struct stat *st, int flags) = 0;
    // Whether this program may use the file (mode as access takes it); with
    // effective, as its effective user, else as its real one.
    virtual int Access(const char *path, int mode, bool effective) = 0;
    virtual ssize_t ReadLink(const char *path, char *to, size_t size) = 0;
    virtual int Unlink(const char *path) = 0;
    virtual int Rename(const char *from, const char *to) = 0;
    virtual int RenameNoReplace(const char *from, const char *to) = 0;
    virtual int Link(const char *from, const char *to) = 0;
    // Folders.
    virtual DIR *OpenFolder(const char *path) = 0;
    virtual dirent *ReadFolder(DIR *folder) = 0; // nullptr at the end or on an error
    virtual int CloseFolder(DIR *folder) = 0;

    // Jobs.
    // How a walk along the links in a name's place ended.
    enum class LinkWalk { Found, NotOwn, TooLong, Loop, Failed };
    // Where the name path leads: the name itself, or the end of the links in
    // its place, each followed only when this program's user or root made
    // it. Found leaves the end in target (not a link, or nothing there);
    // otherwise target is the name where the walk stopped (NotOwn: a link
    // another user made; TooLong: a link longer than a path; Loop: more
    // links than the kernel follows; Failed: reading it failed, errno says why).
    LinkWalk FollowOwnLinks(const char *path, std::string &target);
    // Takes a whole-file lock on fd, shared or exclusive, waiting at most
    // waitMs for whoever holds it: 0, or -1 with errno EWOULDBLOCK when the
    // wait ran out, else the lock's own errno (EBADF: this descriptor cannot
    // take it; another: the file system gives no lock).
    int LockWaiting(int fd, bool exclusive, int waitMs);
    // How a move of a file's tail to its start ended.
    enum class TailMove { Done, BeforeStart, ShortRead, WriteFailed, ShortWrite };
    // Copies what fd holds from from up to its position over its start, in
    // one write over blocks the file already has (nothing new to allocate),
    // and gives the length copied. BeforeStart: the position is before from,
    // or unknown; ShortRead: the tail did not read back whole; WriteFailed:
    // the write failed, errno says why; ShortWrite: it wrote less.
    TailMove MoveTailToStart(int fd, off_t from, off_t &length);
    // Removes every name in folder (empty: the current one; else ending in
    // "/") that starts with start and is not a folder: only the names, never
    // what a link names; a name the folder will not let go (a sticky one) stays.
    void RemoveNamesStarting(const std::string &folder, const std::string &start);
    // Every name in the folder at path, "." and ".." included, in the order
    // the folder gives them: 0, or -1 with errno when it does not open.
    int ListFolder(const char *path, std::vector<std::string> &names);
};

// The file system the DOS layer uses: the host's, unless a test put another
// in its place.
FileSystem &Files();
// Puts fs in place (nullptr: the host's again); gives back the one before.
FileSystem *UseFiles(FileSystem *fs);

} // namespace Platform
