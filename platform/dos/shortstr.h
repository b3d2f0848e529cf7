// ShortStr: the program's only string type. One length byte and up to 255
// bytes of code page 437 text; anything longer is cut at 255.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Platform::Dos {

struct ShortStr {
    uint8_t Length = 0;
    uint8_t Bytes[255] = {};

    ShortStr() = default;
    ShortStr(const char *text) { Assign(std::string_view(text)); }
    ShortStr(std::string_view text) { Assign(text); }

    void Assign(std::string_view text) {
        Length = static_cast<uint8_t>(text.size() > 255 ? 255 : text.size());
        std::memcpy(Bytes, text.data(), Length);
    }
    // Appends one byte; a full string stays as it is.
    void Append(uint8_t b) {
        if (Length < 255) Bytes[Length++] = b;
    }
    // Appends text, cut where the string reaches 255 bytes.
    void Append(const ShortStr &s) {
        for (int i = 0; i < s.Length; i++)
            Append(s.Bytes[i]);
    }
    void Append(std::string_view text) { Append(ShortStr(text)); }
    bool Empty() const { return Length == 0; }
    // 1-based byte access, as the program's texts are numbered.
    uint8_t At(int i) const { return (i >= 1 && i <= Length) ? Bytes[i - 1] : 0; }
    std::string_view View() const {
        return std::string_view(reinterpret_cast<const char *>(Bytes), Length);
    }
    std::string Str() const { return std::string(View()); }
    friend bool operator==(const ShortStr &a, const ShortStr &b) { return a.View() == b.View(); }
};

inline ShortStr operator+(ShortStr a, const ShortStr &b) {
    a.Append(b);
    return a;
}

// A text of n copies of one byte (n is cut at 255).
inline ShortStr RepeatByte(uint8_t b, int n) {
    ShortStr s;
    for (int i = 0; i < n && i < 255; i++)
        s.Append(b);
    return s;
}

// The plain decimal text of v: no leading zeros or blanks, "-" for negatives.
ShortStr DecimalText(long v);

// The text without its leading and trailing blanks.
inline ShortStr Trimmed(const ShortStr &s) {
    int first = 1, last = s.Length;
    while (first <= last && s.At(first) == ' ')
        first++;
    while (last >= first && s.At(last) == ' ')
        last--;
    ShortStr out;
    for (int i = first; i <= last; i++)
        out.Append(s.At(i));
    return out;
}

// Upper-cases a to z; every other byte is unchanged.
inline uint8_t UpCase(uint8_t c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}

// The first width bytes of s (all of it when shorter).
inline ShortStr Cut(const ShortStr &s, int width) {
    ShortStr out = s;
    if (width < 0) width = 0;
    if (out.Length > width) out.Length = uint8_t(width);
    return out;
}

// What follows the first count bytes of s.
inline ShortStr After(const ShortStr &s, int count) {
    ShortStr out;
    for (int i = count + 1; i <= s.Length; i++)
        out.Append(s.At(i));
    return out;
}

// Whether s starts with prefix, letters compared without case.
inline bool StartsWithNoCase(const ShortStr &s, const char *prefix) {
    ShortStr p(prefix);
    if (s.Length < p.Length) return false;
    for (int i = 1; i <= p.Length; i++)
        if (UpCase(s.At(i)) != UpCase(p.At(i))) return false;
    return true;
}

// The text with every control byte (below 20h) taken out, as stored fields
// are kept: a CR or LF would split a line, a Ctrl-Z end a file, an ESC start
// a sequence on every later screen.
inline ShortStr Printable(const ShortStr &s) {
    ShortStr out;
    for (int i = 1; i <= s.Length; i++)
        if (s.At(i) >= 32) out.Append(s.At(i));
    return out;
}

} // namespace Platform::Dos
