#include "platform/cp437/cp437.h"

namespace Platform::Cp437 {

namespace {
// Glyphs of 00h-1Fh and 7Fh-FFh; 20h-7Eh are ASCII.
constexpr uint16_t LowGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, // 00-07
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C, // 08-0F
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, // 10-17
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, // 18-1F
};

constexpr uint16_t HighGlyphs[129] = {
    0x2302,                                                         // 7F
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, // 80-87
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, // 88-8F
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, // 90-97
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, // 98-9F
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, // A0-A7
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, // A8-AF
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, // B0-B7
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, // B8-BF
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, // C0-C7
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, // C8-CF
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, // D0-D7
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, // D8-DF
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, // E0-E7
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, // E8-EF
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, // F0-F7
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0, // F8-FF
};

struct LookAlike {
    uint16_t Cp;
    uint8_t Byte;
};
constexpr LookAlike LookAlikes[] = {
    {0x03B2, 0xE1}, // Greek small beta, for sharp s
    {0x03BC, 0xE6}, // Greek small mu, for the micro sign
    {0x2126, 0xEA}, // ohm sign, for capital omega
    {0x2205, 0xED}, // empty set, for phi
    {0x2208, 0xEE}, // element of, for epsilon
};
} // namespace

uint32_t Cp437ToUnicode(uint8_t b) {
    if (b < 0x20) return LowGlyphs[b];
    if (b < 0x7F) return b;
    return HighGlyphs[b - 0x7F];
}

int UnicodeToCp437(uint32_t cp) {
    if (cp < 0x80) return int(cp);
    for (int i = 1; i < 32; i++)
        if (LowGlyphs[i] == cp) return i;
    for (int i = 0; i < 129; i++)
        if (HighGlyphs[i] == cp) return 0x7F + i;
    for (const LookAlike &l : LookAlikes)
        if (l.Cp == cp) return l.Byte;
    return -1;
}

int Cp437ToUtf8(uint8_t b, char out[4]) {
    uint32_t cp = Cp437ToUnicode(b);
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = char(0xE0 | (cp >> 12));
    out[1] = char(0x80 | ((cp >> 6) & 0x3F));
    out[2] = char(0x80 | (cp & 0x3F));
    return 3;
}

int Utf8Decoder::Feed(uint8_t b, uint32_t out[2]) {
    int n = 0;
    if (Pending > 0) {
        if ((b & 0xC0) == 0x80) {
            CodePoint = (CodePoint << 6) | (b & 0x3F);
            if (--Pending > 0) return 0;
            // Overlong forms and surrogates are not characters.
            bool valid = CodePoint >= MinCodePoint && (CodePoint < 0xD800 || CodePoint > 0xDFFF) &&
                         CodePoint <= 0x10FFFF;
            out[0] = valid ? CodePoint : Invalid;
            return 1;
        }
        // A sequence cut short: one U+FFFD for it, then this byte afresh.
        Pending = 0;
        out[n++] = Invalid;
    }
    if (b < 0x80) {
        out[n++] = b;
    } else if ((b & 0xE0) == 0xC0) {
        CodePoint = b & 0x1F;
        Pending = 1;
        MinCodePoint = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        CodePoint = b & 0x0F;
        Pending = 2;
        MinCodePoint = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        CodePoint = b & 0x07;
        Pending = 3;
        MinCodePoint = 0x10000;
    } else {
        out[n++] = Invalid; // a stray continuation byte, or no UTF-8 at all
    }
    return n;
}

int Utf8Decoder::Finish(uint32_t out[1]) {
    if (Pending == 0) return 0;
    Pending = 0;
    out[0] = Invalid;
    return 1;
}

namespace {

// The length of the well-formed UTF-8 character at text[at] (2 to 4 bytes),
// 0 when there is none, with its code point.
size_t Utf8CharAt(std::string_view text, size_t at, uint32_t &cp) {
    uint8_t b = uint8_t(text[at]);
    size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || at + len > text.size()) return 0;
    cp = b & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
        uint8_t c = uint8_t(text[at + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < Least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

} // namespace

std::string TerminalSafe(std::string_view text) {
    static const char Hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        uint8_t b = uint8_t(text[i]);
        if (b < 0x20 || b == 0x7F) {
            out += '^';
            out += char(b ^ 0x40);
            i++;
            continue;
        }
        if (b < 0x80) {
            out += char(b);
            i++;
            continue;
        }
        uint32_t cp = 0;
        size_t len = Utf8CharAt(text, i, cp);
        if (len > 0 && !(cp >= 0x80 && cp <= 0x9F)) {
            out.append(text.substr(i, len));
            i += len;
            continue;
        }
        for (size_t k = 0; k < (len ? len : 1); k++) {
            uint8_t x = uint8_t(text[i + k]);
            out += "\\x";
            out += Hex[x >> 4];
            out += Hex[x & 15];
        }
        i += len ? len : 1;
    }
    return out;
}

} // namespace Platform::Cp437
