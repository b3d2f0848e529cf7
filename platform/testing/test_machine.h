// Test doubles for every device, and a machine built of them: memory-only
// display, scripted keyboard, byte-queue serial ports with a carrier flag, a
// speaker that records (time, frequency) and a virtual clock that Delay and
// the test advance.
#pragma once
#include "platform/pc/devices.h"
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Platform::Testing {

struct VirtualClock : Pc::ClockDevice {
    Pc::TimeOfDay Time{10, 0, 0, 0};
    uint64_t Ms = 0;
    // Time that passes on every idle wait: at most AdvanceOnWaitMs (as if
    // something woke it), or, with WaitsRunOut, all the wait may last (no
    // input ever comes).
    int AdvanceOnWaitMs = 0;
    bool WaitsRunOut = false;
    uint64_t Waits = 0;
    Pc::DateAndTime Date; // the calendar day; its time of day is Time
    Pc::TimeOfDay Now() override { return Time; }
    Pc::DateAndTime Today() override {
        Pc::DateAndTime d = Date;
        d.Hour = uint8_t(Time.Hour);
        d.Minute = uint8_t(Time.Minute);
        d.Second = uint8_t(Time.Second);
        return d;
    }
    uint64_t MonotonicMs() override { return Ms; }
    void Sleep(uint32_t ms) override { Advance(ms); }
    void WaitInput(int ms, const int *, int) override;
    void Advance(uint64_t ms); // moves the time of day on, wrapping at midnight
    void SetDate(int year, int month, int day) {
        Date.Year = uint16_t(year);
        Date.Month = uint8_t(month);
        Date.Day = uint8_t(day);
    }
    void SetTime(int h, int m, int s, int hs = 0) {
        Time = Pc::TimeOfDay{uint16_t(h), uint16_t(m), uint16_t(s), uint16_t(hs)};
    }
};

struct ScriptedKeyboard : Pc::KeyboardDevice {
    std::deque<Pc::KeyEvent> Keys;
    void Type(std::string_view text); // plain keys
    void PressExtended(uint8_t scan) { Keys.push_back(Pc::KeyEvent{0, scan, false}); }
    void PressBreak() { Keys.push_back(Pc::KeyEvent{3, 0x2E, true}); }
    bool PollKey(Pc::KeyEvent &key) override;
};

struct SerialDouble : Pc::SerialDevice {
    std::deque<uint8_t> Incoming; // bytes the caller typed
    std::string Sent;             // every byte the program sent
    bool CarrierOn = true;
    uint64_t StatusCalls = 0, ReceiveCalls = 0;
    bool DataReady() override { return !Incoming.empty(); }
    uint8_t Receive() override;
    bool Send(uint8_t b) override {
        Sent.push_back(char(b));
        return true;
    }
    bool Carrier() override { return CarrierOn; }
    void Type(std::string_view text) { Incoming.insert(Incoming.end(), text.begin(), text.end()); }
};

struct RecordingSpeaker : Pc::SpeakerDevice {
    struct Event {
        uint64_t AtMs;
        uint16_t Hz; // 0 = off
    };
    std::vector<Event> Events;
    void SetTone(uint16_t hz, uint64_t atMs) override { Events.push_back({atMs, hz}); }
};

struct MemoryDisplay : Pc::DisplayDevice {
    uint64_t Flushes = 0, Bells = 0;
    uint8_t Last[4000] = {};
    uint8_t CursorCol = 0, CursorRow = 0;
    void Present(const Pc::ScreenPicture &p) override;
    void Bell() override { Bells++; }
};

struct TestMachine {
    VirtualClock *Clock;
    ScriptedKeyboard *Keyboard;
    MemoryDisplay *Display;
    SerialDouble *Com[4]; // nullptr where no device is attached
    RecordingSpeaker *Speaker;
};

// Builds a fresh test machine (doubles wired in, the platform's state reset:
// exit hooks, timeline, keyboard buffer, display flushes, exit notice,
// arguments; memory cleared, firmware and console started) and returns its
// devices.
// ports: how many serial doubles to attach, from COM1 on.
TestMachine &StartTestMachine(int ports = 1);

// Text of screen row (1-based, 80 characters) and one cell's attribute,
// read from colour text memory.
std::string ScreenRowText(int row);
uint8_t ScreenAttr(int col, int row);
uint8_t ScreenChar(int col, int row);

} // namespace Platform::Testing
