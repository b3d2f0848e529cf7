// The local mirror against a terminal we did not write: libvterm plays the
// caller's terminal. First the comparison itself on handmade streams and
// screens, then the real door over a socket pair at every resting point.
#include "platform/host/key_sequences.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/reference_terminal.h"
#include "tests/support/snapshot_png.h"
#include "wall/wall_main.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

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
    std::string stream = (Esc + "[2J");
    for (int b = 1; b < 256; b++) {
        if (b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x1B)
            continue;
        int row = b / 64 + 1, col = b % 64 + 1;
        stream += (Esc + "[" + std::to_string(row) + ";" + std::to_string(col) + "H") + char(b);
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
    std::string stream = (Esc + "[2J");
    for (int fg = 0; fg < 16; fg++)
        for (int bg = 0; bg < 16; bg++)
            stream += (Esc + "[" + std::to_string(fg + 1) + ";" + std::to_string(bg + 1) + "H") +
                      ColourSequence(fg, bg) + "X";
    // Bright black, as the door asks for it with foreground 16.
    stream += (Esc + "[20;1H") + ColourSequence(16, 0) + "Y";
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
    ref.Feed((Esc + "[5;5Habc") + (Esc + "[2J") + "Z");
    EXPECT_EQ(ref.At(1, 1).Char, 'Z');
    EXPECT_EQ(ref.At(5, 5).Char, ' ');
    // Text wraps from column 80 to the next row; NUL is padding; FF clears and homes.
    ref.Feed((Esc + "[3;79H") + "ab" + std::string(1, '\0') + "c");
    EXPECT_EQ(ref.At(3, 80).Char, 'b');
    EXPECT_EQ(ref.At(4, 1).Char, 'c');
    ref.Feed("\x0c");
    ref.CursorPosition(row, col);
    EXPECT_EQ(ref.At(4, 1).Char, ' ');
    EXPECT_EQ(row * 100 + col, 101);
    // The line editor's Backspace echo blanks the last letter and leaves the
    // cursor on it.
    ref.Feed((Esc + "[11;10Habc") + (Esc + "[1D") + " " + (Esc + "[1D"));
    ref.CursorPosition(row, col);
    EXPECT_EQ(ref.At(11, 12).Char, ' ');
    EXPECT_EQ(row * 100 + col, 1112);
    // A sequence split anywhere has the same effect.
    std::string seq = ColourSequence(14, 1) + (Esc + "[7;3H") + "\xC4\xB3";
    for (char c : seq)
        ref.Feed(std::string(1, c));
    EXPECT_EQ(ref.At(7, 3).Char, 0xC4);
    EXPECT_EQ(ref.At(7, 4).Char, 0xB3);
    EXPECT_EQ(ref.At(7, 4).Attr, 0x1E);
}

TEST(ReferenceTerminal, AsAnXtermLikeTerminalClearsInPlaceTakesUtf8AndAnswers) {
    // libvterm's own clear leaves the cursor where it was, as xterm's does.
    ReferenceOptions xterm;
    xterm.HomeOnClear = false;
    xterm.Utf8 = true;
    ReferenceTerminal ref(24, 80, xterm);
    int row, col;
    ref.Feed((Esc + "[5;5Habc") + (Esc + "[2J") + "Z");
    EXPECT_EQ(ref.At(1, 1).Char, ' ');
    EXPECT_EQ(ref.At(5, 5).Char, ' ');
    EXPECT_EQ(ref.At(5, 8).Char, 'Z');
    // UTF-8 text is one character per cell; a position request is answered.
    ref.Feed((Esc + "[9;1H") + "\xe2\x94\x80\xc3\xa9" + (Esc + "[6n"));
    EXPECT_EQ(ref.At(9, 1).Char, 0xC4);
    EXPECT_EQ(ref.At(9, 2).Char, 0x82);
    ref.CursorPosition(row, col);
    EXPECT_EQ(row * 100 + col, 903);
    EXPECT_EQ(ref.TakeAnswers(), (Esc + "[9;3R"));
    EXPECT_EQ(ref.TakeAnswers(), "");
    // The same bytes on a code page 437 terminal are one glyph each.
    ReferenceTerminal pc;
    pc.Feed((Esc + "[9;1H") + "\xe2\x94\x80" + (Esc + "[6n"));
    EXPECT_EQ(pc.At(9, 1).Char, 0xE2);
    EXPECT_EQ(pc.TakeAnswers(), (Esc + "[9;4R"));
}

