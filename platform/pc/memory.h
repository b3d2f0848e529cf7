// The real-mode memory image: 1 MiB addressed by segment:offset. Every
// address is reduced to 20 bits (as on an 8086), so no access can leave the
// image whatever a caller passes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Platform {

constexpr uint32_t MemorySize = 0x100000;
constexpr uint16_t ColourTextSegment = 0xB800;
constexpr uint16_t MonoTextSegment = 0xB000;
constexpr uint16_t BiosDataSegment = 0x0040;

uint32_t LinearAddress(uint16_t segment, uint16_t offset);
uint8_t ReadMemoryByte(uint16_t segment, uint16_t offset);
uint16_t ReadMemoryWord(uint16_t segment, uint16_t offset);
void WriteMemoryByte(uint16_t segment, uint16_t offset, uint8_t value);
void WriteMemoryWord(uint16_t segment, uint16_t offset, uint16_t value);
// Copies count bytes starting at segment:offset (addresses wrap at 1 MiB).
void ReadMemory(uint16_t segment, uint16_t offset, uint8_t *dest, size_t count);
void WriteMemory(uint16_t segment, uint16_t offset, const uint8_t *src, size_t count);
// Block moves for the video BIOS: count bytes from src to dest (linear
// addresses, overlapping ranges allowed), and count copies of a 16-bit word
// from dest on. Addresses wrap at 1 MiB.
void MoveMemoryLinear(uint32_t dest, uint32_t src, size_t count);
void FillMemoryWordsLinear(uint32_t dest, uint16_t value, size_t count);
// Zeroes the image.
void ClearMemory();
// The 4,000 bytes of page 0 of colour text memory (B800:0000), for display
// devices; and a counter that changes whenever any byte of B000-BFFF is written.
const uint8_t *ColourTextPage();
uint64_t VideoWriteCount();

} // namespace Platform
