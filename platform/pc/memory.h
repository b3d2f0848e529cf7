// The real-mode memory image: 1 MiB addressed by segment:offset. Every
// address is reduced to 20 bits (as on an 8086), so no access can leave the
// image whatever a caller passes.
#pragma once
#include <cstddef>
#include <cstdint>

namespace Platform::Pc {

constexpr uint32_t MemorySize = 0x100000;
constexpr uint16_t ColourTextSegment = 0xB800;
constexpr uint16_t MonoTextSegment = 0xB000;
constexpr uint16_t BiosDataSegment = 0x0040;

// Content the firmware gives a page (4 KiB) of the image without writing it
// yet: Fill writes the page's bytes (page points at them, linear is the
// page's address) before the first write to any byte of it; until then Byte
// answers a read of one (at linear), so a page only read costs no memory. A
// page so filled counts as no video write: its content was there all along.
struct PageContent {
    void (*Fill)(uint8_t *page, uint32_t linear);
    uint8_t (*Byte)(uint32_t linear);
};
// Gives pages pages from linear on (reduced to 20 bits, rounded down to a
// page) the content (kept by address). Up to 7 different contents; pages
// below MemoryImage::DeferredFrom are written at once.
void DeferFill(uint32_t linear, uint32_t pages, const PageContent &content);

// The image and its video write counter, for the accessors below, which are
// inline because the console and the screen use them for every cell.
namespace MemoryImage {
// In a section of its own: a large object the build lays out after the
// small variables (see the door's link options) would be reached by slower
// far addressing, and the image is reached for every cell.
[[gnu::section(".bss.image")]] extern uint8_t Bytes[MemorySize];
extern uint64_t VideoWrites;
constexpr uint32_t PageShift = 12, PageCount = MemorySize >> PageShift;
// Per page: 0, or the number of the content still due on it (DeferFill).
extern uint8_t Deferred[PageCount];
// Pages below this one are never deferred (the firmware defers only text
// pages 1-7 and the BIOS segment), so the accessors look no further for them:
// the vectors, the BIOS data and the text page shown cost one compare.
constexpr uint32_t DeferredFrom = 0xB9000;
void Settle(uint32_t linear);
uint8_t PeekSlowly(uint32_t linear);
// Makes the byte at linear (0 .. MemorySize-1) hold its content.
inline void Ready(uint32_t linear) {
    if (linear >= DeferredFrom) [[unlikely]]
        Settle(linear);
}
// The byte at linear (0 .. MemorySize-1), writing nothing.
inline uint8_t Peek(uint32_t linear) {
    if (linear >= DeferredFrom) [[unlikely]]
        return PeekSlowly(linear);
    return Bytes[linear];
}
constexpr uint32_t VideoStart = 0xB0000, VideoEnd = 0xC0000;
inline bool InVideo(uint32_t linear) {
    return linear - VideoStart < VideoEnd - VideoStart;
}
inline void Store(uint32_t linear, uint8_t value) {
    Ready(linear);
    Bytes[linear] = value;
    if (InVideo(linear)) VideoWrites++;
}
} // namespace MemoryImage

inline uint32_t LinearAddress(uint16_t segment, uint16_t offset) {
    return ((uint32_t(segment) << 4) + offset) & (MemorySize - 1);
}

inline uint8_t ReadMemoryByte(uint16_t segment, uint16_t offset) {
    return MemoryImage::Peek(LinearAddress(segment, offset));
}

inline uint16_t ReadMemoryWord(uint16_t segment, uint16_t offset) {
    uint32_t a = LinearAddress(segment, offset), b = (a + 1) & (MemorySize - 1);
    return uint16_t(MemoryImage::Peek(a) | (MemoryImage::Peek(b) << 8));
}

inline void WriteMemoryByte(uint16_t segment, uint16_t offset, uint8_t value) {
    MemoryImage::Store(LinearAddress(segment, offset), value);
}

// A word at a linear address (reduced to 20 bits), low byte first.
inline void WriteMemoryWordLinear(uint32_t linear, uint16_t value) {
    using namespace MemoryImage;
    uint32_t a = linear & (MemorySize - 1);
    if (a < MemorySize - 1) { // both bytes in one store, counted once
        if (a + 1 >= DeferredFrom) [[unlikely]] {
            Settle(a);
            Settle(a + 1);
        }
        Bytes[a] = uint8_t(value);
        Bytes[a + 1] = uint8_t(value >> 8);
        if (a + 1 - VideoStart <= VideoEnd - VideoStart) VideoWrites++; // a byte in video memory
        return;
    }
    Store(a, uint8_t(value));
    Store(0, uint8_t(value >> 8));
}

inline void WriteMemoryWord(uint16_t segment, uint16_t offset, uint16_t value) {
    WriteMemoryWordLinear(LinearAddress(segment, offset), value);
}
// Copies count bytes starting at segment:offset (addresses wrap at 1 MiB).
void ReadMemory(uint16_t segment, uint16_t offset, uint8_t *dest, size_t count);
// Block moves for the video BIOS: count bytes from src to dest (linear
// addresses, overlapping ranges allowed), and count copies of a 16-bit word
// from dest on. Addresses wrap at 1 MiB.
void MoveMemoryLinear(uint32_t dest, uint32_t src, size_t count);
void FillMemoryWordsLinear(uint32_t dest, uint16_t value, size_t count);
// Zeroes the image (and drops every fill still due).
void ClearMemory();
// The 4,000 bytes of page 0 of colour text memory (B800:0000), for display
// devices; and a counter that changes whenever any byte of B000-BFFF is written.
const uint8_t *ColourTextPage();
uint64_t VideoWriteCount();

} // namespace Platform::Pc
