// The local mirror against a terminal we did not write: libvterm plays the
// caller's terminal. First the comparison itself on handmade streams and
// screens, then the real door over a socket pair at every resting point.
#include "tests/support/reference_terminal.h"
#include "tests/support/snapshot_png.h"
#include <gtest/gtest.h>
#include <string>

using namespace TestSupport;

namespace {

std::string Esc(const std::string &s) {
    return "\x1b" + s;
}

void SetCell(Snapshot &s, int row, int col, uint8_t ch, uint8_t attr) {
    s[((row - 1) * 80 + col - 1) * 2] = ch;
    s[((row - 1) * 80 + col - 1) * 2 + 1] = attr;
}

Snapshot FilledSnapshot(uint8_t ch, uint8_t attr) {
    Snapshot s;
    for (int i = 0; i < SnapshotBytes; i += 2)
        s[i] = ch, s[i + 1] = attr;
    return s;
}

// The door's colour sequence for a PC foreground and background.
std::string ColourSequence(int fg, int bg) {
    static const char digit[] = "04261537";
    std::string s = "\x1b[0;";
    if (fg > 7) s += "1;", fg -= 8;
    if (bg > 7) s += "5;", bg -= 8;
    return s + "3" + digit[fg % 8] + ";4" + digit[bg % 8] + "m";
}

} // namespace

TEST(ReferenceTerminal, ShowsEveryCp437GlyphByteAsThatByte) {
    ReferenceTerminal ref;
    std::string stream = Esc("[2J");
    for (int b = 1; b < 256; b++) {
        if (b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x1B)
            continue;
        int row = b / 64 + 1, col = b % 64 + 1;
        stream += Esc("[" + std::to_string(row) + ";" + std::to_string(col) + "H") + char(b);
    }
    ref.Feed(stream);
    for (int b = 1; b < 256; b++) {
        if (b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x1B)
            continue;
        EXPECT_EQ(ref.At(b / 64 + 1, b % 64 + 1).Char, b) << "byte " << b;
    }
}

TEST(ReferenceTerminal, ReadsEveryDoorColourSequenceAsItsPcAttribute) {
    // All 16 foregrounds on all 16 backgrounds (8-15 set blink), one cell each.
    ReferenceTerminal ref;
    std::string stream = Esc("[2J");
    for (int fg = 0; fg < 16; fg++)
        for (int bg = 0; bg < 16; bg++)
            stream += Esc("[" + std::to_string(fg + 1) + ";" + std::to_string(bg + 1) + "H") +
                      ColourSequence(fg, bg) + "X";
    // Bright black, as the door asks for it with foreground 16.
    stream += Esc("[20;1H") + ColourSequence(16, 0) + "Y";
    ref.Feed(stream);
    for (int fg = 0; fg < 16; fg++)
        for (int bg = 0; bg < 16; bg++) {
            ReferenceCell c = ref.At(fg + 1, bg + 1);
            EXPECT_EQ(c.Char, 'X');
            EXPECT_EQ(c.Attr, fg | (bg & 7) << 4 | (bg > 7 ? 0x80 : 0)) << fg << " on " << bg;
        }
    EXPECT_EQ(ref.At(20, 1).Attr, 0x08);
}

