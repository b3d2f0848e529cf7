#include "tests/support/snapshot_png.h"
#include "platform/dos/cp437.h"
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <png.h>
#include <zlib.h>

namespace TestSupport {

const uint8_t PcPalette[16][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};

std::vector<std::string> DefaultFontPaths() {
    // FullGreek-VGA16 has all of CP437 but four accented letters, which
    // Lat15-VGA16 has; Uni2-VGA16 is a last resort. All are the VGA 8x16 shapes.
    const char *dir = "/usr/share/consolefonts/";
    return {std::string(dir) + "FullGreek-VGA16.psf.gz", std::string(dir) + "Lat15-VGA16.psf.gz",
            std::string(dir) + "Uni2-VGA16.psf.gz"};
}

namespace {

struct PsfFont {
    int Count = 0, Height = 0, Width = 0, BytesPerGlyph = 0;
    std::vector<uint8_t> Bitmaps;
    std::map<char32_t, int> GlyphOf; // Unicode value -> glyph index
    bool HasTable = false;
};

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> &data, std::string &error) {
    // gzread reads plain files unchanged, so one path serves .psf and .psf.gz.
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return false;
    }
    uint8_t buf[8192];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0)
        data.insert(data.end(), buf, buf + n);
    bool ok = n == 0;
    gzclose(f);
    if (!ok) error = path + ": cannot be read";
    return ok;
}

uint32_t Le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// One UTF-8 character of a PSF2 table; returns its length, 0 when malformed.
int DecodeUtf8(const uint8_t *p, const uint8_t *end, char32_t &c) {
    int len = p[0] < 0x80         ? 1
              : (p[0] >> 5) == 6  ? 2
              : (p[0] >> 4) == 14 ? 3
              : (p[0] >> 3) == 30 ? 4
                                  : 0;
    if (len == 0 || end - p < len) return 0;
    c = len == 1 ? p[0] : p[0] & (0x7F >> len);
    for (int i = 1; i < len; i++)
        c = c << 6 | (p[i] & 0x3F);
    return len;
}

bool ParsePsf(const std::string &path, PsfFont &font, std::string &error) {
    std::vector<uint8_t> d;
    if (!ReadWholeFile(path, d, error)) return false;
    size_t tableAt = 0;
    bool psf2 = false;
    if (d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04) {
        font.Count = (d[2] & 1) ? 512 : 256;
        font.Height = d[3];
        font.Width = 8;
        font.BytesPerGlyph = font.Height;
        font.HasTable = (d[2] & 6) != 0;
        tableAt = 4 + size_t(font.Count) * font.BytesPerGlyph;
        if (d.size() < tableAt) {
            error = path + ": truncated font";
            return false;
        }
        font.Bitmaps.assign(d.begin() + 4, d.begin() + tableAt);
    } else if (d.size() >= 32 && Le32(&d[0]) == 0x864AB572) {
        psf2 = true;
        uint32_t header = Le32(&d[8]);
        font.HasTable = Le32(&d[12]) & 1;
        font.Count = int(Le32(&d[16]));
        font.BytesPerGlyph = int(Le32(&d[20]));
        font.Height = int(Le32(&d[24]));
        font.Width = int(Le32(&d[28]));
        tableAt = header + size_t(font.Count) * font.BytesPerGlyph;
        if (font.Count <= 0 || font.Count > 65536 || d.size() < tableAt || header < 32) {
            error = path + ": truncated font";
            return false;
        }
        font.Bitmaps.assign(d.begin() + header, d.begin() + tableAt);
    } else {
        error = path + ": not a PSF font";
        return false;
    }
    if (font.Width != 8 || font.Height < 1 || font.Height > 32 ||
        font.BytesPerGlyph != font.Height) {
        error = path + ": not an 8-pixel-wide font";
        return false;
    }
    if (!font.HasTable) return true;
    // The table lists, glyph by glyph, the Unicode values each glyph shows,
    // then optional sequences (after FFFE), ending with FFFF (PSF1) or FF (PSF2).
    // Sequences are combinations and are skipped.
    const uint8_t *p = d.data() + tableAt;
    const uint8_t *end = d.data() + d.size();
    for (int glyph = 0; glyph < font.Count && p < end; glyph++) {
        bool inSequence = false;
        while (p < end) {
            char32_t c;
            if (!psf2) {
                if (end - p < 2) {
                    p = end;
                    break;
                }
                c = p[0] | p[1] << 8;
                p += 2;
                if (c == 0xFFFF) break;
                if (c == 0xFFFE) {
                    inSequence = true;
                    continue;
                }
            } else {
                if (*p == 0xFF) {
                    p++;
                    break;
                }
                if (*p == 0xFE) {
                    inSequence = true;
                    p++;
                    continue;
                }
                int len = DecodeUtf8(p, end, c);
                if (len == 0) {
                    p++;
                    continue;
                }
                p += len;
            }
            if (!inSequence) font.GlyphOf.emplace(c, glyph);
        }
    }
    return true;
}

