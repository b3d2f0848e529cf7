// The console layer: a text window on the screen, a cursor relative to it,
// the current attribute and text output with BEL, BS, LF and CR, wrapping
// and scrolling. It draws into video memory directly or through INT 10h.
#pragma once
#include <cstdint>
#include <string_view>

namespace Platform::Pc {

struct WindowRect {
    uint8_t Left, Top, Right, Bottom; // 1-based screen coordinates, inclusive
};

extern WindowRect TextWindow;
extern uint8_t CurrentAttr;
extern bool DirectScreen; // on at start-up
extern bool SnowGuard;    // on only for a CGA without font information (mode 0-3)
extern bool BreakCheck;   // on at start-up: Ctrl-Break on the local keyboard ends the program

// Console start-up: window = whole screen, attribute 07h, cursor home,
// DirectScreen on, SnowGuard decided from INT 10h 1130h and 0Fh, BreakCheck on.
void StartConsole();

// Sets the window by its corners (screen coordinates) and homes the cursor.
// Corners outside the screen or crossed are refused, as a DOS console does.
void SetTextWindow(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom);
void SetForeground(uint8_t colour); // bits 0-3 (and blink with colour 16 or more)
void SetBackground(uint8_t colour); // bits 4-6
// Cursor position relative to the window, 1-based.
uint8_t CursorCol();
uint8_t CursorRow();
// Moves to (col, row) of the window; a target outside the window is ignored.
void MoveCursor(uint8_t col, uint8_t row);
void ClearWindow();    // in CurrentAttr; the cursor goes to (1, 1)
void ClearToLineEnd(); // from the cursor to the window's right edge, in CurrentAttr
// Text output: BEL rings, BS steps left (not past the left edge), LF goes down
// (scrolling at the bottom), CR to the left edge; every other byte is drawn in
// CurrentAttr and the cursor advances, wrapping and scrolling.
void WriteByte(uint8_t b);
void WriteText(std::string_view text);
// Glyphs from p on, as WriteByte draws them while each stays inside the row
// and goes straight into text memory: stops before end, before a control byte
// b (below 20h) whose bit (1 << b) is set in stops (and before BEL, BS, LF or
// CR), and where the next glyph would wrap or go through INT 10h. Returns
// where it stopped; the bytes from there on are WriteByte's.
const uint8_t *WriteGlyphs(const uint8_t *p, const uint8_t *end, uint32_t stops);
void WriteNewLine(); // CR, LF

} // namespace Platform::Pc
