#include "platform/pc/devices.h"
#include "platform/pc/bios_data_area.h"
#include "platform/pc/memory.h"

namespace Platform::Pc {

namespace {
// The one machine of this process: its devices, wired once at start-up. What
// the display was last given and when, so a flush sends only what changed, is
// the bookkeeping of that one display and is kept beside it.
Machine TheMachine;
uint64_t FlushedWrites = ~0ULL;
uint8_t FlushedCol = 0, FlushedRow = 0;
uint64_t LastFlushMs = 0;
bool FlushTimed = false; // LastFlushMs holds a time: the last flush, or the first check
unsigned OutputsSinceCheck = 0;
constexpr unsigned OutputsPerCheck = 1024;

} // namespace

Machine &CurrentMachine() {
    return TheMachine;
}

namespace {
// The notice for the sysop at exit: set when the program knows it, shown by
// the terminal's restore, which the exit reaches from anywhere.
std::string Notice;
} // namespace

bool SerialPortWired(int port, std::string &reason) {
    if (port < 1 || port > MaxSerialPorts) {
        reason = "only COM1 to COM99 exist";
        return false;
    }
    SerialDevice *device = TheMachine.Serial[port - 1].get();
    if (!device) {
        reason = "no device is wired to it";
        return false;
    }
    return device->Attached(reason);
}

bool WireCallerLine(CallerClaim &claim, std::string &reason) {
    if (!TheMachine.WireCaller) return true;
    return TheMachine.WireCaller(claim, reason);
}

void SetExitNotice(const char *cp437Text, int length) {
    Notice.assign(cp437Text, size_t(length));
}
const std::string &ExitNotice() {
    return Notice;
}

void FlushSerialOutput() {
    for (auto &port : TheMachine.Serial)
        if (port) port->Flush();
}

void FlushDisplay() {
    FlushSerialOutput();
    PresentDisplay();
}

void PresentWhileWaiting() {
    Machine &m = TheMachine;
    if (m.Clock && m.Clock->MonotonicMs() - LastFlushMs >= 30) PresentDisplay();
}

void PresentDisplay() {
    Machine &m = TheMachine;
    // Page 0 cursor from the BIOS data area (0040:0050, column then row, 0-based).
    uint8_t col = uint8_t(ReadMemoryByte(BiosDataSegment, BdaCursorCol) + 1);
    uint8_t row = uint8_t(ReadMemoryByte(BiosDataSegment, BdaCursorRow) + 1);
    uint64_t writes = VideoWriteCount();
    if (m.Clock) {
        LastFlushMs = m.Clock->MonotonicMs();
        FlushTimed = true;
    }
    OutputsSinceCheck = 0;
    if (writes == FlushedWrites && col == FlushedCol && row == FlushedRow) return;
    bool cellsChanged = writes != FlushedWrites;
    FlushedWrites = writes;
    FlushedCol = col;
    FlushedRow = row;
    ScreenPicture picture{ColourTextPage(), col, row};
    if (m.Display) m.Display->Present(picture);
    if (m.Spy) m.Spy->Present(picture);
    if (cellsChanged && m.Snapshot) m.Snapshot->Present(picture);
}

namespace {
// Every OutputsPerCheck outputs: has the display waited 30 ms for a flush?
// Output runs at millions of bytes a second, so the clock is read a few
// times for a whole screen rather than once every few bytes. Before the
// first flush the 30 ms count from the first check, so a first screen drawn
// in less goes out whole at the wait that follows it.
[[gnu::noinline]] void CheckFlushDue() {
    OutputsSinceCheck = 0;
    Machine &m = TheMachine;
    if (!m.Clock) return;
    uint64_t now = m.Clock->MonotonicMs();
    if (!FlushTimed) {
        LastFlushMs = now;
        FlushTimed = true;
    } else if (now - LastFlushMs >= 30) {
        FlushDisplay();
    }
}
} // namespace

void NoteOutput() {
    if (++OutputsSinceCheck < OutputsPerCheck) return;
    CheckFlushDue();
}

void ResetDisplayState() {
    FlushedWrites = ~0ULL;
    FlushedCol = 0;
    FlushedRow = 0;
    LastFlushMs = 0;
    FlushTimed = false;
    OutputsSinceCheck = 0;
    Notice.clear();
}

} // namespace Platform::Pc
