// TimeSlice: finds the multitasker once at start and gives time slices back to it.
#pragma once
#include <cstdint>

namespace TimeSlice {

extern uint8_t MultitaskerCode; // 0 plain DOS, 1-10 as detected

void DetectMultitasker();
void ReleaseTimeSlice();

} // namespace TimeSlice
