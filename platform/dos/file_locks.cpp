// Locks on whole files and folders (INT 21h function 5Ch): the file system's
// lock jobs (a lock file opened read-only and never replaced, a lock with a
// bounded wait), their results as DOS error numbers.
#include "platform/dos/dosfile.h"
#include "platform/dos/file_host.h"
#include "platform/pc/file_system.h"
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Dos {

using namespace FileHost;

namespace {

// Opens (creating it where it may) the regular file a lock is taken on.
int OpenLockFile(const std::string &path, int &fd) {
    switch (Pc::Files().OpenLockFile(path.c_str(), fd)) {
    case Pc::FileSystem::Opening::Opened: return DosOk;
    case Pc::FileSystem::Opening::Refused: return DosAccessDenied;
    case Pc::FileSystem::Opening::Failed: break;
    }
    return NoFollowOpenError(errno, path);
}

// Locks an open lock file or folder, waiting at most LockWaitMs for whoever
// holds it, and keeps it in lock. A file system that cannot lock it (NFS
// without a lock manager, a folder there) gives no lock, which is not a wait.
int LockOpen(FileLock &lock, int fd, const std::string &path, bool exclusive) {
    if (Pc::Files().LockOpenFile(fd, path.c_str(), exclusive, LockWaitMs) != 0) {
        int err = errno == EWOULDBLOCK ? DosLockViolation : DosAccessDenied;
        Pc::Files().Close(fd);
        return err;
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
    int fd = Pc::Files().Open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OpenError(errno, path);
    return LockOpen(lock, fd, path, exclusive);
}

int UnlockFile(FileLock &lock) {
    if (lock.Fd < 0) return DosInvalidHandle;
    // The descriptor is this lock's alone (close-on-exec, never shared), so
    // its close gives the lock back.
    Pc::Files().Close(lock.Fd);
    lock.Fd = -1;
    return DosOk;
}

int TryLockFile(FileLock &lock, const ShortStr &dosPath, bool exclusive) {
    if (lock.Fd >= 0) UnlockFile(lock);
    std::string path = HostPath(dosPath);
    int fd = -1;
    if (int err = OpenLockFile(path, fd); err != DosOk) return err;
    if (Pc::Files().LockWaiting(fd, exclusive, 0) != 0) {
        Pc::Files().Close(fd);
        return DosLockViolation;
    }
    lock.Fd = fd;
    return DosOk;
}

} // namespace Platform::Dos
