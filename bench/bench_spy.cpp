// The sysop's spy, measured from outside:
//   PublishCost   two built doors at their menus in the same run, one
//                 publishing its screen (BRIMLET_SPY) and one not; each
//                 caller types a key every 10 ms for 10 s (every key is
//                 echoed and wiped: about 200 screen changes a second). CPU
//                 share of one core of each door, the difference, and the
//                 CPU time per publication.
//   SpyNodes/N    one brimlet-spy watching N nodes whose screens each change
//                 100 times a second (written as a door writes them), with
//                 one page's event stream open: the spy's CPU share and the
//                 screens per node per second that reach the page (at most
//                 30: the spy takes faster changes together).
//   PageCpu/R     the sysop's page in headless Chromium (1360x1000) on 50
//                 live nodes (files locked by the process their header
//                 names, as doors hold them), each changing one line R times
//                 a second (0: at rest, only the cursors blink): the CPU
//                 share of all Chromium's processes and of the spy.
#include "bench/door_at_menu.h"
#include "platform/spyformat/spy_format.h"
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <map>
#include <netinet/in.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace BenchSupport;

// Both doors get the same key in the same round and are read over the same stretch of time, so
// load from the rest of the machine falls on both alike and the difference of their CPU times is
// left for the publishing.
void PublishCost(benchmark::State &state) {
    for (auto _ : state) {
        char tmpl[] = "/tmp/brimlet-bench-spy-XXXXXX";
        if (!mkdtemp(tmpl)) {
            // SkipWithError marks the run as failed but does not leave the function, hence the
            // return after it.
            state.SkipWithError("no temporary folder");
            return;
        }
        std::string spyDir = tmpl;
        DoorAtMenu plain, published;
        if (!plain.Start() || !published.Start({"BRIMLET_SPY=" + spyDir + "/node1"})) {
            state.SkipWithError("a door did not draw its menu");
            return;
        }
        // Reads the little-endian counter at byte 8 of the published header. With no file to open
        // the header stays zeroed and the result is 0.
        auto sequence = [&] {
            FILE *f = fopen((spyDir + "/node1.screen").c_str(), "rb");
            uint8_t head[Platform::SpyFormat::HeaderBytes] = {};
            if (f) {
                size_t n = fread(head, 1, sizeof head, f);
                (void)n;
                fclose(f);
            }
            return Platform::SpyFormat::GetLe32(head + 8);
        };
        // The starting values are taken once both menus are drawn, so the cost of starting the
        // doors is in neither figure.
        uint32_t seq0 = sequence();
        uint64_t plain0 = CpuNs(plain.Pid), pub0 = CpuNs(published.Pid), t0 = NowNs();
        // Ten seconds with a pause of at least 10 ms a round: at most 1000 keys to each door. A
        // failed write to either one ends the typing for both.
        while (NowNs() - t0 < 10000000000ull) {
            if (write(plain.Caller, "z", 1) != 1 || write(published.Caller, "z", 1) != 1) break;
            usleep(10000);
            DrainUntilQuiet(plain.Caller, 0, 10);
            DrainUntilQuiet(published.Caller, 0, 10);
        }
        // What the last keys set off has to be finished before the closing figures are read, or it
        // would be missing from the CPU times and the publication count. This wait is part of the
        // measured time, since t1 is taken after it.
        DrainUntilQuiet(plain.Caller, 200, 2000);
        DrainUntilQuiet(published.Caller, 200, 2000);
        uint64_t t1 = NowNs();
        double plainNs = double(CpuNs(plain.Pid) - plain0),
               pubNs = double(CpuNs(published.Pid) - pub0);
        // The subtraction is unsigned, so it also holds when the counter wraps. A counter going
        // from 40 to 4040 means 2000 publications.
        uint32_t publications = (sequence() - seq0) / 2; // two steps each
        state.SetIterationTime(double(t1 - t0) / 1e9);
        state.counters["plain_cpu_percent"] = 100.0 * plainNs / double(t1 - t0);
        state.counters["spy_cpu_percent"] = 100.0 * pubNs / double(t1 - t0);
        state.counters["extra_cpu_percent"] = 100.0 * (pubNs - plainNs) / double(t1 - t0);
        state.counters["publications"] = publications;
        // An extra 200 ms of CPU over 2000 publications gives 100 us each. With no publications
        // the figure is 0 instead of a division by zero.
        state.counters["us_per_publication"] =
            publications ? (pubNs - plainNs) / 1000.0 / publications : 0.0;
        RemoveTree(spyDir);
    }
}

