// The PC's text cell pictures: Debian's VGA 8x16 console fonts in code page
// 437 order and the 16 PC text colours. The spy serves them to its page;
// snapshot-png draws its pictures with them.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace Spy {

// An 8-pixel-wide font in code page 437 order: one byte per pixel row, the
// leftmost pixel in bit 7.
struct CellFont {
    int Height = 0;
    std::array<std::array<uint8_t, 32>, 256> Glyphs{};
    int MissingGlyphs = 0; // CP437 codes no font had (drawn as a hollow box)
};

// Debian's VGA 8x16 console fonts, tried in this order for every glyph.
std::vector<std::string> DefaultFontPaths();

// Loads PSF (version 1 or 2, gzip-compressed or plain) fonts of width 8 and
// one height, and takes each CP437 glyph through its Unicode value from the
// first font whose Unicode table has it (a font without a table is taken to
// be in CP437 order). False with a one-line reason when no font loads.
bool LoadCellFont(const std::vector<std::string> &paths, CellFont &font, std::string &error);

// The 16 PC text colours (VGA palette) as red, green, blue.
extern const uint8_t PcPalette[16][3];

} // namespace Spy
