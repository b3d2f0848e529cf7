#include "platform/cp437/cp437.h"
#include <clocale>
#include <cwchar>
#include <gtest/gtest.h>
#include <iconv.h>
#include <set>

using namespace Platform::Cp437;

// The upper half against the C library's own IBM437 converter, an
// independent source for the table.
TEST(Cp437, UpperHalfMatchesTheSystemConverter) {
    iconv_t cd = iconv_open("UTF-32LE", "IBM437");
    ASSERT_NE(cd, iconv_t(-1));
    for (int b = 0x80; b <= 0xFF; b++) {
        char in = char(b);
        uint32_t out = 0;
        char *ip = &in;
        char *op = reinterpret_cast<char *>(&out);
        size_t il = 1, ol = 4;
        ASSERT_NE(iconv(cd, &ip, &il, &op, &ol), size_t(-1)) << b;
        EXPECT_EQ(Cp437ToUnicode(uint8_t(b)), out) << "byte " << b;
    }
    iconv_close(cd);
}

TEST(Cp437, ControlRangeGlyphs) {
    const struct {
        uint8_t Byte;
        uint32_t Cp;
    } cases[] = {{0x00, 0x0020}, {0x01, 0x263A}, {0x02, 0x263B}, {0x03, 0x2665}, {0x07, 0x2022},
                 {0x0D, 0x266A}, {0x0F, 0x263C}, {0x10, 0x25BA}, {0x13, 0x203C}, {0x1B, 0x2190},
                 {0x1F, 0x25BC}, {0x41, 'A'},    {0x7E, '~'},    {0x7F, 0x2302}, {0xFF, 0x00A0}};
    for (const auto &c : cases)
        EXPECT_EQ(Cp437ToUnicode(c.Byte), c.Cp) << int(c.Byte);
}

// Every byte but 00h (which shows as a blank) has a glyph of its own, comes
// back from it, is one terminal column wide and encodes as valid UTF-8.
TEST(Cp437, RoundTripWidthAndUtf8) {
    ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    std::set<uint32_t> seen;
    for (int b = 1; b <= 0xFF; b++) {
        uint32_t cp = Cp437ToUnicode(uint8_t(b));
        EXPECT_TRUE(seen.insert(cp).second) << "duplicate glyph for byte " << b;
        EXPECT_EQ(UnicodeToCp437(cp), b);
        EXPECT_EQ(wcwidth(wchar_t(cp)), 1) << "byte " << b;
        char utf8[4];
        int n = Cp437ToUtf8(uint8_t(b), utf8);
        mbstate_t st{};
        wchar_t wc = 0;
        EXPECT_EQ(mbrtowc(&wc, utf8, size_t(n), &st), size_t(n)) << b;
        EXPECT_EQ(uint32_t(wc), cp);
    }
    setlocale(LC_CTYPE, "C");
}

TEST(Cp437, FromUnicode) {
    const struct {
        uint32_t Cp;
        int Byte;
    } cases[] = {{0x0D, 0x0D}, {0x08, 0x08},   {0x1B, 0x1B},   {0x00, 0x00},   {0xE9, 0x82},
                 {0xA0, 0xFF}, {0x2588, 0xDB}, {0x03B2, 0xE1}, {0x03BC, 0xE6}, {0x20AC, -1},
                 {0x4E00, -1}, {0x1F600, -1},  {0xFFFD, -1},   {0x110000, -1}};
    for (const auto &c : cases)
        EXPECT_EQ(UnicodeToCp437(c.Cp), c.Byte) << std::hex << c.Cp;
}

// A message for a terminal keeps its text and makes every control visible:
// C0 and DEL in caret notation, C1 and what is no UTF-8 as \xNN.
TEST(Cp437, TerminalSafe) {
    const struct {
        std::string In, Out;
    } cases[] = {
        {"plain text, 100% ASCII", "plain text, 100% ASCII"},
        {"\x1b[31mred\x1b[0m", "^[[31mred^[[0m"},
        {"\x1b]0;title\x07", "^[]0;title^G"},
        {"tab\there\r\n", "tab^Ihere^M^J"},
        {std::string("nul\0end", 7), "nul^@end"},
        {"del\x7f", "del^?"},
        {"caf\xc3\xa9 \xe2\x95\x90 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x95\x90 \xf0\x9f\x98\x80"},
        {"csi \xc2\x9b"
         "31m",
         "csi \\xC2\\x9B31m"},                    // U+009B, the 8-bit CSI
        {"cp437 \x82 \x9b", "cp437 \\x82 \\x9B"}, // no UTF-8
        {"cut \xe2\x95", "cut \\xE2\\x95"},       // a character cut short
        {"overlong \xc0\xaf", "overlong \\xC0\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TerminalSafe(c.In), c.Out) << c.In;
}
