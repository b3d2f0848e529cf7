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
#include "bench/door_at_menu.h"
#include "platform/spyformat/spy_format.h"
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <map>
#include <netinet/in.h>
#include <thread>

namespace {

using namespace BenchSupport;

void PublishCost(benchmark::State &state) {
    for (auto _ : state) {
        char tmpl[] = "/tmp/brimlet-bench-spy-XXXXXX";
        if (!mkdtemp(tmpl)) {
            state.SkipWithError("no temporary folder");
            return;
        }
        std::string spyDir = tmpl;
        DoorAtMenu plain, published;
        if (!plain.Start() || !published.Start({"BRIMLET_SPY=" + spyDir + "/node1"})) {
            state.SkipWithError("a door did not draw its menu");
            return;
        }
        auto sequence = [&] {
            FILE *f = fopen((spyDir + "/node1.screen").c_str(), "rb");
            uint8_t head[SpyFormat::HeaderBytes] = {};
            if (f) {
                size_t n = fread(head, 1, sizeof head, f);
                (void)n;
                fclose(f);
            }
            return SpyFormat::GetLe32(head + 8);
        };
        uint32_t seq0 = sequence();
        uint64_t plain0 = CpuNs(plain.Pid), pub0 = CpuNs(published.Pid), t0 = NowNs();
        while (NowNs() - t0 < 10000000000ull) {
            if (write(plain.Caller, "z", 1) != 1 || write(published.Caller, "z", 1) != 1) break;
            usleep(10000);
            DrainUntilQuiet(plain.Caller, 0, 10);
            DrainUntilQuiet(published.Caller, 0, 10);
        }
        DrainUntilQuiet(plain.Caller, 200, 2000);
        DrainUntilQuiet(published.Caller, 200, 2000);
        uint64_t t1 = NowNs();
        double plainNs = double(CpuNs(plain.Pid) - plain0),
               pubNs = double(CpuNs(published.Pid) - pub0);
        uint32_t publications = (sequence() - seq0) / 2; // two steps each
        state.SetIterationTime(double(t1 - t0) / 1e9);
        state.counters["plain_cpu_percent"] = 100.0 * plainNs / double(t1 - t0);
        state.counters["spy_cpu_percent"] = 100.0 * pubNs / double(t1 - t0);
        state.counters["extra_cpu_percent"] = 100.0 * (pubNs - plainNs) / double(t1 - t0);
        state.counters["publications"] = publications;
        state.counters["us_per_publication"] =
            publications ? (pubNs - plainNs) / 1000.0 / publications : 0.0;
        std::system(("rm -rf '" + spyDir + "'").c_str());
    }
}

// brimlet-spy on a free loopback port, watching dir.
struct RunningSpy {
    pid_t Pid = -1;
    int Port = 0;
    bool Start(const std::string &dir) {
        int out[2];
        if (pipe(out) != 0) return false;
        Pid = fork();
        if (Pid < 0) return false;
        if (Pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(BRIMLET_SPY_BINARY, BRIMLET_SPY_BINARY, "--port", "0", dir.c_str(), nullptr);
            _exit(127);
        }
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        size_t at = line.rfind(':');
        Port = at == std::string::npos ? 0 : atoi(line.c_str() + at + 1);
        return Port > 0;
    }
    ~RunningSpy() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
    }
};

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
        std::vector<SpyFormat::Screen> screens(static_cast<size_t>(nodes));
        for (int n = 0; n < nodes; n++) {
            std::string path = dir + "/node" + std::to_string(n) + SpyFormat::ScreenSuffix;
            files[size_t(n)] = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (ftruncate(files[size_t(n)], SpyFormat::FileBytes) != 0) return;
        }
        auto publish = [&](int node, uint32_t seq) {
            SpyFormat::Screen &s = screens[size_t(node)];
            for (size_t i = 0; i < sizeof s.Cells; i += 2) {
                s.Cells[i] = uint8_t('A' + (seq + i / 2) % 26);
                s.Cells[i + 1] = uint8_t(seq);
            }
            SpyFormat::WriteScreen(files[size_t(node)], s);
        };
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
        const char request[] = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
        if (write(sock, request, sizeof request - 1) < 0) return;
        std::atomic<bool> stop{false}, counting{false};
        std::atomic<uint64_t> events{0};
        std::thread reader([&] {
            std::string pending;
            char buf[65536];
            while (!stop) {
                pollfd p{sock, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                ssize_t r = read(sock, buf, sizeof buf);
                if (r <= 0) break;
                pending.append(buf, size_t(r));
                size_t at;
                while ((at = pending.find("event: node")) != std::string::npos) {
                    if (counting) events++;
                    pending.erase(0, at + 11);
                }
                if (pending.size() > 16) pending.erase(0, pending.size() - 16);
            }
        });
        usleep(1000000); // the first full state
        // Writers: every node 100 times a second, spread over two threads.
        std::atomic<bool> writing{true};
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; w++) {
            writers.emplace_back([&, w] {
                uint32_t seq = 1;
                uint64_t next = NowNs();
                while (writing) {
                    for (int n = w; n < nodes; n += 2)
                        publish(n, seq);
                    seq++;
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
        writing = false;
        for (auto &t : writers)
            t.join();
        stop = true;
        reader.join();
        close(sock);
        double seconds = double(t1 - t0) / 1e9;
        state.SetIterationTime(seconds);
        state.counters["spy_cpu_percent"] = 100.0 * double(cpu1 - cpu0) / double(t1 - t0);
        state.counters["screens_per_node_per_s"] = double(events) / nodes / seconds;
        for (int fd : files)
            close(fd);
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

} // namespace

BENCHMARK(PublishCost)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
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
