// Cost of the door console per byte (one serial request and one emulator step
// each) and of one idle poll pass of the key wait (both sides and the
// watchdog), on the test machine.
#include "door/door_io.h"
#include "platform/testing/test_machine.h"
#include "wall/wall_main.h"
#include <benchmark/benchmark.h>

namespace {

Platform::Testing::TestMachine &StartDoor() {
    Platform::Testing::TestMachine &t = Platform::Testing::StartTestMachine(1);
    WallMain::StartModules();
    DoorIO::Session.ComPort = 1;
    return t;
}

// A 79-character line with its line end, as the wall screens send them.
void BM_PrintLine(benchmark::State &state) {
    Platform::Testing::TestMachine &t = StartDoor();
    Platform::Dos::ShortStr line(std::string(79, 'x'));
    for (auto _ : state) {
        DoorIO::PrintLine(line);
        t.Com[0]->Sent.clear();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 81);
}
BENCHMARK(BM_PrintLine);

// One coloured cell, as the banner is sent cell by cell.
void BM_ColouredCell(benchmark::State &state) {
    Platform::Testing::TestMachine &t = StartDoor();
    uint8_t fg = 0;
    for (auto _ : state) {
        DoorIO::GotoRowCol(5, 10);
        DoorIO::SetColour(fg, 1);
        DoorIO::Print("#");
        fg = uint8_t((fg + 1) & 15);
        t.Com[0]->Sent.clear();
    }
}
BENCHMARK(BM_ColouredCell);

// The watchdog of one poll pass on an active session (no release yet).
void BM_CheckSession(benchmark::State &state) {
    StartDoor();
    for (auto _ : state) {
        DoorIO::MarkActivity();
        DoorIO::CheckSession();
    }
}
BENCHMARK(BM_CheckSession);

} // namespace

BENCHMARK_MAIN();