// brimlet-spy on a free loopback port, watching dir.
struct RunningSpy {
    pid_t Pid = -1;
    int Port = 0;
    std::string Url, Token;
    // Forks the spy with its standard output on a pipe and blocks until the first line or the end
    // of the pipe. Port, Url and Token are all cut from that line. If the program cannot be
    // executed the pipe ends with nothing in it, Port stays 0 and the result is false.
    bool Start(const std::string &dir) {
        int out[2];
        if (pipe(out) != 0) return false;
        Pid = fork();
        if (Pid < 0) return false;
        if (Pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            std::string urlFile = dir + "/.url";
            // Port 0 lets the system choose, so the number is known only from the line the spy
            // prints. The URL file goes into the watched folder and is deleted along with it.
            execl(BRIMLET_SPY_BINARY, BRIMLET_SPY_BINARY, "--port", "0", "--nodes", "1000",
                  "--url-file", urlFile.c_str(), dir.c_str(), nullptr);
            // _exit, unlike exit, does not run the exit handlers or flush the stdio buffers that
            // the child copied from the benchmark.
            _exit(127);
        }
        // As long as this process held the write end, a spy that died without printing would never
        // bring the read below to its end.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        // The last colon is the one before the port, and atoi stops at the first character that is
        // no digit: a line ending in :8123/?token=ab gives port 8123 and token ab.
        size_t at = line.rfind(':'), url = line.find("http://"), token = line.find("?token=");
        Port = at == std::string::npos ? 0 : atoi(line.c_str() + at + 1);
        if (url != std::string::npos) Url = line.substr(url);
        if (token != std::string::npos) Token = line.substr(token + 7);
        return Port > 0;
    }
    ~RunningSpy() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
    }
};

// Three parties run side by side: two threads rewrite the node files, the spy process watches
// them, and a reader thread stands in for the page and counts the events it is sent. CPU time and
// events are taken over about five seconds in the middle, after start-up has settled.
void SpyNodes(benchmark::State &state) {
    const int nodes = int(state.range(0));
    for (auto _ : state) {
        char tmpl[] = "/tmp/brimlet-bench-spy-XXXXXX";
        if (!mkdtemp(tmpl)) {
            state.SkipWithError("no temporary folder");
            return;
        }
        std::string dir = tmpl;
        // Each node's file as a door keeps it: open, rewritten in place.
        std::vector<int> files(static_cast<size_t>(nodes), -1);
        std::vector<Platform::SpyFormat::Screen> screens(static_cast<size_t>(nodes));
        for (int n = 0; n < nodes; n++) {
            std::string path =
                dir + "/node" + std::to_string(n) + Platform::SpyFormat::ScreenSuffix;
            files[size_t(n)] = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (ftruncate(files[size_t(n)], Platform::SpyFormat::FileBytes) != 0) return;
        }
        // A cell is two bytes, character then attribute, and both depend on seq: seq 0 starts the
        // screen with ABC, seq 1 with BCD. Two publications in a row therefore differ in all
        // cells.
        auto publish = [&](int node, uint32_t seq) {
            Platform::SpyFormat::Screen &s = screens[size_t(node)];
            for (size_t i = 0; i < sizeof s.Cells; i += 2) {
                s.Cells[i] = uint8_t('A' + (seq + i / 2) % 26);
                s.Cells[i + 1] = uint8_t(seq);
            }
            Platform::SpyFormat::WriteScreen(files[size_t(node)], s);
        };
        // The files hold complete screens before the spy first looks at them.
        for (int n = 0; n < nodes; n++)
            publish(n, 0);
        RunningSpy spy;
        if (!spy.Start(dir)) {
            state.SkipWithError("the spy did not start");
            return;
        }
        // One page's event stream, counted.
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(spy.Port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            state.SkipWithError("cannot reach the spy");
            return;
        }
        const std::string request =
            "GET /events?token=" + spy.Token + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (write(sock, request.data(), request.size()) < 0) return;
        std::atomic<bool> stop{false}, counting{false};
        std::atomic<uint64_t> events{0};
        std::thread reader([&] {
            std::string pending;
            char buf[65536];
            while (!stop) {
                // The 100 ms limit lets the thread notice stop even when the stream is silent; a
                // plain blocking read could hold up the join below.
                pollfd p{sock, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                ssize_t r = read(sock, buf, sizeof buf);
                if (r <= 0) break;
                pending.append(buf, size_t(r));
                size_t at;
                // Events are counted by their 11-character marker. Those outside the counting
                // window are removed as well, so they cannot be counted later.
                while ((at = pending.find("event: node")) != std::string::npos) {
                    if (counting) events++;
                    pending.erase(0, at + 11);
                }
                // A marker may be split between two reads, say "event: n" and then "ode". The last
                // 16 bytes are enough to keep such a beginning, and a whole marker cannot be among
                // them because the loop above has removed it.
                if (pending.size() > 16) pending.erase(0, pending.size() - 16);
            }
        });
        usleep(1000000); // the first full state
        // Writers: every node 100 times a second, spread over two threads.
        std::atomic<bool> writing{true};
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; w++) {
            // Thread 0 takes the even nodes and thread 1 the odd ones, so no screen or file is
            // shared and no lock is needed. w is captured by value because the loop goes on
            // changing it.
            writers.emplace_back([&, w] {
                uint32_t seq = 1;
                uint64_t next = NowNs();
                while (writing) {
                    for (int n = w; n < nodes; n += 2)
                        publish(n, seq);
                    seq++;
                    // The deadline moves on by exactly 10 ms a round instead of being counted from
                    // now, so a late round is made up by shorter sleeps. When already behind, the
                    // thread does not sleep, which also keeps the unsigned difference from
                    // wrapping.
                    next += 10000000;
                    uint64_t now = NowNs();
                    if (next > now) usleep(useconds_t((next - now) / 1000));
                }
            });
        }
        usleep(500000);
        counting = true;
        uint64_t cpu0 = ProcessCpuNs(spy.Pid), t0 = NowNs();
        usleep(5000000);
        uint64_t cpu1 = ProcessCpuNs(spy.Pid), t1 = NowNs();
        counting = false;
        // The writers are joined before their files are closed, and the reader before its socket
        // is.
        writing = false;
        for (auto &t : writers)
            t.join();
        stop = true;
        reader.join();
        close(sock);
        double seconds = double(t1 - t0) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["spy_cpu_percent"] = 100.0 * double(cpu1 - cpu0) / double(t1 - t0);
        // With 100 nodes, 15000 events in 5 seconds come to 30 screens per node per second.
        state.counters["screens_per_node_per_s"] = double(events) / nodes / seconds;
        for (int fd : files)
            close(fd);
        RemoveTree(dir);
    }
}