TEST(CompareScreens, FindsExactlyTheCellsThatShowDifferently) {
    // A stream and the screen a PC terminal shows for it, made by hand: the
    // clear takes the colour in force (bright yellow on blue).
    ReferenceTerminal ref;
    ref.Feed(ColourSequence(14, 1) + (Esc + "[2J") + "Hello" + (Esc + "[5;10H") +
             ColourSequence(3, 0) + "\xC4\xC4" + (Esc + "[24;80H") + ColourSequence(15, 12) + "!");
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

// ---------------------------------------------------------------------------
// The door itself: every byte the caller receives goes into the reference
// terminal, and at each resting point (the door waits for a key, the line is
// quiet) rows 1-24 of the local screen must show what the caller's terminal
// shows. With BRIMLET_TEST_PNG_DIR set, a picture of the local screen is saved
// at each resting point (and one of the reference screen where they differ).

namespace {

class MirrorCheck {
  public:
    // The caller's terminal is 80x24 unless a size is given; on a larger one
    // everything beyond the door's 80x24 page must stay blank.
    MirrorCheck(DoorRun &door, std::string prefix, ReferenceOptions options = {}, int rows = 24,
                int columns = 80)
        : Door(door), Prefix(std::move(prefix)), Reference(rows, columns, options) {}

    // The caller's terminal answers what the door has asked of it so far.
    void Answer() {
        Catch();
        std::string answers = Reference.TakeAnswers();
        if (!answers.empty()) Door.Send(answers);
    }

    // What the caller's screen held before the door started (a BBS's menu).
    void Preset(const std::string &bytes) { Reference.Feed(bytes); }
    const ReferenceTerminal &Caller() const { return Reference; }

    // The caller types keys; the next resting point is looked for after them.
    void Type(const std::string &keys) {
        From = Door.Received().size();
        Door.Send(keys);
    }

    // The sysop types keys at the local keyboard (the terminal on master).
    void TypeLocally(int master, const std::string &keys) {
        From = Door.Received().size();
        ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size()));
    }

    // Waits for marker in what the door sent since the last keys, then for the
    // line to go quiet, and compares the two screens. The local screen is
    // written when the door next polls for input, so a short wait for the
    // snapshot to catch up is part of a resting point.
    void Rest(const std::string &name, const std::string &marker) {
        SCOPED_TRACE(Prefix + name);
        ASSERT_TRUE(Door.WaitFor(marker, 10000ms, From))
            << "the door never sent " << Printable(marker);
        ASSERT_TRUE(Door.WaitQuiet(250ms, 10000ms));
        CompareNow(name, 3000ms);
    }

    // After the door has ended: its last local screen against everything sent.
    void Final(const std::string &name) {
        SCOPED_TRACE(Prefix + name);
        CompareNow(name, 1000ms);
    }

    const Snapshot &LastScreen() const { return Last; }

  private:
    void Catch() {
        std::string all = Door.Received();
        if (all.size() > Fed) Reference.Feed(std::string_view(all).substr(Fed));
        Fed = all.size();
    }

    void CompareNow(const std::string &name, Millis patience) {
        auto deadline = std::chrono::steady_clock::now() + patience;
        std::vector<CellDifference> diffs;
        bool valid = false;
        for (;;) {
            Catch();
            Screen s = Door.Snapshot();
            valid = s.Valid();
            if (valid) {
                std::copy(s.Cells.begin(), s.Cells.end(), Last.begin());
                diffs = CompareScreens(Reference, Last.data());
                if (diffs.empty()) break;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(valid) << "no local screen snapshot";
        std::string error;
        SaveTestPicture(Prefix + name, Last.data(), error);
        EXPECT_EQ(error, "");
        if (!diffs.empty()) {
            Snapshot ref;
            CopyReferenceScreen(Reference, ref.data());
            SaveTestPicture(Prefix + name + "-vterm", ref.data(), error);
        }
        EXPECT_TRUE(diffs.empty()) << DescribeDifferences(diffs, Reference, Last.data());
        EXPECT_EQ(MarksBeyondThePage(), "");
    }

    // Cells of the caller's screen right of column 80 or below row 24 that
    // are not blank on black: their count and the first of them as
    // "row,col:char".
    std::string MarksBeyondThePage() const {
        std::string marks;
        int count = 0;
        for (int row = 1; row <= Reference.Rows(); row++)
            for (int col = 1; col <= Reference.Columns(); col++) {
                if (row <= 24 && col <= 80) continue;
                ReferenceCell c = Reference.At(row, col);
                if (c.Char == ' ' && c.Attr >= 0 && (c.Attr & 0x70) == 0) continue;
                if (++count <= 16)
                    marks += " " + std::to_string(row) + "," + std::to_string(col) + ":" +
                             std::to_string(c.Char);
            }
        return count == 0 ? "" : std::to_string(count) + " cells beyond the page:" + marks;
    }

    static std::string Printable(const std::string &s) {
        std::string out;
        for (char c : s)
            out += (c == '\x1b') ? std::string("ESC") : std::string(1, c);
        return out;
    }

    DoorRun &Door;
    std::string Prefix;
    ReferenceTerminal Reference;
    size_t Fed = 0, From = 0;
    Snapshot Last{};
};

// A wall of 20 entries, newest first, as callers leave them: letters of code
// page 437 beyond ASCII, the longest author (20) and one-liner (53).
std::vector<std::string> FullWall() {
    return {
        "NIGHTOWL",
        "Who else is up at 3 a.m. waiting for the mail run?",
        "Ren\x82 Dupr\x82",
        "Salut \x85 tous! Caf\x82 cr\x8Ame and a fresh download queue.",
        "CaptainCarrierDetect",
        "Lost carrier twice tonight. Third time lucky, right?!",
        "J\x81rgen",
        "Sch\x94ne Gr\x81sse aus dem Norden, tolles Board!",
        "Pixel",
        "New ANSI pack is up in the art area, go look.",
        "Se\xA4or Byte",
        "Hola a todos, se\xA4oras y se\xA4ores!",
        "Tess",
        "Remember: the wall keeps only twenty. Be quick!",
        "Old Timer",
        "Ran this board on a 286 once. Still miss the hum.",
        "Zed",
        "zzz... idle timeout got me again",
        "JOHN SMITH",
        "Testing, testing, one two three.",
        "Kestrel",
        "Anyone got the last issue of the newsletter?",
        "Bj\x94rn",
        "\x8Elg spotted behind the barn. True story.",
        "Moth",
        "Lights off, monitor on, modem singing.",
        "Fran\x87ois",
        "Bient\x93t le week-end, \x85 samedi!",
        "Lyra",
        "Sysop, the file area needs a new door!",
        "Dot Matrix",
        "Printing the wall for the fridge, brb.",
        "Haiku Guy",
        "Carrier tone fades / the screen fills with ANSI light",
        "Rook",
        "Chess door tournament on Saturday, sign up.",
        "Ivy",
        "First post! ...oh wait.",
        "The Founder",
        "Welcome to the wall. Be nice, keep it short.",
    };
}

// A wall edited by hand: glyphs the line editor never takes (box drawing,
// the control range, Greek), an author too long for its column, a line that
// ends exactly at column 80 and lines longer than a row.
std::vector<std::string> HandEditedWall() {
    std::vector<std::string> lines;
    for (int k = 1; k <= 20; k++) {
        std::string n = std::to_string(k);
        lines.push_back("Caller " + n);
        lines.push_back("One-liner number " + n);
    }
    lines[0] = "\xC9\xCD\xCD\xBB Boxes \xC8\xCD\xCD\xBC";
    lines[1] = "\xDA\xC4\xC4\xBF \xB0\xB1\xB2\xDB \x01\x02\x03\x04\x05\x06 \x0E\x0F\x10\x11 "
               "\x7F \xE0\xE1\xE2\xE3\xE4 \xF9\xFA\xFB \xFF.";
    lines[4] = "An author whose name runs past the screen edge";
    lines[6] = "Exactly twenty-two ch"; // with " < " it ends in column 80
    lines[7] = std::string(78, '=');    // from column 3 it ends in column 80
    lines[38] = "Hand Edit";
    lines[39] = "This line was made longer than a row by hand, so it wraps on both screens "
                "alike, to the next one.";
    return lines;
}

// From the first menu to who wrote what, back to the menu, to the history
// and back to the menu again, comparing the screens at each rest.
void VisitWhoWroteWhatAndHistory(MirrorCheck &check) {
    check.Rest("01-main", MenuWait);
    check.Type("w");
    check.Rest("02-who-wrote-what", AnyKey);
    check.Type(" ");
    check.Rest("03-main-again", MenuWait);
    check.Type("h");
    check.Rest("04-history", "[ H I S T O R Y ]");
    check.Type(" ");
    check.Rest("05-main-after-history", MenuWait);
}

} // namespace

TEST(MirrorEndToEnd, FullWallSessionMatchesTheReferenceAtEveryRest) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    door.Start();
    MirrorCheck check(door, "full-");

    VisitWhoWroteWhatAndHistory(check);
    check.Type("e");
    check.Rest("06-entry-dialog", (Esc + "[53D"));
    check.Type("Caf\x82 mirror: seen on both screens alike");
    check.Rest("07-entry-typed", "alike");
    check.Type("\b\b\b\b\b");
    check.Rest("08-entry-erased", (Esc + "[1D") + " " + (Esc + "[1D"));
    check.Type("the same!\r");
    check.Rest("09-alias-question", "(a/R)");
    check.Type("a");
    check.Rest("10-alias-prompt", "Enter your ALIAS");
    check.Type("Mirror");
    check.Rest("11-alias-typed", "Mirror");
    check.Type("\r");
    check.Rest("12-final-wall", AnyKey);
    check.Type(" ");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("13-credits");
}

