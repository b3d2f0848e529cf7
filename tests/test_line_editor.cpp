// The line editor: the field drawing, the accepted bytes, Backspace, the full
// field, the starting text and both sides typing in one pass.
#include "door/door_io.h"
#include "platform/pc/console.h"
#include "platform/testing/test_machine.h"
#include "tests/support/door_session.h"
#include <gtest/gtest.h>

namespace {

using DoorIO::Session;
using DoorTest::Esc;
using DoorTest::HaltCode;
using DoorTest::SentBytes;
using DoorTest::SerialCalls;
using Platform::ShortStr;

std::string FieldPrologue(int width, std::string_view prefill = "") {
    return std::string(width, ' ') + Esc("[" + std::to_string(width) + "D") + std::string(prefill);
}

TEST(LineEditor, DrawsTheBlankFieldAndLeavesTheCursorAtItsStart) {
    for (int width : {53, 20}) {
        SCOPED_TRACE(width);
        Platform::TestMachine &t = DoorTest::StartSession();
        DoorIO::GotoRowCol(21, 5);
        DoorIO::SetColour(15, 1);
        t.Com[0]->Sent.clear();
        SerialCalls.clear();
        t.Keyboard->Type("\r");
        EXPECT_EQ(DoorIO::EditLine(int16_t(width), ""), ShortStr(""));
        EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(width)); // Enter itself is not echoed
        EXPECT_EQ(Platform::CursorCol(), 5);
        EXPECT_EQ(Platform::CursorRow(), 21);
        for (int col = 5; col < 5 + width; col++) {
            EXPECT_EQ(Platform::ScreenChar(col, 21), ' ');
            EXPECT_EQ(Platform::ScreenAttr(col, 21), 0x1F);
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
        Platform::TestMachine &t = DoorTest::StartSession();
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
    Platform::TestMachine &t = DoorTest::StartSession();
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

TEST(LineEditor, BackspaceFromEitherSideInMixedPasses) {
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Keyboard->Type("ab\b");
    t.Com[0]->Type("\bc\r");
    // Pass 1: remote Backspace on the empty field (nothing), local 'a'.
    // Pass 2: remote 'c', local 'b'. Pass 3: remote Enter, local Backspace,
    // which is still handled before the call returns.
    EXPECT_EQ(DoorIO::EditLine(10, "").Str(), "ac");
    std::string bs = Esc("[1D") + " " + Esc("[1D");
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(10) + "acb" + bs);
    EXPECT_EQ(Platform::ScreenRowText(1).substr(0, 4), "ac  ");
    EXPECT_EQ(Platform::CursorCol(), 3);
}

TEST(LineEditor, BackspaceEchoOrder) {
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Keyboard->Type("x\b\r");
    EXPECT_EQ(DoorIO::EditLine(5, "").Str(), "");
    std::string bs = Esc("[1D") + " " + Esc("[1D");
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(5) + "x" + bs);
    EXPECT_EQ(Platform::ScreenChar(1, 1), ' ');
    EXPECT_EQ(Platform::CursorCol(), 1);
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

TEST(LineEditor, DelErasesLikeBackspaceAndIsNeverStored) {
    // DEL is the Backspace key of most terminals; on an empty field it does
    // nothing, as Backspace does.
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Com[0]->Type("ab\x7f\x7f\x7f"
                   "c\x7f\x7f"
                   "de\x7f\r");
    EXPECT_EQ(DoorIO::EditLine(10, "").Str(), "d");
    std::string bs = Esc("[1D") + " " + Esc("[1D");
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(10) + "ab" + bs + bs + "c" + bs + "de" + bs);
    EXPECT_EQ(Platform::ScreenRowText(1).substr(0, 3), "d  ");
    EXPECT_EQ(Platform::CursorCol(), 2);
}

TEST(LineEditor, BackspaceOnAnEmptyFieldDoesNothing) {
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Com[0]->Type("\b");
    t.Keyboard->Type("\b\b");
    t.Com[0]->Type("\r");
    EXPECT_EQ(DoorIO::EditLine(5, "").Str(), "");
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(5));
}

TEST(LineEditor, FullFieldDropsFurtherBytes) {
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Keyboard->Type("abcde\bXY\r");
    EXPECT_EQ(DoorIO::EditLine(3, "").Str(), "abX");
    std::string bs = Esc("[1D") + " " + Esc("[1D");
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(3) + "abc" + bs + "X");
}

