#include "platform/pc/clock.h"
#include "platform/pc/devices.h"

namespace Platform {

namespace {
constexpr int CarrierCheckMs = 1000;
}

namespace {
uint64_t Timeline = 0;
uint64_t Delays = 0;
bool HaveWake = false;
uint64_t WakeAtMs = 0; // on the clock's monotonic milliseconds
bool InputTaken = false;
} // namespace

void SetWakeAfter(uint32_t ms) {
    HaveWake = true;
    WakeAtMs = CurrentMachine().Clock->MonotonicMs() + ms;
}

int IdleWaitMs(int fallbackMs) {
    if (!HaveWake) return fallbackMs;
    uint64_t now = CurrentMachine().Clock->MonotonicMs();
    if (now >= WakeAtMs) {
        HaveWake = false;
        return 0;
    }
    uint64_t left = WakeAtMs - now;
    return left > uint64_t(INT32_MAX) ? INT32_MAX : int(left);
}

void NoteInputTaken() {
    HaveWake = false;
    InputTaken = true;
}

bool TakeInputNote() {
    bool taken = InputTaken;
    InputTaken = false;
    return taken;
}

uint64_t DelayCount() {
    return Delays;
}

TimeOfDay GetTimeOfDay() {
    return CurrentMachine().Clock->Now();
}

DateAndTime GetDateAndTime() {
    return CurrentMachine().Clock->Today();
}

void Delay(uint16_t ms) {
    FlushDisplay();
    CurrentMachine().Clock->Sleep(ms);
    Timeline += ms;
    Delays++;
}

uint64_t ProgramTimeMs() {
    return Timeline;
}

void ResetTimeline() {
    Timeline = 0;
    Delays = 0;
    HaveWake = false;
    InputTaken = false;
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
    uint64_t before = m.Clock->MonotonicMs();
    m.Clock->WaitInput(ms, fds, n);
    Timeline += m.Clock->MonotonicMs() - before;
}

} // namespace Platform
