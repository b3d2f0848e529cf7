#include "platform/pc/keyboard.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/devices.h"
#include "platform/pc/firmware.h"
#include "platform/pc/halt.h"
#include "platform/pc/interrupts.h"

namespace Platform {

namespace {
KeyEvent Pending;
bool HavePending = false;
bool ScanPending = false; // the 0 of an extended key was read; its scan code is next
uint8_t PendingScan = 0;
// The delay count at the last key test: a test with no Delay since the last
// one is part of a polling loop.
uint64_t DelaysAtLastTest = ~0ULL;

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
    DelaysAtLastTest = ~0ULL;
}

bool KeyPressed() {
    if (ScanPending || FetchKey()) return true;
    // Only a polling loop waits: a key test that follows a Delay (the music
    // player tests the keyboard after every note) returns at once, so notes
    // keep their lengths.
    uint64_t delays = DelayCount();
    bool afterDelay = delays != DelaysAtLastTest;
    DelaysAtLastTest = delays;
    // A pass that has just taken the caller's byte has work to do: no wait,
    // and no flush either, so the echo goes out together with the answer to
    // the key at the next wait (or the display's next flush).
    if (TakeInputNote() && !afterDelay) return ScanPending || FetchKey();
    FlushDisplay();
    if (afterDelay) return ScanPending || FetchKey();
    // A door polls in a tight loop. The wait ends the moment a key or a byte
    // from the caller arrives on any input descriptor, so its length costs no
    // latency; it lasts until the loop's next moment of interest
    // (SetWakeAfter), or 10 ms in a loop that has not told one.
    WaitForInput(IdleWaitMs(10));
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
    NoteInputTaken();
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
        NoteInputTaken();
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

} // namespace Platform
