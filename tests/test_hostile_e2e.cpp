// Hostile callers and broken drop files, end to end: the built door over a
// socket pair. Whatever arrives, the door does not crash, ends with code 0,
// and the wall file is either untouched or a whole wall of 40 CR LF lines
// with no control byte in the new entry.
#include "platform/host/key_sequences.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace TestSupport;

namespace {

// A door that has gone makes a write to its line fail, not end the test.
const bool PipeIgnored = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
}();

// A full wall: entries "AUTHOR k" / "line k".
std::vector<std::string> FullWall() {
    std::vector<std::string> lines;
    for (int k = 1; k <= 20; k++) {
        lines.push_back("AUTHOR " + std::to_string(k));
        lines.push_back("line " + std::to_string(k));
    }
    return lines;
}

// What the line editor keeps of typed bytes: 32-165 up to the width,
// backspace (or DEL) taking the last one back; every other byte is dropped.
std::string EditorKeeps(const std::string &typed, size_t width) {
    std::string text;
    for (char ch : typed) {
        uint8_t b = uint8_t(ch);
        if (b == 8 || b == 127) {
            if (!text.empty()) text.pop_back();
        } else if (b >= 32 && b <= 165 && text.size() < width) {
            text += ch;
        }
    }
    return text;
}

// What reaches the door of bytes sent in one burst and ended by Enter: the
// caller's line takes terminal key sequences out (Enter itself always gets
// through, since it ends any unfinished sequence).
std::string DoorReceives(const std::string &burst) {
    Platform::Host::KeySequenceFilter keys;
    std::string got;
    for (char c : burst + "\r") {
        uint8_t out[3];
        int n = keys.Take(uint8_t(c), 0, out);
        got.append(reinterpret_cast<char *>(out), size_t(n));
    }
    EXPECT_FALSE(keys.Holding());
    EXPECT_EQ(got.back(), '\r');
    got.pop_back();
    return got;
}

std::string RandomBytes(std::mt19937 &rng, size_t n, const std::string &never) {
    std::string s;
    std::uniform_int_distribution<int> byte(0, 255);
    while (s.size() < n) {
        char c = char(byte(rng));
        if (never.find(c) == std::string::npos) s += c;
    }
    return s;
}

} // namespace

// Random bytes at the menu, in the one-liner field, at the alias question and
// in the alias field, all in one burst: the door takes them in order and saves
// exactly what the editor's rules keep.
class RandomCaller : public ::testing::TestWithParam<int> {};

TEST_P(RandomCaller, NoCrashAndOnlyWhatTheEditorKeepsReachesTheWall) {
    std::mt19937 rng{unsigned(GetParam())};
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines(FullWall());
    door.Start();
    ASSERT_TRUE(WaitMenu(door, 1, 5s)) << door.Diagnostics();

    // Menu keys that end the menu or open the dialog come where the script
    // wants them; every other byte is fair game (H and W take the next byte as
    // their "any key").
    std::string menu = RandomBytes(rng, 120, std::string("qQeE\r\x1b", 6));
    std::string field = RandomBytes(rng, 300, "\r") + "x";
    std::string alias = RandomBytes(rng, 200, "\r") + "z";
    std::string anyKey = RandomBytes(rng, 1, "");
    // An x after them answers a view's "any key" or is one more ignored key,
    // so the E that follows is read at the menu.
    door.Send(menu + "xe" + field + "\r" + "a" + alias + "\r" + anyKey);
    EXPECT_EQ(door.WaitExit(15000ms), 0) << door.Diagnostics();

    std::string oneLiner = EditorKeeps(DoorReceives(field), 53);
    std::string author = EditorKeeps(DoorReceives(alias), 20);
    std::vector<std::string> expected = FullWall();
    expected.insert(expected.begin(), {author, oneLiner});
    expected.resize(40);
    std::string wall = door.ReadWallFile();
    EXPECT_EQ(wall, JoinLines(expected));
    std::vector<std::string> lines = SplitLines(wall);
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(Count(wall, "\r"), 40u);
    EXPECT_EQ(Count(wall, "\n"), 40u);
    for (int i = 0; i < 2; i++)
        for (char c : lines[size_t(i)])
            EXPECT_TRUE(uint8_t(c) >= 32 && uint8_t(c) <= 165) << "line " << i + 1;
    // Whatever the echoed bytes did to the mirror, the status bar is whole.
    Screen s = door.Snapshot();
    ASSERT_TRUE(s.Valid());
    EXPECT_EQ(s.Text(25, 1, 11), "JOHN SMITH ") << s.Dump();
    EXPECT_EQ(s.Text(25, 43, 52), "Com Port 1");
    EXPECT_EQ(s.Text(25, 68, 76), "Vosk  1.0");
    EXPECT_TRUE(s.AllAttr(25, 1, 10, 0x3F));
}

