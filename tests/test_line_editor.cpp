// The line editor: the field drawing, the accepted bytes, Backspace, the full
// field, the starting text and both sides typing in one pass.
#include "door/door_io.h"
#include "platform/pc/console.h"
#include "platform/testing/test_machine.h"
#include "tests/support/door_session.h"
#include "tests/support/door_text.h"
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using DoorIO::Session;
using Platform::Dos::ShortStr;
using TestSupport::Esc;
using TestSupport::HaltCode;
using TestSupport::SentBytes;
using TestSupport::SerialCalls;

std::string FieldPrologue(int width, std::string_view prefill = "") {
    return std::string(width, ' ') + (Esc + "[" + std::to_string(width) + "D") +
           std::string(prefill);
}

TEST(LineEditor, DrawsTheBlankFieldAndLeavesTheCursorAtItsStart) {
    for (int width : {53, 20}) {
        SCOPED_TRACE(width);
        Platform::Testing::TestMachine &t = TestSupport::StartSession();
        DoorIO::GotoRowCol(21, 5);
        DoorIO::SetColour(15, 1);
        t.Com[0]->Sent.clear();
        SerialCalls.clear();
        t.Keyboard->Type("\r");
        EXPECT_EQ(DoorIO::EditLine(int16_t(width), ""), ShortStr(""));
        EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(width)); // Enter itself is not echoed
        EXPECT_EQ(Platform::Pc::CursorCol(), 5);
        EXPECT_EQ(Platform::Pc::CursorRow(), 21);
        for (int col = 5; col < 5 + width; col++) {
            EXPECT_EQ(Platform::Testing::ScreenChar(col, 21), ' ');
            EXPECT_EQ(Platform::Testing::ScreenAttr(col, 21), 0x1F);
        }
        // The blanks all go to the caller before the emulator draws them.
        for (int i = 0; i < width; i++)
            EXPECT_EQ(SerialCalls[i].CursorCol, 5);
    }
}

TEST(LineEditor, AcceptsBytes32To165ButDel) {
    struct Case {
        int Byte;
        bool Accepted;
    };
    const Case cases[] = {{0, false},  {7, false},  {8, false},   {9, false},   {27, false},
                          {31, false}, {32, true},  {65, true},   {126, true},  {127, false},
                          {164, true}, {165, true}, {166, false}, {200, false}, {255, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Byte);
        Platform::Testing::TestMachine &t = TestSupport::StartSession();
        t.Com[0]->Incoming.push_back(uint8_t(c.Byte));
        t.Com[0]->Incoming.push_back('z');
        t.Com[0]->Incoming.push_back('\r');
        ShortStr got = DoorIO::EditLine(10, "");
        std::string accepted = c.Accepted ? std::string(1, char(c.Byte)) : std::string();
        EXPECT_EQ(got.Str(), accepted + "z");
        EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(10) + accepted + "z");
    }
}

TEST(LineEditor, AcceptedBytesAreDrawnLocallyBeforeTheyAreEchoed) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Keyboard->Type("ab\r");
    DoorIO::EditLine(5, "");
    // Each echo finds its byte drawn already.
    std::vector<uint8_t> cols;
    for (const auto &c : SerialCalls)
        if (c.AH == 0x01 && (c.AL == 'a' || c.AL == 'b')) cols.push_back(c.CursorCol);
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0], 2);
    EXPECT_EQ(cols[1], 3);
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(5) + "ab");
}

// Typing into a field, one row per case. Local keys are typed at the sysop's
// keyboard (ExtendedKey and a scan code stand for a key with an extended
// code: a 0, then the scan code), remote bytes come from the caller; the
// editor takes one of each per pass. An empty Sent, Row or Col is not checked.
constexpr char ExtendedKey = '\xE0';

