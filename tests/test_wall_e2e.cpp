// The door end to end: the built program, a drop folder and a wall folder, the
// caller's line as a socket pair and the local screen read from the snapshot.
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "wall/wall_main.h"
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

const std::string ClearSeq = Esc + "[2J" + Esc + "[H";
const std::string FirstCredit = "Brimlet v1.0\xE2"
                                "1";
const std::string SecondCredit = "by Vosk-Productions";

std::string Blanks(int n) {
    return std::string(size_t(n), ' ');
}
const std::string Menu1 = Blanks(10) + "Press E to Enter a OneLiner" + Blanks(4) +
                          "Press H to see some History" + Blanks(11);
const std::string Menu2 = Blanks(10) + "Press Q or ENTER to quit" + Blanks(7) +
                          "Press W to see Who Wrote What" + Blanks(9);
const std::string ContinueLine = Blanks(24) + AnyKey + Blanks(27);

// The wall file after the first save on a fresh wall.
std::string FirstSave(const std::string &author, const std::string &oneLiner) {
    std::string s = author + "\r\n" + oneLiner + "\r\n" + Seed + "\r\n";
    for (int i = 0; i < 37; i++)
        s += "\r\n";
    return s;
}

void ExpectCredits(const Screen &s) {
    EXPECT_EQ(s.Text(2, 2, 15), FirstCredit) << s.Dump();
    EXPECT_TRUE(s.AllAttr(2, 2, 15, 0x0E)) << "first credit not yellow";
    EXPECT_EQ(s.Text(2, 16, 18), "   ");
    EXPECT_EQ(s.Text(2, 19, 37), SecondCredit);
    EXPECT_TRUE(s.AllAttr(2, 19, 37, 0x07)) << "second credit not light grey";
}

// Types a one-liner and answers the alias question; returns when the
// question has been answered (the keys are in the line).
void EnterOneLiner(DoorRun &door, const std::string &text, const std::string &answer) {
    ASSERT_TRUE(WaitMenu(door));
    door.Send("e");
    ASSERT_TRUE(door.WaitFor(Esc + "[53D")) << "no one-liner field";
    door.Send(text + "\r");
    ASSERT_TRUE(door.WaitFor("(a/R)"));
    ASSERT_TRUE(door.WaitFor(Esc + "[14;10H" + Esc + "[0;1;36;40m", 10000ms, door.FoundAt()));
    door.Send(answer);
}

} // namespace

TEST(WallEndToEnd, BannerThenMainScreenOnBothScreens) {
    DoorRun door;
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
    std::string stream = door.Received();

    // The stream opens with the PC's colours and a clear screen, then the
    // banner: 575 cells, each
    // with its own colour sequence, every row of 80 (and the 15 cells of row
    // 8) behind a cursor position at its first column, up to the frame's
    // first cursor move.
    ASSERT_EQ(stream.substr(0, FirstScreen.size()), FirstScreen);
    size_t frame = stream.find(Esc + "[7;31H");
    ASSERT_NE(frame, std::string::npos);
    EXPECT_EQ(frame - FirstScreen.size(), 7181u + 8 * 6);
    size_t at = FirstScreen.size();
    for (int cell = 0; cell < 575; cell++) {
        if (cell % 80 == 0) {
            std::string rowStart = Esc + "[" + std::to_string(cell / 80 + 1) + ";1H";
            ASSERT_EQ(stream.substr(at, rowStart.size()), rowStart) << "cell " << cell;
            at += rowStart.size();
        }
        ASSERT_EQ(stream.substr(at, 4), Esc + "[0;") << "cell " << cell;
        size_t m = stream.find('m', at);
        ASSERT_NE(m, std::string::npos);
        ASSERT_EQ(uint8_t(stream[m + 1]), WallMain::BannerImage[2 * cell]) << "cell " << cell;
        at = m + 2;
    }
    EXPECT_EQ(at, frame);

    Screen s = door.WaitForScreen([](const Screen &s) { return s.Text(21, 1, 79) == Menu1; });
    // Rows 1-7 and the start of row 8 as the banner has them.
    for (int cell = 0; cell < 575; cell++) {
        int col = cell % 80 + 1, row = cell / 80 + 1;
        ASSERT_EQ(s.Char(col, row), WallMain::BannerImage[2 * cell]) << col << "," << row;
        ASSERT_EQ(s.Attr(col, row), WallMain::BannerImage[2 * cell + 1]) << col << "," << row;
    }
    // Frame, wall and menu.
    EXPECT_EQ(s.Text(20, 1, 79), std::string(79, '\xC4'));
    EXPECT_TRUE(s.AllAttr(20, 1, 79, 0x03));
    EXPECT_EQ(s.Text(21, 1, 79), Menu1) << s.Dump();
    EXPECT_EQ(s.Text(22, 1, 79), Menu2);
    EXPECT_TRUE(s.AllAttr(21, 11, 37, 0x0F));
    EXPECT_EQ(s.Text(9, 1, 80), Blanks(80)); // the seed entry has an empty one-liner
    EXPECT_EQ(s.Text(25, 1, 10), "JOHN SMITH");
    // A new wall holds the seed author alone.
    EXPECT_EQ(door.ReadWallFile(), Seed + "\r\n");

    door.Send("q");
    EXPECT_EQ(door.WaitExit(), 0);
}

