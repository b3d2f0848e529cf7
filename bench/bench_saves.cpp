// Many nodes saving at once: N built doors on one wall folder, each with a
// one-liner typed and its alias question on the screen, answered at the same
// moment (R sent to all in one sweep), against the same N saves answered one
// after another. Every door takes the wall's lock for its save; the time from
// the first answer to the last door's "press any key" is what the nodes
// waiting on the lock add to the saves themselves.
#include "bench/door_at_menu.h"
#include <algorithm>
#include <benchmark/benchmark.h>
#include <memory>
#include <string>
#include <vector>

using namespace BenchSupport;

namespace {

const std::string MenuEnd = "\x1b[24;1H\x1b[0;1;30;40m"; // the cursor parked below the menu
const std::string AliasQuestion = "(a/R)";
const std::string AnyKey = "Press any Key to continue";

struct SavingDoor {
    std::string Dir;
    pid_t Pid = -1;
    int Caller = -1;
    std::string Seen;

    bool Start(const std::string &wallDir, int node) {
        char tmpl[] = "/tmp/brimlet-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        Dir = tmpl;
        FILE *f = fopen((Dir + "/DORINFO1.DEF").c_str(), "wb");
        if (!f) return false;
        fprintf(f,
                "BENCH BBS\r\nSYSOP\r\nNAME\r\nCOM1\r\n38400 BAUD,N,8,1\r\n0\r\nNODE\r\n%d\r\n"
                "SOMEWHERE\r\n1\r\n100\r\n60\r\n",
                node);
        fclose(f);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
        Pid = StartHeadless(Dir, wallDir, sv[1]);
        close(sv[1]);
        Caller = sv[0];
        return Pid > 0;
    }
    void Send(const std::string &s) { (void)!write(Caller, s.data(), s.size()); }
    // Takes in what has arrived; true once text is among it.
    bool Read(const std::string &text) {
        char buf[8192];
        for (;;) {
            ssize_t r = recv(Caller, buf, sizeof buf, MSG_DONTWAIT);
            if (r <= 0) break;
            Seen.append(buf, size_t(r));
        }
        bool found = Seen.find(text) != std::string::npos;
        if (found) Seen.clear();
        return found;
    }
    ~SavingDoor() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            waitpid(Pid, nullptr, 0);
        }
        if (Caller >= 0) close(Caller);
        if (!Dir.empty()) (void)!std::system(("rm -rf '" + Dir + "'").c_str());
    }
};

// Waits until every door in doors has shown text (each the moment it did in
// at, nanoseconds); false after timeoutMs.
bool WaitAll(std::vector<std::unique_ptr<SavingDoor>> &doors, const std::string &text,
             std::vector<uint64_t> &at, int timeoutMs) {
    at.assign(doors.size(), 0);
    size_t left = doors.size();
    uint64_t end = NowNs() + uint64_t(timeoutMs) * 1000000;
    std::vector<pollfd> fds(doors.size());
    while (left > 0 && NowNs() < end) {
        for (size_t i = 0; i < doors.size(); i++)
            fds[i] = {at[i] ? -1 : doors[i]->Caller, POLLIN, 0};
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        uint64_t now = NowNs();
        for (size_t i = 0; i < doors.size(); i++)
            if (!at[i] && (fds[i].revents & POLLIN) && doors[i]->Read(text)) {
                at[i] = now;
                left--;
            }
    }
    return left == 0;
}

// N doors on a new wall folder, each at its alias question.
bool DoorsAtTheAliasQuestion(std::vector<std::unique_ptr<SavingDoor>> &doors, std::string &wallDir,
                             int n) {
    char tmpl[] = "/tmp/brimlet-bench-wall-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    wallDir = tmpl;
    doors.clear();
    for (int i = 0; i < n; i++) {
        doors.push_back(std::make_unique<SavingDoor>());
        if (!doors.back()->Start(wallDir, i)) return false;
    }
    std::vector<uint64_t> at;
    if (!WaitAll(doors, MenuEnd, at, 60000)) return false;
    for (int i = 0; i < n; i++)
        doors[size_t(i)]->Send("eentry of node " + std::to_string(i) + "\r");
    return WaitAll(doors, AliasQuestion, at, 60000);
}

void EndDoors(std::vector<std::unique_ptr<SavingDoor>> &doors, const std::string &wallDir) {
    for (auto &d : doors)
        d->Send(" ");
    doors.clear();
    (void)!std::system(("rm -rf '" + wallDir + "'").c_str());
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Rounds of both, in turn: the ratio of each round (at once over in turn),
// and each one's time per save.
void BM_SavesAtOnce(benchmark::State &state) {
    const int n = int(state.range(0));
    constexpr int Rounds = 5;
    signal(SIGPIPE, SIG_IGN);
    std::vector<double> ratio, atOnceMs, inTurnMs, sweepUs;
    for (auto _ : state) {
        for (int round = 0; round < Rounds; round++) {
            std::vector<std::unique_ptr<SavingDoor>> doors;
            std::string wallDir;
            std::vector<uint64_t> at;
            // All at once.
            if (!DoorsAtTheAliasQuestion(doors, wallDir, n)) {
                state.SkipWithError("the doors did not reach their alias questions");
                return;
            }
            uint64_t t0 = NowNs();
            for (auto &d : doors)
                d->Send("R");
            uint64_t swept = NowNs();
            if (!WaitAll(doors, AnyKey, at, 120000)) {
                state.SkipWithError("a save at once did not end");
                return;
            }
            uint64_t last = *std::max_element(at.begin(), at.end());
            double once = double(last - t0) / 1e6;
            EndDoors(doors, wallDir);
            // One after another.
            if (!DoorsAtTheAliasQuestion(doors, wallDir, n)) {
                state.SkipWithError("the doors did not reach their alias questions");
                return;
            }
            double turns = 0;
            for (auto &d : doors) {
                std::vector<std::unique_ptr<SavingDoor>> one;
                uint64_t t = NowNs();
                d->Send("R");
                pollfd p{d->Caller, POLLIN, 0};
                uint64_t end = t + 20000000000ull;
                bool done = false;
                while (!done && NowNs() < end)
                    if (poll(&p, 1, 100) > 0) done = d->Read(AnyKey);
                if (!done) {
                    state.SkipWithError("a save in turn did not end");
                    return;
                }
                turns += double(NowNs() - t) / 1e6;
            }
            EndDoors(doors, wallDir);
            ratio.push_back(once / turns);
            atOnceMs.push_back(once);
            inTurnMs.push_back(turns);
            sweepUs.push_back(double(swept - t0) / 1e3);
        }
    }
    auto minOf = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
    auto maxOf = [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); };
    state.counters["ratio_min"] = minOf(ratio);
    state.counters["ratio_median"] = Median(ratio);
    state.counters["ratio_max"] = maxOf(ratio);
    state.counters["at_once_ms"] = Median(atOnceMs);
    state.counters["in_turn_ms"] = Median(inTurnMs);
    state.counters["at_once_ms_per_door"] = Median(atOnceMs) / n;
    state.counters["in_turn_ms_per_door"] = Median(inTurnMs) / n;
    state.counters["sweep_us"] = maxOf(sweepUs);
}
BENCHMARK(BM_SavesAtOnce)->Arg(50)->Arg(150)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