// Callers' terminals larger than the PC's page: every screen of a session
// (main, who wrote what, history, entry dialog, final wall, credits) lands
// where it does at 80 columns, and nothing strays beyond column 80 or row 24.
struct TerminalSize {
    int Rows, Columns;
};

class CallerTerminalSize : public ::testing::TestWithParam<TerminalSize> {};

TEST_P(CallerTerminalSize, EveryScreenMatchesTheReference) {
    const TerminalSize size = GetParam();
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    door.Start();
    MirrorCheck check(door, std::to_string(size.Columns) + "x" + std::to_string(size.Rows) + "-",
                      {}, size.Rows, size.Columns);
    VisitWhoWroteWhatAndHistory(check);
    check.Type("e");
    check.Rest("06-entry-dialog", (Esc + "[53D"));
    check.Type("Wide terminals see the same wall");
    check.Rest("07-entry-typed", "wall");
    check.Type("\r");
    check.Rest("08-alias-question", "(a/R)");
    check.Type("\r");
    check.Rest("09-final-wall", AnyKey);
    check.Type(" ");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("10-credits");
}

INSTANTIATE_TEST_SUITE_P(MirrorEndToEnd, CallerTerminalSize,
                         ::testing::Values(TerminalSize{25, 80}, TerminalSize{30, 100},
                                           TerminalSize{43, 132}),
                         [](const auto &info) {
                             return std::to_string(info.param.Columns) + "x" +
                                    std::to_string(info.param.Rows);
                         });

