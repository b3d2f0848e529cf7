// What echomail costs. BM_LoadWithArrivals: a load that finds a flood of new
// messages in the area (only the newest 50 taken are read), one that finds a
// normal handful, and one that finds nothing new (the cost every load pays
// with echomail on); goal: well under 100 ms for the flood on a local disk.
// FirstScreen and Save: a board whose area holds 10,000 messages against one
// without echomail, in one run, as ratios; goals: the first screen within
// 1.2x, a save within 2x.
#include "bench/door_at_menu.h"
#include "platform/dos/args.h"
#include "platform/testing/test_machine.h"
#include "wall/wall_main.h"
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

void Put(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A stored message from 2:5020/2 with the given serial.
std::string Message(int serial) {
    std::string h;
    auto text = [&](const std::string &s, size_t width) {
        std::string f = s.substr(0, width - 1);
        f.resize(width, '\0');
        h += f;
    };
    text("REMOTE", 36);
    text("All", 36);
    text("One-liner", 72);
    text("23 Dec 26  10:00:00", 20);
    uint16_t words[13] = {0, 0, 2, 0, 5020, 0, 0, 2, 0, 0, 0, 0x0008, 0};
    for (uint16_t w : words) {
        h += char(w & 0xFF);
        h += char(w >> 8);
    }
    h += "\x01MSGID: 2:5020/2 " + std::to_string(serial) + "\rline " + std::to_string(serial) +
         "\r--- x\r * Origin: Board B (2:5020/2)\rSEEN-BY: 5020/1 2\r\x01PATH: 5020/2\r";
    return h + std::string(1, '\0');
}

// Each iteration: a fresh wall folder and an area holding count new
// messages, then one LoadWall.
void BM_LoadWithArrivals(benchmark::State &state) {
    int count = int(state.range(0));
    char tmpl[] = "/tmp/brimlet-bench-echo-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string wall = root + "/wall", area = root + "/area";
    std::string arg0 = "brimlet";
    const char *argv[] = {arg0.c_str(), arg0.c_str(), wall.c_str()};
    Platform::Testing::TestMachine &t = Platform::Testing::StartTestMachine(1);
    t.Clock->SetDate(2026, 12, 23);
    Platform::Dos::SetArguments(3, argv);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(wall);
        fs::remove_all(area);
        fs::create_directories(wall);
        fs::create_directories(area);
        Put(wall + "/brimlet.ftn", "area = " + area + "\naddress = 2:5020/1\n");
        for (int n = 0; n < count; n++)
            Put(area + "/" + std::to_string(n + 2) + ".msg", Message(n));
        WallMain::LoadWall(); // seeds the state: what is there now was seen
        if (state.range(1)) { // then as many arrive again, new
            for (int n = 0; n < count; n++)
                Put(area + "/" + std::to_string(count + n + 2) + ".msg", Message(count + n));
        }
        state.ResumeTiming();
        WallMain::LoadWall();
    }
    fs::remove_all(root);
}
// (messages, 1: they arrive before the timed load; 0: nothing new then)
BENCHMARK(BM_LoadWithArrivals)
    ->Args({5, 1})
    ->Args({3000, 1})
    ->Args({3000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

constexpr int AreaMessages = 10000;

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Two boards side by side: plain without echomail, echo with an area of
// AreaMessages messages that it has looked at before (its steady state).
struct TwoBoards {
    std::string Root, Plain, Echo, Area;
    TwoBoards() {
        char tmpl[] = "/tmp/brimlet-bench-cost-XXXXXX";
        Root = mkdtemp(tmpl);
        Plain = Root + "/plain";
        Echo = Root + "/echo";
        Area = Root + "/area";
        for (const std::string &d : {Plain, Echo, Area})
            fs::create_directories(d);
        for (const std::string &d : {Plain, Echo}) {
            Put(d + "/DORINFO1.DEF", "BENCH BBS\r\nSYSOP\r\nNAME\r\nCOM1\r\n38400 "
                                     "BAUD,N,8,1\r\n0\r\nJOHN\r\nSMITH\r\nSOMEWHERE\r\n1\r\n"
                                     "100\r\n60\r\n");
            std::string wall;
            for (int i = 0; i < 20; i++)
                wall += "CALLER " + std::to_string(i) + "\r\nA one-liner on the wall " +
                        std::to_string(i) + "\r\n";
            Put(d + "/brimlet.his", wall);
        }
        Put(Echo + "/brimlet.ftn", "area = " + Area + "\naddress = 2:5020/1\n");
        for (int n = 0; n < AreaMessages; n++)
            Put(Area + "/" + std::to_string(n + 2) + ".msg", Message(n));
    }
    ~TwoBoards() { fs::remove_all(Root); }
};

// Starts the built door on board (its drop file and wall in one folder) with
// the caller on a socket pair; the milliseconds until bytes bytes of its first
// screen have come (0 when they did not), and the bytes it sent.
double TimeToFirstScreen(const std::string &board, size_t bytes, std::string *screen = nullptr) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    uint64_t t0 = BenchSupport::NowNs();
    pid_t pid = BenchSupport::StartHeadless(board, board, sv[1], {"BRIMLET_LOCAL=off"});
    close(sv[1]);
    std::string got;
    uint64_t end = t0 + 20000000000ull, at = 0;
    while (BenchSupport::NowNs() < end) {
        pollfd p{sv[0], POLLIN, 0};
        if (poll(&p, 1, bytes ? 20000 : 500) <= 0) break;
        char buf[65536];
        ssize_t r = read(sv[0], buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, size_t(r));
        if (bytes && got.size() >= bytes) {
            at = BenchSupport::NowNs();
            break;
        }
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(sv[0]);
    if (screen) *screen = got;
    return at ? double(at - t0) / 1e6 : 0;
}

// From the door's start to its first screen, both boards taken in turns.
void FirstScreen(benchmark::State &state) {
    TwoBoards boards;
    std::string plainScreen, echoScreen;
    TimeToFirstScreen(boards.Plain, 0, &plainScreen); // the screens' lengths, and
    TimeToFirstScreen(boards.Echo, 0, &echoScreen);   // the echo board's first look
    if (plainScreen.empty() || echoScreen.empty()) {
        state.SkipWithError("the door drew no screen");
        return;
    }
    for (auto _ : state) {
        std::vector<double> plain, echo;
        for (int run = 0; run < 15; run++) {
            plain.push_back(TimeToFirstScreen(boards.Plain, plainScreen.size()));
            echo.push_back(TimeToFirstScreen(boards.Echo, echoScreen.size()));
        }
        state.SetIterationTime(Median(echo) / 1e3);
        state.counters["plain_ms"] = Median(plain);
        state.counters["echo_ms"] = Median(echo);
        state.counters["ratio"] = Median(echo) / Median(plain);
    }
}
BENCHMARK(FirstScreen)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One SaveWall (a caller's entry onto the wall and, with echomail, into the
// area), both boards taken in turns on the test machine.
void Save(benchmark::State &state) {
    TwoBoards boards;
    Platform::Testing::TestMachine &t = Platform::Testing::StartTestMachine(1);
    t.Clock->SetDate(2026, 12, 23);
    std::string arg0 = "brimlet";
    auto use = [&](const std::string &board) {
        static std::string wall;
        wall = board;
        static const char *argv[3];
        argv[0] = argv[1] = arg0.c_str();
        argv[2] = wall.c_str();
        Platform::Dos::SetArguments(3, argv);
    };
    for (const std::string &b : {boards.Plain, boards.Echo}) {
        use(b);
        WallMain::LoadWall();
    }
    for (auto _ : state) {
        std::vector<double> plain, echo, plainCpu, echoCpu;
        auto cpuNs = [] {
            timespec ts;
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
        };
        for (int run = 0; run < 30; run++)
            for (bool withEcho : {false, true}) {
                use(withEcho ? boards.Echo : boards.Plain);
                uint64_t t0 = BenchSupport::NowNs(), c0 = cpuNs();
                WallMain::SaveWall(Platform::Dos::ShortStr("JOHN SMITH"),
                                   Platform::Dos::ShortStr("a one-liner for the benchmark"));
                (withEcho ? echo : plain).push_back(double(BenchSupport::NowNs() - t0) / 1e6);
                (withEcho ? echoCpu : plainCpu).push_back(double(cpuNs() - c0) / 1e6);
            }
        state.SetIterationTime(Median(echo) / 1e3);
        state.counters["plain_ms"] = Median(plain);
        state.counters["echo_ms"] = Median(echo);
        state.counters["ratio"] = Median(echo) / Median(plain);
        state.counters["plain_cpu_ms"] = Median(plainCpu);
        state.counters["echo_cpu_ms"] = Median(echoCpu);
    }
}
BENCHMARK(Save)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
