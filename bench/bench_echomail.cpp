// What an echomail import costs the caller at the load of the wall: a load
// that finds a flood of new messages in the area (only the newest 50 are
// read), one that finds a normal handful, and one that finds nothing new (the
// cost every load pays with echomail on). Goal: well under 100 ms for the
// flood on a local disk.
#include "platform/dos/args.h"
#include "platform/testing/test_machine.h"
#include "wall/wall_main.h"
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
    Platform::TestMachine &t = Platform::StartTestMachine(1);
    t.Clock->SetDate(2026, 12, 23);
    Platform::SetArguments(3, argv);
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

} // namespace

BENCHMARK_MAIN();