namespace {

// The first two lines of the wall file: the newest entry's author and text.
std::vector<std::string> NewestEntry(const DoorRun &door) {
    std::string wall = door.ReadWallFile();
    size_t end1 = wall.find("\r\n"), end2 = wall.find("\r\n", end1 + 2);
    if (end2 == std::string::npos) return {};
    return {wall.substr(0, end1), wall.substr(end1 + 2, end2 - end1 - 2)};
}

// A caller's terminal of today: xterm-like, clearing in place.
ReferenceOptions ClearsInPlace() {
    ReferenceOptions o;
    o.HomeOnClear = false;
    return o;
}

// The screen a BBS leaves behind: text on every row and its prompt on row 20.
std::string BbsScreen() {
    std::string s = (Esc + "[2J") + (Esc + "[H");
    for (int row = 1; row <= 19; row++)
        s += "BBS main menu line " + std::to_string(row) + " ........................\r\n";
    return s + (Esc + "[20;1H") + "Select a door: 7";
}

} // namespace

TEST(MirrorEndToEnd, BannerStartsAtTheTopOfATerminalThatClearsInPlace) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    door.Start();
    MirrorCheck check(door, "in-place-", ClearsInPlace());
    check.Preset(BbsScreen());
    int row, col;
    check.Caller().CursorPosition(row, col);
    ASSERT_EQ(row, 20);

    check.Rest("01-main", MenuWait);
    // The whole banner from row 1, column 1 on the caller's screen.
    for (int cell = 0; cell < 575; cell++) {
        ReferenceCell c = check.Caller().At(cell / 80 + 1, cell % 80 + 1);
        ASSERT_EQ(c.Char, WallMain::BannerImage[2 * cell]) << "cell " << cell;
        ASSERT_EQ(c.Attr, WallMain::BannerImage[2 * cell + 1]) << "cell " << cell;
    }
    VisitWhoWroteWhatAndHistory(check);
    check.Type("q");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("06-credits");
}

