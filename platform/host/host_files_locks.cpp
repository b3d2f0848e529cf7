// The jobs of locks: the lock file, opened read-only and never replaced, and
// a lock with a bounded wait: flock without blocking, tried again with a
// growing pause until whoever holds the lock lets go or the wait runs out.
#include "platform/pc/file_system.h"
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

namespace Platform {

namespace {

int64_t MonotonicMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

int FileSystem::LockWaiting(int fd, bool exclusive, int waitMs) {
    int64_t deadline = MonotonicMs() + waitMs;
    long pauseNs = 1000000;
    for (;;) {
        if (Lock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return -1;
        if (MonotonicMs() >= deadline) {
            errno = EWOULDBLOCK;
            return -1;
        }
        timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
        if (pauseNs < 16000000) pauseNs *= 2;
    }
}

FileSystem::Opening FileSystem::OpenLockFile(const char *path, int &fd) {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK; // a lock file is never read
    Opening opened = OpenRegular(path, flags | O_CREAT, 0666, fd);
    if (opened == Opening::Failed && (errno == EACCES || errno == EPERM || errno == EROFS))
        opened = OpenRegular(path, flags, 0, fd);
    return opened;
}

int FileSystem::LockOpenFile(int &fd, const char *path, bool exclusive, int waitMs) {
    struct stat st;
    if (FileStatus(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        errno = EBADF;
        return -1;
    }
    if (LockWaiting(fd, exclusive, waitMs) == 0) return 0;
    if (errno != EBADF || !S_ISREG(st.st_mode)) return -1;
    // NFS locks a whole file exclusively only through a descriptor open for
    // writing.
    int rw = Open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (rw < 0) {
        errno = EBADF;
        return -1;
    }
    Close(fd);
    fd = rw;
    return LockWaiting(fd, exclusive, waitMs);
}

} // namespace Platform
