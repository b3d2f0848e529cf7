// The jobs of locks: the lock file, opened read-only and never replaced, and
// a lock with a bounded wait: a blocking flock, so the kernel hands the lock
// over the moment whoever holds it lets go, broken off by a timer of this
// thread's own when the wait runs out.
#include "platform/pc/file_system.h"
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace Platform::Pc {

namespace {

// How often the timer breaks into a blocking wait: the wait's end is looked
// at each time, a tick that came before the wait began is made good by the
// next, and a file system that does not wake its waiters itself (NFS without
// lock notification) is asked again at least this often.
constexpr long TickNs = 16000000;

int64_t MonotonicMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void OnTick(int) {}

// The signal the timer raises: a real-time one nothing else here uses, whose
// handler does nothing and is installed once, without SA_RESTART, so that it
// ends a blocking flock with EINTR. 0 when it cannot be had.
int TickSignal() {
    static const int sig = [] {
        int s = SIGRTMIN + 2;
        if (s > SIGRTMAX) return 0;
        struct sigaction sa {};
        sa.sa_handler = OnTick;
        sigemptyset(&sa.sa_mask);
        return sigaction(s, &sa, nullptr) == 0 ? s : 0;
    }();
    return sig;
}

// A timer that raises the tick signal in the calling thread every TickNs
// (the first time after firstNs), stopped when it goes.
class WaitTimer {
  public:
    explicit WaitTimer(long firstNs) {
        int sig = TickSignal();
        if (sig == 0) return;
        sigevent ev{};
        ev.sigev_notify = SIGEV_THREAD_ID;
        ev.sigev_signo = sig;
        ev.sigev_notify_thread_id = pid_t(gettid());
        if (timer_create(CLOCK_MONOTONIC, &ev, &Timer) != 0) return;
        sigset_t tick;
        sigemptyset(&tick);
        sigaddset(&tick, sig);
        pthread_sigmask(SIG_UNBLOCK, &tick, &Mask);
        itimerspec when{{0, TickNs}, {0, firstNs > 0 && firstNs < TickNs ? firstNs : TickNs}};
        if (timer_settime(Timer, 0, &when, nullptr) != 0) {
            Stop();
            return;
        }
        Running = true;
    }
    ~WaitTimer() {
        if (Running) Stop();
    }
    bool Running = false;

  private:
    void Stop() {
        timer_delete(Timer);
        pthread_sigmask(SIG_SETMASK, &Mask, nullptr);
    }
    timer_t Timer{};
    sigset_t Mask{};
};

} // namespace

int FileSystem::LockWaiting(int fd, bool exclusive, int waitMs) {
    const int operation = exclusive ? LOCK_EX : LOCK_SH;
    for (;;) {
        if (Lock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EINTR) break;
    }
    if (errno != EWOULDBLOCK) return -1;
    if (waitMs <= 0) return -1;
    const int64_t deadline = MonotonicMs() + waitMs;
    WaitTimer timer(long(waitMs) * 1000000);
    if (timer.Running) {
        for (;;) {
            if (Lock(fd, operation) == 0) return 0;
            if (errno != EINTR && errno != EWOULDBLOCK) return -1;
            if (MonotonicMs() >= deadline) {
                errno = EWOULDBLOCK;
                return -1;
            }
        }
    }
    // No timer to be had: the lock is tried again after a pause that grows
    // to a tick.
    long pauseNs = 1000000;
    for (;;) {
        if (MonotonicMs() >= deadline) {
            errno = EWOULDBLOCK;
            return -1;
        }
        timespec pause{0, pauseNs};
        nanosleep(&pause, nullptr);
        if (pauseNs < TickNs) pauseNs *= 2;
        if (Lock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EINTR && errno != EWOULDBLOCK) return -1;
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
    if (LockWaiting(fd, exclusive, waitMs) == 0) return 0;
    if (errno != EBADF) return -1;
    // NFS locks a whole file exclusively only through a descriptor open for
    // writing: a lock file (not a folder) is opened so.
    struct stat st;
    if (FileStatus(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        errno = EBADF;
        return -1;
    }
    int rw = Open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (rw < 0) {
        errno = EBADF;
        return -1;
    }
    Close(fd);
    fd = rw;
    return LockWaiting(fd, exclusive, waitMs);
}

} // namespace Platform::Pc
