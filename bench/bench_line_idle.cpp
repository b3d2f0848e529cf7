// What the caller's line costs a door, seen from outside as a BBS sees it:
// the built door runs headless with the caller on a socket (BRIMLET_COM1=fd:3
// unless said otherwise). Measured:
//   MainScreenWrites  writes that carry the banner, the wall and the menu: the
//                     caller's end is a packet socket, where every write()
//                     or send() of the door arrives as one record, so the
//                     records read are exactly the door's writes
//   SessionSyscalls   every system call of a session from exec to the menu
//                     and the end on hang-up, and those that send, counted
//                     by strace -f -c (skipped without strace)
//   TcpSegments       data segments that carry the main screen over loopback
//                     TCP, from TCP_INFO of the receiving socket (Nagle left
//                     as it is): the door connecting back (tcp:) and the door
//                     on a TCP connection it inherits (fd:3)
//   ClockReads        the door's reads of the clock from exec to its menu, for
//                     the bytes of the main screen, counted by a preloaded
//                     library (clock_count.c)
//   StartToScreen     fork to the last byte of the main screen at the
//                     caller, median of 15 runs, against a program that
//                     writes the same bytes in one write() (one_write.cpp),
//                     the two taken in turn in the same run; and the door's
//                     CPU time up to its menu
//   KeyAnswer         a caller's key at the menu to its echo (the first byte
//                     back) and to the first byte of the door's answer (the
//                     bytes after the echo), 1,000 keys at uneven moments,
//                     median and p99; and the echo of a program that only
//                     echoes (one_write --echo), the floor the machine sets
//   MemoryPerDoor/N   N doors (200) at their menus at once: PSS, RSS and
//                     private memory per door from /proc/PID/smaps_rollup
//   IdleDoors/N       N doors (50) at their menus: CPU share of one core for
//                     all of them together, and wake-ups per second of one
//                     door (voluntary context switches), over a window before
//                     the 15-second time-slice release and one after it
//
// BRIMLET_BENCH_DOOR=PATH measures another build of the door (for a before
// and after comparison) instead of the one built here.
#include <algorithm>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/tcp.h>
#include <netinet/in.h>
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
    unsigned long long ns = 0;
    if (FILE *f = fopen(path, "r")) {
        if (fscanf(f, "%llu", &ns) != 1) ns = 0;
        fclose(f);
    }
    return ns;
}

// Times the process has gone to sleep of its own accord: its wake-ups.
uint64_t Sleeps(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char line[256];
    unsigned long long n = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1) break;
    fclose(f);
    return n;
}

const char *DoorBinary() {
    const char *other = getenv("BRIMLET_BENCH_DOOR");
    return other && *other ? other : BRIMLET_BINARY;
}

// A folder with a drop file for COM1 and a full wall; removed with the object.
struct DropDir {
    std::string Path;
    DropDir() {
        char tmpl[] = "/tmp/brimlet-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        Path = tmpl;
        FILE *f = fopen((Path + "/DORINFO1.DEF").c_str(), "wb");
        fputs("BENCH BBS\r\nSYSOP\r\nNAME\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\nJOHN\r\nSMITH\r\n"
              "SOMEWHERE\r\n1\r\n100\r\n60\r\n",
              f);
        fclose(f);
        // A full wall: 20 entries, each with a 20-character name and a
        // 53-character one-liner.
        f = fopen((Path + "/brimlet.his").c_str(), "wb");
        for (int i = 0; i < 20; i++)
            fprintf(f,
                    "CALLER NUMBER %6d\r\nA one-liner of fifty-three characters, entry %6d..\r\n",
                    i, i);
        fclose(f);
    }
    ~DropDir() {
        std::error_code ignored;
        if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
    }
};

// Starts argv headless with fd3 as its descriptor 3 (none when -1) and the
// settings env on top of ours.
pid_t Spawn(const std::vector<std::string> &argv, int fd3, const std::vector<std::string> &env) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (fd3 >= 0) dup2(fd3, 3);
    for (int fd = fd3 >= 0 ? 4 : 3; fd < 1024; fd++)
        close(fd);
    setenv("BRIMLET_SPEAKER", "off", 1);
    for (const std::string &e : env)
        putenv(strdup(e.c_str()));
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

