// Locks on whole files and folders (INT 21h function 5Ch): flock with a
// bounded wait (the file system's LockWaiting), on a lock file opened
// read-only and never replaced.
#include "platform/dos/dosfile.h"
#include "platform/dos/file_host.h"
#include "platform/pc/file_system.h"
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

using namespace FileHost;

namespace {

// Takes the lock on fd, waiting at most LockWaitMs for whoever holds it.
int TakeLock(int fd, bool exclusive) {
    if (Files().LockWaiting(fd, exclusive, LockWaitMs) == 0) return DosOk;
    if (errno == EWOULDBLOCK) return DosLockViolation;
    // A file system that cannot lock this file (NFS without a lock manager, a
    // folder there) gives no lock, which is not a wait.
    return errno == EBADF ? DosInvalidHandle : DosAccessDenied;
}

// Opens (creating it where it may) the regular file a lock is taken on. A
// lock needs no more than read access to its file: opened read-only, it serves
// every user who may read it, whoever created it.
int OpenLockFile(const std::string &path, int &fd) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    fd = Files().Open(path.c_str(), flags | O_CREAT, 0666);
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
        fd = Files().Open(path.c_str(), flags);
    if (fd < 0) return NoFollowOpenError(errno, path);
    struct stat st;
    if (Files().FileStatus(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        Files().Close(fd);
        fd = -1;
        return DosAccessDenied;
    }
    return DosOk;
}

// Locks an open lock file or folder, and keeps it in lock.
int LockOpen(FileLock &lock, int fd, const std::string &path, bool exclusive) {
    struct stat st;
    if (Files().FileStatus(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        Files().Close(fd);
        return DosAccessDenied;
    }
    int err = TakeLock(fd, exclusive);
    if (err == DosInvalidHandle && S_ISREG(st.st_mode)) {
        // NFS locks a whole file exclusively only through a descriptor open
        // for writing.
        int rw =
            Files().Open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (rw >= 0) {
            Files().Close(fd);
            fd = rw;
            err = TakeLock(fd, exclusive);
        }
    }
    if (err != DosOk) {
        Files().Close(fd);
        return err == DosInvalidHandle ? DosAccessDenied : err;
    }
    lock.Fd = fd;
    return DosOk;
}

} // namespace

int LockFile(FileLock &lock, const ShortStr &dosPath, bool exclusive) {
    if (lock.Fd >= 0) UnlockFile(lock);
    std::string path = HostPath(dosPath);
    int fd = -1;
    if (int err = OpenLockFile(path, fd); err != DosOk) return err;
    return LockOpen(lock, fd, path, exclusive);
}

int LockFolder(FileLock &lock, const ShortStr &dosPath, bool exclusive) {
    if (lock.Fd >= 0) UnlockFile(lock);
    std::string path = HostPath(dosPath);
    int fd = Files().Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OpenError(errno, path);
    return LockOpen(lock, fd, path, exclusive);
}

int UnlockFile(FileLock &lock) {
    if (lock.Fd < 0) return DosInvalidHandle;
    Files().Lock(lock.Fd, LOCK_UN);
    Files().Close(lock.Fd);
    lock.Fd = -1;
    return DosOk;
}

int TryLockFile(FileLock &lock, const ShortStr &dosPath, bool exclusive) {
    if (lock.Fd >= 0) UnlockFile(lock);
    std::string path = HostPath(dosPath);
    int fd = -1;
    if (int err = OpenLockFile(path, fd); err != DosOk) return err;
    while (Files().Lock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        Files().Close(fd);
        return DosLockViolation;
    }
    lock.Fd = fd;
    return DosOk;
}

} // namespace Platform
