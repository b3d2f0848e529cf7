#include "platform/pc/keyboard.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/devices.h"
#include "platform/pc/firmware.h"
#include "platform/pc/halt.h"
#include "platform/pc/idle_wait.h"
#include "platform/pc/interrupts.h"

namespace Platform::Pc {

namespace {
// The BIOS keyboard's state: a key tested but not yet read, and the scan code
// that follows an extended key's 0.
KeyEvent Pending;
bool HavePending = false;
bool ScanPending = false; // the 0 of an extended key was read; its scan code is next
uint8_t PendingScan = 0;

// Fetches the next key from the device into Pending. Ctrl-Break ends the
// program while BreakCheck is on (exit code 255, as DOS ends a program on
// Ctrl-Break); once it is off the key arrives as byte 03h.
bool FetchKey() {
    if (HavePending) return true;
    Machine &m = CurrentMachine();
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
    Pending = KeyEvent{};
    HavePending = false;
    ScanPending = false;
    PendingScan = 0;
}

bool KeyPressed() {
    if (ScanPending || FetchKey()) return true;
    // A door polls in a tight loop: the key test may wait for input
    // (idle_wait.h says when and how long).
    IdleBeforeKeyTest();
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
    NoteInputHandedOver();
    if (Pending.Ascii == 0) {
        ScanPending = true;
        PendingScan = Pending.Scan;
    }
    return Pending.Ascii;
}

// INT 16h on the same buffer: 00h/10h wait for a key and take it (AL ASCII,
// AH scan code), 01h/11h look at the next key without taking it (ZF set when
// there is none), 02h/12h shift flags (none held).
void KeyboardBios(Registers &r) {
    switch (r.AH) {
    case 0x00:
    case 0x10:
        if (ScanPending) { // the 0 of an extended key was read: hand over the key
            ScanPending = false;
            r.AX = uint16_t(PendingScan << 8);
            break;
        }
        while (!FetchKey()) {
            FlushDisplay();
            WaitForInput(10);
        }
        HavePending = false;
        NoteInputHandedOver();
        r.AX = uint16_t(Pending.Scan << 8 | Pending.Ascii);
        break;
    case 0x01:
    case 0x11:
        if (ScanPending) {
            r.AX = uint16_t(PendingScan << 8);
            r.Flags &= uint16_t(~ZeroFlag);
        } else if (KeyPressed()) {
            r.AX = uint16_t(Pending.Scan << 8 | Pending.Ascii);
            r.Flags &= uint16_t(~ZeroFlag);
        } else {
            r.Flags |= ZeroFlag;
        }
        break;
    case 0x02:
    case 0x12: r.AL = 0; break;
    default: break;
    }
}

} // namespace Platform::Pc
