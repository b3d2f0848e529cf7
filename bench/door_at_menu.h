// A built door at its menu, run from outside as a BBS runs it (caller on a
// socket pair, BRIMLET_COM1=fd:3, headless), and the clocks to measure it
// with. CPU time comes from /proc/PID/schedstat (nanoseconds on the CPU), or
// /proc/PID/stat (clock ticks) where that is missing.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace BenchSupport {

// Removes a benchmark's scratch folder and all in it; a failure only leaves
// the folder behind in the temporary directory.
inline void RemoveTree(const std::string &path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

inline uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// Nanoseconds the process has run on a CPU.
inline uint64_t CpuNs(pid_t pid) {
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

// Nanoseconds all threads of the process have run on a CPU.
inline uint64_t ProcessCpuNs(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", int(pid));
    uint64_t total = 0;
    if (DIR *d = opendir(path)) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char stat[320];
            snprintf(stat, sizeof stat, "/proc/%d/task/%s/schedstat", int(pid), e->d_name);
            if (FILE *f = fopen(stat, "r")) {
                unsigned long long ns = 0;
                if (fscanf(f, "%llu", &ns) == 1) total += ns;
                fclose(f);
            }
        }
        closedir(d);
    }
    return total;
}

// Reads what the door sends until it has been quiet for quietMs (or maxMs).
inline size_t DrainUntilQuiet(int fd, int quietMs, int maxMs) {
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

// The door to run: the one built here, or BRIMLET_BENCH_DOOR=PATH, another
// build of it (a before and after comparison in one setting).
inline const char *DoorBinary() {
    const char *other = getenv("BRIMLET_BENCH_DOOR");
    return other && *other ? other : BRIMLET_BINARY;
}

// Starts the built door headless as a BBS runs it: drop file and wall in the
// given folders, the caller on callerEnd (its descriptor 3, BRIMLET_COM1=fd:3),
// no speaker; extraEnv is "NAME=value" settings added to its own. Its pid.
inline pid_t StartHeadless(const std::string &dropDir, const std::string &wallDir, int callerEnd,
                           const std::vector<std::string> &extraEnv = {}) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setsid(); // no controlling terminal: the door runs headless
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    dup2(callerEnd, 3);
    for (int fd = 4; fd < 256; fd++)
        close(fd);
    setenv("BRIMLET_COM1", "fd:3", 1);
    setenv("BRIMLET_SPEAKER", "off", 1);
    for (const auto &e : extraEnv)
        putenv(const_cast<char *>(e.c_str()));
    execl(DoorBinary(), DoorBinary(), dropDir.c_str(), wallDir.c_str(), nullptr);
    _exit(127);
}

struct DoorAtMenu {
    std::string Dir;
    pid_t Pid = -1;
    int Caller = -1;
    uint64_t MenuAtNs = 0;

    // Starts the door; extraEnv is "NAME=value" settings added to its own.
    bool Start(const std::vector<std::string> &extraEnv = {}) {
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
        Pid = StartHeadless(Dir, Dir, sv[1], extraEnv);
        if (Pid < 0) return false;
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
        if (!Dir.empty()) RemoveTree(Dir);
    }
};

} // namespace BenchSupport