// CPU time of every process in the process group (the browser and its
// helpers), in nanoseconds.
uint64_t GroupCpuNs(pid_t group) {
    uint64_t total = 0;
    DIR *d = opendir("/proc");
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        // Names in /proc that are not numbers give 0 and are passed over; getpgid(0) would ask
        // about this process itself. A process that has just ended gives -1, which matches no
        // group.
        pid_t pid = atoi(e->d_name);
        if (pid > 0 && getpgid(pid) == group) total += ProcessCpuNs(pid);
    }
    closedir(d);
    return total;
}

// The first executable path wins; an empty result makes PageCpu skip its run.
std::string FindChromium() {
    for (const char *path :
         {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
        if (access(path, X_OK) == 0) return path;
    return "";
}

void PageCpu(benchmark::State &state) {
    const int nodes = 50, changesPerSecond = int(state.range(0));
    const std::string chromium = FindChromium();
    if (chromium.empty()) {
        state.SkipWithError("no Chromium");
        return;
    }
    for (auto _ : state) {
        char tmpl[] = "/tmp/brimlet-bench-page-XXXXXX";
        if (!mkdtemp(tmpl)) {
            state.SkipWithError("no temporary folder");
            return;
        }
        std::string dir = tmpl;
        // 50 live nodes: each file locked by this process, whose id is in
        // its header, a status bar with a caller's name on row 25.
        std::vector<int> files;
        std::vector<Platform::SpyFormat::Screen> screens(nodes);
        for (int n = 0; n < nodes; n++) {
            std::string path =
                dir + "/node" + std::to_string(n + 1) + Platform::SpyFormat::ScreenSuffix;
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
            // Zero start and length, counted from the beginning, cover the whole file. Such a lock
            // belongs to the process and goes when it closes any descriptor of that file, so the
            // files stay open until the measurement is over. The forked browser does not inherit
            // it.
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (fd < 0 || ftruncate(fd, Platform::SpyFormat::FileBytes) != 0 ||
                fcntl(fd, F_SETLK, &lock) != 0)
                return;
            files.push_back(fd);
            Platform::SpyFormat::Screen &s = screens[size_t(n)];
            s.Pid = uint32_t(getpid());
            s.Started = uint32_t(time(nullptr));
            // i / 2 is the cell number: the first 1920 cells, 24 rows, get letters shifted by the
            // node number, so node index 3 starts with d. The rest is the blank bar, into which
            // the name is written below without touching the attributes.
            for (size_t i = 0; i < sizeof s.Cells; i += 2) {
                s.Cells[i] = uint8_t(i / 2 < 80 * 24 ? 'a' + (i / 2 + n) % 26 : ' ');
                s.Cells[i + 1] = i / 2 < 80 * 24 ? 0x07 : 0x3F;
            }
            std::string name = "CALLER NUMBER " + std::to_string(n + 1);
            for (size_t c = 0; c < name.size(); c++)
                s.Cells[(24 * 80 + c) * 2] = uint8_t(name[c]);
            s.CursorCol = 10;
            s.CursorRow = 12;
            Platform::SpyFormat::WriteScreen(fd, s);
        }
        RunningSpy spy;
        if (!spy.Start(dir)) {
            state.SkipWithError("the spy did not start");
            return;
        }
        std::string profile = dir + "/.chromium";
        pid_t browser = fork();
        if (browser == 0) {
            // A process group of its own lets GroupCpuNs find the browser with its helpers, and
            // lets the signals below reach them without hitting the benchmark.
            setpgid(0, 0);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::string userDir = "--user-data-dir=" + profile;
            std::vector<const char *> args = {chromium.c_str(),
                                              "--headless",
                                              "--disable-gpu",
                                              "--no-first-run",
                                              "--window-size=1360,1000",
                                              "--disable-background-networking",
                                              userDir.c_str()};
            // Chromium refuses to start as root with its sandbox on.
            if (geteuid() == 0) args.push_back("--no-sandbox");
            args.push_back(spy.Url.c_str());
            args.push_back(nullptr);
            execv(chromium.c_str(), const_cast<char **>(args.data()));
            _exit(127);
        }
        // Parent and child both set the group because either may run first; whichever comes second
        // changes nothing.
        setpgid(browser, browser);
        // The callers type: one line of each node changes R times a second.
        std::atomic<bool> typing{true};
        std::thread writer([&] {
            // At rate 0 the thread ends at once, which also avoids dividing by zero further down.
            if (changesPerSecond == 0) return;
            uint32_t step = 0;
            uint64_t next = NowNs();
            while (typing) {
                for (int n = 0; n < nodes; n++) {
                    Platform::SpyFormat::Screen &s = screens[size_t(n)];
                    // Step 0 puts A in the first column of row 12 and the cursor at 2; step 61
                    // puts J in the second column. Coming round after 60 steps, a cell gets a
                    // letter 8 further on, so it changes each time.
                    s.Cells[(11 * 80 + step % 60) * 2] = uint8_t('A' + step % 26);
                    s.CursorCol = uint8_t(step % 60 + 2);
                    Platform::SpyFormat::WriteScreen(files[size_t(n)], s);
                }
                step++;
                next += 1000000000ull / uint64_t(changesPerSecond);
                uint64_t now = NowNs();
                if (next > now) usleep(useconds_t((next - now) / 1000));
            }
        });
        usleep(8000000); // the browser starts and loads the page
        uint64_t page0 = GroupCpuNs(browser), spy0 = ProcessCpuNs(spy.Pid), t0 = NowNs();
        usleep(20000000);
        uint64_t page1 = GroupCpuNs(browser), spy1 = ProcessCpuNs(spy.Pid), t1 = NowNs();
        typing = false;
        writer.join();
        // The negative number addresses the whole group. waitpid collects the browser itself;
        // helpers get half a second more before SIGKILL, so that they are gone before the profile
        // folder is removed.
        kill(-browser, SIGTERM);
        waitpid(browser, nullptr, 0);
        usleep(500000);
        kill(-browser, SIGKILL);
        state.SetIterationTime(double(t1 - t0) / 1e9);
        state.counters["page_cpu_percent"] = 100.0 * double(page1 - page0) / double(t1 - t0);
        state.counters["spy_cpu_percent"] = 100.0 * double(spy1 - spy0) / double(t1 - t0);
        for (int fd : files)
            close(fd);
        RemoveTree(dir);
    }
}

} // namespace

// One iteration is enough, as the function times its own 20-second window and reports it through
// SetIterationTime, leaving out the set-up. The argument is the number of changes a second.
BENCHMARK(PageCpu)->Arg(0)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(PublishCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
// Here the argument is the number of nodes.
BENCHMARK(SpyNodes)
    ->Arg(10)
    ->Arg(50)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
