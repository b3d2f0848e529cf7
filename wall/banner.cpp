// The banner: an 80x25 text screen of which the first 575 cells (rows 1-7
// and columns 1-15 of row 8) are sent to the caller, cell by cell.
//
// The art is written below with ASCII stand-ins for the code page 437 line
// characters, and each row has a colour row of the same length beside it:
//
//   ┌────────────────────────────────┐      one-liner wall v1.0Γ1
//   │                                │
//   │  ┌┐  ┌─┐ │ ┌┐┌┐ │   ┌── ───    │
//   │  ├┴┐ ├─┘ │ │└┘│ │   ├─   │     │
//   │  └─┘ │└┐ │ │  │ └── └──  │  ∙  │
//   │                                │
// ──┴────────────────────────────────┴─────────────────────────────────────
//
// The frame fades from dark grey at the top to cyan where it meets the cyan
// rule; the letters are cyan. Only four attributes are used (03h, 07h, 08h,
// 0Fh), which makes the banner's cells cost 7,181 bytes on the caller's line;
// the cursor position at the start of each of its eight rows adds 48.
#include "wall/wall_main.h"
#include <array>
#include <cstdint>

namespace WallMain {

namespace {

constexpr uint8_t Cyan = 0x03, LightGrey = 0x07, DarkGrey = 0x08, White = 0x0F;

constexpr uint8_t GlyphByte(char c) {
    switch (c) {
    case '|': return 0xB3; // vertical line
    case '-': return 0xC4; // horizontal line
    case '[': return 0xDA; // top-left corner
    case ']': return 0xBF; // top-right corner
    case '{': return 0xC0; // bottom-left corner
    case '}': return 0xD9; // bottom-right corner
    case '^': return 0xC1; // junction up
    case '>': return 0xC3; // junction right
    case '<': return 0xB4; // junction left
    case '*': return 0xF9; // small bullet
    default: return uint8_t(c);
    }
}

constexpr uint8_t ColourByte(char c) {
    switch (c) {
    case 'c': return Cyan;
    case 'g': return DarkGrey;
    case 'l': return LightGrey;
    default: return White;
    }
}

struct ArtPiece {
    int Row, Col;
    const char *Glyphs;
    const char *Colours; // one letter per glyph: c cyan, g dark grey, l light grey
    bool Literal;        // plain text: no stand-ins for line characters
};

// Logo in rows 1-6, columns 23-56; credit text in row 1, columns 60-80.
constexpr ArtPiece Art[] = {
    {1, 23, "[--------------------------------]", "gggggggggggggggggggggggggggggggggg", false},
    {2, 23, "|                                |", "g                                g", false},
    {3, 23, "|  []  [-] | [][] |   [-- ---    |", "gccccccccccccccccccccccccccccccccg", false},
    {4, 23, "|  >^] >-} | |{}| |   >-   |     |", "cccccccccccccccccccccccccccccccccc", false},
    {5, 23, "|  {-} |{] | |  | {-- {--  |  *  |", "cccccccccccccccccccccccccccccccccc", false},
    {6, 23, "|                                |", "c                                c", false},
    {1, 60,
     "one-liner wall v1.0\xE2"
     "1",
     "gggggggggllllllllllll", true},
};

constexpr std::array<uint8_t, 4000> BuildBanner() {
    std::array<uint8_t, 4000> image{};
    for (int i = 0; i < 2000; i++) {
        image[2 * i] = ' ';
        image[2 * i + 1] = White;
    }
    for (const ArtPiece &piece : Art) {
        for (int i = 0; piece.Glyphs[i] != 0; i++) {
            int cell = (piece.Row - 1) * 80 + (piece.Col - 1) + i;
            char glyph = piece.Glyphs[i];
            image[2 * cell] = piece.Literal ? uint8_t(glyph) : GlyphByte(glyph);
            // A space keeps the white-on-black of the empty screen.
            image[2 * cell + 1] =
                glyph == ' ' && piece.Colours[i] != 'l' ? White : ColourByte(piece.Colours[i]);
        }
    }
    // Row 7: the full-width rule, with junctions under the logo's frame.
    for (int col = 1; col <= 80; col++) {
        int cell = 6 * 80 + col - 1;
        image[2 * cell] = (col == 23 || col == 56) ? 0xC1 : 0xC4;
        image[2 * cell + 1] = Cyan;
    }
    return image;
}

} // namespace

constexpr std::array<uint8_t, 4000> BannerImageData = BuildBanner();
const std::array<uint8_t, 4000> BannerImage = BannerImageData;

} // namespace WallMain
