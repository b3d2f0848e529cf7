// Throughput of the local terminal emulator: bytes per second through EmuWrite
// (and, for the door's Print, EmuChar byte by byte) into video memory, for four generated streams
// and an art corpus, and libvterm (its parser and screen layer) on the same bytes as the reference.
#include "emu/ansi_emu.h"
#include "platform/pc/console.h"
#include "platform/testing/test_machine.h"
#include "screen/screen_io.h"
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>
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

// Full-screen ANSI art as a BBS shows it: frames of 24 rows of 80 cells,
// each row placed with a cursor position, runs of one to five cells between
// colour changes (three on average), in the mix of SGR forms art editors
// write (a full reset with bright and both colours, foreground alone,
// background alone, bright with a foreground), code page 437 block and line
// glyphs with some spaces and letters, and now and then a skip forward over
// blank cells. Every fourth frame clears the screen first.
std::string ArtStream() {
    static const uint8_t Glyphs[] = {0xB0, 0xB1, 0xB2, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xC4,
                                     0xB3, 0xDA, 0xBF, 0xC0, 0xD9, 0xCD, 0xBA, 0xC9, 0xBB,
                                     0xC8, 0xBC, 0xFE, ' ',  ' ',  'A',  'r',  't'};
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> run(1, 5), colour(0, 7), form(0, 9), skip(0, 19),
        glyph(0, int(sizeof Glyphs) - 1);
    std::string s;
    for (int frame = 0; s.size() < 256 * 1024; frame++) {
        if (frame % 4 == 0) s += "\x1b[0m\x1b[2J";
        for (int row = 1; row <= 24; row++) {
            s += Goto(row, 1);
            int width = row == 24 ? 79 : 80; // no scroll at the bottom
            for (int col = 0; col < width;) {
                int n = std::min(run(rng), width - col);
                if (skip(rng) == 0 && n > 1) {
                    s += "\x1b[" + std::to_string(n) + "C";
                    col += n;
                    continue;
                }
                switch (form(rng)) {
                case 0:
                case 1:
                case 2:
                    s += "\x1b[0;" + std::string(colour(rng) & 1 ? "1;" : "") + "3" +
                         std::to_string(colour(rng)) + ";4" + std::to_string(colour(rng)) + "m";
                    break;
                case 3:
                case 4:
                case 5: s += "\x1b[3" + std::to_string(colour(rng)) + "m"; break;
                case 6:
                case 7: s += "\x1b[4" + std::to_string(colour(rng)) + "m"; break;
                default: s += "\x1b[1;3" + std::to_string(colour(rng)) + "m"; break;
                }
                for (int i = 0; i < n; i++)
                    s += char(Glyphs[glyph(rng)]);
                col += n;
            }
        }
    }
    return s;
}

// The art corpus (bench/art/make_art.py, written at build time): each file
// repeated to at least 256 KiB, and all of them one after another.
const char *const ArtFiles[] = {"animation.ans", "every_cell.ans", "gradient.ans",
                                "logo.ans",      "sparse.ans",     "text_boxes.ans"};
constexpr int GeneratedStreams = 4, ArtFileCount = int(std::size(ArtFiles));
constexpr int StreamCount = GeneratedStreams + 1 + ArtFileCount;

