// The console layer. Its cursor is the BIOS cursor of page 0 in the BIOS data
// area, so the display (and anything using INT 10h) sees it where text goes.
// Glyphs go straight into text memory when direct access is allowed, else
// through INT 10h 09h; scrolling and clearing go through INT 10h 06h.
#include "platform/pc/console.h"
#include "platform/pc/bios_data_area.h"
#include "platform/pc/devices.h"
#include "platform/pc/interrupts.h"
#include "platform/pc/memory.h"
#include "platform/pc/speaker.h"

namespace Platform::Pc {

// The console layer's state: the window, the attribute and the switches that
// every module reads and sets, at namespace scope as the design keeps them.
WindowRect TextWindow{1, 1, 80, 25};
uint8_t CurrentAttr = 0x07;
bool DirectScreen = true;
bool SnowGuard = false;
bool BreakCheck = true;

namespace {

// The screen as the console found it at start-up.
// The console layer's own state, like the window.
uint8_t ScreenWidth = 80, ScreenHeight = 25;
uint16_t TextSegment = ColourTextSegment;
uint32_t TextBase = LinearAddress(ColourTextSegment, 0); // TextSegment:0000

// BIOS cursor of page 0, 0-based screen coordinates.
inline uint8_t BiosCol() {
    return ReadMemoryByte(BiosDataSegment, BdaCursorCol);
}
inline uint8_t BiosRow() {
    return ReadMemoryByte(BiosDataSegment, BdaCursorRow);
}
inline void SetBiosCursor(uint8_t col, uint8_t row) {
    WriteMemoryByte(BiosDataSegment, BdaCursorCol, col);
    WriteMemoryByte(BiosDataSegment, BdaCursorRow, row);
}

// Clears (lines = 0) or scrolls up the window rectangle given in 1-based
// screen coordinates, in CurrentAttr.
void ScrollScreenRect(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t lines) {
    Registers r;
    r.AH = 0x06;
    r.AL = lines;
    r.BH = CurrentAttr;
    r.CL = uint8_t(left - 1);
    r.CH = uint8_t(top - 1);
    r.DL = uint8_t(right - 1);
    r.DH = uint8_t(bottom - 1);
    Intr(0x10, r);
}

// Draws at the BIOS cursor; a cursor placed off the screen (through INT 10h)
// draws nothing, so no memory beyond the screen is written.
void DrawGlyph(uint8_t col, uint8_t row, uint8_t ch) {
    if (col >= ScreenWidth || row >= ScreenHeight) return;
    if (DirectScreen && !SnowGuard) {
        WriteMemoryWordLinear(TextBase + uint16_t((row * ScreenWidth + col) * 2),
                              uint16_t(CurrentAttr << 8 | ch));
        return;
    }
    Registers r;
    r.AH = 0x09;
    r.AL = ch;
    r.BL = CurrentAttr;
    r.BH = 0;
    r.CX = 1;
    Intr(0x10, r);
}

// One line down from (screen) row; from the window's bottom row (or below it)
// the window scrolls and the cursor is on its bottom row.
uint8_t LineFeed(uint8_t row) {
    if (row + 1 < TextWindow.Bottom) return uint8_t(row + 1);
    ScrollScreenRect(TextWindow.Left, TextWindow.Top, TextWindow.Right, TextWindow.Bottom, 1);
    return uint8_t(TextWindow.Bottom - 1);
}

} // namespace

void StartConsole() {
    Registers r;
    r.AH = 0x0F;
    Intr(0x10, r);
    uint8_t mode = r.AL;
    ScreenWidth = r.AH ? r.AH : 80;
    // Rows from the BIOS data area; BIOSes older than the EGA's do not keep
    // that byte (it reads 0), and their screens have 25 rows.
    ScreenHeight = uint8_t(ReadMemoryByte(BiosDataSegment, BdaRowsMinus1) + 1);
    if (ScreenHeight < 8) ScreenHeight = 25;
    TextSegment = TextSegmentForMode(mode);
    TextBase = LinearAddress(TextSegment, 0);

    // A BIOS that gives no font information (DL left at 0) is a CGA's: in a
    // text mode its memory must only be touched during retrace.
    Registers f;
    f.AX = 0x1130;
    f.BH = 0;
    f.DL = 0;
    Intr(0x10, f);
    SnowGuard = f.DL == 0 && mode <= 3;

    TextWindow = WindowRect{1, 1, ScreenWidth, ScreenHeight};
    CurrentAttr = 0x07;
    DirectScreen = true;
    BreakCheck = true;
    SetBiosCursor(0, 0);
}

void SetTextWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom) {
    if (left < 1 || top < 1 || left > right || top > bottom || right > ScreenWidth ||
        bottom > ScreenHeight)
        return;
    TextWindow = WindowRect{left, top, right, bottom};
    SetBiosCursor(uint8_t(left - 1), uint8_t(top - 1));
}

void SetForeground(uint8_t colour) {
    CurrentAttr = uint8_t((CurrentAttr & 0x70) | (colour & 0x0F) | (colour >= 16 ? 0x80 : 0));
}

void SetBackground(uint8_t colour) {
    CurrentAttr = uint8_t((CurrentAttr & 0x8F) | ((colour & 0x07) << 4));
}

