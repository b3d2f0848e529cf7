/*
 * Keeps the machine's memory as one flat byte array addressed by segment and offset. Reads index
 * it directly; byte, word and block writes share one helper that also counts stores into the video
 * range. The display flush compares that count with its last one to detect changed cells.
 */
#include "platform/memory.h"

namespace Platform {

namespace {
uint8_t Image[MemorySize];
uint64_t VideoWrites = 0;
constexpr uint32_t VideoStart = 0xB0000, VideoEnd = 0xC0000;

inline void Store(uint32_t linear, uint8_t value) {
    Image[linear] = value;
    if (linear >= VideoStart && linear < VideoEnd) VideoWrites++;
}
} // namespace

uint32_t LinearAddress(uint16_t segment, uint16_t offset) {
    // The mask wraps addresses correctly only while MemorySize is a power of two; B800h:0002h
    // gives B8002h.
    return ((uint32_t(segment) << 4) + offset) & (MemorySize - 1);
}

uint8_t ReadMemoryByte(uint16_t segment, uint16_t offset) {
    return Image[LinearAddress(segment, offset)];
}

uint16_t ReadMemoryWord(uint16_t segment, uint16_t offset) {
    uint32_t a = LinearAddress(segment, offset);
    // The second byte follows linearly, not within the segment: at 0000h:FFFFh it comes from
    // 10000h.
    return uint16_t(Image[a] | (Image[(a + 1) & (MemorySize - 1)] << 8));
}

void WriteMemoryByte(uint16_t segment, uint16_t offset, uint8_t value) {
    Store(LinearAddress(segment, offset), value);
}

void WriteMemoryWord(uint16_t segment, uint16_t offset, uint16_t value) {
    uint32_t a = LinearAddress(segment, offset);
    Store(a, uint8_t(value));
    Store((a + 1) & (MemorySize - 1), uint8_t(value >> 8));
}

void ReadMemory(uint16_t segment, uint16_t offset, uint8_t* dest, size_t count) {
    uint32_t a = LinearAddress(segment, offset);
    for (size_t i = 0; i < count; i++) dest[i] = Image[(a + i) & (MemorySize - 1)];
}

void WriteMemory(uint16_t segment, uint16_t offset, const uint8_t* src, size_t count) {
    uint32_t a = LinearAddress(segment, offset);
    for (size_t i = 0; i < count; i++) Store((a + i) & (MemorySize - 1), src[i]);
}

void ClearMemory() {
    for (auto& b : Image) b = 0;
    // The loop bypasses Store, so without this the display flush would miss the clearing.
    VideoWrites++;
}

const uint8_t* ColourTextPage() { return Image + 0xB8000; }
uint64_t VideoWriteCount() { return VideoWrites; }

} // namespace Platform
