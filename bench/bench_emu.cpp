// Throughput of the local terminal emulator: bytes per second through EmuChar
// into video memory, for three kinds of stream, and libvterm (its parser and
// screen layer) on the same bytes as the reference.
#include "emu/ansi_emu.h"
#include "platform/pc/console.h"
#include "platform/testing/test_machine.h"
#include "screen/screen_io.h"
#include <benchmark/benchmark.h>
#include <random>
#include <string>
#include <vterm.h>

namespace {

std::string Goto(int row, int col) {
    return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

// Lines of plain text of varying length, each ended by CR LF, so the window
// scrolls once the bottom row is reached.
std::string PlainStream() {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> len(10, 78), ch(0x20, 0x7E);
    std::string s;
    while (s.size() < 256 * 1024) {
        int n = len(rng);
        for (int i = 0; i < n; i++)
            s += char(ch(rng));
        s += "\r\n";
    }
    return s;
}

// Rows of 79 cells, each preceded by the door's colour sequence, as the
// banner is sent.
std::string ColourStream() {
    std::mt19937 rng(2);
    std::uniform_int_distribution<int> colour(0, 15), ch(0x21, 0x7E);
    std::string s;
    while (s.size() < 256 * 1024) {
        s += Goto(1, 1);
        for (int row = 0; row < 8; row++) {
            for (int col = 0; col < 79; col++) {
                s += AnsiEmu::BuildColourSequence(uint8_t(colour(rng)), uint8_t(colour(rng) & 7))
                         .Str();
                s += char(ch(rng));
            }
            s += "\r\n";
        }
    }
    return s;
}

// Positioning, short texts, line and screen erases, relative moves.
std::string CursorStream() {
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> row(1, 24), col(1, 70), kind(0, 9), n(1, 9);
    std::string s;
    while (s.size() < 256 * 1024) {
        switch (kind(rng)) {
        case 0: s += "\x1b[2J"; break;
        case 1: s += Goto(row(rng), col(rng)) + "\x1b[K"; break;
        case 2: s += Goto(row(rng), col(rng)) + "\x1b[1K"; break;
        case 3: s += "\x1b[" + std::to_string(n(rng)) + "A"; break;
        case 4: s += "\x1b[" + std::to_string(n(rng)) + "B"; break;
        case 5: s += "\x1b[" + std::to_string(n(rng)) + "C"; break;
        case 6: s += "\x1b[" + std::to_string(n(rng)) + "D"; break;
        case 7: s += Goto(row(rng), col(rng)) + "\x1b[J"; break;
        default: s += Goto(row(rng), col(rng)) + "status: ok"; break;
        }
    }
    return s;
}

const std::string &Stream(int which) {
    static const std::string streams[3] = {PlainStream(), ColourStream(), CursorStream()};
    return streams[which];
}

const char *const StreamNames[3] = {"plain", "colour", "cursor"};

void StartDoorScreen() {
    Platform::StartTestMachine();
    ScreenIO::DetectDisplay();
    Platform::SetTextWindow(1, 1, 80, 24);
    AnsiEmu::EmuReset();
}

void BM_AnsiEmu(benchmark::State &state) {
    const std::string &s = Stream(int(state.range(0)));
    StartDoorScreen();
    for (auto _ : state) {
        for (char c : s)
            AnsiEmu::EmuChar(uint8_t(c));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    state.SetLabel(StreamNames[state.range(0)]);
}

void BM_LibVterm(benchmark::State &state) {
    const std::string &s = Stream(int(state.range(0)));
    VTerm *vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 0);
    VTermScreen *screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (auto _ : state) {
        vterm_input_write(vt, s.data(), s.size());
        benchmark::ClobberMemory();
    }
    vterm_free(vt);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    state.SetLabel(StreamNames[state.range(0)]);
}

BENCHMARK(BM_AnsiEmu)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibVterm)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