// The keys of a terminal of today: Backspace sends DEL; cursor, editing and
// function keys send sequences (CSI and SS3, some with modifiers).
TEST(MirrorEndToEnd, AOneLinerTypedWithTheKeysOfTodaysTerminalsStoresWhatWasMeant) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    door.Start();
    MirrorCheck check(door, "keys-of-today-", ClearsInPlace());
    check.Rest("01-main", MenuWait);
    check.Type("e");
    check.Rest("02-entry-dialog", (Esc + "[53D"));
    check.Type("Hellp\x7fo" + (Esc + "[D") + (Esc + "[C") + (Esc + "OD") + " wrp\x7f\x7f");
    check.Rest("03-erased-with-del", (Esc + "[1D") + " " + (Esc + "[1D"));
    check.Type("or" + (Esc + "[H") + (Esc + "[F") + (Esc + "OH") + (Esc + "OF") + (Esc + "[1~") +
               (Esc + "[4~") + "ld" + (Esc + "OP") + (Esc + "[15~") + (Esc + "[24~") +
               (Esc + "[1;5D") + (Esc + "[3~") + (Esc + "[2~") + (Esc + "[5~") + (Esc + "[6~") +
               (Esc + "[A") + (Esc + "[B") + "!");
    check.Rest("04-typed", "!");
    check.Type("\r");
    check.Rest("05-alias-question", "(a/R)");
    check.Type("\r");
    check.Rest("06-final-wall", AnyKey);
    check.Type(" ");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("07-credits");
    EXPECT_EQ(NewestEntry(door), (std::vector<std::string>{"JOHN SMITH", "Hello world!"}));
}

TEST(MirrorEndToEnd, AnArrowAtTheMenuDoesNothingALoneEscStillLeaves) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    door.Start();
    MirrorCheck check(door, "menu-keys-", ClearsInPlace());
    check.Rest("01-main", MenuWait);
    // No echo, no wipe, no new pass: the door does not see these keys.
    size_t before = door.Received().size();
    door.Send((Esc + "[A") + (Esc + "OB") + (Esc + "[1;2C") + (Esc + "[H") + (Esc + "[5~") +
              (Esc + "OQ") + (Esc + "[17~") + (Esc + Esc + "[D"));
    std::this_thread::sleep_for(std::chrono::milliseconds(Platform::Host::EscPauseMs + 200));
    ASSERT_TRUE(door.WaitQuiet(250ms, 10000ms));
    EXPECT_EQ(door.Received().size(), before);
    // The next key is read as the menu's key.
    check.Type("w");
    check.Rest("02-who-wrote-what", AnyKey);
    EXPECT_EQ(door.Received().substr(before, 1), "w");
    check.Type((Esc + "[D"));
    check.Type(" ");
    check.Rest("03-main-again", MenuWait);
    // Esc alone: nothing follows it, and it still ends the menu.
    check.Type((Esc + ""));
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("04-credits");
    EXPECT_EQ(door.Snapshot().Text(2, 19, 37), "by Vosk-Productions");
}

TEST(MirrorEndToEnd, SplitCutAndBogusSequencesNeverCostTheCallersKeys) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    door.Start();
    MirrorCheck check(door, "cut-keys-", ClearsInPlace());
    check.Rest("01-main", MenuWait);
    check.Type("e");
    check.Rest("02-entry-dialog", (Esc + "[53D"));
    // One key in pieces, as a slow line may deliver it.
    check.Type("ab" + (Esc + ""));
    for (const char *piece : {"[", "1;", "5", "D"}) {
        std::this_thread::sleep_for(20ms);
        door.Send(piece);
    }
    door.Send("c");
    check.Rest("03-split", "c");
    // A key cut short by the next one, ESC before control bytes, a flood of
    // ESC: the keys around them all count.
    check.Type((Esc + "[1") + (Esc + "[B") + "d" + (Esc + "\x01") + std::string(300, '\x1b') + "e");
    check.Rest("04-cut-and-flood", "e");
    // A sequence that stops and nothing more for a while: the caller's next
    // key is still a key.
    check.Type((Esc + "[2"));
    std::this_thread::sleep_for(std::chrono::milliseconds(Platform::Host::EscPauseMs + 750));
    check.Type("f\r");
    check.Rest("05-alias-question", "(a/R)");
    check.Type("\r");
    check.Rest("06-final-wall", AnyKey);
    check.Type(" ");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    EXPECT_EQ(NewestEntry(door), (std::vector<std::string>{"JOHN SMITH", "abcdef"}));
}