struct EditCase {
    const char *Name = "";
    std::string Local = "", Remote = "";
    int Width = 10;
    std::string Prefill = "";
    std::string Result = "";
    std::optional<std::string> Sent = std::nullopt; // everything after FieldPrologue
    std::string Row = "";                           // the start of screen row 1 afterwards
    int Col = 0;                                    // the cursor column afterwards
};

void TypeLocally(Platform::Testing::ScriptedKeyboard &keyboard, const std::string &keys) {
    for (size_t i = 0; i < keys.size(); i++) {
        if (keys[i] == ExtendedKey && i + 1 < keys.size())
            keyboard.PressExtended(uint8_t(keys[++i]));
        else
            keyboard.Type(keys.substr(i, 1));
    }
}

TEST(LineEditor, Editing) {
    const std::string bs = (Esc + "[1D") + " " + (Esc + "[1D");
    const EditCase cases[] = {
        // Pass 1: remote Backspace on the empty field (nothing), local 'a'.
        // Pass 2: remote 'c', local 'b'. Pass 3: remote Enter, local
        // Backspace, which is still handled before the call returns.
        {.Name = "Backspace from either side in mixed passes",
         .Local = "ab\b",
         .Remote = "\bc\r",
         .Result = "ac",
         .Sent = "acb" + bs,
         .Row = "ac  ",
         .Col = 3},
        // DEL is the Backspace key of most terminals; on an empty field it
        // does nothing, as Backspace does. It is never stored.
        {.Name = "DEL erases like Backspace",
         .Remote = "ab\x7f\x7f\x7f"
                   "c\x7f\x7f"
                   "de\x7f\r",
         .Result = "d",
         .Sent = "ab" + bs + bs + "c" + bs + "de" + bs,
         .Row = "d  ",
         .Col = 2},
        {.Name = "Backspace on an empty field does nothing",
         .Local = "\b\b",
         .Remote = "\b\r",
         .Width = 5,
         .Result = "",
         .Sent = ""},
        {.Name = "a full field drops further bytes",
         .Local = "abcde\bXY\r",
         .Width = 3,
         .Result = "abX",
         .Sent = "abc" + bs + "X"},
        {.Name = "a long starting text is shown whole and kept",
         .Local = "x\r",
         .Width = 3,
         .Prefill = "abcdef",
         .Result = "abcdef",
         .Sent = "",
         .Row = "abcdef "},
        // 6 -> 5 (x still dropped) -> 4 -> 3 -> 2, then Y fits and Z does not.
        {.Name = "a long starting text takes bytes once shortened",
         .Local = "\bx\b\b\bYZ\r",
         .Width = 3,
         .Prefill = "abcdef",
         .Result = "abY"},
        {.Name = "the starting text is editable",
         .Local = "\bZ\r",
         .Width = 20,
         .Prefill = "Joe",
         .Result = "JoZ",
         .Row = "JoZ "},
        {.Name = "remote Enter and a local key in one pass: the local key counts",
         .Local = "12k",
         .Remote = "ab\r",
         .Result = "a1b2k",
         .Sent = "a1b2k"},
        // Up arrow, Delete and F1 at the local keyboard: each a 0 and its
        // scan code (48h would be an 'H'), taken together and dropped.
        {.Name = "extended local keys are ignored whole",
         .Local = std::string{ExtendedKey, '\x48', 'a', ExtendedKey, '\x53', ExtendedKey, '\x3B'} +
                  "b\r",
         .Result = "ab",
         .Sent = "ab"},
        // The editor drops ESC alone; whole terminal key sequences are taken
        // out where a host line receives them, before the BIOS port.
        // Pass 1: ESC / the extended key (dropped); pass 2: '[' / 'x'; pass 3:
        // 'A' / Enter.
        {.Name = "bytes after ESC through the BIOS port are text",
         .Local = std::string{ExtendedKey, '\x48'} + "x\r",
         .Remote = "\x1b[A",
         .Result = "[xA"},
    };
    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Platform::Testing::TestMachine &t = TestSupport::StartSession();
        TypeLocally(*t.Keyboard, c.Local);
        t.Com[0]->Type(c.Remote);
        EXPECT_EQ(DoorIO::EditLine(int16_t(c.Width), ShortStr(c.Prefill)).Str(), c.Result);
        if (c.Sent) {
            EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(c.Width, c.Prefill) + *c.Sent);
        }
        if (!c.Row.empty()) {
            EXPECT_EQ(Platform::Testing::ScreenRowText(1).substr(0, c.Row.size()), c.Row);
        }
        if (c.Col != 0) {
            EXPECT_EQ(Platform::Pc::CursorCol(), c.Col);
        }
    }
}

