// What a door waiting at its menu costs, seen from outside as a BBS sees it:
// the built door runs with the caller on a socket pair (BRIMLET_COM1=fd:3),
// headless. Measured:
//   IdleBeforeRelease  CPU share of one core over 10 s, right after the menu
//                      is drawn (before the 15-second time-slice release)
//   IdleAfterRelease   the same over 10 s, starting 16 s into the wait
//   KeyEcho            time from a caller's key to its echo, 1,000 keys,
//                      median and 99th percentile
// CPU time comes from /proc/PID/schedstat (nanoseconds on the CPU), or
// /proc/PID/stat (clock ticks) where that is missing.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Nanoseconds the process has run on a CPU.
uint64_t CpuNs(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/schedstat", int(pid));
    if (FILE *f = fopen(path, "r")) {
        unsigned long long ns = 0;
        int ok = fscanf(f, "%llu", &ns);
        fclose(f);
        if (ok == 1) return ns;
    }
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (p) sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    return uint64_t(utime + stime) * (1000000000ull / uint64_t(sysconf(_SC_CLK_TCK)));
}

// Reads what the door sends until it has been quiet for quietMs (or maxMs).
size_t DrainUntilQuiet(int fd, int quietMs, int maxMs) {
    size_t total = 0;
    uint64_t end = NowNs() + uint64_t(maxMs) * 1000000;
    while (NowNs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0) break;
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        total += size_t(r);
    }
    return total;
}

struct DoorAtMenu {
    std::string Dir;
    pid_t Pid = -1;
    int Caller = -1;
    uint64_t MenuAtNs = 0;

    bool Start() {
        char tmpl[] = "/tmp/brimlet-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        Dir = tmpl;
        FILE *f = fopen((Dir + "/DORINFO1.DEF").c_str(), "wb");
        if (!f) return false;
        fputs("BENCH BBS\r\nSYSOP\r\nNAME\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\nJOHN\r\nSMITH\r\n"
              "SOMEWHERE\r\n1\r\n100\r\n60\r\n",
              f);
        fclose(f);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
        Pid = fork();
        if (Pid < 0) return false;
        if (Pid == 0) {
            setsid(); // no controlling terminal: the door runs headless
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            dup2(sv[1], 3);
            for (int fd = 4; fd < 256; fd++)
                close(fd);
            setenv("BRIMLET_COM1", "fd:3", 1);
            setenv("BRIMLET_SPEAKER", "off", 1);
            execl(BRIMLET_BINARY, BRIMLET_BINARY, Dir.c_str(), Dir.c_str(), nullptr);
            _exit(127);
        }
        close(sv[1]);
        Caller = sv[0];
        // The banner, the wall and the menu, then silence.
        if (DrainUntilQuiet(Caller, 500, 20000) == 0) return false;
        MenuAtNs = NowNs();
        return true;
    }

    double CpuShareOver(int ms) {
        uint64_t cpu0 = CpuNs(Pid), t0 = NowNs();
        usleep(useconds_t(ms) * 1000);
        uint64_t cpu1 = CpuNs(Pid), t1 = NowNs();
        return 100.0 * double(cpu1 - cpu0) / double(t1 - t0);
    }

    ~DoorAtMenu() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
        if (Caller >= 0) close(Caller);
        if (!Dir.empty()) std::system(("rm -rf '" + Dir + "'").c_str());
    }
};

void IdleCost(benchmark::State &state, bool afterRelease) {
    for (auto _ : state) {
        DoorAtMenu door;
        if (!door.Start()) {
            state.SkipWithError("the door did not draw its menu");
            return;
        }
        if (afterRelease) {
            uint64_t at = door.MenuAtNs + 16000000000ull;
            uint64_t now = NowNs();
            if (at > now) usleep(useconds_t((at - now) / 1000));
        }
        double share = door.CpuShareOver(10000);
        state.SetIterationTime(10.0);
        state.counters["cpu_percent"] = share;
    }
}

void IdleBeforeRelease(benchmark::State &state) {
    IdleCost(state, false);
}
void IdleAfterRelease(benchmark::State &state) {
    IdleCost(state, true);
}

// A key the menu does not know: echoed, then wiped, and the menu waits again.
void KeyEcho(benchmark::State &state) {
    for (auto _ : state) {
        DoorAtMenu door;
        if (!door.Start()) {
            state.SkipWithError("the door did not draw its menu");
            return;
        }
        std::vector<double> us;
        for (int i = 0; i < 1000; i++) {
            uint64_t t0 = NowNs();
            if (write(door.Caller, "z", 1) != 1) break;
            pollfd p{door.Caller, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0) break;
            uint64_t t1 = NowNs();
            us.push_back(double(t1 - t0) / 1000.0);
            DrainUntilQuiet(door.Caller, 3, 1000);        // the echo and its wipe
            usleep(useconds_t(1000 + (i * 7919) % 4000)); // keys at uneven moments
        }
        if (us.size() < 1000) {
            state.SkipWithError("the door stopped echoing");
            return;
        }
        std::sort(us.begin(), us.end());
        state.SetIterationTime(us[us.size() / 2] / 1e6);
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[us.size() * 99 / 100];
        state.counters["max_us"] = us.back();
    }
}

} // namespace

BENCHMARK(IdleBeforeRelease)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(IdleAfterRelease)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(KeyEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
