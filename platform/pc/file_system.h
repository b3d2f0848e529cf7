// The disk the PC is wired to: the file-system calls the DOS file layer
// makes, one virtual call per host call, with the host's own arguments and
// results (a failure is -1, or nullptr, with the reason in errno). The DOS
// layer keeps the DOS rules (paths, error numbers, text lines, FindFirst) and
// turns errno into DOS error numbers itself. The POSIX jobs made of several
// calls are members here too, grouped as the DOS layer uses them: text files
// (an open of regular files only, the rename that never replaces, the
// folder's commit), shared replacement (the new file beside the old one, its
// owner and mode, the rename with its fall-back to a rewrite in place, the
// read-back, the copy over the start), locks (the lock file, a lock with a
// bounded wait) and directory search (a folder's listing, its regular files).
// They make their calls through the virtual ones, so a double that fails a
// call fails the job. The host implementation is in platform/host/
// (host_files.cpp; the jobs in host_files_text.cpp, host_files_replace.cpp,
// host_files_links.cpp, host_files_locks.cpp and host_files_dirs.cpp), a test
// double that fails chosen calls in platform/testing/.
#pragma once
#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace Platform::Pc {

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

    // Jobs: text files.
    // How an open of a regular file ended: Refused is anything else (a FIFO,
    // a device, a folder; for OpenToRewrite also a file that is not the one
    // looked at), closed at once; Failed: errno says why.
    enum class Opening { Opened, Refused, Failed };
    // Opens path (flags and mode as Open takes them) only when it is a
    // regular file. The open itself never waits (for a FIFO's writer) and
    // never makes a terminal the controlling one; a descriptor open for
    // writing is then back to blocking, unless flags ask for O_NONBLOCK (one
    // only for reading keeps it: a regular file's reads do not heed it).
    // Gives the descriptor in fd and, with st, its status.
    Opening OpenRegular(const char *path, int flags, mode_t mode, int &fd,
                        struct stat *st = nullptr);
    // Gives the file from the name to, never replacing a file of that name:
    // the no-replace rename, or, on a file system without it, a second name
    // and then the old one removed. 0, or -1 with errno (EEXIST: to exists).
    int RenameKeeping(const char *from, const char *to);
    // Commits the folder path is in to the disk: 0, also for a folder that
    // cannot be opened (it cannot be committed either), or -1 with errno.
    int SyncFolderOf(const std::string &path);

    // Jobs: shared replacement.
    // How a walk along the links in a name's place ended.
    enum class LinkWalk { Found, NotOwn, TooLong, Loop, Failed };
    // Where the name path leads: the name itself, or the end of the links in
    // its place, each followed only when this program's user or root made
    // it. Found leaves the end in target (not a link, or nothing there);
    // otherwise target is the name where the walk stopped (NotOwn: a link
    // another user made; TooLong: a link longer than a path; Loop: more
    // links than the kernel follows; Failed: reading it failed, errno says why).
    LinkWalk FollowOwnLinks(const char *path, std::string &target);
    // What is at the name a replacement is to take: Missing (nothing: a new
    // file will be made); Replaceable (a regular file this program may
    // write, its status in old); ReadOnly (not a regular file, a file with
    // no write permission bit at all, as the DOS attribute makes it whoever
    // runs the program, or one the host will not let this program write);
    // Failed (the look failed, errno says why).
    enum class Replacing { Missing, Replaceable, ReadOnly, Failed };
    Replacing CheckReplaceable(const char *target, struct stat &old);
    // Creates a new file (O_EXCL, O_NOFOLLOW) beside target, open for
    // reading and writing, named target, ".tmp.", the process id and a
    // random number: a name nobody else can have put there, so their file
    // (or link, or folder) of any name can neither stop the replacement nor
    // be written through. Gives the descriptor and the name in temp, or -1
    // with errno.
    int CreateBeside(const std::string &target, std::string &temp, mode_t mode = 0666);
    // Removes the new files (CreateBeside's names) that replacements stopped
    // mid-way (a crash, kill -9) left beside target. The caller holds the
    // lock that keeps replacements of target apart, so none is under way.
    // Only names are removed, never what a link names, and a name the folder
    // will not let go (a sticky one) stays.
    void RemoveLeftoversBeside(const std::string &target);
    // Gives a new file the group and permissions of the old one it replaces,
    // so every user who could write the old one still can; its owner is kept
    // only by a program run as root, and a group only by one of its members.
    // What the host refuses is left as it is.
    void TakeOwnerAndMode(int fd, const struct stat &old);
    // How a new file took the target's place: RewriteInPlace when the folder
    // will not let the target be replaced (in a sticky folder only its owner
    // may) although it is still there, its status now in old: it is to be
    // rewritten where it is instead; Failed: errno says why.
    enum class Placing { Done, RewriteInPlace, Failed };
    Placing PutInPlace(const char *temp, const char *target, struct stat &old);
    // Opens target for reading and writing to rewrite it where it is: only
    // the regular file old describes (the same file on the same disk), never
    // through a link; Refused otherwise.
    Opening OpenToRewrite(const char *target, const struct stat &old, int &fd, struct stat &now);
    // How a read of a whole file ended: NoEnd when its length is not known,
    // Failed (errno says why), Short when less came back.
    enum class WholeRead { Done, NoEnd, Failed, Short };
    // Reads all fd holds, from its start to its end.
    WholeRead ReadWhole(int fd, std::string &text);
    // How a move of a file's tail to its start ended.
    enum class TailMove { Done, BeforeStart, ShortRead, WriteFailed, ShortWrite };
    // Copies what fd holds from from up to its position over its start, in
    // one write over blocks the file already has (nothing new to allocate),
    // and gives the length copied. BeforeStart: the position is before from,
    // or unknown; ShortRead: the tail did not read back whole; WriteFailed:
    // the write failed, errno says why; ShortWrite: it wrote less.
    TailMove MoveTailToStart(int fd, off_t from, off_t &length);

    // Jobs: locks.
    // Opens the regular file a lock is taken on, made where this program may
    // make it. A lock needs no more than read access to its file: opened
    // read-only, it serves every user who may read it, whoever made it. Never
    // through a link (Failed with ELOOP).
    Opening OpenLockFile(const char *path, int &fd);
    // Takes a whole-file lock on fd, shared or exclusive, waiting at most
    // waitMs for whoever holds it: 0, or -1 with errno EWOULDBLOCK when the
    // wait ran out, else the lock's own errno (EBADF: this descriptor cannot
    // take it; another: the file system gives no lock).
    int LockWaiting(int fd, bool exclusive, int waitMs);
    // LockWaiting on a lock file (OpenLockFile's) or a folder open at fd
    // (opened from path). Where the file system locks a file exclusively only
    // through a descriptor open for writing (NFS), a lock file is opened
    // again so and fd becomes that descriptor. 0, or -1 with errno as
    // LockWaiting gives it; fd stays open either way.
    int LockOpenFile(int &fd, const char *path, bool exclusive, int waitMs);

    // Jobs: directory search.
    // Every name in the folder at path, "." and ".." included, in the order
    // the folder gives them: 0, or -1 with errno when it does not open.
    int ListFolder(const char *path, std::vector<std::string> &names);
    // Removes every name in folder (empty: the current one; else ending in
    // "/") that starts with start and is not a folder: only the names, never
    // what a link names; a name the folder will not let go (a sticky one) stays.
    void RemoveNamesStarting(const std::string &folder, const std::string &start);
    // Whether name, in the folder being read, is a regular file (not a link
    // to one), with its status in st.
    bool RegularFileIn(DIR *folder, const char *name, struct stat &st);
};

// The folder part of a host path, ending in "/" (empty for the current one).
std::string FolderOf(const std::string &path);

// 64 bits nobody can predict, from the host's random source: for names that
// must not be guessed.
uint64_t UnpredictableBits();

// The file system the DOS layer uses: the host's, unless a test put another
// in its place.
FileSystem &Files();
// Puts fs in place (nullptr: the host's again); gives back the one before.
FileSystem *UseFiles(FileSystem *fs);

} // namespace Platform::Pc