// Other Unicode values fonts use for a few CP437 shapes.
char32_t AlternateCodePoint(char32_t c) {
    switch (c) {
    case 0x25BA: return 0x25B6; // pointer right / triangle right
    case 0x25C4: return 0x25C0; // pointer left / triangle left
    case 0x2219: return 0x00B7; // bullet operator / middle dot
    case 0x2022: return 0x2219;
    case 0x00A0: return 0x0020; // no-break space
    default: return 0;
    }
}

} // namespace

bool LoadCellFont(const std::vector<std::string> &paths, CellFont &font, std::string &error) {
    std::vector<PsfFont> fonts;
    std::string firstError;
    for (const auto &path : paths) {
        PsfFont f;
        std::string e;
        if (!ParsePsf(path, f, e)) {
            if (firstError.empty()) firstError = e;
            continue;
        }
        if (!fonts.empty() && f.Height != fonts[0].Height) continue; // one cell height only
        fonts.push_back(std::move(f));
    }
    if (fonts.empty()) {
        error = firstError.empty() ? "no font given" : firstError;
        return false;
    }
    font = CellFont{};
    font.Height = fonts[0].Height;
    for (int code = 0; code < 256; code++) {
        char32_t want = Platform::Cp437ToUnicode(uint8_t(code));
        int glyph = -1;
        const PsfFont *from = nullptr;
        for (const auto &f : fonts) {
            if (!f.HasTable) {
                glyph = code;
            } else {
                auto it = f.GlyphOf.find(want);
                if (it == f.GlyphOf.end() && AlternateCodePoint(want))
                    it = f.GlyphOf.find(AlternateCodePoint(want));
                if (it != f.GlyphOf.end()) glyph = it->second;
            }
            if (glyph >= 0) {
                from = &f;
                break;
            }
        }
        auto &out = font.Glyphs[code];
        if (code == 0 || code == 0x20 || code == 0xFF) continue; // blank in every VGA font
        if (!from) {
            font.MissingGlyphs++;
            for (int y = 1; y < font.Height - 1; y++)
                out[y] = (y == 1 || y == font.Height - 2) ? 0x7E : 0x42;
            continue;
        }
        std::memcpy(out.data(), &from->Bitmaps[size_t(glyph) * from->BytesPerGlyph],
                    size_t(font.Height));
    }
    return true;
}

std::vector<uint8_t> RenderSnapshot(const uint8_t *cells, int rows, const CellFont &font) {
    if (rows < 1) rows = 1;
    if (rows > SnapshotRows) rows = SnapshotRows;
    const int width = SnapshotColumns * 8;
    std::vector<uint8_t> pixels(size_t(width) * font.Height * rows);
    for (int row = 0; row < rows; row++) {
        for (int col = 0; col < SnapshotColumns; col++) {
            uint8_t ch = cells[(row * SnapshotColumns + col) * 2];
            uint8_t attr = cells[(row * SnapshotColumns + col) * 2 + 1];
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
    for (size_t i = 0; i < packed.size(); i++)
        packed[i] = uint8_t(pixels[2 * i] << 4 | pixels[2 * i + 1]);
    std::vector<png_bytep> lines(static_cast<size_t>(height));
    for (int y = 0; y < height; y++)
        lines[size_t(y)] = &packed[size_t(y) * (width / 2)];
    png_color palette[16];
    for (int i = 0; i < 16; i++)
        palette[i] = {PcPalette[i][0], PcPalette[i][1], PcPalette[i][2]};

    std::string tmp = path + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (!f) {
        error = tmp + ": " + strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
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
        if (!LoadCellFont(DefaultFontPaths(), font, error)) return "";
        loaded = true;
    }
    std::string path = std::string(dir) + "/" + name + ".png";
    if (!WriteSnapshotPng(path, cells, SnapshotRows, font, error)) return "";
    return path;
}

} // namespace TestSupport
