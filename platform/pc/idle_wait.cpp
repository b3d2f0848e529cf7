#include "platform/pc/idle_wait.h"
#include "platform/pc/clock.h"
#include "platform/pc/devices.h"
#include <malloc.h>

namespace Platform::Pc {

namespace {
constexpr int CarrierCheckMs = 1000;

// Set by the watchdog's pass and the key tests, read by the wait inside the
// keyboard and idle services, which take only registers: the machine's state
// between one poll pass and the next.
bool HaveLimit = false;
uint64_t LimitAtMs = 0;       // on the clock's monotonic milliseconds
bool InputHandedOver = false; // since the last key test
// The delay count at the last key test: a test with no Delay since the last
// one is part of a polling loop.
uint64_t DelaysAtLastTest = ~0ULL;
// The heap has been trimmed before a wait (once in the program's life).
bool HeapTrimmed = false;
} // namespace

void SetIdleWaitLimit(uint32_t ms) {
    HaveLimit = true;
    LimitAtMs = CurrentMachine().Clock->MonotonicMs() + ms;
}

int IdleWaitMs(int fallbackMs) {
    if (!HaveLimit) return fallbackMs;
    uint64_t now = CurrentMachine().Clock->MonotonicMs();
    if (now >= LimitAtMs) {
        HaveLimit = false;
        return 0;
    }
    uint64_t left = LimitAtMs - now;
    return left > uint64_t(INT32_MAX) ? INT32_MAX : int(left);
}

void NoteInputHandedOver() {
    HaveLimit = false;
    InputHandedOver = true;
}

void IdleBeforeKeyTest() {
    uint64_t delays = DelayCount();
    bool afterDelay = delays != DelaysAtLastTest;
    DelaysAtLastTest = delays;
    bool tookInput = InputHandedOver;
    InputHandedOver = false;
    if (tookInput && !afterDelay) return;
    FlushDisplay();
    if (afterDelay) return;
    WaitForInput(IdleWaitMs(10));
}

void IdleWait(int fallbackMs) {
    WaitForInput(IdleWaitMs(fallbackMs));
}

void ResetIdleWait() {
    HaveLimit = false;
    InputHandedOver = false;
    DelaysAtLastTest = ~0ULL;
}

void WaitForInput(int ms) {
    Machine &m = CurrentMachine();
    FlushSerialOutput();
    if (ms <= 0) return;
    // Bytes a line has already taken from its descriptor leave nothing there
    // for the wait to notice: with them waiting, there is nothing to wait for.
    for (auto &port : m.Serial) {
        if (port && port->HasWaitingInput()) return;
        // A line holding a byte back wants a look again when it is due.
        int due = port ? port->HeldInputDueMs() : -1;
        if (due >= 0 && due < ms) ms = due;
    }
    // A line whose carrier loss makes no descriptor event (DCD on a serial
    // port) is looked at about once a second.
    for (auto &port : m.Serial)
        if (port && !port->CarrierLossWakes() && ms > CarrierCheckMs) ms = CarrierCheckMs;
    int fds[MaxSerialPorts + 1];
    int n = 0;
    if (m.Keyboard && m.Keyboard->InputFd() >= 0) fds[n++] = m.Keyboard->InputFd();
    for (auto &port : m.Serial)
        if (port && port->InputFd() >= 0) fds[n++] = port->InputFd();
    // The first sleep comes once the start is over (the menu is drawn): the
    // pages its passing buffers used go back to the system, for a door spends
    // most of its life waiting.
    if (!HeapTrimmed) {
        HeapTrimmed = true;
        malloc_trim(0);
    }
    uint64_t before = m.Clock->MonotonicMs();
    m.Clock->WaitInput(ms, fds, n);
    AddWaitToTimeline(m.Clock->MonotonicMs() - before);
}

} // namespace Platform::Pc
