// When the door may sleep, and what wakes it.
//
// A DOS door polls: it tests the keyboard and the serial port in a loop. On
// this PC a test that finds nothing may sleep instead of spinning, in one wait
// on every input descriptor (the sysop's keyboard, each serial line; on the
// host also the signal pipe). The rules, all kept here:
//
//  - A key test in the same polling pass as input handed to the program (a
//    key read, a byte received through INT 14h) never sleeps, and does not
//    flush the display either: the pass has work to do, and its echo goes out
//    with the answer.
//  - A key test straight after a Delay never sleeps (the music player tests
//    the keyboard between notes, which keep their lengths).
//  - Otherwise the wait lasts until the program's next check can give another
//    answer (SetIdleWaitLimit: the watchdog's next idle threshold, time limit
//    or carrier check), or a fallback (10 ms in a key test, 50 ms in DOS
//    idle) in a loop that has said none.
//  - It ends at once when a key or a byte arrives on a descriptor or a signal
//    comes; it does not start when a line already holds bytes
//    (SerialDevice::HasWaitingInput); it is cut short when a byte a line holds
//    back falls due (HeldInputDueMs), and to about a second where carrier loss
//    makes no descriptor event.
//  - Bytes for the caller are handed to the line before every wait.
//
// The clock device does the sleeping: poll() on the host (host_clock.cpp),
// the virtual clock letting the time pass in tests. The host's clock also
// ends at once a wait no longer than one that timed out under 1 ms before
// (an idle pass waits in its key test, then in DOS idle, with nothing in
// between that could bring input): one wake-up per pass instead of two.
#pragma once
#include <cstdint>

namespace Platform::Pc {

// Waits up to ms for input on the keyboard or a serial port (by the rules
// above, from the bytes a line holds on). The serial lines are flushed first.
void WaitForInput(int ms);

// The program's next moment of interest, ms from now: until then nothing but
// input can change the answer of its checks, so an idle wait may last that
// long. Forgotten once it has passed or input has been handed to the program.
void SetIdleWaitLimit(uint32_t ms);
// How long an idle wait may last now: up to the limit set (0 once it has
// passed), else fallbackMs.
int IdleWaitMs(int fallbackMs);

// The machine has handed a key or a line's byte to the program: the limit set
// before is forgotten (it was computed for a program that had nothing to do),
// and the next key test of this pass does not sleep.
void NoteInputHandedOver();

// The wait of a key test that found no key (KeyPressed): none, or the display
// flushed and then an idle wait, by the rules above.
void IdleBeforeKeyTest();
// DOS idle (INT 28h): the display is not flushed; an idle wait of at most
// fallbackMs unless a limit is set.
void IdleWait(int fallbackMs);

// A new machine: no limit set, no input handed over, and the next key test
// counts as the first one after a delay.
void ResetIdleWait();

} // namespace Platform::Pc
