#include "platform/pc/interrupts.h"

namespace Platform::Pc {

namespace {
// The PC's interrupt vector table, one per machine: the firmware fills it at
// start-up and a test replaces single handlers.
IntHandler Table[256] = {};
} // namespace

void Intr(uint8_t vector, Registers &regs) {
    if (Table[vector]) Table[vector](regs);
}

IntHandler SetIntHandler(uint8_t vector, IntHandler h) {
    IntHandler old = Table[vector];
    Table[vector] = h;
    return old;
}

} // namespace Platform::Pc
