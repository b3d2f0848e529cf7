// The screen a door publishes for the sysop's spy: the one description of
// the file, seen by the publishing door (platform/host/host_spy.cpp) and by
// the spy (spy/).
//
// With BRIMLET_SPY=DIR/NAME a door keeps DIR/NAME.screen for as long as it
// runs: the header below, then the 80x25 cells exactly as BRIMLET_SNAPSHOT
// holds them (character, then attribute, row 1 first), then the node's name
// the door published under (so a file renamed or linked to another name is
// known for what it is; a file without a name is taken under any). The door holds a
// POSIX write lock on the file (fcntl F_SETLK) while it runs, so the lock
// goes away with the door however it ends, kill -9 included; the spy tests
// it with F_GETLK and never takes it.
//
// The door rewrites the file in place at every display flush that changed the
// cells or the cursor, as a sequence lock: it makes the sequence number odd,
// writes the rest, then makes it even again (three small writes, no new file,
// so a publication costs the door a few microseconds). A reader takes a
// copy only when the sequence number was the same even value before and
// after it read the rest. The last screen stays in the file after the door
// has ended.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace Platform::SpyFormat {

constexpr char Magic[8] = {'B', 'R', 'I', 'M', 'S', 'P', 'Y', '1'};
constexpr size_t HeaderBytes = 24;
constexpr size_t CellBytes = 4000;                    // 80 x 25 x (character, attribute)
constexpr size_t FileBytes = HeaderBytes + CellBytes; // without the name
constexpr size_t MaxNameBytes = 255;
constexpr const char *ScreenSuffix = ".screen";
constexpr off_t SequenceAt = 8;

// Header, little-endian:
//   0  8 bytes  Magic
//   8  uint32   sequence number: odd while the door writes, even when whole
//  12  uint32   the door's process id
//  16  uint8    cursor column (1-80), uint8 cursor row (1-25)
//  18  uint8    the name's length in bytes (0: none), after the cells
//  19  1 byte   reserved, 0
//  20  uint32   when the door started, in seconds since 1970 (0: not said)
// The file is FileBytes long, and the name's length more.
struct Screen {
    uint32_t Sequence = 0;
    uint32_t Pid = 0;
    uint8_t CursorCol = 1, CursorRow = 1;
    uint32_t Started = 0;
    uint8_t Cells[CellBytes] = {};
    uint8_t NameLength = 0;
    char Name[MaxNameBytes] = {};
};

// Sets the name the screen is published under (false when it is too long).
inline bool SetName(Screen &s, const char *name, size_t length) {
    if (length > MaxNameBytes) return false;
    std::memcpy(s.Name, name, length);
    s.NameLength = uint8_t(length);
    return true;
}

inline void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint32_t GetLe32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void EncodeScreen(const Screen &s, uint8_t out[FileBytes]) {
    std::memset(out, 0, HeaderBytes);
    std::memcpy(out, Magic, sizeof Magic);
    PutLe32(out + 8, s.Sequence);
    PutLe32(out + 12, s.Pid);
    out[16] = s.CursorCol;
    out[17] = s.CursorRow;
    out[18] = s.NameLength;
    PutLe32(out + 20, s.Started);
    std::memcpy(out + HeaderBytes, s.Cells, CellBytes);
}

// The header and cells, as EncodeScreen; then the name in the bytes after
// them: FileBytes + s.NameLength in all.
inline void EncodeScreenAndName(const Screen &s, uint8_t out[FileBytes + MaxNameBytes]) {
    EncodeScreen(s, out);
    std::memcpy(out + FileBytes, s.Name, s.NameLength);
}

// False unless data is a whole published screen.
inline bool DecodeScreen(const uint8_t *data, size_t size, Screen &s) {
    if (size < FileBytes || std::memcmp(data, Magic, sizeof Magic) != 0) return false;
    if (size != FileBytes + data[18]) return false;
    s.Sequence = GetLe32(data + 8);
    s.Pid = GetLe32(data + 12);
    s.CursorCol = data[16];
    s.CursorRow = data[17];
    s.Started = GetLe32(data + 20);
    std::memcpy(s.Cells, data + HeaderBytes, CellBytes);
    s.NameLength = data[18];
    std::memcpy(s.Name, data + FileBytes, s.NameLength);
    return true;
}

// The door's side: writes s (whose Sequence is even) into the open file fd
// as a sequence lock. False when a write failed.
inline bool WriteScreen(int fd, Screen &s) {
    uint8_t data[FileBytes + MaxNameBytes];
    uint8_t odd[4];
    PutLe32(odd, s.Sequence + 1);
    s.Sequence += 2;
    EncodeScreenAndName(s, data);
    bool ok = pwrite(fd, odd, 4, SequenceAt) == 4;
    std::atomic_thread_fence(std::memory_order_release);
    const off_t rest = SequenceAt + 4;
    const size_t size = FileBytes + s.NameLength;
    ok = ok && pwrite(fd, data, SequenceAt, 0) == SequenceAt &&
         pwrite(fd, data + rest, size - rest, rest) == ssize_t(size - rest);
    std::atomic_thread_fence(std::memory_order_release);
    return ok && pwrite(fd, data + SequenceAt, 4, SequenceAt) == 4;
}

enum class ReadResult { Whole, Busy, NotAScreen, Failed };

// The spy's side: one whole copy of the screen in fd, or Busy when the door
// was writing it (try again a moment later).
inline ReadResult ReadScreen(int fd, Screen &s) {
    uint8_t before[4], after[4], data[FileBytes + MaxNameBytes + 1];
    if (pread(fd, before, 4, SequenceAt) != 4) {
        ssize_t n = pread(fd, data, sizeof data, 0);
        return n < 0 ? ReadResult::Failed : ReadResult::NotAScreen;
    }
    if (GetLe32(before) & 1) return ReadResult::Busy;
    std::atomic_thread_fence(std::memory_order_acquire);
    ssize_t n = pread(fd, data, sizeof data, 0);
    if (n < 0) return ReadResult::Failed;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (pread(fd, after, 4, SequenceAt) != 4) return ReadResult::NotAScreen;
    if (!DecodeScreen(data, size_t(n), s)) return ReadResult::NotAScreen;
    if (memcmp(before, after, 4) != 0 || s.Sequence != GetLe32(before)) return ReadResult::Busy;
    return ReadResult::Whole;
}

} // namespace Platform::SpyFormat
