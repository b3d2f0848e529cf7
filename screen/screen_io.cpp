// ScreenIO: what the local terminal emulator needs of the screen beyond the
// console layer: the adapter and screen size, single cells, and the window
// editing primitives (scroll, fill, insert and delete a character).
#include "screen/screen_io.h"
#include "platform/pc/bios_data_area.h"
#include "platform/pc/console.h"
#include "platform/pc/interrupts.h"
#include "platform/pc/memory.h"

namespace ScreenIO {

using Platform::Pc::CurrentAttr;
using Platform::Pc::Intr;
using Platform::Pc::Registers;
using Platform::Pc::TextWindow;

// What DetectDisplay found at start-up, read by everything that draws: the
// screen module's state, at namespace scope as each module keeps its own.
uint8_t AdapterClass = 8;
uint8_t ScreenColumns = 80;
uint8_t ScreenRows = 25;
FarAddress VideoBuffer{Platform::Pc::ColourTextSegment, 0};

namespace {

// Classes whose adapter shows monochrome text at B000h: MDA, EGA and VGA
// with a monochrome monitor, MCGA analog monochrome.
bool MonochromeClass(uint8_t c) {
    return c == 1 || c == 5 || c == 7 || c == 11;
}

bool DirectPath() {
    return Platform::Pc::DirectScreen && !Platform::Pc::SnowGuard;
}

// ((row - 1) x columns + (col - 1)) x 2 in unsigned 16-bit arithmetic.
uint16_t CellOffset(uint8_t col, uint8_t row) {
    uint16_t r = uint16_t(row - 1), c = uint16_t(col - 1);
    return uint16_t(uint16_t(uint16_t(r * ScreenColumns) + c) * 2);
}

uint16_t DirectAddress(uint8_t col, uint8_t row) {
    return uint16_t(VideoBuffer.Offset + CellOffset(col, row));
}

// The BIOS-path read or write of the cell under the cursor, the cursor being
// moved there and back.
uint16_t BiosCell(uint8_t col, uint8_t row, bool write, uint16_t cell) {
    uint8_t keptCol, keptRow;
    GetScreenCursor(keptCol, keptRow);
    SetScreenCursor(col, row);
    Registers r;
    if (write) {
        r.AH = 0x09;
        r.AL = uint8_t(cell);
        r.BL = uint8_t(cell >> 8);
        r.BH = 0;
        r.CX = 1;
    } else {
        r.AH = 0x08;
        r.BH = 0;
    }
    Intr(0x10, r);
    SetScreenCursor(keptCol, keptRow);
    return r.AX;
}

// Steps 1 and 2 of the rectangle operations: window-relative corners to
// screen coordinates in 8 bits, far corner clamped to the window.
void ToScreenRect(uint8_t &left, uint8_t &top, uint8_t &right, uint8_t &bottom) {
    uint8_t dx = uint8_t(TextWindow.Left - 1), dy = uint8_t(TextWindow.Top - 1);
    left = uint8_t(left + dx);
    top = uint8_t(top + dy);
    right = uint8_t(right + dx);
    bottom = uint8_t(bottom + dy);
    if (bottom > TextWindow.Bottom) bottom = TextWindow.Bottom;
    if (right > TextWindow.Right) right = TextWindow.Right;
}

void Scroll(uint8_t function, uint8_t left, uint8_t top, uint8_t right, uint8_t bottom,
            uint8_t lines) {
    ToScreenRect(left, top, right, bottom);
    // A far corner of 0 would reach the BIOS as 255 (0 - 1 in 8 bits), which
    // the BIOS reads as the screen's last row or column: the scroll would run
    // past the window onto the status bar. Such a rectangle is empty.
    if (bottom == 0 || right == 0) return;
    Registers r;
    r.AH = function;
    r.AL = lines;
    r.CH = uint8_t(top - 1);
    r.CL = uint8_t(left - 1);
    r.DH = uint8_t(bottom - 1);
    r.DL = uint8_t(right - 1);
    r.BH = CurrentAttr;
    Intr(0x10, r);
}

} // namespace

void DetectDisplay() {
    Registers r;
    r.AX = 0x1A00;
    Intr(0x10, r);
    if (r.AL == 0x1A) {
        AdapterClass = r.BL;
        if (AdapterClass == 0x0C)
            AdapterClass = 0x0A;
        else if (AdapterClass > 0x0B)
            AdapterClass = 2;
    } else {
        Registers e;
        e.AH = 0x12;
        e.BX = 0x0010;
        Intr(0x10, e);
        if (e.BX != 0x0010) {
            AdapterClass = e.BH == 0 ? 4 : 5;
        } else {
            Registers q;
            Intr(0x11, q);
            AdapterClass = (q.AL & 0x30) == 0x30 ? 1 : 2;
        }
    }

    Registers m;
    m.AH = 0x0F;
    Intr(0x10, m);
    ScreenColumns = m.AH;

    VideoBuffer = FarAddress{MonochromeClass(AdapterClass) ? Platform::Pc::MonoTextSegment
                                                           : Platform::Pc::ColourTextSegment,
                             0};

    ScreenRows = uint8_t(
        Platform::Pc::ReadMemoryByte(Platform::Pc::BiosDataSegment, Platform::Pc::BdaRowsMinus1) +
        1);

    if (ScreenRows < 8) ScreenRows = 25;
    if (ScreenColumns < 40) ScreenColumns = 80;
    if (ScreenColumns > 132) ScreenColumns = 80;
    if (ScreenRows > 66) ScreenRows = 25;
}

uint16_t ReadCell(uint8_t col, uint8_t row) {
    if (DirectPath())
        return Platform::Pc::ReadMemoryWord(VideoBuffer.Segment, DirectAddress(col, row));
    return BiosCell(col, row, false, 0);
}

void WriteCell(uint8_t col, uint8_t row, uint16_t cell) {
    if (DirectPath()) {
        Platform::Pc::WriteMemoryWord(VideoBuffer.Segment, DirectAddress(col, row), cell);
        return;
    }
    BiosCell(col, row, true, cell);
}

void SetScreenCursor(uint8_t col, uint8_t row) {
    Registers r;
    r.AH = 0x02;
    r.BH = 0;
    r.DL = uint8_t(col - 1);
    r.DH = uint8_t(row - 1);
    Intr(0x10, r);
}

void GetScreenCursor(uint8_t &col, uint8_t &row) {
    Registers r;
    r.AH = 0x03;
    r.BH = 0;
    Intr(0x10, r);
    col = uint8_t(r.DL + 1);
    row = uint8_t(r.DH + 1);
}

void ScrollUp(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t lines) {
    Scroll(0x06, left, top, right, bottom, lines);
}

void ScrollDown(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t lines) {
    Scroll(0x07, left, top, right, bottom, lines);
}

void FillArea(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t ch) {
    ToScreenRect(left, top, right, bottom);
    uint16_t cell = uint16_t(CurrentAttr << 8 | ch);
    // Counted in wider integers so a corner at 255 cannot loop forever.
    for (unsigned row = top; row <= bottom; row++) {
        if (left > right) break;
        // On the direct path a row whose cells lie in one run of offsets is
        // one block fill, the same writes as cell by cell.
        uint16_t start = DirectAddress(left, uint8_t(row));
        size_t count = right - left + 1;
        if (DirectPath() && start + 2 * count <= 0x10000) {
            Platform::Pc::FillMemoryWordsLinear(
                Platform::Pc::LinearAddress(VideoBuffer.Segment, start), cell, count);
            continue;
        }
        for (unsigned col = left; col <= right; col++)
            WriteCell(uint8_t(col), uint8_t(row), cell);
    }
}

void DeleteChar(uint8_t col, uint8_t row) {
    uint8_t e = TextWindow.Right;
    for (uint8_t i = col; i < e; i++)
        WriteCell(i, row, ReadCell(uint8_t(i + 1), row));
    WriteCell(e, row, uint16_t(CurrentAttr << 8 | 0x20));
}

void InsertChar(uint8_t col, uint8_t row, uint8_t ch) {
    for (uint8_t i = TextWindow.Right; i > col; i--)
        WriteCell(i, row, ReadCell(uint8_t(i - 1), row));
    WriteCell(col, row, uint16_t(CurrentAttr << 8 | ch));
}

} // namespace ScreenIO