pid_t SpawnDoor(const DropDir &dir, int fd3,
                const std::vector<std::string> &env = {"BRIMLET_COM1=fd:3"}) {
    return Spawn({DoorBinary(), dir.Path, dir.Path}, fd3, env);
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Reads until quietMs pass without a byte (or maxMs in all); the bytes.
std::string ReadUntilQuiet(int fd, int quietMs, int maxMs, int *reads = nullptr) {
    std::string got;
    uint64_t end = NowNs() + uint64_t(maxMs) * 1000000;
    while (NowNs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, got.empty() ? maxMs : quietMs) <= 0) break;
        char buf[65536];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, size_t(r));
        if (reads) ++*reads;
    }
    return got;
}

// Reads and drops what arrives until quietMs pass without a byte.
void Drain(int fd, int quietMs) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0) return;
        char buf[65536];
        if (read(fd, buf, sizeof buf) <= 0) return;
    }
}

// Reads until want bytes have come; false on a time-out.
bool ReadBytes(int fd, size_t want, int maxMs) {
    size_t got = 0;
    uint64_t end = NowNs() + uint64_t(maxMs) * 1000000;
    while (got < want && NowNs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return got >= want;
}

void MainScreenWrites(benchmark::State &state) {
    for (auto _ : state) {
        DropDir dir;
        int sv[2];
        socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
        pid_t pid = SpawnDoor(dir, sv[1]);
        close(sv[1]);
        int writes = 0;
        std::string screen = ReadUntilQuiet(sv[0], 500, 20000, &writes);
        Stop(pid);
        close(sv[0]);
        if (screen.empty()) {
            state.SkipWithError("the door did not draw its menu");
            return;
        }
        state.counters["writes"] = writes;
        state.counters["bytes"] = double(screen.size());
    }
}

void ClockReads(benchmark::State &state) {
    for (auto _ : state) {
        DropDir dir;
        std::string counter = dir.Path + "/clock-count";
        int fd = open(counter.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        unsigned long zero = 0;
        if (fd < 0 || write(fd, &zero, sizeof zero) != sizeof zero) {
            state.SkipWithError("no counter file");
            return;
        }
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        pid_t pid = SpawnDoor(dir, sv[1],
                              {"BRIMLET_COM1=fd:3", "LD_PRELOAD=" CLOCK_COUNT_LIBRARY,
                               "BRIMLET_CLOCK_COUNT=" + counter});
        close(sv[1]);
        std::string screen = ReadUntilQuiet(sv[0], 500, 20000);
        unsigned long reads = 0;
        bool read = pread(fd, &reads, sizeof reads, 0) == sizeof reads;
        Stop(pid);
        close(sv[0]);
        close(fd);
        if (screen.empty() || !read) {
            state.SkipWithError("the door did not draw its menu");
            return;
        }
        state.counters["clock_reads"] = double(reads);
        state.counters["bytes"] = double(screen.size());
    }
}

// Calls of the named system calls, and of all, in strace -c's table.
void ReadStraceTable(const std::string &path, const std::vector<std::string> &names, double &named,
                     double &all) {
    named = all = 0;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        double pct, secs;
        unsigned long usecs, calls, errors;
        char name[64];
        if (sscanf(line, "%lf %lf %lu %lu %lu %63s", &pct, &secs, &usecs, &calls, &errors, name) ==
                6 ||
            sscanf(line, "%lf %lf %lu %lu %63s", &pct, &secs, &usecs, &calls, name) == 5) {
            if (strcmp(name, "total") == 0) continue;
            all += double(calls);
            for (const std::string &n : names)
                if (n == name) named += double(calls);
        }
    }
    fclose(f);
}

void SessionSyscalls(benchmark::State &state) {
    if (system("command -v strace > /dev/null 2>&1") != 0) {
        state.SkipWithError("strace is not installed");
        return;
    }
    for (auto _ : state) {
        DropDir dir;
        std::string table = dir.Path + "/strace.txt";
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        pid_t pid = Spawn(
            {"/usr/bin/env", "strace", "-f", "-c", "-o", table, DoorBinary(), dir.Path, dir.Path},
            sv[1], {"BRIMLET_COM1=fd:3"});
        close(sv[1]);
        std::string screen = ReadUntilQuiet(sv[0], 1000, 30000);
        close(sv[0]); // the caller hangs up: the door ends, strace writes its table
        waitpid(pid, nullptr, 0);
        double sends, all;
        ReadStraceTable(table, {"write", "writev", "send", "sendto", "sendmsg"}, sends, all);
        if (screen.empty() || all == 0) {
            state.SkipWithError("no strace table");
            return;
        }
        state.counters["syscalls"] = all;
        state.counters["write_calls"] = sends;
    }
}

// Data segments received on a TCP socket.
double SegmentsIn(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return double(info.tcpi_data_segs_in);
}

int Listener(uint16_t &port) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(l, 4);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return l;
}

