// Time: the time of day, delays, and the program's own timeline.
#pragma once
#include <cstdint>

namespace Platform::Pc {

struct TimeOfDay {
    uint16_t Hour = 0, Minute = 0, Second = 0, Hundredths = 0;
};

TimeOfDay GetTimeOfDay();

// The calendar date with the time of day, local time (INT 21h functions 2Ah
// and 2Ch). A machine without a calendar says 1 January 1980, DOS's first day.
struct DateAndTime {
    uint16_t Year = 1980;
    uint8_t Month = 1, Day = 1; // 1-12, 1-31
    uint8_t Hour = 0, Minute = 0, Second = 0;
};
DateAndTime GetDateAndTime();
// Waits ms milliseconds (the display is flushed first).
void Delay(uint16_t ms);
// Milliseconds of the program's own timeline: it advances by exactly the
// length of every Delay, and by real waiting for input. Speaker recordings
// are laid out on it.
uint64_t ProgramTimeMs();
// How many Delays have run: a key test between two delays (the music player's)
// is not a polling loop and must not wait.
uint64_t DelayCount();
// A new machine: its timeline and its count of delays start at 0.
void ResetTimeline();
// Real time spent waiting for input (idle_wait.h) goes on the timeline.
void AddWaitToTimeline(uint64_t ms);

} // namespace Platform::Pc
