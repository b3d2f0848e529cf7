// Pictures of the local screen: renders a 4,000-byte screen snapshot (80x25
// cells, character then attribute, row 1 first, as in PC text memory) to a
// PNG with a VGA console font, the code page 437 glyphs and the 16 PC colours.
// Blink is shown steady: bit 7 of an attribute is ignored.
#pragma once
#include "spy/cell_font.h"
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

constexpr int SnapshotColumns = 80;
constexpr int SnapshotRows = 25;
constexpr int SnapshotBytes = SnapshotColumns * SnapshotRows * 2;
using Snapshot = std::array<uint8_t, SnapshotBytes>;

// The font and colours are the spy's (spy/cell_font.h).
using Spy::CellFont;
using Spy::DefaultFontPaths;
using Spy::LoadCellFont;
using Spy::PcPalette;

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
