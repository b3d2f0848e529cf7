// The console's per-byte output path, which every byte shown on the local
// screen goes through.
#include "platform/pc/console.h"
#include "platform/testing/test_machine.h"
#include <benchmark/benchmark.h>

namespace {

void BM_ConsoleWriteByte(benchmark::State &state) {
    Platform::Testing::StartTestMachine();
    Platform::Pc::SetTextWindow(1, 1, 80, 24);
    const char *text = "The quick brown fox jumps over the lazy dog. 0123456789\r\n";
    size_t n = 0;
    for (auto _ : state) {
        for (const char *p = text; *p; p++)
            Platform::Pc::WriteByte(uint8_t(*p));
        n += 57;
    }
    state.SetBytesProcessed(int64_t(n));
}
BENCHMARK(BM_ConsoleWriteByte);

// Text within one row (no scrolling): the cost of drawing one glyph.
void BM_ConsoleGlyphs(benchmark::State &state) {
    Platform::Testing::StartTestMachine();
    const char *text = "The quick brown fox jumps over the lazy dog. 0123456789\r";
    size_t n = 0;
    for (auto _ : state) {
        for (const char *p = text; *p; p++)
            Platform::Pc::WriteByte(uint8_t(*p));
        n += 56;
    }
    state.SetBytesProcessed(int64_t(n));
}
BENCHMARK(BM_ConsoleGlyphs);

} // namespace

BENCHMARK_MAIN();