TEST(LineEditor, BackspaceEchoOrder) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Keyboard->Type("x\b\r");
    EXPECT_EQ(DoorIO::EditLine(5, "").Str(), "");
    std::string bs = (Esc + "[1D") + " " + (Esc + "[1D");
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(5) + "x" + bs);
    EXPECT_EQ(Platform::Testing::ScreenChar(1, 1), ' ');
    EXPECT_EQ(Platform::Pc::CursorCol(), 1);
    // The blank goes to the caller before it is drawn: at its send the cursor
    // stands on the erased column.
    size_t x = 0;
    while (x < SerialCalls.size() && !(SerialCalls[x].AH == 0x01 && SerialCalls[x].AL == 'x'))
        x++;
    size_t blank = x;
    while (blank < SerialCalls.size() &&
           !(SerialCalls[blank].AH == 0x01 && SerialCalls[blank].AL == ' '))
        blank++;
    ASSERT_LT(blank, SerialCalls.size());
    EXPECT_EQ(SerialCalls[blank].CursorCol, 1);
}

TEST(LineEditor, LocalOnlyWritesNothingToThePort) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession(1, 1);
    Session.LocalOnly = true;
    t.Com[0]->Type("remote\r");
    t.Keyboard->Type("hi\bo\r");
    EXPECT_EQ(DoorIO::EditLine(20, "pre").Str(), "preho");
    EXPECT_TRUE(SerialCalls.empty());
    EXPECT_EQ(t.Com[0]->Sent, "");
    EXPECT_EQ(Platform::Testing::ScreenRowText(1).substr(0, 6), "preho ");
}

// A field wider than a text can hold accepts 255 bytes and no more: nothing
// is echoed that the result would not keep.
TEST(LineEditor, FieldWiderThan255HoldsAt255) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Keyboard->Type(std::string(300, 'q') + "\r");
    ShortStr got = DoorIO::EditLine(300, "");
    EXPECT_EQ(got.Length, 255);
    size_t echoed = 0;
    for (char c : t.Com[0]->Sent)
        echoed += c == 'q';
    EXPECT_EQ(echoed, 255u);
}

TEST(LineEditor, FieldOfNoWidthDrawsNothingAndTakesNothing) {
    for (int width : {0, -4}) {
        SCOPED_TRACE(width);
        Platform::Testing::TestMachine &t = TestSupport::StartSession();
        t.Keyboard->Type("ab\r");
        EXPECT_EQ(DoorIO::EditLine(int16_t(width), "").Str(), "");
        EXPECT_EQ(t.Com[0]->Sent, "");
    }
}

TEST(LineEditor, WatchdogEndsAnUnfinishedLine) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Clock->AdvanceOnWaitMs = 1000;
    t.Keyboard->Type("half");
    EXPECT_EQ(HaltCode([] { DoorIO::EditLine(20, ""); }), 0);
    EXPECT_GT(TestSupport::IdleReleases, 0);

    Platform::Testing::TestMachine &t2 = TestSupport::StartSession();
    t2.Com[0]->CarrierOn = false;
    t2.Com[0]->Type("abc\r");
    EXPECT_EQ(HaltCode([] { DoorIO::EditLine(20, ""); }), 0);
    EXPECT_EQ(t2.Com[0]->Incoming.size(), 3u); // one byte taken, then the end
}

} // namespace