TEST(WallEndToEnd, BannerDesign) {
    // The geometry and colours the banner keeps to; its cost on the line
    // follows from the colours: 10 bytes of colour for 03h and 07h, 12 for
    // 08h and 0Fh, one byte of character.
    const auto &b = WallMain::BannerImage;
    auto ch = [&](int col, int row) { return b[((row - 1) * 80 + col - 1) * 2]; };
    auto attr = [&](int col, int row) { return b[((row - 1) * 80 + col - 1) * 2 + 1]; };
    const std::string logoGlyphs = "\xB3\xC4\xDA\xBF\xC0\xD9\xC1\xC3\xB4";
    int bullets = 0, cost = 0;
    for (int cell = 0; cell < 2000; cell++) {
        int col = cell % 80 + 1, row = cell / 80 + 1;
        uint8_t c = ch(col, row), a = attr(col, row);
        if (cell < 575) cost += 1 + ((a == 0x03 || a == 0x07) ? 10 : 12);
        bool logo = row <= 6 && col >= 23 && col <= 56;
        bool credit = row == 1 && col >= 60;
        if (row == 7) {
            EXPECT_EQ(c, (col == 23 || col == 56) ? 0xC1 : 0xC4) << col;
            EXPECT_EQ(a, 0x03);
        } else if (credit) {
            EXPECT_EQ(a, col <= 68 ? 0x08 : 0x07) << col;
            // Plain text: no control bytes and no line characters.
            EXPECT_TRUE(c >= 32 && (c < 0xB0 || c > 0xDF)) << col;
        } else if (logo && c != ' ') {
            if (c == 0xF9)
                bullets++;
            else
                EXPECT_NE(logoGlyphs.find(char(c)), std::string::npos) << col << "," << row;
            EXPECT_TRUE(a == 0x03 || a == 0x08) << col << "," << row;
        } else {
            EXPECT_EQ(c, ' ') << col << "," << row;
            EXPECT_EQ(a, 0x0F) << col << "," << row;
        }
    }
    EXPECT_EQ(bullets, 1);
    EXPECT_NE(ch(60, 1), ' ');
    EXPECT_NE(ch(80, 1), ' ');
    EXPECT_EQ(cost, 7181);
}

// Each case is its own test, so the runs go side by side under ctest.
class QuitKey : public ::testing::TestWithParam<std::string> {};

TEST_P(QuitKey, EndsWithTheCreditsAndLeavesTheWall) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines({"SOMEONE", "an old line"});
    std::string before = door.ReadWallFile();
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send(GetParam());
    EXPECT_EQ(door.WaitExit(), 0);
    ExpectCredits(door.Snapshot());
    EXPECT_EQ(door.ReadWallFile(), before);
    // The credits follow a second clear screen and end the stream.
    std::string stream = door.Received();
    EXPECT_EQ(Count(stream, ClearSeq), 2u);
    EXPECT_EQ(stream.substr(stream.size() - 1), "s");
}

INSTANTIATE_TEST_SUITE_P(WallEndToEnd, QuitKey, ::testing::Values("q", "Q", "\r", "\x1b"),
                         [](const auto &info) {
                             const std::string &k = info.param;
                             return k == "\r"     ? std::string("Enter")
                                    : k == "\x1b" ? std::string("Esc")
                                                  : "Key_" + k;
                         });

