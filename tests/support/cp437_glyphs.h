// Code page 437 glyphs as Unicode: what a PC shows for each byte, the control
// range included (0 is blank).
#pragma once
#include <cstdint>

namespace TestSupport {

char32_t Cp437Glyph(uint8_t b);
// The byte whose glyph is c; false when code page 437 has no such glyph.
bool Cp437FromGlyph(char32_t c, uint8_t &b);

} // namespace TestSupport