uint8_t CursorCol() {
    return uint8_t(BiosCol() + 2 - TextWindow.Left);
}
uint8_t CursorRow() {
    return uint8_t(BiosRow() + 2 - TextWindow.Top);
}

void MoveCursor(uint8_t col, uint8_t row) {
    int x = TextWindow.Left - 1 + col, y = TextWindow.Top - 1 + row;
    if (col < 1 || row < 1 || x > TextWindow.Right || y > TextWindow.Bottom) return;
    SetBiosCursor(uint8_t(x - 1), uint8_t(y - 1));
}

void ClearWindow() {
    ScrollScreenRect(TextWindow.Left, TextWindow.Top, TextWindow.Right, TextWindow.Bottom, 0);
    SetBiosCursor(uint8_t(TextWindow.Left - 1), uint8_t(TextWindow.Top - 1));
    NoteOutput();
}

void ClearToLineEnd() {
    uint8_t col = BiosCol(), row = BiosRow();
    ScrollScreenRect(uint8_t(col + 1), uint8_t(row + 1), TextWindow.Right, uint8_t(row + 1), 0);
    NoteOutput();
}

namespace {

bool IsConsoleControl(uint8_t b) {
    return b == 0x07 || b == 0x08 || b == 0x0A || b == 0x0D;
}
// The same bytes as bits, 1 << b.
constexpr uint32_t ConsoleControls = 1u << 0x07 | 1u << 0x08 | 1u << 0x0A | 1u << 0x0D;

// Everything but a glyph drawn directly inside the row: controls, the
// glyph that wraps, drawing through INT 10h, a cursor off the screen.
[[gnu::noinline]] void WriteByteSlowly(uint8_t b, uint8_t col, uint8_t row) {
    switch (b) {
    case 0x07: RingBell(); return;
    case 0x08:
        if (col + 1 > TextWindow.Left) col--;
        break;
    case 0x0A: row = LineFeed(row); break;
    case 0x0D: col = uint8_t(TextWindow.Left - 1); break;
    default:
        DrawGlyph(col, row, b);
        if (++col >= TextWindow.Right) {
            col = uint8_t(TextWindow.Left - 1);
            row = LineFeed(row);
        }
        break;
    }
    SetBiosCursor(col, row);
    NoteOutput();
}

} // namespace

void WriteByte(uint8_t b) {
    uint8_t col = BiosCol(), row = BiosRow(); // 0-based screen coordinates
    // Nearly every byte is a glyph drawn straight into text memory with the
    // cursor staying on its row: that path has no call and no stack frame.
    if (!IsConsoleControl(b) && col < ScreenWidth && row < ScreenHeight && DirectScreen &&
        !SnowGuard && col + 1 < TextWindow.Right) {
        WriteMemoryWordLinear(TextBase + uint16_t((row * ScreenWidth + col) * 2),
                              uint16_t(CurrentAttr << 8 | b));
        WriteMemoryByte(BiosDataSegment, BdaCursorCol, uint8_t(col + 1));
        NoteOutput();
        return;
    }
    WriteByteSlowly(b, col, row);
}

// Flattened so that the memory accessors and NoteOutput are inlined into the
// loop: a call per glyph would cost more than the glyph.
[[gnu::flatten]] const uint8_t *WriteGlyphs(const uint8_t *p, const uint8_t *end, uint32_t stops) {
    uint8_t col = BiosCol(), row = BiosRow();
    // WriteByte's fast path holds for a glyph at col while col < ScreenWidth
    // and col + 1 < TextWindow.Right.
    int limit = TextWindow.Right - 1 < ScreenWidth ? TextWindow.Right - 1 : ScreenWidth;
    if (row >= ScreenHeight || !DirectScreen || SnowGuard || col >= limit) return p;
    // The run ends at the block's end or where the next glyph would wrap.
    const uint8_t *last = size_t(end - p) > size_t(limit - col) ? p + (limit - col) : end;
    // Nothing in the loop changes the screen's shape or the attribute: they
    // are read once, and the cell's offset steps on as WriteByte's sum would.
    const uint16_t attr = uint16_t(CurrentAttr << 8);
    const uint32_t base = TextBase;
    uint16_t offset = uint16_t((row * ScreenWidth + col) * 2);
    for (; p < last; p++) {
        uint8_t b = *p;
        // A compare and a bit test, not a table: the test that ends the run
        // is answered as soon as the byte is read.
        if (b < 0x20 && ((stops | ConsoleControls) >> b & 1)) break;
        // The cursor is stored at every glyph, as WriteByte does: a flush on
        // the way (NoteOutput) shows the screen as it is.
        WriteMemoryWordLinear(base + offset, uint16_t(attr | b));
        offset = uint16_t(offset + 2);
        col++;
        WriteMemoryByte(BiosDataSegment, BdaCursorCol, col);
        NoteOutput();
    }
    return p;
}

void WriteText(std::string_view text) {
    for (char c : text)
        WriteByte(static_cast<uint8_t>(c));
}

void WriteNewLine() {
    WriteByte(0x0D);
    WriteByte(0x0A);
}

} // namespace Platform::Pc
