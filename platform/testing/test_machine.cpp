/*
 * Builds a machine out of in-memory devices and gives tests the means to drive and inspect it.
 * StartTestMachine hands the doubles to the current machine, which owns them, and keeps plain
 * pointers in one static TestMachine. Input is queued in the doubles and taken from the front;
 * screen checks read text memory directly, not the picture last presented.
 */
#include "platform/testing/test_machine.h"
#include "platform/dos/args.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/firmware.h"
#include "platform/pc/halt.h"
#include "platform/pc/idle_wait.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/memory.h"
#include <algorithm>
#include <cstring>

namespace Platform::Testing {

// The time of day is summed in hundredths and split again: 23:59:59.50 plus 600 ms is 8640010,
// which wraps to 10, or 00:00:00.10.
void VirtualClock::Advance(uint64_t ms) {
    Ms += ms;
    uint64_t hs = uint64_t(Time.Hour) * 360000 + Time.Minute * 6000 + Time.Second * 100 +
                  Time.Hundredths + ms / 10;
    hs %= 24ULL * 360000;
    Time.Hour = uint16_t(hs / 360000);
    Time.Minute = uint16_t(hs / 6000 % 60);
    Time.Second = uint16_t(hs / 100 % 60);
    Time.Hundredths = uint16_t(hs % 100);
}

void VirtualClock::WaitInput(int ms, const int *, int) {
    Waits++;
    int passes = WaitsRunOut ? ms : std::min(ms, AdvanceOnWaitMs);
    // A negative wait must not reach Advance, where the unsigned cast would make it a huge step.
    if (passes > 0) Advance(uint64_t(passes));
}

void ScriptedKeyboard::Type(std::string_view text) {
    for (char c : text)
        Keys.push_back(Pc::KeyEvent{uint8_t(c), 0, false});
}

bool ScriptedKeyboard::PollKey(Pc::KeyEvent &key) {
    if (Keys.empty()) return false;
    key = Keys.front();
    Keys.pop_front();
    return true;
}

// An empty queue gives 0, the same as a real zero byte; DataReady tells them apart.
uint8_t SerialDouble::Receive() {
    ReceiveCalls++;
    if (Incoming.empty()) return 0;
    uint8_t b = Incoming.front();
    Incoming.pop_front();
    return b;
}

void MemoryDisplay::Present(const Pc::ScreenPicture &p) {
    Flushes++;
    std::memcpy(Last, p.Cells, 4000);
    CursorCol = p.CursorCol;
    CursorRow = p.CursorRow;
}

// Each call replaces the previous doubles, so device pointers kept from an earlier call dangle,
// and the returned reference is always the same object.
TestMachine &StartTestMachine(int ports) {
    static TestMachine t;
    Pc::Machine &m = Pc::CurrentMachine();
    // The platform's own state, as a fresh process has it.
    Pc::ResetExitHooks();
    Pc::ResetTimeline();
    Pc::ResetKeyboardBuffer();
    Pc::ResetIdleWait();
    Pc::ResetDisplayState();
    Dos::SetArguments(0, nullptr);
    auto clock = std::make_unique<VirtualClock>();
    auto keyboard = std::make_unique<ScriptedKeyboard>();
    auto display = std::make_unique<MemoryDisplay>();
    auto speaker = std::make_unique<RecordingSpeaker>();
    // The pointers are taken before the moves below, which leave the local owners empty.
    t.Clock = clock.get();
    t.Keyboard = keyboard.get();
    t.Display = display.get();
    t.Speaker = speaker.get();
    m.Clock = std::move(clock);
    m.Keyboard = std::move(keyboard);
    m.Display = std::move(display);
    m.Speaker = std::move(speaker);
    for (int i = 0; i < 4; i++) {
        if (i < ports) {
            auto port = std::make_unique<SerialDouble>();
            t.Com[i] = port.get();
            m.Serial[i] = std::move(port);
        } else {
            t.Com[i] = nullptr;
            m.Serial[i].reset();
        }
    }
    m.Snapshot.reset();
    m.Spy.reset();
    m.TestMode = true;
    // Started last, once the new doubles are in place.
    Pc::StartFirmware();
    Pc::StartConsole();
    return t;
}

// A cell is two bytes, character then attribute: column 80 of row 25 is at (24 * 80 + 79) * 2 =
// 3998.
uint8_t ScreenChar(int col, int row) {
    return Pc::ReadMemoryByte(Pc::ColourTextSegment, uint16_t(((row - 1) * 80 + (col - 1)) * 2));
}

uint8_t ScreenAttr(int col, int row) {
    return Pc::ReadMemoryByte(Pc::ColourTextSegment,
                              uint16_t(((row - 1) * 80 + (col - 1)) * 2 + 1));
}

std::string ScreenRowText(int row) {
    std::string s;
    for (int c = 1; c <= 80; c++)
        s.push_back(char(ScreenChar(c, row)));
    return s;
}

} // namespace Platform::Testing