// ,detect against three terminals: UTF-8 and code page 437 ones that answer
// the cursor position request, and a code page 437 one that does not.
struct DetectCase {
    const char *Name;
    bool Utf8, Answers;
};

class DetectTerminal : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTerminal, TheDoorSpeaksTheTerminalsCharacterSet) {
    const DetectCase &c = GetParam();
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    DoorRunOptions options;
    options.ExtraEnv = {"BRIMLET_COM1=fd:" + std::to_string(DoorLineFd(1)) + ",detect"};
    door.Start(options);
    ReferenceOptions terminal;
    terminal.HomeOnClear = false;
    terminal.Utf8 = c.Utf8;
    MirrorCheck check(door, std::string("detect-") + c.Name + "-", terminal);
    check.Preset(BbsScreen());

    // The probe and the question come before anything the door draws.
    ASSERT_TRUE(door.WaitFor((Esc + "[6n"))) << door.Diagnostics();
    EXPECT_EQ(door.Received().substr(0, 8), "\r\xE2\xA0\xA4" + (Esc + "[6n"));
    if (c.Answers) check.Answer();
    check.Rest("01-main", MenuWait);
    std::string stream = door.Received();
    size_t clear = stream.find(FirstScreen);
    ASSERT_NE(clear, std::string::npos);
    EXPECT_EQ(stream.substr(8, clear - 8), "\r   \r"); // the probe blanked
    // Box drawing as the terminal takes it: UTF-8, or the PC's own bytes.
    std::string rule = c.Utf8 ? "\xE2\x94\x80\xE2\x94\x80" : "\xC4\xC4";
    EXPECT_NE(stream.find(rule, clear), std::string::npos);
    EXPECT_EQ(stream.find(c.Utf8 ? "\xC4" : "\xE2\x94", clear), std::string::npos);

    // Typed text arrives in the same character set.
    check.Type("e");
    check.Rest("02-entry-dialog", (Esc + "[53D"));
    check.Type(c.Utf8 ? "Caf\xC3\xA9 au lait" : "Caf\x82 au lait");
    check.Rest("03-typed", "lait");
    check.Type("\r");
    check.Rest("04-alias-question", "(a/R)");
    check.Type("\r");
    check.Rest("05-final-wall", AnyKey);
    check.Type(" ");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("06-credits");
    EXPECT_EQ(NewestEntry(door), (std::vector<std::string>{"JOHN SMITH", "Caf\x82 au lait"}));
}

INSTANTIATE_TEST_SUITE_P(MirrorEndToEnd, DetectTerminal,
                         ::testing::Values(DetectCase{"Utf8", true, true},
                                           DetectCase{"Cp437", false, true},
                                           DetectCase{"Silent", false, false}),
                         [](const auto &info) { return std::string(info.param.Name); });

TEST(MirrorEndToEnd, WithoutDetectNothingIsAskedOfTheTerminal) {
    DoorRun door;
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(door.WaitFor(MenuWait));
    EXPECT_EQ(door.Received().substr(0, FirstScreen.size()), FirstScreen);
    EXPECT_EQ(door.Received().find((Esc + "[6n")), std::string::npos);
    door.Send("q");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
}

TEST(MirrorEndToEnd, EmptyWallSessionMatchesTheReferenceAtEveryRest) {
    DoorRun door;
    door.WriteDropFile({});
    door.Start();
    MirrorCheck check(door, "empty-");

    check.Rest("01-main", MenuWait);
    check.Type("h");
    check.Rest("02-history-empty", "Sorry, but History is still empty");
    check.Type(" ");
    check.Rest("03-main-after-history", MenuWait);
    check.Type("e");
    check.Rest("04-entry-dialog", (Esc + "[53D"));
    check.Type("\r");
    check.Rest("05-entry-cancelled", MenuWait);
    check.Type("w");
    check.Rest("06-who-wrote-what", AnyKey);
    check.Type(" ");
    check.Rest("07-main-again", MenuWait);
    check.Type("q");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("08-credits");
}