TEST(LineEditor, LongStartingTextIsShownWholeAndKeptUntilShortened) {
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Keyboard->Type("x\r");
    EXPECT_EQ(DoorIO::EditLine(3, "abcdef").Str(), "abcdef");
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(3, "abcdef"));
    EXPECT_EQ(Platform::ScreenRowText(1).substr(0, 7), "abcdef ");

    Platform::TestMachine &t2 = DoorTest::StartSession();
    t2.Keyboard->Type("\bx\b\b\bYZ\r");
    // 6 -> 5 (x still dropped) -> 4 -> 3 -> 2, then Y fits and Z does not.
    EXPECT_EQ(DoorIO::EditLine(3, "abcdef").Str(), "abY");
}

TEST(LineEditor, StartingTextIsEditable) {
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Keyboard->Type("\bZ\r");
    EXPECT_EQ(DoorIO::EditLine(20, "Joe").Str(), "JoZ");
    EXPECT_EQ(Platform::ScreenRowText(1).substr(0, 4), "JoZ ");
    (void)t;
}

TEST(LineEditor, RemoteEnterAndLocalKeyInOnePassTheLocalKeyCounts) {
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Com[0]->Type("ab\r");
    t.Keyboard->Type("12k");
    EXPECT_EQ(DoorIO::EditLine(10, "").Str(), "a1b2k");
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(10) + "a1b2k");
}

TEST(LineEditor, ExtendedLocalKeysAreIgnoredWhole) {
    // Up arrow, Delete and F1 at the local keyboard: each a 0 and its scan code
    // (48h would be an 'H'), taken together and dropped.
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Keyboard->PressExtended(0x48);
    t.Keyboard->Type("a");
    t.Keyboard->PressExtended(0x53);
    t.Keyboard->PressExtended(0x3B);
    t.Keyboard->Type("b\r");
    EXPECT_EQ(DoorIO::EditLine(10, "").Str(), "ab");
    EXPECT_EQ(t.Com[0]->Sent, FieldPrologue(10) + "ab");
}

TEST(LineEditor, BytesAfterEscThroughTheBiosPortAreText) {
    // The editor drops ESC alone; whole terminal key sequences are taken out
    // where a host line receives them, before the BIOS port.
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Com[0]->Type("\x1b[A");
    t.Keyboard->PressExtended(0x48);
    t.Keyboard->Type("x\r");
    // Pass 1: ESC / the extended key (dropped); pass 2: '[' / 'x'; pass 3: 'A' / Enter.
    EXPECT_EQ(DoorIO::EditLine(10, "").Str(), "[xA");
    (void)t;
}

TEST(LineEditor, LocalOnlyWritesNothingToThePort) {
    Platform::TestMachine &t = DoorTest::StartSession(1, 1);
    Session.LocalOnly = true;
    t.Com[0]->Type("remote\r");
    t.Keyboard->Type("hi\bo\r");
    EXPECT_EQ(DoorIO::EditLine(20, "pre").Str(), "preho");
    EXPECT_TRUE(SerialCalls.empty());
    EXPECT_EQ(t.Com[0]->Sent, "");
    EXPECT_EQ(Platform::ScreenRowText(1).substr(0, 6), "preho ");
}

// A field wider than a text can hold accepts 255 bytes and no more: nothing
// is echoed that the result would not keep.
TEST(LineEditor, FieldWiderThan255HoldsAt255) {
    Platform::TestMachine &t = DoorTest::StartSession();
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
        Platform::TestMachine &t = DoorTest::StartSession();
        t.Keyboard->Type("ab\r");
        EXPECT_EQ(DoorIO::EditLine(int16_t(width), "").Str(), "");
        EXPECT_EQ(t.Com[0]->Sent, "");
    }
}

TEST(LineEditor, WatchdogEndsAnUnfinishedLine) {
    Platform::TestMachine &t = DoorTest::StartSession();
    t.Clock->AdvanceOnWaitMs = 1000;
    t.Keyboard->Type("half");
    EXPECT_EQ(HaltCode([] { DoorIO::EditLine(20, ""); }), 0);
    EXPECT_GT(DoorTest::IdleReleases, 0);

    Platform::TestMachine &t2 = DoorTest::StartSession();
    t2.Com[0]->CarrierOn = false;
    t2.Com[0]->Type("abc\r");
    EXPECT_EQ(HaltCode([] { DoorIO::EditLine(20, ""); }), 0);
    EXPECT_EQ(t2.Com[0]->Incoming.size(), 3u); // one byte taken, then the end
}

} // namespace
