// Pictures of the local screen: renders a 4,000-byte screen snapshot (80x25
// cells, character then attribute, row 1 first, as in PC text memory) to a
// PNG with a VGA console font, the code page 437 glyphs and the 16 PC colours.
// Blink is shown steady: bit 7 of an attribute is ignored.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

constexpr int SnapshotColumns = 80;
constexpr int SnapshotRows = 25;
constexpr int SnapshotBytes = SnapshotColumns * SnapshotRows * 2;
using Snapshot = std::array<uint8_t, SnapshotBytes>;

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

// Renders rows 1..rows (1-25) of the snapshot as a (8 x 80) by (height x rows)
// picture, one palette index (0-15) per pixel.
std::vector<uint8_t> RenderSnapshot(const uint8_t *cells, int rows, const CellFont &font);

// Writes a rendered snapshot as an indexed PNG. False with a reason on failure.
bool WriteSnapshotPng(const std::string &path, const uint8_t *cells, int rows, const CellFont &font,
                      std::string &error);

// Reads a snapshot file; false with a reason unless it holds exactly 4,000 bytes.
bool ReadSnapshotFile(const std::string &path, Snapshot &cells, std::string &error);

// For tests: when BRIMLET_TEST_PNG_DIR is set, saves the snapshot as
// DIR/name.png with the default fonts and returns its path; otherwise returns
// an empty string. Failures are reported through the returned error text.
std::string SaveTestPicture(const std::string &name, const uint8_t *cells, std::string &error);

} // namespace TestSupport