INSTANTIATE_TEST_SUITE_P(HostileCaller, RandomCaller, ::testing::Values(1, 2, 3, 4, 5, 6));

// Seeds 100-299, for a longer hunt, exist only when BRIMLET_MORE_SEEDS is set
// (to anything but 0) when the tests are listed and run.
std::vector<int> MoreSeeds() {
    const char *more = getenv("BRIMLET_MORE_SEEDS");
    std::vector<int> seeds;
    if (more && *more && std::string(more) != "0")
        for (int seed = 100; seed < 300; seed++)
            seeds.push_back(seed);
    return seeds;
}
INSTANTIATE_TEST_SUITE_P(MoreSeeds, RandomCaller, ::testing::ValuesIn(MoreSeeds()));

// A caller whose bytes arrive far faster than the door reads them: half a
// megabyte into the one-liner field, then a flood of keys the menu ignores.
TEST(HostileCaller, FloodIntoTheFieldKeepsTheFieldsWidth) {
    DoorRun door;
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door, 1, 5s));
    door.Send("e" + std::string(512 * 1024, 'a') + "\rR ");
    EXPECT_EQ(door.WaitExit(20000ms), 0);
    std::vector<std::string> lines = SplitLines(door.ReadWallFile());
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines[0], "JOHN SMITH");
    EXPECT_EQ(lines[1], std::string(53, 'a'));
}

TEST(HostileCaller, FloodOfIgnoredMenuKeysThenQuit) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines({"SOMEONE", "keep me"});
    std::string before = door.ReadWallFile();
    door.Start();
    ASSERT_TRUE(WaitMenu(door, 1, 5s));
    // Each ignored key redraws the wall; the door works through them all.
    door.Send(std::string(2000, 'x') + "q");
    EXPECT_EQ(door.WaitExit(20000ms), 0);
    EXPECT_EQ(door.ReadWallFile(), before);
    EXPECT_EQ(Count(door.Received(), MenuWait), 2001u);
}

// The caller hangs up at some point of the session: the door ends with 0 and
// the wall stays as it was.
struct HangUpCase {
    std::string Name;
    // Brings the session to the point of hanging up.
    std::function<void(DoorRun &)> Before;
    bool Music = false; // the wall holds a one-liner of music
};

void PrintTo(const HangUpCase &c, std::ostream *os) {
    *os << c.Name;
}

class HangUp : public ::testing::TestWithParam<HangUpCase> {};

// A one-liner already on the wall holds ANSI music, long enough that the door
// is still playing it (silently, but with every delay) when the caller goes.
const std::string MusicLine = Esc + "[MFT200L8CDEFGABCDEFGAB" + "\x0e";

TEST_P(HangUp, EndsWithZeroAndLeavesTheWall) {
    const HangUpCase &c = GetParam();
    DoorRun door;
    door.WriteDropFile({});
    if (c.Music)
        door.WriteWallLines({"SOMEONE", "keep me", "PIPER", MusicLine});
    else
        door.WriteWallLines({"SOMEONE", "keep me"});
    std::string before = door.ReadWallFile();
    door.Start();
    c.Before(door);
    auto gone = std::chrono::steady_clock::now();
    door.HangUp();
    EXPECT_EQ(door.WaitExit(10000ms), 0) << door.Diagnostics();
    EXPECT_EQ(door.ReadWallFile(), before);
    // Nothing is left to wait for but the music that was already playing.
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 8000ms);
}

