// The picture tool: fonts found and mapped through code page 437, colours,
// the PNG it writes, and the command-line program.
#include "platform/cp437/cp437.h"
#include "tests/support/snapshot_png.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <png.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

const CellFont &DefaultFont() {
    static CellFont font;
    static bool loaded = false;
    if (!loaded) {
        std::string error;
        EXPECT_TRUE(LoadCellFont(DefaultFontPaths(), font, error)) << error;
        loaded = true;
    }
    return font;
}

std::filesystem::path TempDir() {
    auto dir = std::filesystem::temp_directory_path() /
               ("brimlet-png-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
    return dir;
}

struct Rgba {
    std::vector<uint8_t> Pixels;
    int Width = 0, Height = 0;
    uint8_t *At(int x, int y) { return &Pixels[(size_t(y) * Width + x) * 4]; }
};

bool ReadPng(const std::string &path, Rgba &out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    out.Width = int(image.width);
    out.Height = int(image.height);
    out.Pixels.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out.Pixels.data(), 0, nullptr) != 0;
}

void SetCell(Snapshot &s, int row, int col, uint8_t ch, uint8_t attr) {
    s[((row - 1) * 80 + col - 1) * 2] = ch;
    s[((row - 1) * 80 + col - 1) * 2 + 1] = attr;
}

bool IsColour(const uint8_t *px, int pc) {
    return px[0] == PcPalette[pc][0] && px[1] == PcPalette[pc][1] && px[2] == PcPalette[pc][2];
}

} // namespace

TEST(CellFont, DefaultFontsHoldEveryCp437GlyphInTheRightPlace) {
    const CellFont &f = DefaultFont();
    ASSERT_EQ(f.Height, 16);
    EXPECT_EQ(f.MissingGlyphs, 0);
    auto rowsLit = [&](uint8_t ch) {
        int n = 0;
        for (int y = 0; y < f.Height; y++)
            n += f.Glyphs[ch][y] != 0;
        return n;
    };
    // Blanks are blank; every other glyph shows something.
    for (int b : {0x00, 0x20, 0xFF}) {
        EXPECT_EQ(rowsLit(uint8_t(b)), 0) << b;
    }
    for (int b = 1; b < 256; b++) {
        if (b == 0x20 || b == 0xFF) continue;
        EXPECT_GT(rowsLit(uint8_t(b)), 0) << "glyph " << b;
    }
    // Shapes that only come out right through the CP437 order: the full block,
    // the horizontal line across the whole cell, the vertical line through it
    // and the upper half block (rows 0-6 in the VGA font, as in the PC's own).
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(f.Glyphs[0xDB][y], 0xFF) << y;
    int fullRows = 0;
    for (int y = 0; y < 16; y++)
        fullRows += f.Glyphs[0xC4][y] == 0xFF;
    EXPECT_GE(fullRows, 1);
    uint8_t column = 0xFF;
    for (int y = 0; y < 16; y++)
        column &= f.Glyphs[0xB3][y];
    EXPECT_NE(column, 0) << "B3h is not a line through every pixel row";
    for (int y = 0; y < 16; y++)
        EXPECT_EQ(f.Glyphs[0xDF][y], y < 7 ? 0xFF : 0x00) << y;
    // Distinct letters are distinct glyphs.
    EXPECT_NE(f.Glyphs['A'], f.Glyphs['B']);
    EXPECT_NE(f.Glyphs[0x86], f.Glyphs[0x8F]); // small and capital A with ring
}

TEST(CellFont, ReportsFontsThatCannotBeUsed) {
    auto dir = TempDir();
    std::string junk = (dir / "junk.psf").string();
    FILE *f = fopen(junk.c_str(), "wb");
    fputs("not a font at all", f);
    fclose(f);
    CellFont font;
    std::string error;
    EXPECT_FALSE(LoadCellFont({(dir / "missing.psf").string()}, font, error));
    EXPECT_NE(error.find("missing.psf"), std::string::npos) << error;
    EXPECT_FALSE(LoadCellFont({junk}, font, error));
    EXPECT_NE(error.find("not a PSF font"), std::string::npos) << error;
    // A bad first font falls through to a good one.
    std::vector<std::string> paths{junk};
    for (auto &p : DefaultFontPaths())
        paths.push_back(p);
    EXPECT_TRUE(LoadCellFont(paths, font, error)) << error;
    EXPECT_EQ(font.MissingGlyphs, 0);
    std::filesystem::remove_all(dir);
}

