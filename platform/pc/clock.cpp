#include "platform/pc/clock.h"
#include "platform/pc/devices.h"

namespace Platform::Pc {

namespace {
// The program's own time line (its delays and the waits it sat out) and its
// count of delays: the PC clock's state, one per process like the machine.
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
    // Adds the requested length, however long the sleep really took.
    Timeline += ms;
    Delays++;
}

uint64_t ProgramTimeMs() {
    return Timeline;
}

void ResetTimeline() {
    Timeline = 0;
    Delays = 0;
}

void AddWaitToTimeline(uint64_t ms) {
    Timeline += ms;
}

} // namespace Platform::Pc
