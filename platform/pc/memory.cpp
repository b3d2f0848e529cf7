#include "platform/pc/memory.h"
#include <cstring>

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
    return ((uint32_t(segment) << 4) + offset) & (MemorySize - 1);
}

uint8_t ReadMemoryByte(uint16_t segment, uint16_t offset) {
    return Image[LinearAddress(segment, offset)];
}

uint16_t ReadMemoryWord(uint16_t segment, uint16_t offset) {
    uint32_t a = LinearAddress(segment, offset);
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

void ReadMemory(uint16_t segment, uint16_t offset, uint8_t *dest, size_t count) {
    uint32_t a = LinearAddress(segment, offset);
    for (size_t i = 0; i < count; i++)
        dest[i] = Image[(a + i) & (MemorySize - 1)];
}

void WriteMemory(uint16_t segment, uint16_t offset, const uint8_t *src, size_t count) {
    uint32_t a = LinearAddress(segment, offset);
    for (size_t i = 0; i < count; i++)
        Store((a + i) & (MemorySize - 1), src[i]);
}

namespace {
inline bool TouchesVideo(uint32_t start, size_t count) {
    return start < VideoEnd && start + count > VideoStart;
}
} // namespace

void MoveMemoryLinear(uint32_t dest, uint32_t src, size_t count) {
    dest &= MemorySize - 1;
    src &= MemorySize - 1;
    if (count <= MemorySize && dest + count <= MemorySize && src + count <= MemorySize) {
        std::memmove(Image + dest, Image + src, count);
        if (TouchesVideo(dest, count)) VideoWrites++;
        return;
    }
    // A range that wraps: byte by byte, in the direction that keeps overlaps right.
    if (dest <= src) {
        for (size_t i = 0; i < count; i++)
            Store((dest + i) & (MemorySize - 1), Image[(src + i) & (MemorySize - 1)]);
    } else {
        for (size_t i = count; i-- > 0;)
            Store((dest + i) & (MemorySize - 1), Image[(src + i) & (MemorySize - 1)]);
    }
}

void FillMemoryWordsLinear(uint32_t dest, uint16_t value, size_t count) {
    dest &= MemorySize - 1;
    if (count <= MemorySize / 2 && dest + count * 2 <= MemorySize) {
        uint8_t *p = Image + dest;
        for (size_t i = 0; i < count; i++) {
            p[2 * i] = uint8_t(value);
            p[2 * i + 1] = uint8_t(value >> 8);
        }
        if (TouchesVideo(dest, count * 2)) VideoWrites++;
        return;
    }
    for (size_t i = 0; i < count * 2; i++)
        Store((dest + i) & (MemorySize - 1), uint8_t(i % 2 ? value >> 8 : value));
}

void ClearMemory() {
    for (auto &b : Image)
        b = 0;
    VideoWrites++;
}

const uint8_t *ColourTextPage() {
    return Image + 0xB8000;
}
uint64_t VideoWriteCount() {
    return VideoWrites;
}

} // namespace Platform
