// ScreenIO: display detection, cell access and the window editing primitives.
#pragma once
#include <cstdint>

namespace ScreenIO {

extern uint8_t AdapterClass;
extern uint8_t ScreenColumns;
extern uint8_t ScreenRows;
struct FarAddress {
    uint16_t Segment, Offset;
};
extern FarAddress VideoBuffer;

void DetectDisplay();
// Screen coordinates, column first.
uint16_t ReadCell(uint8_t col, uint8_t row);
void WriteCell(uint8_t col, uint8_t row, uint16_t cell);
void SetScreenCursor(uint8_t col, uint8_t row);
void GetScreenCursor(uint8_t &col, uint8_t &row);

// Window-relative rectangles, clamped at the window's right and bottom edges.
void ScrollUp(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t lines);
void ScrollDown(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t lines);
void FillArea(uint8_t left, uint8_t top, uint8_t right, uint8_t bottom, uint8_t ch);
// Screen coordinates; only the window's right column is used.
void DeleteChar(uint8_t col, uint8_t row);
void InsertChar(uint8_t col, uint8_t row, uint8_t ch);

} // namespace ScreenIO
