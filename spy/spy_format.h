// The screen a door publishes for the sysop's spy.
//
// With BRIMLET_SPY=DIR/NAME a door keeps two files in DIR while it runs:
//   NAME.screen  the local screen, replaced atomically (through the hidden
//                .NAME.screen.tmp) at every display flush that changed the
//                cells or the cursor: the header below, then the 80x25 cells
//                exactly as BRIMLET_SNAPSHOT holds them (character, then
//                attribute, row 1 first);
//   NAME.lock    holds the door's process id as text; the door holds a POSIX
//                write lock on it (fcntl F_SETLK) for as long as it runs, so
//                the lock goes away with the door however it ends, kill -9
//                included. The spy tests it with F_GETLK and never takes it.
// Both sides include this file; neither writes the other's files.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace SpyFormat {

constexpr char Magic[8] = {'B', 'R', 'I', 'M', 'S', 'P', 'Y', '1'};
constexpr size_t HeaderBytes = 24;
constexpr size_t CellBytes = 4000; // 80 x 25 x (character, attribute)
constexpr size_t FileBytes = HeaderBytes + CellBytes;
constexpr const char *ScreenSuffix = ".screen";
constexpr const char *LockSuffix = ".lock";

// Header, little-endian:
//   0  8 bytes  Magic
//   8  uint32   sequence number of the publication (1 for the first)
//  12  uint32   the door's process id
//  16  uint8    cursor column (1-80), uint8 cursor row (1-25)
//  18  6 bytes  reserved, 0
struct Screen {
    uint32_t Sequence = 0;
    uint32_t Pid = 0;
    uint8_t CursorCol = 1, CursorRow = 1;
    uint8_t Cells[CellBytes] = {};
};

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
    std::memcpy(out + HeaderBytes, s.Cells, CellBytes);
}

// False unless data is a whole published screen.
inline bool DecodeScreen(const uint8_t *data, size_t size, Screen &s) {
    if (size != FileBytes || std::memcmp(data, Magic, sizeof Magic) != 0) return false;
    s.Sequence = GetLe32(data + 8);
    s.Pid = GetLe32(data + 12);
    s.CursorCol = data[16];
    s.CursorRow = data[17];
    std::memcpy(s.Cells, data + HeaderBytes, CellBytes);
    return true;
}

} // namespace SpyFormat
