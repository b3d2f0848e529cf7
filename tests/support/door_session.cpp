/*
 * Puts recording handlers in front of the serial (INT 14h) and idle (INT 28h) services. Each one
 * notes the request in a global and then passes it on, so the door is still served. StartSession
 * installs both after the start-ups have run and empties the records, which outlive a session.
 */
#include "tests/support/door_session.h"
#include "door/door_io.h"
#include "emu/ansi_emu.h"
#include "platform/pc/console.h"
#include "platform/pc/firmware.h"
#include "platform/pc/interrupts.h"
#include "wall/wall_main.h"

namespace TestSupport {

std::vector<SerialCall> SerialCalls;
int IdleReleases = 0;

namespace {

void RecordingSerial(Platform::Pc::Registers &r) {
    // AL may be nonzero for a send (AH = 01h) alone; with another function it makes this false.
    bool clear = r.BX == 0 && r.CX == 0 && r.SI == 0 && r.DI == 0 && r.BP == 0 && r.DS == 0 &&
                 r.ES == 0 && r.Flags == 0 && (r.AH == 0x01 || r.AL == 0);
    // Recorded before the handler below, which gets r by reference.
    SerialCalls.push_back({r.AH, r.AL, r.DX, clear, AnsiEmu::Emu.State, Platform::Pc::CursorCol(),
                           Platform::Pc::CursorRow()});
    Platform::Pc::SerialBios(r);
}

void CountingIdle(Platform::Pc::Registers &r) {
    IdleReleases++;
    Platform::Pc::DosIdle(r);
}

} // namespace

Platform::Testing::TestMachine &StartSession(int ports, int16_t comPort) {
    Platform::Testing::TestMachine &t = Platform::Testing::StartTestMachine(ports);
    WallMain::StartModules();
    DoorIO::Session.ComPort = comPort;
    Platform::Pc::SetIntHandler(0x14, RecordingSerial);
    Platform::Pc::SetIntHandler(0x28, CountingIdle);
    SerialCalls.clear();
    IdleReleases = 0;
    return t;
}

std::string SentBytes() {
    std::string s;
    for (const SerialCall &c : SerialCalls)
        if (c.AH == 0x01) s.push_back(char(c.AL));
    return s;
}

} // namespace TestSupport
