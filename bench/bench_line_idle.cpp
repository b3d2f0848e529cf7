// What a door waiting at its menu costs, seen from outside as a BBS sees it:
// the built door runs with the caller on a socket pair (BRIMLET_COM1=fd:3),
// headless. Measured:
//   IdleBeforeRelease  CPU share of one core over 10 s, right after the menu
//                      is drawn (before the 15-second time-slice release)
//   IdleAfterRelease   the same over 10 s, starting 16 s into the wait
//   KeyEcho            time from a caller's key to its echo, 1,000 keys,
//                      median and 99th percentile
#include "bench/door_at_menu.h"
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

using namespace BenchSupport;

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