TEST(ReferenceTerminal, FollowsThePcRulesOfABbsTerminal) {
    ReferenceTerminal ref;
    int row, col;
    // Clear screen homes the cursor, as the door's banner relies on.
    ref.Feed(Esc("[5;5Habc") + Esc("[2J") + "Z");
    EXPECT_EQ(ref.At(1, 1).Char, 'Z');
    EXPECT_EQ(ref.At(5, 5).Char, ' ');
    // Text wraps from column 80 to the next row; NUL is padding; FF clears and homes.
    ref.Feed(Esc("[3;79H") + "ab" + std::string(1, '\0') + "c");
    EXPECT_EQ(ref.At(3, 80).Char, 'b');
    EXPECT_EQ(ref.At(4, 1).Char, 'c');
    ref.Feed("\x0c");
    ref.CursorPosition(row, col);
    EXPECT_EQ(ref.At(4, 1).Char, ' ');
    EXPECT_EQ(row * 100 + col, 101);
    // The line editor's Backspace echo blanks the last letter and leaves the
    // cursor on it.
    ref.Feed(Esc("[11;10Habc") + Esc("[1D") + " " + Esc("[1D"));
    ref.CursorPosition(row, col);
    EXPECT_EQ(ref.At(11, 12).Char, ' ');
    EXPECT_EQ(row * 100 + col, 1112);
    // A sequence split anywhere has the same effect.
    std::string seq = ColourSequence(14, 1) + Esc("[7;3H") + "\xC4\xB3";
    for (char c : seq)
        ref.Feed(std::string(1, c));
    EXPECT_EQ(ref.At(7, 3).Char, 0xC4);
    EXPECT_EQ(ref.At(7, 4).Char, 0xB3);
    EXPECT_EQ(ref.At(7, 4).Attr, 0x1E);
}

TEST(CompareScreens, FindsExactlyTheCellsThatShowDifferently) {
    // A stream and the screen a PC terminal shows for it, made by hand: the
    // clear takes the colour in force (bright yellow on blue).
    ReferenceTerminal ref;
    ref.Feed(ColourSequence(14, 1) + Esc("[2J") + "Hello" + Esc("[5;10H") + ColourSequence(3, 0) +
             "\xC4\xC4" + Esc("[24;80H") + ColourSequence(15, 12) + "!");
    Snapshot ours = FilledSnapshot(' ', 0x1E);
    for (int i = 0; i < 5; i++)
        SetCell(ours, 1, 1 + i, uint8_t("Hello"[i]), 0x1E);
    SetCell(ours, 5, 10, 0xC4, 0x03);
    SetCell(ours, 5, 11, 0xC4, 0x03);
    SetCell(ours, 24, 80, '!', 0xCF);
    // Row 25 is the status bar: not part of the caller's screen.
    for (int col = 1; col <= 80; col++)
        SetCell(ours, 25, col, '#', 0x70);
    EXPECT_TRUE(CompareScreens(ref, ours.data()).empty())
        << DescribeDifferences(CompareScreens(ref, ours.data()), ref, ours.data());

    // Invisible changes are no difference: the foreground or blink of a blank,
    // or a blank drawn as NUL or FFh.
    Snapshot same = ours;
    SetCell(same, 10, 10, ' ', 0x9F);
    SetCell(same, 10, 11, 0x00, 0x1E);
    SetCell(same, 10, 12, 0xFF, 0x17);
    EXPECT_TRUE(CompareScreens(ref, same.data()).empty());

    struct Case {
        const char *What;
        int Row, Col;
        uint8_t Ch, Attr;
    } cases[] = {
        {"another glyph", 5, 11, 0xCD, 0x03},
        {"another foreground", 1, 2, 'e', 0x1F},
        {"blink added", 1, 3, 'l', 0x9E},
        {"a blank's background", 12, 40, ' ', 0x0E},
        {"a letter where the caller has a blank", 20, 1, 'x', 0x1E},
        {"a blank where the caller has a letter", 24, 80, ' ', 0xCF},
    };
    for (const auto &c : cases) {
        Snapshot changed = ours;
        SetCell(changed, c.Row, c.Col, c.Ch, c.Attr);
        auto d = CompareScreens(ref, changed.data());
        ASSERT_EQ(d.size(), 1u) << c.What;
        EXPECT_EQ(d[0].Row, c.Row) << c.What;
        EXPECT_EQ(d[0].Col, c.Col) << c.What;
        std::string text = DescribeDifferences(d, ref, changed.data());
        EXPECT_NE(text.find("row " + std::to_string(c.Row) + " col " + std::to_string(c.Col)),
                  std::string::npos)
            << text;
    }
}
