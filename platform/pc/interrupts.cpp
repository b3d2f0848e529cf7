/*
 * Dispatches software interrupts through a 256-entry table, which a uint8_t vector cannot index
 * out of range.
 */
#include "platform/pc/interrupts.h"

namespace Platform {

namespace {
IntHandler Table[256] = {};
}

void Intr(uint8_t vector, Registers &regs) {
    if (Table[vector]) Table[vector](regs);
}

IntHandler SetIntHandler(uint8_t vector, IntHandler h) {
    IntHandler old = Table[vector];
    Table[vector] = h;
    return old;
}

} // namespace Platform