TEST(WallEndToEnd, OneLinerSignedWithTheRealNameIsSavedAndShownNextTime) {
    std::string saved;
    {
        DoorRun door;
        door.WriteDropFile({});
        door.Start();
        EnterOneLiner(door, "Hello wall", "\r");
        ASSERT_TRUE(door.WaitFor(AnyKey));
        EXPECT_EQ(door.ReadWallFile(), FirstSave("JOHN SMITH", "Hello wall"));
        // The final wall is read back from the file.
        Screen s =
            door.WaitForScreen([](const Screen &s) { return s.Text(22, 1, 76) == ContinueLine; });
        EXPECT_EQ(s.Text(9, 3, 12), "Hello wall") << s.Dump();
        EXPECT_TRUE(s.AllAttr(9, 3, 12, 0x0B));
        EXPECT_EQ(s.Text(11, 1, 80), Blanks(80)); // the dialog is gone
        door.Send(" ");
        EXPECT_EQ(door.WaitExit(), 0);
        ExpectCredits(door.Snapshot());
        saved = door.ReadWallFile();
    }
    DoorRun next;
    next.WriteDropFile({});
    next.WriteWallFile(saved);
    next.Start();
    ASSERT_TRUE(WaitMenu(next));
    Screen s = next.WaitForScreen([](const Screen &s) { return s.Text(21, 1, 79) == Menu1; });
    EXPECT_EQ(s.Text(9, 3, 12), "Hello wall") << s.Dump();
    next.Send("w");
    ASSERT_TRUE(next.WaitFor(AnyKey));
    s = next.WaitForScreen([](const Screen &s) { return s.Text(22, 1, 76) == ContinueLine; });
    EXPECT_EQ(s.Text(9, 56, 68), " < JOHN SMITH");
    EXPECT_EQ(s.Text(10, 56, 70), " < " + Seed);
    next.Send(" ");
    ASSERT_TRUE(WaitMenu(next, 2));
    next.Send("q");
    EXPECT_EQ(next.WaitExit(), 0);
}

struct AliasCase {
    std::string Name, Answer, Author;
};

void PrintTo(const AliasCase &c, std::ostream *os) {
    *os << c.Name;
}

class AliasAnswer : public ::testing::TestWithParam<AliasCase> {};

