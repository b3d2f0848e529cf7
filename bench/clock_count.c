// Preloaded into a door by bench_line_idle's ClockReads: counts the door's
// reads of the clock (clock_gettime, gettimeofday, time) in a shared counter
// file named by BRIMLET_CLOCK_COUNT, so the benchmark can read the count
// while the door runs.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static _Atomic unsigned long *counter;

static void count(void) {
    static int opened;
    if (!opened) {
        opened = 1;
        const char *path = getenv("BRIMLET_CLOCK_COUNT");
        int fd = path ? open(path, O_RDWR | O_CLOEXEC) : -1;
        if (fd >= 0) {
            void *p = mmap(NULL, sizeof *counter, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) counter = p;
            close(fd);
        }
    }
    if (counter) atomic_fetch_add(counter, 1);
}

typedef int (*ClockGettime)(clockid_t, struct timespec *);

static ClockGettime RealClock(void) {
    static ClockGettime real;
    if (!real) real = (ClockGettime)dlsym(RTLD_NEXT, "clock_gettime");
    return real;
}

int clock_gettime(clockid_t id, struct timespec *ts) {
    count();
    return RealClock()(id, ts);
}

int gettimeofday(struct timeval *restrict tv, void *restrict tz) {
    (void)tz;
    count();
    struct timespec ts;
    int r = RealClock()(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return r;
}

time_t time(time_t *t) {
    count();
    struct timespec ts;
    RealClock()(CLOCK_REALTIME, &ts);
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}
