#include "platform/keyboard.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/devices.h"
#include "platform/halt.h"

namespace Platform {

namespace {
KeyEvent Pending;
bool HavePending = false;
bool ScanPending = false; // the 0 of an extended key was read; its scan code is next
uint8_t PendingScan = 0;

// Fetches the next key from the device into Pending. Ctrl-Break ends the
// program while BreakCheck is on (exit code 255, as DOS ends a program on
// Ctrl-Break); once it is off the key arrives as byte 03h.
bool FetchKey() {
    if (HavePending) return true;
    Machine& m = CurrentMachine();
    KeyEvent k;
    while (m.Keyboard && m.Keyboard->PollKey(k)) {
        if (k.Break) {
            if (BreakCheck) Halt(255);
            k = KeyEvent{3, 0x2E, false};
        }
        Pending = k;
        HavePending = true;
        return true;
    }
    return false;
}
} // namespace

void ResetKeyboardBuffer() {
    HavePending = false;
    ScanPending = false;
}

bool KeyPressed() {
    if (ScanPending || FetchKey()) return true;
    FlushDisplay();
    WaitForInput(1);
    return ScanPending || FetchKey();
}

uint8_t ReadKey() {
    if (ScanPending) {
        ScanPending = false;
        return PendingScan;
    }
    while (!FetchKey()) {
        FlushDisplay();
        WaitForInput(10);
    }
    HavePending = false;
    if (Pending.Ascii == 0) {
        ScanPending = true;
        PendingScan = Pending.Scan;
    }
    return Pending.Ascii;
}

} // namespace Platform