void TcpSegments(benchmark::State &state) {
    bool inherited = state.range(0) == 1;
    state.SetLabel(inherited ? "fd:3 (inherited)" : "tcp: (connect back)");
    for (auto _ : state) {
        DropDir dir;
        uint16_t port;
        int l = Listener(port);
        pid_t pid;
        int caller;
        if (inherited) {
            int door = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            connect(door, reinterpret_cast<sockaddr *>(&a), sizeof a);
            caller = accept(l, nullptr, nullptr);
            pid = SpawnDoor(dir, door);
            close(door);
        } else {
            pid = SpawnDoor(dir, -1, {"BRIMLET_COM1=tcp:127.0.0.1:" + std::to_string(port)});
            caller = accept(l, nullptr, nullptr);
        }
        close(l);
        std::string screen = ReadUntilQuiet(caller, 500, 20000);
        double segments = SegmentsIn(caller);
        Stop(pid);
        close(caller);
        if (screen.empty()) {
            state.SkipWithError("the door did not draw its menu");
            return;
        }
        state.counters["segments"] = segments;
        state.counters["bytes"] = double(screen.size());
    }
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void StartToScreen(benchmark::State &state) {
    for (auto _ : state) {
        DropDir dir;
        // The main screen's bytes, once, for the yardstick to write.
        std::string screen;
        {
            int sv[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            pid_t pid = SpawnDoor(dir, sv[1]);
            close(sv[1]);
            screen = ReadUntilQuiet(sv[0], 500, 20000);
            Stop(pid);
            close(sv[0]);
        }
        std::string file = dir.Path + "/screen.bin";
        if (FILE *f = fopen(file.c_str(), "wb")) {
            fwrite(screen.data(), 1, screen.size(), f);
            fclose(f);
        }
        std::vector<double> doorMs, oneMs, cpuMs;
        for (int run = 0; run < 15; run++) {
            for (bool door : {true, false}) {
                int sv[2];
                socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
                uint64_t t0 = NowNs();
                pid_t pid =
                    door ? SpawnDoor(dir, sv[1]) : Spawn({ONE_WRITE_BINARY, file}, sv[1], {});
                close(sv[1]);
                bool ok = ReadBytes(sv[0], screen.size(), 20000);
                uint64_t t1 = NowNs();
                if (door) cpuMs.push_back(double(CpuNs(pid)) / 1e6);
                if (door)
                    Stop(pid);
                else
                    waitpid(pid, nullptr, 0);
                close(sv[0]);
                if (!ok) {
                    state.SkipWithError("the screen did not arrive");
                    return;
                }
                (door ? doorMs : oneMs).push_back(double(t1 - t0) / 1e6);
            }
        }
        state.SetIterationTime(Median(doorMs) / 1e3);
        state.counters["door_ms"] = Median(doorMs);
        state.counters["one_write_ms"] = Median(oneMs);
        state.counters["ratio"] = Median(doorMs) / Median(oneMs);
        state.counters["door_cpu_ms"] = Median(cpuMs);
        state.counters["bytes"] = double(screen.size());
    }
}

// A key the menu does not know: echoed, then wiped (the menu's answer), and
// the menu waits again. Times from the key to the echo (the first byte back)
// and to the answer (the first byte after the echo). Argument 1: the same
// keys to the yardstick that only echoes.
void KeyAnswer(benchmark::State &state) {
    bool yardstick = state.range(0) == 1;
    state.SetLabel(yardstick ? "one_write --echo" : "door");
    for (auto _ : state) {
        DropDir dir;
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
        pid_t pid =
            yardstick ? Spawn({ONE_WRITE_BINARY, "--echo"}, sv[1], {}) : SpawnDoor(dir, sv[1]);
        close(sv[1]);
        int caller = sv[0];
        if (!yardstick && ReadUntilQuiet(caller, 500, 20000).empty()) {
            Stop(pid);
            state.SkipWithError("the door did not draw its menu");
            return;
        }
        std::vector<double> echoUs, answerUs;
        size_t want = yardstick ? 1 : 2;
        for (int i = 0; i < 1000; i++) {
            uint64_t t0 = NowNs(), echoAt = 0, answerAt = 0;
            if (write(caller, "z", 1) != 1) break;
            size_t got = 0;
            while (got < want) {
                pollfd p{caller, POLLIN, 0};
                if (poll(&p, 1, 2000) <= 0) break;
                char buf[4096];
                ssize_t r = read(caller, buf, sizeof buf);
                if (r <= 0) break;
                uint64_t t = NowNs();
                if (got == 0) echoAt = t;
                got += size_t(r);
                if (got >= 2) answerAt = t;
            }
            if (got < want) break;
            echoUs.push_back(double(echoAt - t0) / 1000.0);
            if (!yardstick) answerUs.push_back(double(answerAt - t0) / 1000.0);
            Drain(caller, 3);                             // the rest of the wipe
            usleep(useconds_t(1000 + (i * 7919) % 4000)); // keys at uneven moments
        }
        Stop(pid);
        close(caller);
        if (echoUs.size() < 1000) {
            state.SkipWithError("the door stopped answering");
            return;
        }
        auto at = [](std::vector<double> v, int percent) {
            std::sort(v.begin(), v.end());
            return v[v.size() * size_t(percent) / 100];
        };
        state.SetIterationTime(at(echoUs, 50) / 1e6);
        state.counters["echo_median_us"] = at(echoUs, 50);
        state.counters["echo_p99_us"] = at(echoUs, 99);
        if (!yardstick) {
            state.counters["answer_median_us"] = at(answerUs, 50);
            state.counters["answer_p99_us"] = at(answerUs, 99);
        }
    }
}

void SleepUntil(uint64_t ns) {
    uint64_t now = NowNs();
    if (ns > now) usleep(useconds_t((ns - now) / 1000));
}

// Kilobytes of the named fields of /proc/PID/smaps_rollup.
struct MemoryRollup {
    double Rss = 0, Pss = 0, PrivateClean = 0, PrivateDirty = 0;
};
MemoryRollup ReadRollup(pid_t pid) {
    MemoryRollup m;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps_rollup", int(pid));
    FILE *f = fopen(path, "r");
    if (!f) return m;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        double kb;
        if (sscanf(line, "Rss: %lf", &kb) == 1) m.Rss = kb;
        if (sscanf(line, "Pss: %lf", &kb) == 1) m.Pss = kb;
        if (sscanf(line, "Private_Clean: %lf", &kb) == 1) m.PrivateClean = kb;
        if (sscanf(line, "Private_Dirty: %lf", &kb) == 1) m.PrivateDirty = kb;
    }
    fclose(f);
    return m;
}

// N doors at their menus at once, as the nodes of a busy BBS: memory per
// door from /proc/PID/smaps_rollup (the proportional share of pages shared
// with the other doors, and what each has alone), in kB, averaged.
void MemoryPerDoor(benchmark::State &state) {
    int n = int(state.range(0));
    for (auto _ : state) {
        std::vector<DropDir> dirs(static_cast<size_t>(n));
        std::vector<pid_t> pids;
        std::vector<int> callers;
        for (int i = 0; i < n; i++) {
            int sv[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            pids.push_back(SpawnDoor(dirs[size_t(i)], sv[1]));
            close(sv[1]);
            callers.push_back(sv[0]);
        }
        bool ok = true;
        for (int i = 0; i < n; i++)
            ok = ok && !ReadUntilQuiet(callers[size_t(i)], 200, 20000).empty();
        MemoryRollup total;
        for (pid_t p : pids) {
            MemoryRollup m = ReadRollup(p);
            total.Rss += m.Rss;
            total.Pss += m.Pss;
            total.PrivateClean += m.PrivateClean;
            total.PrivateDirty += m.PrivateDirty;
        }
        for (pid_t p : pids)
            Stop(p);
        for (int c : callers)
            close(c);
        if (!ok || total.Pss == 0) {
            state.SkipWithError("a door did not draw its menu");
            return;
        }
        state.counters["pss_kB_per_door"] = total.Pss / n;
        state.counters["rss_kB_per_door"] = total.Rss / n;
        state.counters["private_kB_per_door"] = (total.PrivateClean + total.PrivateDirty) / n;
        state.counters["pss_MB_all"] = total.Pss / 1024;
    }
}

void IdleDoors(benchmark::State &state) {
    int n = int(state.range(0));
    for (auto _ : state) {
        std::vector<DropDir> dirs(static_cast<size_t>(n));
        std::vector<pid_t> pids;
        std::vector<int> callers;
        uint64_t firstMenu = 0, lastMenu = 0;
        for (int i = 0; i < n; i++) {
            int sv[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            pids.push_back(SpawnDoor(dirs[size_t(i)], sv[1]));
            close(sv[1]);
            callers.push_back(sv[0]);
        }
        bool ok = true;
        for (int i = 0; i < n; i++) {
            ok = ok && !ReadUntilQuiet(callers[size_t(i)], 200, 20000).empty();
            if (i == 0) firstMenu = NowNs();
        }
        lastMenu = NowNs();
        // Before the release: from every door at its menu to just before the
        // first of them has waited 15 s; after it: 10 s from 16 s on.
        auto measure = [&](uint64_t from, uint64_t to, double &cpuPercent, double &wakesPerDoor) {
            SleepUntil(from);
            uint64_t cpu0 = 0, sleeps0 = 0, t0 = NowNs();
            for (pid_t p : pids) {
                cpu0 += CpuNs(p);
                sleeps0 += Sleeps(p);
            }
            SleepUntil(to);
            uint64_t cpu1 = 0, sleeps1 = 0, t1 = NowNs();
            for (pid_t p : pids) {
                cpu1 += CpuNs(p);
                sleeps1 += Sleeps(p);
            }
            double secs = double(t1 - t0) / 1e9;
            cpuPercent = 100.0 * double(cpu1 - cpu0) / double(t1 - t0);
            wakesPerDoor = double(sleeps1 - sleeps0) / secs / n;
        };
        double before = 0, after = 0, wakesBefore = 0, wakesAfter = 0;
        uint64_t s = 1000000000ull;
        if (ok && lastMenu + s < firstMenu + 14 * s)
            measure(lastMenu + s / 2, firstMenu + 14 * s, before, wakesBefore);
        if (ok) measure(lastMenu + 16 * s, lastMenu + 26 * s, after, wakesAfter);
        for (pid_t p : pids)
            Stop(p);
        for (int c : callers)
            close(c);
        if (!ok) {
            state.SkipWithError("a door did not draw its menu");
            return;
        }
        state.SetIterationTime(26.0);
        state.counters["cpu_percent_before"] = before;
        state.counters["cpu_percent_after"] = after;
        state.counters["wakes_per_s_before"] = wakesBefore;
        state.counters["wakes_per_s_after"] = wakesAfter;
    }
}

} // namespace

BENCHMARK(MainScreenWrites)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SessionSyscalls)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(ClockReads)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(TcpSegments)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StartToScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(KeyAnswer)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(MemoryPerDoor)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(IdleDoors)->Arg(50)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
