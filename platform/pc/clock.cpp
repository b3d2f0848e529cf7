#include "platform/pc/clock.h"
#include "platform/pc/devices.h"

namespace Platform {

namespace {
uint64_t Timeline = 0;
uint64_t Delays = 0;
} // namespace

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
}

void WaitForInput(int ms) {
    Machine &m = CurrentMachine();
    FlushSerialOutput();
    // Bytes a line has already taken from its descriptor leave nothing there
    // for the wait to notice: with them waiting, there is nothing to wait for.
    for (auto &port : m.Serial) {
        if (port && port->HasWaitingInput()) return;
        // A line holding a byte back wants a look again when it is due.
        int due = port ? port->HeldInputDueMs() : -1;
        if (due >= 0 && due < ms) ms = due;
    }
    int fds[5];
    int n = 0;
    if (m.Keyboard && m.Keyboard->InputFd() >= 0) fds[n++] = m.Keyboard->InputFd();
    for (auto &port : m.Serial)
        if (port && port->InputFd() >= 0) fds[n++] = port->InputFd();
    uint64_t before = m.Clock->MonotonicMs();
    m.Clock->WaitInput(ms, fds, n);
    Timeline += m.Clock->MonotonicMs() - before;
}

} // namespace Platform
