// The machine's firmware: BIOS and DOS services behind the interrupt table.
// StartFirmware clears memory, fills the BIOS data area, the interrupt vector
// table and the handler table so the machine is a VGA PC in 80x25 colour text
// (mode 3) on plain DOS with no multitasker.
#pragma once
#include <cstdint>

namespace Platform::Pc {

void StartFirmware();

// Default handlers, exposed so a test override can delegate to them.
void VideoBios(struct Registers &regs);      // INT 10h
void EquipmentList(struct Registers &regs);  // INT 11h
void SerialBios(struct Registers &regs);     // INT 14h
void KeyboardBios(struct Registers &regs);   // INT 16h
void SystemServices(struct Registers &regs); // INT 15h
void DosServices(struct Registers &regs);    // INT 21h
void DosIdle(struct Registers &regs);        // INT 28h
void Multiplex(struct Registers &regs);      // INT 2Fh

// Line and modem status bits of INT 14h.
constexpr uint8_t LineDataReady = 0x01;
constexpr uint8_t LineTimeout = 0x80;
constexpr uint8_t ModemCarrier = 0x80;

} // namespace Platform::Pc
