#include "spy/cell_font.h"
#include "platform/cp437/cp437.h"
#include <cerrno>
#include <cstring>
#include <map>
#include <zlib.h>

namespace Spy {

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

constexpr size_t MaxFontBytes = 1024 * 1024;

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> &data, std::string &error) {
    // gzread reads plain files unchanged, so one path serves .psf and .psf.gz.
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) {
        error = path + ": " + strerror(errno);
        return false;
    }
    // Console fonts are a few kilobytes; anything past the limit (a device
    // such as /dev/zero, a file that unpacks without end) is no font.
    uint8_t buf[8192];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0 && data.size() <= MaxFontBytes)
        data.insert(data.end(), buf, buf + n);
    gzclose(f);
    if (data.size() > MaxFontBytes) {
        error = path + ": larger than " + std::to_string(MaxFontBytes / 1024) +
                " KiB, not a console font";
        return false;
    }
    if (n < 0) error = path + ": cannot be read";
    return n >= 0;
}

uint32_t Le32(const uint8_t *p) {
    return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// A PSF1 font (magic 36 04, mode, height): its glyph bitmaps; tableAt is where
// its Unicode table starts. False when the file is too short for them.
bool ReadPsf1Glyphs(const std::vector<uint8_t> &d, PsfFont &font, size_t &tableAt) {
    font.Count = (d[2] & 1) ? 512 : 256;
    font.Height = d[3];
    font.Width = 8;
    font.BytesPerGlyph = font.Height;
    font.HasTable = (d[2] & 6) != 0;
    tableAt = 4 + size_t(font.Count) * font.BytesPerGlyph;
    if (d.size() < tableAt) return false;
    font.Bitmaps.assign(d.begin() + 4, d.begin() + tableAt);
    return true;
}

// A PSF2 font (a header of 32 bytes or more, little-endian): its glyph
// bitmaps; tableAt is where its Unicode table starts. False when the header
// is short or the file too short for the glyphs it says it has.
bool ReadPsf2Glyphs(const std::vector<uint8_t> &d, PsfFont &font, size_t &tableAt) {
    uint32_t header = Le32(&d[8]);
    font.HasTable = Le32(&d[12]) & 1;
    font.Count = int(Le32(&d[16]));
    font.BytesPerGlyph = int(Le32(&d[20]));
    font.Height = int(Le32(&d[24]));
    font.Width = int(Le32(&d[28]));
    tableAt = header + size_t(font.Count) * font.BytesPerGlyph;
    if (font.Count <= 0 || font.Count > 65536 || d.size() < tableAt || header < 32) return false;
    font.Bitmaps.assign(d.begin() + header, d.begin() + tableAt);
    return true;
}

// The Unicode table lists, glyph by glyph, the values each glyph shows, then
// optional sequences (after a start mark), up to the glyph's end mark.
// Sequences are combinations and are skipped.

// PSF1: 16-bit values; FFFE starts the sequences, FFFF ends the glyph.
void ReadPsf1Table(const uint8_t *p, const uint8_t *end, PsfFont &font) {
    for (int glyph = 0; glyph < font.Count && end - p >= 2; glyph++) {
        bool inSequence = false;
        for (; end - p >= 2; p += 2) {
            char32_t c = p[0] | p[1] << 8;
            if (c == 0xFFFF) {
                p += 2;
                break;
            }
            if (c == 0xFFFE)
                inSequence = true;
            else if (!inSequence)
                font.GlyphOf.emplace(c, glyph);
        }
    }
}

// PSF2: UTF-8; FE starts the sequences, FF ends the glyph (neither is ever a
// byte of UTF-8). What is no character is skipped.
void ReadPsf2Table(const uint8_t *p, const uint8_t *end, PsfFont &font) {
    for (int glyph = 0; glyph < font.Count && p < end; glyph++) {
        bool inSequence = false;
        Platform::Cp437::Utf8Decoder utf8;
        for (; p < end; p++) {
            if (*p == 0xFE || *p == 0xFF) {
                utf8 = Platform::Cp437::Utf8Decoder(); // a character cut short by a mark is none
                if (*p == 0xFF) {
                    p++;
                    break;
                }
                inSequence = true;
                continue;
            }
            uint32_t c[2];
            int n = utf8.Feed(*p, c);
            for (int i = 0; i < n && !inSequence; i++)
                if (c[i] != Platform::Cp437::Utf8Decoder::Invalid)
                    font.GlyphOf.emplace(c[i], glyph);
        }
    }
}

bool ParsePsf(const std::string &path, PsfFont &font, std::string &error) {
    std::vector<uint8_t> d;
    if (!ReadWholeFile(path, d, error)) return false;
    bool psf1 = d.size() >= 4 && d[0] == 0x36 && d[1] == 0x04;
    bool psf2 = !psf1 && d.size() >= 32 && Le32(&d[0]) == 0x864AB572;
    if (!psf1 && !psf2) {
        error = path + ": not a PSF font";
        return false;
    }
    size_t tableAt = 0;
    if (!(psf1 ? ReadPsf1Glyphs(d, font, tableAt) : ReadPsf2Glyphs(d, font, tableAt))) {
        error = path + ": truncated font";
        return false;
    }
    if (font.Width != 8 || font.Height < 1 || font.Height > 32 ||
        font.BytesPerGlyph != font.Height) {
        error = path + ": not an 8-pixel-wide font";
        return false;
    }
    if (!font.HasTable) return true;
    const uint8_t *table = d.data() + tableAt, *end = d.data() + d.size();
    if (psf1)
        ReadPsf1Table(table, end, font);
    else
        ReadPsf2Table(table, end, font);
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
        char32_t want = Platform::Cp437::Cp437ToUnicode(uint8_t(code));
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

} // namespace Spy
