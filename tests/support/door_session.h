// A door session on the test machine: the start-ups in program order, a
// recording serial BIOS and a count of idle releases.
#pragma once
#include "platform/pc/halt.h"
#include "platform/testing/test_machine.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

// One INT 14h request as the door made it, with what the local screen had
// been given at that moment (the emulator's parser state and the cursor).
struct SerialCall {
    uint8_t AH, AL;
    uint16_t DX;
    bool OnlyAxDxSet; // no register besides AH, AL (sends only) and DX was prepared
    uint16_t EmuState;
    uint8_t CursorCol, CursorRow;
};
extern std::vector<SerialCall> SerialCalls;
extern int IdleReleases; // INT 28h calls

// Starts the machine with ports serial doubles and runs the start-ups as the
// program does (console, display, emulator, multitasker, door); ComPort is
// then set as a drop file would set it.
Platform::Testing::TestMachine &StartSession(int ports = 1, int16_t comPort = 1);

// The bytes the door sent (AH = 01h), in order, over every port index.
std::string SentBytes();

// Runs f; returns the exit code when f ended the program, -1 when it returned.
template <class F> int HaltCode(F &&f) {
    try {
        f();
    } catch (const Platform::Pc::HaltException &h) {
        return h.Code;
    }
    return -1;
}

} // namespace TestSupport
