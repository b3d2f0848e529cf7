// The image lies in zero-filled memory that the kernel gives a page only when
// it is first written, so a session pays for the few pages it touches (the
// vectors and BIOS data, text memory, the BIOS's entry points), not for the
// whole megabyte. Clearing it hands the pages back. It is aligned to pages so
// that no other variable shares one of its pages.
#include "platform/pc/memory.h"
#include <cstring>
#include <sys/mman.h>

namespace Platform {

// The PC's memory image, one per process: every module reads and writes it by
// address, as a real-mode program does.
alignas(4096) uint8_t MemoryImage::Bytes[MemorySize];
uint64_t MemoryImage::VideoWrites = 0;

namespace {
using MemoryImage::Bytes;
using MemoryImage::InVideo;
using MemoryImage::Store;
using MemoryImage::VideoEnd;
using MemoryImage::VideoStart;
using MemoryImage::VideoWrites;
uint8_t *const Image = Bytes;
} // namespace

void ReadMemory(uint16_t segment, uint16_t offset, uint8_t *dest, size_t count) {
    uint32_t a = LinearAddress(segment, offset);
    for (size_t i = 0; i < count; i++)
        dest[i] = Image[(a + i) & (MemorySize - 1)];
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
        // The first word, then what is filled copied onto what follows,
        // twice as much each time.
        uint8_t *p = Image + dest;
        size_t total = count * 2, done = 2;
        if (count > 0) {
            p[0] = uint8_t(value);
            p[1] = uint8_t(value >> 8);
        }
        while (done < total) {
            size_t n = done < total - done ? done : total - done;
            std::memcpy(p + done, p, n);
            done += n;
        }
        if (TouchesVideo(dest, count * 2)) VideoWrites++;
        return;
    }
    for (size_t i = 0; i < count * 2; i++)
        Store((dest + i) & (MemorySize - 1), uint8_t(i % 2 ? value >> 8 : value));
}

void ClearMemory() {
    // The pages go back to the kernel and read as zeroes when next touched.
    if (madvise(Image, MemorySize, MADV_DONTNEED) != 0) std::memset(Image, 0, MemorySize);
    VideoWrites++;
}

const uint8_t *ColourTextPage() {
    return Image + 0xB8000;
}
uint64_t VideoWriteCount() {
    return VideoWrites;
}

} // namespace Platform