// A PSF2 font's Unicode table (UTF-8) says which glyph shows which byte of
// code page 437: the values after FE are combinations, not the glyph's own,
// and a stray byte or a character cut short by the glyph's end mark takes
// nothing of the entries around it.
TEST(CellFont, TakesEachGlyphThroughAPsf2FontsUnicodeTable) {
    // Glyph g is 16 rows of the byte g, and its entry names the character of
    // byte 255 - g, so byte c is drawn with glyph 255 - c.
    std::string psf;
    for (uint32_t v : {0x864AB572u, 0u, 32u, 1u, 256u, 16u, 16u, 8u})
        for (int i = 0; i < 4; i++)
            psf += char(v >> (8 * i));
    for (int g = 0; g < 256; g++)
        psf += std::string(16, char(g));
    for (int g = 0; g < 256; g++) {
        char utf8[4];
        int n = Platform::Cp437::Cp437ToUtf8(uint8_t(255 - g), utf8);
        if (g == 1) psf += "\x80"; // a continuation byte with nothing before it
        psf += std::string(utf8, size_t(n));
        if (g == 0)
            psf += "\xFE"
                   "A";                // a combination: 'A' is not glyph 0's
        if (g == 2) psf += "\xE2\x82"; // the first two bytes of a euro sign
        psf += "\xFF";
    }
    auto dir = TempDir();
    std::string path = (dir / "table.psf").string();
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(psf.data(), 1, psf.size(), f);
    fclose(f);
    CellFont font;
    std::string error;
    ASSERT_TRUE(LoadCellFont({path}, font, error)) << error;
    EXPECT_EQ(font.MissingGlyphs, 0);
    for (int c = 1; c < 255; c++) {
        if (c == 0x20) continue; // a blank in every font
        EXPECT_EQ(font.Glyphs[c][0], 255 - c) << "byte " << c;
    }
    std::filesystem::remove_all(dir);
}

TEST(SnapshotPng, DrawsGlyphsInThePcColoursWithBlinkSteady) {
    Snapshot s{};
    for (int i = 0; i < SnapshotBytes; i += 2)
        s[i] = ' ', s[i + 1] = 0x07;
    SetCell(s, 1, 1, 0xDB, 0x1E);   // full block: all foreground (yellow)
    SetCell(s, 1, 2, 0x20, 0x4F);   // space: all background (red)
    SetCell(s, 1, 3, 0xDF, 0x9C);   // upper half block, blinking: light red on blue
    SetCell(s, 25, 80, 0xDB, 0x08); // last cell: dark grey
    auto dir = TempDir();
    std::string path = (dir / "cells.png").string(), error;
    ASSERT_TRUE(WriteSnapshotPng(path, s.data(), 25, DefaultFont(), error)) << error;
    Rgba png;
    ASSERT_TRUE(ReadPng(path, png));
    EXPECT_EQ(png.Width, 640);
    EXPECT_EQ(png.Height, 400);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 8; x++) {
            EXPECT_TRUE(IsColour(png.At(x, y), 14)) << x << "," << y;
            EXPECT_TRUE(IsColour(png.At(8 + x, y), 4)) << x << "," << y;
            EXPECT_TRUE(IsColour(png.At(16 + x, y), y < 7 ? 12 : 1)) << x << "," << y;
            EXPECT_TRUE(IsColour(png.At(632 + x, 384 + y), 8)) << x << "," << y;
        }
    EXPECT_TRUE(IsColour(png.At(100, 100), 0));

    // Fewer rows give a shorter picture; the file stays small.
    ASSERT_TRUE(WriteSnapshotPng(path, s.data(), 24, DefaultFont(), error)) << error;
    ASSERT_TRUE(ReadPng(path, png));
    EXPECT_EQ(png.Height, 384);
    EXPECT_LT(std::filesystem::file_size(path), 4000u);
    EXPECT_FALSE(WriteSnapshotPng(path, s.data(), 26, DefaultFont(), error));
    EXPECT_FALSE(
        WriteSnapshotPng((dir / "no/such/dir.png").string(), s.data(), 25, DefaultFont(), error));
    std::filesystem::remove_all(dir);
}

TEST(SnapshotPng, CommandLineToolRendersASnapshotFile) {
    auto dir = TempDir();
    Snapshot s{};
    SetCell(s, 2, 2, 'X', 0x0A);
    std::string snap = (dir / "screen").string(), out = (dir / "screen.png").string();
    FILE *f = fopen(snap.c_str(), "wb");
    fwrite(s.data(), 1, s.size(), f);
    fclose(f);
    std::string tool = std::string(BRIMLET_SNAPSHOT_PNG);
    EXPECT_EQ(system((tool + " " + snap + " " + out).c_str()), 0);
    Rgba png;
    ASSERT_TRUE(ReadPng(out, png));
    EXPECT_EQ(png.Height, 400);
    bool green = false;
    for (int y = 16; y < 32; y++)
        for (int x = 8; x < 16; x++)
            green |= IsColour(png.At(x, y), 10);
    EXPECT_TRUE(green);
    // A file of the wrong size is refused with a message and a failure code.
    FILE *g = fopen(snap.c_str(), "ab");
    fputc('x', g);
    fclose(g);
    EXPECT_NE(system((tool + " " + snap + " " + out + " 2>/dev/null").c_str()), 0);
    EXPECT_NE(system((tool + " 2>/dev/null").c_str()), 0);
    std::filesystem::remove_all(dir);
}