INSTANTIATE_TEST_SUITE_P(
    HostileCaller, HangUp,
    ::testing::Values(HangUpCase{"BeforeTheFirstByte", [](DoorRun &) {}},
                      HangUpCase{"DuringTheBanner",
                                 [](DoorRun &d) { ASSERT_TRUE(d.WaitFor(Esc + "[2J")); }},
                      HangUpCase{"DuringMusic",
                                 [](DoorRun &d) {
                                     // The music goes to the caller too; the door is in it
                                     // once its first notes are on the line.
                                     ASSERT_TRUE(d.WaitFor(MusicLine.substr(0, 8)));
                                     ASSERT_FALSE(d.WaitFor(MenuWait, 200ms))
                                         << "music already over";
                                 },
                                 true},
                      HangUpCase{"WhileTypingTheOneLiner",
                                 [](DoorRun &d) {
                                     ASSERT_TRUE(WaitMenu(d, 1, 5s));
                                     d.Send("eHalf a li");
                                     ASSERT_TRUE(d.WaitFor("Half a li"));
                                 }},
                      HangUpCase{"AtTheAliasQuestion",
                                 [](DoorRun &d) {
                                     ASSERT_TRUE(WaitMenu(d, 1, 5s));
                                     d.Send("eA line\r");
                                     ASSERT_TRUE(d.WaitFor("(a/R)"));
                                 }},
                      HangUpCase{"WhileTypingTheAlias",
                                 [](DoorRun &d) {
                                     ASSERT_TRUE(WaitMenu(d, 1, 5s));
                                     d.Send("eA line\raSomeb");
                                     ASSERT_TRUE(d.WaitFor("Someb"));
                                 }},
                      HangUpCase{"DuringTheCredits",
                                 [](DoorRun &d) {
                                     ASSERT_TRUE(WaitMenu(d, 1, 5s));
                                     d.Send("q");
                                     ASSERT_TRUE(d.WaitFor(Esc + "[2J", 5000ms, 10));
                                 }}),
    [](const auto &info) { return info.param.Name; });

// Drop files a BBS should never write. The door neither crashes nor touches
// anything but a new wall's seed line, and ends with 0: a line 12 that is not
// a plain number leaves no time, and a port that is not a digit has no carrier.
struct DropCase {
    std::string Name;
    std::string Content;
};

void PrintTo(const DropCase &c, std::ostream *os) {
    *os << c.Name;
}

class BrokenDropFile : public ::testing::TestWithParam<DropCase> {};

TEST_P(BrokenDropFile, NoCrashAndTheDefaults) {
    DoorRun door;
    door.WriteDropFileRaw(GetParam().Content);
    door.Start();
    EXPECT_EQ(door.WaitExit(10000ms), 0) << door.Diagnostics();
    EXPECT_EQ(door.ReadWallFile(), Seed + "\r\n");
    Screen s = door.Snapshot();
    ASSERT_TRUE(s.Valid());
    // The status bar is there, with whatever port text the file gave.
    EXPECT_EQ(s.Text(25, 43, 51), "Com Port ") << s.Dump();
}

std::string BinaryJunk(unsigned seed, size_t n) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += char(byte(rng));
    return s;
}

std::string DropLines(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines)
        s += l + "\r\n";
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    HostileCaller, BrokenDropFile,
    ::testing::Values(
        DropCase{"Empty", ""}, DropCase{"BinaryJunk", BinaryJunk(7, 4096)},
        DropCase{"BinaryJunkWithoutCtrlZ",
                 [] {
                     std::string s = BinaryJunk(8, 8192);
                     for (char &c : s)
                         if (c == '\x1a') c = ' ';
                     return s;
                 }()},
        DropCase{"HugeLines", DropLines(std::vector<std::string>(12, std::string(100000, 'A')))},
        DropCase{"ThreeLinesOnly", DropLines({"BBS", "SYS", "OP"})},
        DropCase{"NoLineEnds", std::string(300, 'N')},
        DropCase{"OnlyLineEnds", std::string(5000, '\r')},
        DropCase{"NulBytes", std::string(2000, '\0')},
        DropCase{"TimeLimitNotANumber", DropLines({"BBS", "SYS", "OP", "COM1", "38400", "0", "JOHN",
                                                   "SMITH", "X", "1", "100", "lots"})}),
    [](const auto &info) { return info.param.Name; });

// A drop file whose caller name holds control bytes signs the entry without
// them: the wall keeps its 40 lines and no escape sequence reaches later callers.
TEST(HostileCaller, ControlBytesInTheDropFileNameStayOffTheWall) {
    DoorRun door;
    DropFile drop;
    drop.FirstName = std::string("JO\x1b[2J\nHN\x07\0", 12);
    drop.LastName = "SMI\x0cTH";
    door.WriteDropFile(drop);
    door.Start();
    ASSERT_TRUE(WaitMenu(door, 1, 5s));
    door.Send("eSigned\rR");
    ASSERT_TRUE(door.WaitFor(AnyKey));
    door.Send(" ");
    EXPECT_EQ(door.WaitExit(), 0);
    std::string wall = door.ReadWallFile();
    std::vector<std::string> lines = SplitLines(wall);
    ASSERT_EQ(lines.size(), 40u);
    EXPECT_EQ(lines[0], "JO[2JHN SMITH");
    EXPECT_EQ(lines[1], "Signed");
    EXPECT_EQ(Count(wall, "\n"), 40u);
}