std::string ArtFile(const char *name) {
    std::ifstream in(std::string(BRIMLET_ART_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Repeated(const std::string &once) {
    std::string s;
    while (!once.empty() && s.size() < 256 * 1024)
        s += once;
    return s;
}

std::vector<std::string> MakeStreams() {
    std::vector<std::string> streams = {PlainStream(), ColourStream(), CursorStream(), ArtStream()};
    std::string corpus;
    std::vector<std::string> files;
    for (const char *name : ArtFiles) {
        files.push_back(ArtFile(name));
        corpus += files.back();
    }
    streams.push_back(Repeated(corpus));
    for (const std::string &f : files)
        streams.push_back(Repeated(f));
    return streams;
}

const std::string &Stream(int which) {
    static const std::vector<std::string> streams = MakeStreams();
    return streams[size_t(which)];
}

std::string StreamName(int which) {
    if (which < GeneratedStreams) {
        const char *const names[] = {"plain", "colour", "cursor", "art"};
        return names[which];
    }
    if (which == GeneratedStreams) return "corpus";
    return ArtFiles[which - GeneratedStreams - 1];
}

void StartDoorScreen() {
    Platform::Testing::StartTestMachine();
    ScreenIO::DetectDisplay();
    Platform::Pc::SetTextWindow(1, 1, 80, 24);
    AnsiEmu::EmuReset();
}

// One pass of each over the stream.
struct LibVterm {
    VTerm *Vt = vterm_new(24, 80);
    LibVterm() {
        vterm_set_utf8(Vt, 0);
        vterm_screen_reset(vterm_obtain_screen(Vt), 1);
    }
    ~LibVterm() { vterm_free(Vt); }
    void Pass(const std::string &s) { vterm_input_write(Vt, s.data(), s.size()); }
};

// The whole stream in one block, as libvterm is given it.
void EmuPass(const std::string &s) {
    AnsiEmu::EmuWrite(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

void BM_AnsiEmu(benchmark::State &state) {
    const std::string &s = Stream(int(state.range(0)));
    StartDoorScreen();
    for (auto _ : state) {
        EmuPass(s);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    state.SetLabel(StreamName(int(state.range(0))));
}

void BM_LibVterm(benchmark::State &state) {
    const std::string &s = Stream(int(state.range(0)));
    LibVterm vt;
    for (auto _ : state) {
        vt.Pass(s);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.size()));
    state.SetLabel(StreamName(int(state.range(0))));
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The emulator fed one byte per EmuChar call, as the door's Print feeds it:
// each byte goes to the caller before the local screen takes it, so Print
// cannot hand the emulator a block.
void EmuPassByteByByte(const std::string &s) {
    for (unsigned char c : s)
        AnsiEmu::EmuChar(c);
}

// The ratio itself: every iteration times one pass of the emulator (fed as
// pass feeds it) and one of libvterm over the same stream, back to back, so
// a change in the machine's load falls on both; the counters are the medians
// of the passes (MB/s) and x_libvterm the emulator's median speed over
// libvterm's.
void TimeRatioToLibVterm(benchmark::State &state, void (*pass)(const std::string &)) {
    const std::string &s = Stream(int(state.range(0)));
    if (s.empty()) {
        state.SkipWithError("the art corpus is missing");
        return;
    }
    StartDoorScreen();
    LibVterm vt;
    std::vector<double> emu, ref;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        pass(s);
        benchmark::ClobberMemory();
        auto t1 = std::chrono::steady_clock::now();
        vt.Pass(s);
        benchmark::ClobberMemory();
        auto t2 = std::chrono::steady_clock::now();
        emu.push_back(std::chrono::duration<double>(t1 - t0).count());
        ref.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    double mb = double(s.size()) / 1e6, e = Median(emu), r = Median(ref);
    state.counters["emu_MBps"] = mb / e;
    state.counters["libvterm_MBps"] = mb / r;
    state.counters["x_libvterm"] = r / e;
    state.SetLabel(StreamName(int(state.range(0))));
}

void BM_RatioToLibVterm(benchmark::State &state) {
    TimeRatioToLibVterm(state, EmuPass);
}

void BM_ByteByByteRatioToLibVterm(benchmark::State &state) {
    TimeRatioToLibVterm(state, EmuPassByteByByte);
}

BENCHMARK(BM_AnsiEmu)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibVterm)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RatioToLibVterm)
    ->DenseRange(0, StreamCount - 1)
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ByteByByteRatioToLibVterm)
    ->DenseRange(0, 4)
    ->MinTime(2.0)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
