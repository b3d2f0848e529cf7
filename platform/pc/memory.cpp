// The image lies in zero-filled memory that the kernel gives a page only when
// it is first written, so a session pays for the few pages it touches (the
// vectors and BIOS data, text memory, the BIOS's entry points), not for the
// whole megabyte. Clearing it hands the pages back. It is aligned to pages so
// that no other variable shares one of its pages. Content the firmware gives
// pages that a session may never use (text pages beyond the first, the BIOS
// segment) is written only when a page is first read or written.
#include "platform/pc/memory.h"
#include <cstring>
#include <sys/mman.h>

namespace Platform::Pc {

// The PC's memory image, one per process: every module reads and writes it by
// address, as a real-mode program does.
alignas(4096) [[gnu::section(".bss.image")]] uint8_t MemoryImage::Bytes[MemorySize];
uint64_t MemoryImage::VideoWrites = 0;
uint8_t MemoryImage::Deferred[PageCount];

namespace {
constexpr int FillSlots = 8; // slot 0 means "none"
const PageContent *Fills[FillSlots];
int DeferredPages = 0; // pages with a fill still due
using MemoryImage::Bytes;
using MemoryImage::InVideo;
using MemoryImage::Store;
using MemoryImage::VideoEnd;
using MemoryImage::VideoStart;
using MemoryImage::VideoWrites;
uint8_t *const Image = Bytes;

void RunFill(uint32_t page) {
    uint8_t n = MemoryImage::Deferred[page];
    MemoryImage::Deferred[page] = 0;
    DeferredPages--;
    Fills[n]->Fill(Image + (page << MemoryImage::PageShift), page << MemoryImage::PageShift);
}

// Settles every page that a range of count bytes from start (wrapping at
// 1 MiB) touches.
void SettleRange(uint32_t start, size_t count) {
    if (DeferredPages == 0 || count == 0) return;
    if ((start & (MemorySize - 1)) + count <= MemoryImage::DeferredFrom) return;
    using MemoryImage::PageCount;
    using MemoryImage::PageShift;
    uint32_t first = (start & (MemorySize - 1)) >> PageShift;
    size_t pages = count >= MemorySize
                       ? PageCount
                       : (((start & (MemorySize - 1)) + count - 1) >> PageShift) - first + 1;
    if (pages > PageCount) pages = PageCount;
    for (size_t i = 0; i < pages; i++) {
        uint32_t page = uint32_t((first + i) % PageCount);
        if (MemoryImage::Deferred[page]) RunFill(page);
    }
}
} // namespace

void MemoryImage::Settle(uint32_t linear) {
    uint32_t page = (linear & (MemorySize - 1)) >> PageShift;
    if (Deferred[page]) RunFill(page);
}

uint8_t MemoryImage::PeekSlowly(uint32_t linear) {
    linear &= MemorySize - 1;
    uint8_t n = Deferred[linear >> PageShift];
    return n ? Fills[n]->Byte(linear) : Image[linear];
}

void DeferFill(uint32_t linear, uint32_t pages, const PageContent &content) {
    using MemoryImage::Deferred;
    using MemoryImage::PageCount;
    int n = 1;
    while (n < FillSlots && Fills[n] && Fills[n] != &content)
        n++;
    uint32_t first = (linear & (MemorySize - 1)) >> MemoryImage::PageShift;
    for (uint32_t i = 0; i < pages && i < PageCount; i++) {
        uint32_t page = (first + i) % PageCount;
        // What is due on the page comes first, as it would have been written first.
        if (Deferred[page]) RunFill(page);
        // No slot left, or a page the accessors take as written: the
        // content is written now.
        if (n == FillSlots || (page << MemoryImage::PageShift) < MemoryImage::DeferredFrom) {
            content.Fill(Image + (page << MemoryImage::PageShift), page << MemoryImage::PageShift);
            continue;
        }
        Fills[n] = &content;
        Deferred[page] = uint8_t(n);
        DeferredPages++;
    }
}

void ReadMemory(uint16_t segment, uint16_t offset, uint8_t *dest, size_t count) {
    uint32_t a = LinearAddress(segment, offset);
    if (DeferredPages == 0 || a + count <= MemoryImage::DeferredFrom) {
        for (size_t i = 0; i < count; i++)
            dest[i] = Image[(a + i) & (MemorySize - 1)];
        return;
    }
    for (size_t i = 0; i < count; i++)
        dest[i] = MemoryImage::Peek((a + i) & (MemorySize - 1));
}

namespace {
inline bool TouchesVideo(uint32_t start, size_t count) {
    return start < VideoEnd && start + count > VideoStart;
}
} // namespace

void MoveMemoryLinear(uint32_t dest, uint32_t src, size_t count) {
    dest &= MemorySize - 1;
    src &= MemorySize - 1;
    SettleRange(src, count);
    SettleRange(dest, count);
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
    SettleRange(dest, count >= MemorySize ? MemorySize : count * 2);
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
    std::memset(MemoryImage::Deferred, 0, sizeof MemoryImage::Deferred);
    for (const PageContent *&f : Fills)
        f = nullptr;
    DeferredPages = 0;
    VideoWrites++;
}

const uint8_t *ColourTextPage() {
    SettleRange(0xB8000, 4000);
    return Image + 0xB8000;
}
uint64_t VideoWriteCount() {
    return VideoWrites;
}

} // namespace Platform::Pc
