// The PC's register file and software interrupts. Intr(vector, regs) calls the
// handler in the table for that vector; the firmware fills the table so the
// machine answers like a VGA PC on plain DOS, and a test may swap one handler
// to play another machine.
#pragma once
#include <bit>
#include <cstdint>

namespace Platform::Pc {

struct Registers {
    union {
        uint16_t AX;
        struct {
            uint8_t AL, AH;
        };
    };
    union {
        uint16_t BX;
        struct {
            uint8_t BL, BH;
        };
    };
    union {
        uint16_t CX;
        struct {
            uint8_t CL, CH;
        };
    };
    union {
        uint16_t DX;
        struct {
            uint8_t DL, DH;
        };
    };
    uint16_t SI, DI, BP, DS, ES, Flags;
    Registers() : AX(0), BX(0), CX(0), DX(0), SI(0), DI(0), BP(0), DS(0), ES(0), Flags(0) {}
};

// AL and AH name the low and the high byte of AX (and so on for BX, CX, DX)
// only where the low byte of a word comes first in memory, as on the PC.
static_assert(std::endian::native == std::endian::little,
              "Registers lays AL before AH: a little-endian host is needed");

constexpr uint16_t CarryFlag = 0x0001;
constexpr uint16_t ZeroFlag = 0x0040;

using IntHandler = void (*)(Registers &);

// Calls the handler for vector; a vector without one leaves the registers as they were.
void Intr(uint8_t vector, Registers &regs);
// Puts h in the table for vector and returns the handler it replaces.
IntHandler SetIntHandler(uint8_t vector, IntHandler h);

// Replaces one handler for the lifetime of the guard (tests).
struct IntHandlerOverride {
    uint8_t Vector;
    IntHandler Saved;
    IntHandlerOverride(uint8_t vector, IntHandler h)
        : Vector(vector), Saved(SetIntHandler(vector, h)) {}
    ~IntHandlerOverride() { SetIntHandler(Vector, Saved); }
    IntHandlerOverride(const IntHandlerOverride &) = delete;
    IntHandlerOverride &operator=(const IntHandlerOverride &) = delete;
};

} // namespace Platform::Pc
