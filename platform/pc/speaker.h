// The PC speaker.
#pragma once
#include <cstdint>

namespace Platform::Pc {

void StartTone(uint16_t hz); // the tone sounds until StopTone or another StartTone
void StopTone();
void RingBell(); // BEL on the console

} // namespace Platform::Pc
