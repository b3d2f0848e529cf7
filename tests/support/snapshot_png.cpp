/*
 * Turns a screen snapshot into a palette picture, saves it as a PNG, and reads snapshot files
 * back. WriteSnapshotPng gets one byte per pixel from RenderSnapshot, packs two pixels into each
 * byte and hands the rows to libpng. SaveTestPicture sits on top for tests: it keeps one loaded
 * font between calls and writes only when the environment names a folder. Failures come back as
 * text in the caller's error string.
 */
#include "tests/support/snapshot_png.h"
#include "platform/cp437/cp437.h"
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <png.h>
#include <zlib.h>

namespace TestSupport {

std::vector<uint8_t> RenderSnapshot(const uint8_t *cells, int rows, const CellFont &font) {
    // Out-of-range row counts are clamped here, while WriteSnapshotPng refuses them before it
    // calls. The cells must cover the clamped count, so even rows = 0 reads one full row.
    if (rows < 1) rows = 1;
    if (rows > SnapshotRows) rows = SnapshotRows;
    const int width = SnapshotColumns * 8;
    std::vector<uint8_t> pixels(size_t(width) * font.Height * rows);
    for (int row = 0; row < rows; row++) {
        for (int col = 0; col < SnapshotColumns; col++) {
            uint8_t ch = cells[(row * SnapshotColumns + col) * 2];
            uint8_t attr = cells[(row * SnapshotColumns + col) * 2 + 1];
            // Attribute 9Eh gives foreground 14 and background 1: the mask 07h drops the blink
            // bit, which would otherwise make the background 9.
            uint8_t fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
            for (int y = 0; y < font.Height; y++) {
                uint8_t bits = font.Glyphs[ch][y];
                uint8_t *line = &pixels[(size_t(row) * font.Height + y) * width + col * 8];
                for (int x = 0; x < 8; x++)
                    line[x] = (bits & (0x80 >> x)) ? fg : bg;
            }
        }
    }
    return pixels;
}

bool WriteSnapshotPng(const std::string &path, const uint8_t *cells, int rows, const CellFont &font,
                      std::string &error) {
    if (rows < 1 || rows > SnapshotRows) {
        error = "rows must be 1 to 25";
        return false;
    }
    std::vector<uint8_t> pixels = RenderSnapshot(cells, rows, font);
    const int width = SnapshotColumns * 8, height = font.Height * rows;
    // Two pixels per byte: a 4-bit indexed picture keeps the files small.
    std::vector<uint8_t> packed(size_t(width / 2) * height);
    // The left pixel goes into the high four bits, as PNG wants: colours 14 and 1 become E1h. The
    // width is even, so no byte spans two lines.
    for (size_t i = 0; i < packed.size(); i++)
        packed[i] = uint8_t(pixels[2 * i] << 4 | pixels[2 * i + 1]);
    // These pointers lead into packed, which must stay alive and unresized until the image is
    // written.
    std::vector<png_bytep> lines(static_cast<size_t>(height));
    for (int y = 0; y < height; y++)
        lines[size_t(y)] = &packed[size_t(y) * (width / 2)];
    png_color palette[16];
    for (int i = 0; i < 16; i++)
        palette[i] = {PcPalette[i][0], PcPalette[i][1], PcPalette[i][2]};

    // The picture is built beside its target and renamed at the end, so a failed write leaves an
    // earlier picture at path untouched.
    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        error = tmp + ": " + strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports errors by jumping back to this setjmp, so one block cleans up for every later
    // png call. The null tests come first because png_jmpbuf needs a valid png.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        remove(tmp.c_str());
        error = path + ": the PNG could not be written";
        return false;
    }
    png_init_io(png, f);
    png_set_compression_level(png, 9);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 4, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(png, info, palette, 16);
    png_write_info(png, info);
    png_write_image(png, lines.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    bool ok = fflush(f) == 0;
    // fclose stands before ok so that the file is closed even when the flush failed.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + strerror(errno);
        remove(tmp.c_str());
        return false;
    }
    return true;
}

bool ReadSnapshotFile(const std::string &path, Snapshot &cells, std::string &error) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return false;
    }
    size_t n = fread(cells.data(), 1, cells.size(), f);
    // Asking for one more byte tells a file of exactly the right size from a longer one.
    bool longer = fgetc(f) != EOF;
    fclose(f);
    if (n != cells.size() || longer) {
        error = path + ": a snapshot holds exactly 4000 bytes";
        return false;
    }
    return true;
}

std::string SaveTestPicture(const std::string &name, const uint8_t *cells, std::string &error) {
    const char *dir = getenv("BRIMLET_TEST_PNG_DIR");
    if (!dir || !*dir) return "";
    static CellFont font;
    static bool loaded = false;
    if (!loaded) {
        // loaded is set only on success, so a failed load is tried again at the next call.
        if (!LoadCellFont(DefaultFontPaths(), font, error)) return "";
        loaded = true;
    }
    std::string path = std::string(dir) + "/" + name + ".png";
    if (!WriteSnapshotPng(path, cells, SnapshotRows, font, error)) return "";
    return path;
}

} // namespace TestSupport
