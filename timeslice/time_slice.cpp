// TimeSlice: which multitasker the door runs under, found once at start, and
// the way that multitasker wants an idle program to give its time back.
#include "timeslice/time_slice.h"
#include "platform/pc/interrupts.h"
#include "platform/pc/memory.h"
#include <cstring>

namespace TimeSlice {

// The multitasker found at start-up, never revised: the module's state, kept
// at namespace scope.
uint8_t MultitaskerCode = 0;

namespace {

using Platform::Pc::Registers;

enum : uint8_t {
    PlainDos = 0,
    DesqView = 1,
    TopView = 2,
    Os2 = 3,
    WindowsEnhanced = 4,
    DoubleDos = 5,
    WindowsStandard = 6,
    TaskSwitcher = 7,
    MultiDosPlus = 8,
    Answers0798 = 9,
    DosVersion30 = 10,
};

constexpr uint8_t BiosServices = 0x15, DosCall = 0x21, DosIdle = 0x28, Multiplex = 0x2F,
                  DoubleDosCall = 0xF4;

Registers Call(uint8_t vector, Registers regs) {
    Platform::Pc::Intr(vector, regs);
    return regs;
}

Registers WithAX(uint16_t ax) {
    Registers r;
    r.AX = ax;
    return r;
}

// DESQview 2.26 or later answers the date call with its version in BX.
bool IsDesqView() {
    Registers r = WithAX(0x2B01);
    r.CX = 0x4445;
    r.DX = 0x5351;
    r = Call(DosCall, r);
    return r.AL != 0xFF && r.BX >= 0x021A;
}

bool IsTopView() {
    Registers r = WithAX(0x1022);
    r.BX = 0;
    return Call(BiosServices, r).BX != 0;
}

uint8_t DosMajorVersion() {
    return Call(DosCall, WithAX(0x3000)).AL;
}

bool IsWindowsEnhanced() {
    uint8_t al = Call(Multiplex, WithAX(0x1600)).AL;
    return al != 0x00 && al != 0x01 && al != 0x80 && al != 0xFF;
}

bool IsDoubleDos() {
    uint8_t al = Call(DosCall, WithAX(0xF400)).AL;
    return al == 0x01 || al == 0x02;
}

bool IsWindowsStandard() {
    return Call(Multiplex, WithAX(0x4680)).AX == 0;
}

bool IsTaskSwitcher() {
    Registers r = WithAX(0x4B02);
    r.BX = 0;
    r.ES = 0;
    r.DI = 0;
    r = Call(Multiplex, r);
    return r.AX == 0 && (r.ES != 0 || r.DI != 0);
}

// MultiDOS Plus leaves its name in the five bytes just before its INT 21h
// entry. The pointer to them is normalised (offset 0-15), so an entry offset
// below 5 reaches back into the previous paragraph instead of wrapping round
// its own segment.
bool HasMultiDosSignature() {
    Registers r = WithAX(0x3521);
    r = Call(DosCall, r);
    uint32_t linear = (uint32_t(r.ES) * 16 + r.BX - 5) & (Platform::Pc::MemorySize - 1);
    uint8_t bytes[5];
    Platform::Pc::ReadMemory(uint16_t(linear / 16), uint16_t(linear % 16), bytes, sizeof bytes);
    return std::memcmp(bytes, "MDOS+", 5) == 0;
}

bool Answers0798Call() {
    return Call(BiosServices, WithAX(0x0000)).DX == 0x0798;
}

uint8_t Detect() {
    if (IsDesqView()) return DesqView;
    if (IsTopView()) return TopView;
    if (DosMajorVersion() == 20) return Os2;
    if (IsWindowsEnhanced()) return WindowsEnhanced;
    if (IsDoubleDos()) return DoubleDos;
    if (IsWindowsStandard()) return WindowsStandard;
    if (IsTaskSwitcher()) return TaskSwitcher;
    if (HasMultiDosSignature()) return MultiDosPlus;
    if (Answers0798Call()) return Answers0798;
    if (DosMajorVersion() == 30) return DosVersion30;
    return PlainDos;
}

} // namespace

void DetectMultitasker() {
    MultitaskerCode = Detect();
}

void ReleaseTimeSlice() {
    switch (MultitaskerCode) {
    case DesqView: Call(BiosServices, WithAX(0x1000)); break;
    case TopView:
        Call(BiosServices, WithAX(0x101A));
        Call(BiosServices, WithAX(0x1000));
        Call(BiosServices, WithAX(0x1025));
        break;
    // A DOS session that reports major version 30 is a newer OS/2, which takes
    // the same idle call as an OS/2 2.x session; without it the door would
    // spin at full speed while it waits.
    case Os2:
    case WindowsEnhanced:
    case DosVersion30: Call(Multiplex, WithAX(0x1680)); break;
    case DoubleDos: Call(DoubleDosCall, Registers{}); break;
    case MultiDosPlus: Call(BiosServices, WithAX(0x0000)); break;
    default: Call(DosIdle, Registers{}); break;
    }
}

} // namespace TimeSlice
