#include "platform/pc/speaker.h"
#include "platform/pc/clock.h"
#include "platform/pc/devices.h"

namespace Platform::Pc {

void StartTone(uint16_t hz) {
    Machine &m = CurrentMachine();
    FlushSerialOutput();
    if (m.Speaker) m.Speaker->SetTone(hz, ProgramTimeMs());
}

void StopTone() {
    Machine &m = CurrentMachine();
    FlushSerialOutput();
    if (m.Speaker) m.Speaker->SetTone(0, ProgramTimeMs());
}

// The console bell goes to the sysop's terminal, so a caller's BEL never
// holds the door up.
void RingBell() {
    Machine &m = CurrentMachine();
    FlushSerialOutput();
    if (m.Display) m.Display->Bell();
}

} // namespace Platform::Pc