TEST_P(AliasAnswer, SignsTheEntry) {
    const AliasCase &c = GetParam();
    DoorRun door;
    door.WriteDropFile({});
    door.Start();
    EnterOneLiner(door, "Hi", c.Answer);
    ASSERT_TRUE(door.WaitFor(AnyKey));
    EXPECT_EQ(door.ReadWallFile(), FirstSave(c.Author, "Hi"));
    if (c.Answer[0] == 'a') {
        EXPECT_EQ(Count(door.Received(), "Enter your ALIAS to use"), 2u);
    }
    door.Send(" ");
    EXPECT_EQ(door.WaitExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    WallEndToEnd, AliasAnswer,
    ::testing::Values(
        AliasCase{"UpperR", "R", "JOHN SMITH"}, AliasCase{"LowerR", "r", "JOHN SMITH"},
        AliasCase{"Enter", "\r", "JOHN SMITH"},
        AliasCase{"OtherKey", "x", "JOHN SMITH"}, // any other key takes the marked default
        AliasCase{"EmptyAliasAskedAgain", "a\rZed\r", "Zed"}, // an empty alias is asked again
        AliasCase{"AliasCutAtTwenty", "A" + std::string(25, 'z') + "\r", std::string(20, 'z')}),
    [](const auto &info) { return info.param.Name; });

TEST(WallEndToEnd, OneLinerFieldTakesFiftyThreeCharactersAndEmptyCancels) {
    DoorRun door;
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    // Enter on an empty field cancels: the menu goes on and the file stays.
    door.Send("e");
    ASSERT_TRUE(door.WaitFor(Esc + "[53D"));
    door.Send("\r");
    ASSERT_TRUE(WaitMenu(door, 2));
    EXPECT_EQ(door.ReadWallFile(), Seed + "\r\n");
    Screen s = door.WaitForScreen([](const Screen &s) { return s.Text(21, 1, 79) == Menu1; });
    EXPECT_EQ(s.Text(10, 1, 80), Blanks(80)) << s.Dump();
    EXPECT_EQ(s.Text(11, 1, 80), Blanks(80));

    EnterOneLiner(door, std::string(53, 'x') + "y", "R");
    ASSERT_TRUE(door.WaitFor(AnyKey));
    EXPECT_EQ(door.ReadWallFile(), FirstSave("JOHN SMITH", std::string(53, 'x')));
    door.Send(" ");
    EXPECT_EQ(door.WaitExit(), 0);
}

TEST(WallEndToEnd, LongNameNoticeThenFirstNameAlone) {
    DoorRun door;
    DropFile drop;
    drop.FirstName = "BARTHOLOMEW";
    drop.LastName = "FITZWILLIAMSON"; // 26 characters together
    door.WriteDropFile(drop);
    door.Start();
    EnterOneLiner(door, "Long names", "R");
    const std::string notice = "Your name was to long, using Firstname Only";
    ASSERT_TRUE(door.WaitFor(notice));
    auto shown = std::chrono::steady_clock::now();
    Screen s = door.WaitForScreen([&](const Screen &s) { return s.Text(18, 1, 43) == notice; });
    EXPECT_EQ(s.Text(18, 1, 43), notice) << s.Dump();
    EXPECT_TRUE(s.AllAttr(18, 1, 43, 0x0E));
    ASSERT_TRUE(door.WaitFor(AnyKey, 10000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - shown, 2400ms);
    EXPECT_EQ(door.ReadWallFile(), FirstSave("BARTHOLOMEW", "Long names"));
    door.Send(" ");
    EXPECT_EQ(door.WaitExit(), 0);
}

// Without a first name, a long last name gets the same notice, and the last
// name alone is saved in the first name's place: notice and author agree.
TEST(WallEndToEnd, LongNameWithoutAFirstNameSavesTheLastNameAlone) {
    DoorRun door;
    DropFile drop;
    drop.FirstName = "";
    drop.LastName = "FITZWILLIAMSON-SMYTHE"; // 22 characters after the space
    door.WriteDropFile(drop);
    door.Start();
    EnterOneLiner(door, "No first name", "R");
    ASSERT_TRUE(door.WaitFor("Your name was to long, using Firstname Only"));
    ASSERT_TRUE(door.WaitFor(AnyKey, 10000ms));
    EXPECT_EQ(door.ReadWallFile(), FirstSave("FITZWILLIAMSON-SMYTHE", "No first name"));
    door.Send(" ");
    EXPECT_EQ(door.WaitExit(), 0);
}

TEST(WallEndToEnd, WhoWroteWhat) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines({"ALICE", "first", "BOB", "second"});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send("W");
    ASSERT_TRUE(door.WaitFor(AnyKey));
    Screen s =
        door.WaitForScreen([](const Screen &s) { return s.Text(22, 1, 76) == ContinueLine; });
    EXPECT_EQ(s.Text(9, 3, 7), "first") << s.Dump();
    EXPECT_EQ(s.Text(9, 56, 63), " < ALICE");
    EXPECT_EQ(s.Text(10, 56, 61), " < BOB");
    EXPECT_EQ(s.Text(11, 56, 58), " < ");
    EXPECT_TRUE(s.AllAttr(9, 56, 63, 0x07));
    EXPECT_TRUE(s.AllAttr(22, 25, 49, 0x07));
    door.Send("x");
    ASSERT_TRUE(WaitMenu(door, 2));
    s = door.WaitForScreen([](const Screen &s) { return s.Text(21, 1, 79) == Menu1; });
    EXPECT_EQ(s.Text(9, 56, 78), Blanks(23)) << s.Dump();
    EXPECT_EQ(s.Text(22, 1, 79), Menu2);
    EXPECT_EQ(s.Text(9, 3, 7), "first");
    door.Send("q");
    EXPECT_EQ(door.WaitExit(), 0);
}

TEST(WallEndToEnd, HistoryEmpty) {
    DoorRun door;
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send("h");
    ASSERT_TRUE(door.WaitFor("Sorry, but History is still empty"));
    Screen s = door.WaitForScreen(
        [](const Screen &s) { return s.Text(22, 22, 54) == "Sorry, but History is still empty"; });
    EXPECT_EQ(s.Text(22, 1, 76), Blanks(21) + "Sorry, but History is still empty" + Blanks(22))
        << s.Dump();
    EXPECT_EQ(s.Text(21, 1, 76), Blanks(76));
    door.Send("x");
    ASSERT_TRUE(WaitMenu(door, 2));
    s = door.WaitForScreen([](const Screen &s) { return s.Text(22, 1, 79) == Menu2; });
    EXPECT_EQ(s.Text(21, 1, 79), Menu1) << s.Dump();
    door.Send("\x1b");
    EXPECT_EQ(door.WaitExit(), 0);
}

TEST(WallEndToEnd, HistoryOfAFullWallAndASaveThatDropsTheOldest) {
    DoorRun door;
    door.WriteDropFile({});
    std::vector<std::string> lines;
    for (int k = 1; k <= 21; k++) { // 42 lines: lines 41 and 42 are never read
        lines.push_back("AUTHOR " + std::to_string(k));
        lines.push_back("line " + std::to_string(k));
    }
    door.WriteWallLines(lines);
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send("H");
    ASSERT_TRUE(door.WaitFor(AnyKey));
    Screen s = door.WaitForScreen([](const Screen &s) {
        return s.Text(7, 31, 47) == "[ H I S T O R Y ]" && s.Text(18, 3, 9) == "line 20";
    });
    EXPECT_EQ(s.Text(7, 31, 47), "[ H I S T O R Y ]") << s.Dump();
    EXPECT_TRUE(s.AllAttr(7, 31, 47, 0x0F));
    for (int row = 9; row <= 18; row++) {
        std::string expected = "line " + std::to_string(row + 2);
        EXPECT_EQ(s.Text(row, 3, 2 + int(expected.size())), expected);
        EXPECT_TRUE(s.AllAttr(row, 3, 2 + int(expected.size()), 0x0B));
    }
    EXPECT_EQ(s.Text(20, 1, 76), std::string(76, '\xC4'));
    EXPECT_TRUE(s.AllAttr(20, 1, 76, 0x03));
    EXPECT_EQ(s.Text(22, 1, 76), ContinueLine);
    door.Send("x");
    ASSERT_TRUE(WaitMenu(door, 2));
    s = door.WaitForScreen([](const Screen &s) { return s.Text(21, 1, 79) == Menu1; });
    EXPECT_EQ(s.Text(7, 31, 47), std::string(17, '\xC4')) << s.Dump();
    EXPECT_EQ(s.Text(9, 3, 8), "line 1");

    size_t mark = door.Received().size();
    EnterOneLiner(door, "newest", "R");
    ASSERT_TRUE(door.WaitFor(AnyKey, 10000ms, mark));
    std::string expected = "JOHN SMITH\r\nnewest\r\n";
    for (int i = 0; i < 38; i++)
        expected += lines[size_t(i)] + "\r\n";
    EXPECT_EQ(door.ReadWallFile(), expected);
    door.Send(" ");
    EXPECT_EQ(door.WaitExit(), 0);
}

TEST(WallEndToEnd, MissingDropFileEndsSilently) {
    DoorRun door;
    door.Start();
    EXPECT_EQ(door.WaitExit(), 0);
    for (int port = 1; port <= 4; port++)
        EXPECT_EQ(door.ReceivedOn(port), "") << port;
    EXPECT_EQ(door.ReadWallFile(), ""); // the wall is not even looked at
}

TEST(WallEndToEnd, MissingWallFolderStopsWithPathNotFound) {
    DoorRun door;
    door.WriteDropFile({});
    door.StartWithArgs({door.DropDir, door.Root + "/no-such-folder"});
    EXPECT_EQ(door.WaitExit(), 3);
    EXPECT_EQ(door.Received(), "");
    Screen s = door.Snapshot();
    // One line on the local screen: which file, what failed, the error.
    std::string row24 = s.Text(24);
    EXPECT_EQ(row24.rfind("Error creating ", 0), 0u) << s.Dump();
    EXPECT_NE(row24.find("brimlet.his: DOS error 3 (path not found)"), std::string::npos);
}

TEST(WallEndToEnd, ErrorReportOutlivesTheSysopsScreen) {
    // The full-screen display gives the terminal back when the door ends,
    // and the report is printed there again so the sysop can still read it.
    DoorRun door;
    door.WriteDropFile({});
    DoorRunOptions options;
    options.Terminal = true;
    door.StartWithArgs({door.DropDir, door.Root + "/no-such-folder"}, options);
    EXPECT_EQ(door.WaitExit(), 3);
    // The door has ended; the last of its terminal output may still be on
    // its way through the pty.
    std::string out;
    for (int i = 0; i < 100; i++) {
        out = door.TerminalOutput();
        if (out.find("(path not found)\r", out.rfind("Error creating ")) != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    size_t report = out.rfind("Error creating ");
    ASSERT_NE(report, std::string::npos) << out;
    EXPECT_NE(out.find("brimlet.his: DOS error 3 (path not found)\r", report), std::string::npos)
        << out.substr(report);
    EXPECT_EQ(door.Received(), "");
}

TEST(WallEndToEnd, ErrorReportOfALongPathStaysOnOneLine) {
    DoorRun door;
    door.WriteDropFile({});
    door.StartWithArgs({door.DropDir, door.Root + "/" + std::string(120, 'd')});
    EXPECT_EQ(door.WaitExit(), 3);
    Screen s = door.Snapshot();
    // The start of the path gives way; the file's name and the error stay.
    std::string row24 = s.Text(24);
    EXPECT_EQ(row24.rfind("Error creating ...ddd", 0), 0u) << s.Dump();
    EXPECT_NE(row24.find("\\brimlet.his: DOS error 3 (path not found) "), std::string::npos);
    EXPECT_EQ(s.Text(23), Blanks(80));
}

TEST(WallEndToEnd, ReadOnlyWallStopsWithAccessDeniedAtTheSave) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines({"SOMEONE", "keep me"});
    std::string before = door.ReadWallFile();
    chmod(door.WallFilePath().c_str(), 0444);
    door.Start();
    EnterOneLiner(door, "not saved", "R");
    EXPECT_EQ(door.WaitExit(), 5);
    EXPECT_EQ(door.ReadWallFile(), before);
    EXPECT_EQ(door.Received().find(AnyKey), std::string::npos);
    Screen s = door.Snapshot();
    EXPECT_EQ(s.Text(24).rfind("Error ", 0), 0u) << s.Dump();
    EXPECT_NE(s.Text(24).find("brimlet.his: DOS error 5 (access denied)"), std::string::npos);
}

TEST(WallEndToEnd, HangingUpEndsTheDoorAtTheNextKeyWait) {
    DoorRun door;
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.HangUp();
    // At the next key wait, not at the idle limit; the margin is for a loaded machine.
    EXPECT_EQ(door.WaitExit(5000ms), 0);
    EXPECT_EQ(Count(door.Received(), ClearSeq), 1u); // no credits for a caller who left
}

TEST(WallEndToEnd, LocalSessionSendsNothingToAnyPort) {
    DoorRun door;
    DropFile drop;
    drop.Port = "COM0";
    drop.TimeLeft = "0"; // no time left: the first key wait ends the session
    door.WriteDropFile(drop);
    door.Start();
    EXPECT_EQ(door.WaitExit(), 0);
    for (int port = 1; port <= 4; port++)
        EXPECT_EQ(door.ReceivedOn(port), "") << port;
    // The local screen got the whole main screen all the same.
    Screen s = door.Snapshot();
    EXPECT_EQ(s.Text(21, 1, 79), Menu1) << s.Dump();
    EXPECT_EQ(s.Char(23, 1), WallMain::BannerImage[2 * 22]);
    EXPECT_NE(s.Text(25).find("Local"), std::string::npos);
}

struct HiddenKeyCase {
    std::string FirstName;
    bool Ends;
};

void PrintTo(const HiddenKeyCase &c, std::ostream *os) {
    *os << c.FirstName;
}

class HiddenKey : public ::testing::TestWithParam<HiddenKeyCase> {};

TEST_P(HiddenKey, EndsAtOnceOnlyForItsNames) {
    const HiddenKeyCase &c = GetParam();
    DoorRun door;
    DropFile drop;
    drop.FirstName = c.FirstName;
    door.WriteDropFile(drop);
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send("\xE1");
    if (!c.Ends) {
        ASSERT_TRUE(WaitMenu(door, 2));
        door.Send("q");
    }
    EXPECT_EQ(door.WaitExit(), 0);
    EXPECT_EQ(Count(door.Received(), ClearSeq), c.Ends ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(WallEndToEnd, HiddenKey,
                         ::testing::Values(HiddenKeyCase{"Tarn", true}, HiddenKeyCase{"WYN", true},
                                           HiddenKeyCase{"tarn", false},
                                           HiddenKeyCase{"Tarnished", false}),
                         [](const auto &info) { return info.param.FirstName; });

TEST(WallEndToEnd, LocalSessionAtTheSysopsKeyboard) {
    // Port 0: the sysop uses the door at the local keyboard; the screen and
    // the keys are the terminal's, and no port hears a byte.
    DoorRun door;
    DropFile drop;
    drop.Port = "COM0";
    door.WriteDropFile(drop);
    DoorRunOptions options;
    options.Terminal = true;
    door.Start(options);
    Screen s = door.WaitForScreen([](const Screen &s) { return s.Text(21, 1, 79) == Menu1; });
    ASSERT_EQ(s.Text(21, 1, 79), Menu1) << s.Dump() << door.TerminalOutput();
    door.SendToTerminal("h");
    s = door.WaitForScreen(
        [](const Screen &s) { return s.Text(22, 22, 54) == "Sorry, but History is still empty"; });
    EXPECT_EQ(s.Text(22, 22, 54), "Sorry, but History is still empty") << s.Dump();
    door.SendToTerminal(" ");
    s = door.WaitForScreen([](const Screen &s) { return s.Text(22, 1, 79) == Menu2; });
    door.SendToTerminal("q");
    EXPECT_EQ(door.WaitExit(), 0);
    ExpectCredits(door.Snapshot());
    for (int port = 1; port <= 4; port++)
        EXPECT_EQ(door.ReceivedOn(port), "") << port;
}

TEST(WallEndToEnd, CancelledDialogRedrawsEveryPassUntilTheHistoryKey) {
    DoorRun door;
    door.WriteDropFile({});
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    const std::string redraw = Esc + "[10;1H" + Blanks(79) + "\r\n" + Blanks(79) + "\r\n";
    // The stream between two menu waits: the pass the key started.
    auto pass = [&](const std::string &keys, size_t n) {
        size_t from = door.Received().size();
        door.Send(keys);
        EXPECT_TRUE(WaitMenu(door, n));
        return door.Received().substr(from);
    };
    EXPECT_EQ(pass("z", 2).find(redraw), std::string::npos); // before any dialog
    EXPECT_NE(pass("e\r", 3).find(redraw), std::string::npos);
    EXPECT_NE(pass("z", 4).find(redraw), std::string::npos);  // and every pass after it
    EXPECT_EQ(pass("h ", 5).find(redraw), std::string::npos); // the history key clears it
    EXPECT_EQ(pass("z", 6).find(redraw), std::string::npos);
    door.Send("q");
    EXPECT_EQ(door.WaitExit(), 0);
}

// The snapshot is replaced through a file of a name nobody can guess: a link
// planted at the name a plain "PATH.tmp" scheme would use, or in the
// snapshot's own place, is never written through.
TEST(WallEndToEnd, SnapshotNeverWritesThroughAPlantedLink) {
    DoorRun door;
    door.WriteDropFile({});
    std::string victim = door.Root + "/victim";
    WriteFileBytes(victim, "keep me");
    ASSERT_EQ(symlink(victim.c_str(), (door.SnapshotPath + ".tmp").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), door.SnapshotPath.c_str()), 0);
    door.Start();
    ASSERT_TRUE(WaitMenu(door));
    door.Send("q");
    EXPECT_EQ(door.WaitExit(), 0);
    EXPECT_EQ(ReadFileBytes(victim), "keep me");
    struct stat st;
    ASSERT_EQ(lstat(door.SnapshotPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the snapshot took the link's place as a file";
    ExpectCredits(door.Snapshot());
    // No new file of a replacement is left behind.
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(door.Root))
        if (e.path().filename().string().rfind("screen.bin.tmp.", 0) == 0)
            left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << left.front();
}
