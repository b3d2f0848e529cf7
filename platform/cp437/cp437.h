// Code page 437, the PC's character set, and Unicode. Every one of the 256
// bytes is a glyph on the PC's screen, the control range included (01h is a
// smiling face, 0Dh a note); this is the table for showing them elsewhere and
// for taking typed Unicode text back to the PC's bytes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace Platform::Cp437 {

// The glyph of byte b as a Unicode code point. 00h shows as a blank and maps
// to U+0020; FFh is the PC's other blank, U+00A0.
uint32_t Cp437ToUnicode(uint8_t b);

// The byte for code point cp, or -1 when code page 437 has none. Code points
// below 80h map to themselves (so typed control characters such as CR, BS and
// Esc stay what they are); the control-range glyphs (U+263A and so on) map to
// their bytes 01h-1Fh and 7Fh; a few look-alikes are accepted too (Greek small
// beta for sharp s, micro sign and Greek mu, ohm sign and Greek omega).
int UnicodeToCp437(uint32_t cp);

// The glyph of byte b in UTF-8 (1 to 3 bytes, no terminating zero); returns
// the length.
int Cp437ToUtf8(uint8_t b, char out[4]);

// UTF-8 taken apart one byte at a time, for text that arrives in pieces (a
// caller's keys) or whole (a message). Feed gives the code points that byte
// completes: none while a sequence is under way, one for a finished character,
// two when a sequence cut short is followed by an ASCII byte. What is no
// character (a stray continuation byte, an overlong form, a surrogate, a
// sequence cut short) comes out as U+FFFD.
struct Utf8Decoder {
    static constexpr uint32_t Invalid = 0xFFFD;
    uint32_t CodePoint = 0;
    int Pending = 0; // continuation bytes still expected
    uint32_t MinCodePoint = 0;

    int Feed(uint8_t b, uint32_t out[2]);
    // The end of the text: a sequence left unfinished is one U+FFFD (returns
    // 1), else nothing.
    int Finish(uint32_t out[1]);
};

// A message for a terminal (a stop line, a tool's answer) with nothing in it
// that a terminal would take as a command: C0 controls and DEL in caret
// notation (ESC as ^[), C1 controls (U+0080-U+009F) and bytes that are no
// UTF-8 as \xNN; UTF-8 characters and printable ASCII stay as they are.
std::string TerminalSafe(std::string_view text);

} // namespace Platform::Cp437
