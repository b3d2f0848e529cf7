// Locks with a bounded wait: flock without blocking, tried again with a
// growing pause until whoever holds the lock lets go or the wait runs out.
#include "platform/pc/file_system.h"
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <sys/file.h>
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

} // namespace Platform