TEST(MirrorEndToEnd, HandEditedWallMatchesTheReferenceAtEveryRest) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(HandEditedWall());
    door.Start();
    MirrorCheck check(door, "edited-");

    VisitWhoWroteWhatAndHistory(check);
    check.Type("\r");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("06-credits");
}

TEST(MirrorEndToEnd, ControlKeysTypedAtTheMenuKeepTheScreensAlike) {
    // The door echoes every key unchanged, control bytes included, so the
    // echo reaches both screens. None of these is a menu key; each leaves the
    // menu waiting again (Esc would leave it). (^V and ^Y are left out: the local emulator reads
    // them as AVATAR lead-ins, as an AVATAR caller terminal would, while the
    // reference is an ANSI terminal.)
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    door.Start();
    MirrorCheck check(door, "keys-");
    check.Rest("00-main", MenuWait);
    const struct {
        const char *Name;
        std::string Bytes;
    } keys[] = {
        {"01-tab", "\t"},
        {"02-backspace", "\b"},
        {"03-delete", "\x7f"},
        {"04-bell", "\a"},
        {"05-nul", std::string(1, '\0')},
        {"06-smiley", "\x01"},
        {"07-hidden-key", "\xe1"},
        {"08-linefeed", "\n"},
        {"09-formfeed", "\x0c"},
    };
    for (const auto &k : keys) {
        check.Type(k.Bytes);
        check.Rest(k.Name, MenuWait);
    }
    check.Type("q");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("10-credits");
}

namespace {

// The sysop's terminal: a pty of 80x25 whose output is read and dropped (the
// local screen is checked through the snapshot), and whose keyboard the test
// types on.
struct SysopTerminal {
    int Master = -1, Slave = -1;
    std::atomic<bool> Stop{false};
    std::thread Drain;

    SysopTerminal() {
        winsize ws{};
        ws.ws_col = 80;
        ws.ws_row = 25;
        if (openpty(&Master, &Slave, nullptr, nullptr, &ws) != 0) return;
        fcntl(Master, F_SETFD, FD_CLOEXEC);
        fcntl(Slave, F_SETFD, FD_CLOEXEC);
        Drain = std::thread([this] {
            char buf[4096];
            while (!Stop) {
                pollfd pf{Master, POLLIN, 0};
                if (poll(&pf, 1, 20) > 0 && read(Master, buf, sizeof buf) <= 0) break;
            }
        });
    }
    ~SysopTerminal() {
        Stop = true;
        if (Drain.joinable()) Drain.join();
        for (int fd : {Master, Slave})
            if (fd >= 0) close(fd);
    }
};

} // namespace

TEST(MirrorEndToEnd, KeysOfTheSysopAreMirroredLikeTheCallers) {
    // The sysop's keys are echoed to the caller and shown locally, in the same
    // order as the caller's; both may type into one field.
    SysopTerminal terminal;
    ASSERT_GE(terminal.Master, 0);
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    DoorRunOptions options;
    options.TerminalFd = terminal.Slave;
    options.ExtraEnv = {"TERM=xterm-256color"};
    door.Start(options);
    MirrorCheck check(door, "sysop-");

    check.Rest("01-main", MenuWait);
    check.TypeLocally(terminal.Master, "w");
    check.Rest("02-who-wrote-what", AnyKey);
    check.TypeLocally(terminal.Master, " ");
    check.Rest("03-main-again", MenuWait);
    check.TypeLocally(terminal.Master, "e");
    check.Rest("04-entry-dialog", (Esc + "[53D"));
    check.TypeLocally(terminal.Master, "The sysop says: caf\u00e9 for all");
    check.Rest("05-typed-locally", "all");
    check.Type(" callers");
    check.Rest("06-typed-remotely", "callers");
    check.TypeLocally(terminal.Master, "\x7f\x7f\x7f");
    check.Rest("07-erased-locally", (Esc + "[1D") + " " + (Esc + "[1D"));
    check.TypeLocally(terminal.Master, "\r");
    check.Rest("08-alias-question", "(a/R)");
    check.TypeLocally(terminal.Master, "\r");
    check.Rest("09-final-wall", AnyKey);
    check.TypeLocally(terminal.Master, " ");
    EXPECT_EQ(door.WaitExit(10000ms), 0);
    check.Final("10-credits");
    EXPECT_NE(door.ReadWallFile().find("The sysop says: caf\x82 for all call"), std::string::npos);
}
