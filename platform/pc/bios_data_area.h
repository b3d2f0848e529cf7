// The BIOS data area at segment 0040h: where the firmware keeps the machine's
// state that programs read directly. Every module that reads or writes it
// names the offsets from here.
#pragma once
#include "platform/pc/memory.h"
#include <cstdint>

namespace Platform::Pc {

constexpr uint16_t BdaComBase = 0x00;     // four words: I/O base of COM1-COM4
constexpr uint16_t BdaEquipment = 0x10;   // word: equipment list
constexpr uint16_t BdaMemoryKb = 0x13;    // word: conventional memory in KB
constexpr uint16_t BdaVideoMode = 0x49;   // byte
constexpr uint16_t BdaColumns = 0x4A;     // word
constexpr uint16_t BdaPageSize = 0x4C;    // word: bytes per display page
constexpr uint16_t BdaPageStart = 0x4E;   // word: offset of the active page
constexpr uint16_t BdaCursorPos = 0x50;   // eight words: column, row of pages 0-7 (0-based)
constexpr uint16_t BdaCursorShape = 0x60; // word: end line, start line
constexpr uint16_t BdaActivePage = 0x62;  // byte
constexpr uint16_t BdaCrtcPort = 0x63;    // word
constexpr uint16_t BdaRowsMinus1 = 0x84;  // byte: text rows on screen, minus one
constexpr uint16_t BdaCharHeight = 0x85;  // word: scan lines per character

// Column and row of page 0's cursor.
constexpr uint16_t BdaCursorCol = BdaCursorPos;
constexpr uint16_t BdaCursorRow = BdaCursorPos + 1;

// The text video segment of a BIOS video mode: B000h for monochrome mode 7,
// B800h for every other.
constexpr uint16_t TextSegmentForMode(uint8_t mode) {
    return mode == 7 ? MonoTextSegment : ColourTextSegment;
}

} // namespace Platform::Pc
