// What loading the wall costs: a saved wall of 40 lines, and a huge sparse
// wall (32 GB) whose third line has no end, whose rest is skipped over the
// hole rather than read. Goal: the sparse wall loads about as fast as the
// plain one (well under a millisecond more), not in the minute reading it
// would take.
#include "platform/dos/args.h"
#include "platform/testing/test_machine.h"
#include "wall/wall_main.h"
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Argument 0: a saved wall; 1: the sparse one.
void BM_LoadWall(benchmark::State &state) {
    char tmpl[] = "/tmp/brimlet-bench-wall-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string wall = dir + "/brimlet.his";
    std::string text;
    for (int i = 0; i < 40; i++)
        text += (i == 2 && state.range(0) ? std::string(300, 'x') : "line " + std::to_string(i)) +
                (i == 2 && state.range(0) ? "" : "\r\n");
    int fd = open(wall.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (written && state.range(0)) {
        const std::string tail = "\r\nlast\r\n";
        written = pwrite(fd, tail.data(), tail.size(), off_t(32) << 30) == ssize_t(tail.size());
    }
    if (fd >= 0) close(fd);
    if (!written) {
        state.SkipWithError("cannot write the wall");
        std::filesystem::remove_all(dir);
        return;
    }
    std::string arg0 = "brimlet";
    const char *argv[] = {arg0.c_str(), arg0.c_str(), dir.c_str()};
    Platform::Testing::StartTestMachine(1);
    Platform::Dos::SetArguments(3, argv);
    for (auto _ : state)
        WallMain::LoadWall();
    state.SetLabel(state.range(0) ? "sparse 32 GB" : "saved wall");
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadWall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
