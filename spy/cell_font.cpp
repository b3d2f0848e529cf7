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

} // namespace Spy
