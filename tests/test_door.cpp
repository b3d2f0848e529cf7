// The door console: serial requests, output bytes and their order between the
// caller and the local screen, key input from both sides and the watchdog.
#include "door/door_io.h"
#include "emu/ansi_emu.h"
#include "platform/pc/console.h"
#include "platform/pc/firmware.h"
#include "platform/pc/interrupts.h"
#include "platform/testing/test_machine.h"
#include "tests/support/door_session.h"
#include "tests/support/door_text.h"
#include "timeslice/time_slice.h"
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

using DoorIO::Session;
using Platform::Pc::TimeOfDay;
using TestSupport::Esc;
using TestSupport::HaltCode;
using TestSupport::SentBytes;
using TestSupport::SerialCalls;

TimeOfDay At(int h, int m, int s) {
    return TimeOfDay{uint16_t(h), uint16_t(m), uint16_t(s), 0};
}

// ---- serial channel ------------------------------------------------------

TEST(DoorSerial, EachOperationIsOneInt14hCallWithOnlyAhDxAndAlSet) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession(2, 2);
    t.Com[1]->Type("x");
    DoorIO::SendChar('A');
    EXPECT_TRUE(DoorIO::CharReady());
    EXPECT_EQ(DoorIO::ReceiveChar(), 'x');
    EXPECT_FALSE(DoorIO::CharReady());
    EXPECT_TRUE(DoorIO::CarrierPresent());
    t.Com[1]->CarrierOn = false;
    EXPECT_FALSE(DoorIO::CarrierPresent());

    ASSERT_EQ(SerialCalls.size(), 6u);
    const uint8_t functions[] = {0x01, 0x03, 0x02, 0x03, 0x03, 0x03};
    for (size_t i = 0; i < SerialCalls.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SerialCalls[i].AH, functions[i]);
        EXPECT_EQ(SerialCalls[i].DX, 1); // COM2 is BIOS port index 1
        EXPECT_TRUE(SerialCalls[i].OnlyAxDxSet);
    }
    EXPECT_EQ(SerialCalls[0].AL, 'A');
    EXPECT_EQ(t.Com[1]->Sent, "A");
    EXPECT_EQ(t.Com[0]->Sent, "");
}

// A port index with no device behind it (port text not a digit gives 0, the
// ports 5-9 give indexes 4-8, or a COM port the machine lacks): nothing is
// written anywhere, nothing crashes, and the missing carrier ends the session
// at the first watchdog pass, even when a key is waiting.
TEST(DoorSerial, PortWithoutDeviceWritesNothingAndEndsAtFirstWatchdogPass) {
    for (int16_t port : {0, 3, 5, 9, -7}) {
        SCOPED_TRACE(port);
        Platform::Testing::TestMachine &t = TestSupport::StartSession(2, port);
        DoorIO::Print("abc");
        DoorIO::PrintLine("x");
        DoorIO::ClearScreen();
        DoorIO::GotoRowCol(2, 2);
        EXPECT_FALSE(DoorIO::CharReady());
        t.Keyboard->Type("k");
        EXPECT_EQ(HaltCode([] { DoorIO::WaitKey(); }), 0);
        EXPECT_EQ(t.Com[0]->Sent, "");
        EXPECT_EQ(t.Com[1]->Sent, "");
        EXPECT_EQ(t.Com[0]->ReceiveCalls + t.Com[1]->ReceiveCalls, 0u);
    }
}

// ---- output bytes and their order ------------------------------------------

struct OutputCase {
    const char *Name;
    std::function<void()> Run;
    std::string Bytes;
};

TEST(DoorOutput, ExactBytesOfEveryOperation) {
    const OutputCase cases[] = {
        {"Print", [] { DoorIO::Print("Hi!"); }, "Hi!"},
        {"Print empty", [] { DoorIO::Print(""); }, ""},
        {"PrintRemote", [] { DoorIO::PrintRemote("remote"); }, "remote"},
        {"PrintRemote empty", [] { DoorIO::PrintRemote(""); }, ""},
        {"PrintLine", [] { DoorIO::PrintLine("ab"); }, "ab\r\n"},
        {"PrintLine empty", [] { DoorIO::PrintLine(""); }, "\r\n"},
        {"ClearScreen", [] { DoorIO::ClearScreen(); }, "\x1b[2J\x1b[H"},
        {"CursorLeft 53", [] { DoorIO::CursorLeft(53); }, (Esc + "[53D")},
        {"CursorLeft 1", [] { DoorIO::CursorLeft(1); }, (Esc + "[1D")},
        {"GotoRowCol 21,1", [] { DoorIO::GotoRowCol(21, 1); }, (Esc + "[21;1H")},
        {"GotoRowCol 5,40", [] { DoorIO::GotoRowCol(5, 40); }, (Esc + "[5;40H")},
        {"SetColour 7,0", [] { DoorIO::SetColour(7, 0); }, (Esc + "[0;37;40m")},
        {"SetColour 11,0", [] { DoorIO::SetColour(11, 0); }, (Esc + "[0;1;36;40m")},
        {"SetColour 14,0", [] { DoorIO::SetColour(14, 0); }, (Esc + "[0;1;33;40m")},
        {"SetColour 12,9", [] { DoorIO::SetColour(12, 9); }, (Esc + "[0;1;5;31;44m")},
        {"SetColour 16,0", [] { DoorIO::SetColour(16, 0); }, (Esc + "[0;1;30;40m")},
        {"SetColour 19,0", [] { DoorIO::SetColour(19, 0); }, (Esc + "[0;1;36;40m")},
        {"SetColour 0,7", [] { DoorIO::SetColour(0, 7); }, (Esc + "[0;30;47m")},
        {"SetColour 1,2", [] { DoorIO::SetColour(1, 2); }, (Esc + "[0;34;42m")},
        {"SetColour 3,4", [] { DoorIO::SetColour(3, 4); }, (Esc + "[0;36;41m")},
        {"SetColour 5,6", [] { DoorIO::SetColour(5, 6); }, (Esc + "[0;35;43m")},
    };
    for (const OutputCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Platform::Testing::TestMachine &t = TestSupport::StartSession();
        c.Run();
        EXPECT_EQ(t.Com[0]->Sent, c.Bytes);
        for (const TestSupport::SerialCall &call : SerialCalls) {
            EXPECT_EQ(call.AH, 0x01); // output never polls the port
            EXPECT_EQ(call.DX, 0);
            EXPECT_TRUE(call.OnlyAxDxSet);
        }
    }
}

// Print goes byte by byte: caller first, then the local screen, then the next
// byte. Each send finds the cursor just past the bytes drawn before it.
TEST(DoorOutput, PrintAndPrintLineInterleaveByteByByte) {
    TestSupport::StartSession();
    DoorIO::PrintLine("abc");
    ASSERT_EQ(SentBytes(), "abc\r\n");
    const uint8_t colAtSend[] = {1, 2, 3, 4, 1}; // CR already drawn when LF is sent
    const uint8_t rowAtSend[] = {1, 1, 1, 1, 1};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SerialCalls[i].CursorCol, colAtSend[i]);
        EXPECT_EQ(SerialCalls[i].CursorRow, rowAtSend[i]);
    }
    EXPECT_EQ(Platform::Pc::CursorCol(), 1);
    EXPECT_EQ(Platform::Pc::CursorRow(), 2);
    EXPECT_EQ(Platform::Testing::ScreenRowText(1).substr(0, 4), "abc ");
}

// SetColour is a Print: the emulator has taken every earlier byte of the
// sequence when the next one is sent.
TEST(DoorOutput, SetColourInterleavesWhileTheEmulatorParses) {
    TestSupport::StartSession();
    DoorIO::SetColour(14, 1);
    ASSERT_EQ(SentBytes(), (Esc + "[0;1;33;44m"));
    EXPECT_EQ(SerialCalls[0].EmuState, AnsiEmu::Text);
    EXPECT_EQ(SerialCalls[1].EmuState, AnsiEmu::Escape);
    EXPECT_EQ(SerialCalls[2].EmuState, AnsiEmu::CsiParams);
    EXPECT_EQ(AnsiEmu::Emu.State, AnsiEmu::Text);
    DoorIO::Print("X");
    EXPECT_EQ(Platform::Testing::ScreenChar(1, 1), 'X');
    EXPECT_EQ(Platform::Testing::ScreenAttr(1, 1), 0x1E);
}

// The escape-sequence operations send the whole sequence to the caller before
// the emulator sees any of it, then the emulator acts on it.
TEST(DoorOutput, SequencesGoWholeToTheCallerThenWholeToTheEmulator) {
    TestSupport::StartSession();
    DoorIO::Print("some text");
    SerialCalls.clear();
    DoorIO::GotoRowCol(21, 1);
    ASSERT_EQ(SentBytes(), (Esc + "[21;1H"));
    for (const TestSupport::SerialCall &c : SerialCalls) {
        EXPECT_EQ(c.EmuState, AnsiEmu::Text);
        EXPECT_EQ(c.CursorCol, 10);
        EXPECT_EQ(c.CursorRow, 1);
    }
    EXPECT_EQ(Platform::Pc::CursorCol(), 1);
    EXPECT_EQ(Platform::Pc::CursorRow(), 21);

    DoorIO::Print(Platform::Dos::RepeatByte('-', 60));
    SerialCalls.clear();
    DoorIO::CursorLeft(53);
    ASSERT_EQ(SentBytes(), (Esc + "[53D"));
    for (const TestSupport::SerialCall &c : SerialCalls)
        EXPECT_EQ(c.CursorCol, 61);
    EXPECT_EQ(Platform::Pc::CursorCol(), 8);

    SerialCalls.clear();
    DoorIO::ClearScreen();
    ASSERT_EQ(SentBytes(), "\x1b[2J\x1b[H");
    for (const TestSupport::SerialCall &c : SerialCalls)
        EXPECT_EQ(c.EmuState, AnsiEmu::Text);
    EXPECT_EQ(Platform::Testing::ScreenChar(1, 1), ' ');
    EXPECT_EQ(Platform::Testing::ScreenChar(1, 21), ' ');
}

// Local only: nothing reaches any port from any operation, the port is never
// polled, and carrier loss cannot end the session. ComPort names an attached
// port here, so a stray request would land on it.
TEST(DoorOutput, LocalOnlySendsNothingAndNeverPolls) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession(1, 1);
    Session.LocalOnly = true;
    t.Com[0]->CarrierOn = false;
    t.Com[0]->Type("r");
    t.Keyboard->Type("k");
    DoorIO::PrintRemote("remote");
    DoorIO::Print("print");
    DoorIO::PrintLine("line");
    DoorIO::SetColour(12, 0);
    DoorIO::ClearScreen();
    DoorIO::CursorLeft(3);
    DoorIO::GotoRowCol(3, 4);
    EXPECT_EQ(DoorIO::WaitKey(), 'k');
    EXPECT_EQ(HaltCode([] { DoorIO::CheckSession(); }), -1);
    EXPECT_TRUE(SerialCalls.empty());
    EXPECT_EQ(t.Com[0]->Sent, "");
    EXPECT_EQ(t.Com[0]->ReceiveCalls, 0u);
    EXPECT_EQ(t.Com[0]->Incoming.size(), 1u);
    EXPECT_EQ(Platform::Testing::ScreenChar(4, 3), 'k'); // echoed locally only
}

// ---- key input -----------------------------------------------------------

TEST(DoorInput, RemoteByteAndLocalKeyInOnePassBothEchoedLocalReturned) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Com[0]->Type("r");
    t.Keyboard->Type("l");
    EXPECT_EQ(DoorIO::WaitKey(), 'l');
    EXPECT_EQ(t.Com[0]->Sent, "rl");
    EXPECT_EQ(Platform::Testing::ScreenRowText(1).substr(0, 3), "rl ");
    // The remote byte is drawn before it is echoed; the local key is sent
    // before it is drawn.
    std::vector<TestSupport::SerialCall> sends;
    for (const auto &c : SerialCalls)
        if (c.AH == 0x01) sends.push_back(c);
    ASSERT_EQ(sends.size(), 2u);
    EXPECT_EQ(sends[0].CursorCol, 2);
    EXPECT_EQ(sends[1].CursorCol, 2);
    // Remote first in the pass: status, receive, echo; then the watchdog.
    EXPECT_EQ(SerialCalls[0].AH, 0x03);
    EXPECT_EQ(SerialCalls[1].AH, 0x02);
    EXPECT_EQ(SerialCalls[2].AH, 0x01);
}

TEST(DoorInput, BytesPassUntranslatedAndExtendedKeysArriveAsTwoResults) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Com[0]->Type("\r\x1b");
    EXPECT_EQ(DoorIO::WaitKey(), 13);
    EXPECT_EQ(DoorIO::WaitKey(), 27);
    t.Keyboard->PressExtended(0x48);
    EXPECT_EQ(DoorIO::WaitKey(), 0);
    EXPECT_EQ(DoorIO::WaitKey(), 0x48);
    EXPECT_EQ(t.Com[0]->Sent, std::string("\r\x1b\0\x48", 4));
}

// A wait that never gets a key runs until the idle limit ends the program,
// counted from the start of the wait (the last key was long before); the
// release starts once 15 s have passed.
TEST(DoorInput, IdleWaitCountsFromItsStartReleasesAfter15SecondsAndEndsAt120) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Clock->SetTime(10, 30, 0);
    Session.SessionStart = At(10, 30, 0);
    Session.LastActivity = At(10, 10, 0);
    t.Clock->AdvanceOnWaitMs = 500;
    EXPECT_EQ(HaltCode([] { DoorIO::WaitKey(); }), 0);
    // About one release per pass (a second each) from the 15th second on;
    // none in the first 15 s, when passes take half a second.
    EXPECT_GE(TestSupport::IdleReleases, 100);
    EXPECT_LE(TestSupport::IdleReleases, 110);
    TimeOfDay now = t.Clock->Time;
    int waited = (now.Minute - 30) * 60 + now.Second;
    EXPECT_GE(waited, 120);
    EXPECT_LT(waited, 122);
    EXPECT_EQ(t.Com[0]->Sent, ""); // the end sends nothing
}

// The idle wait lasts until the watchdog's next threshold. With a clock on
// which every wait runs its full length (no input ever comes), the release
// comes the moment the time of day's second turns to 15 idle seconds (idle
// time counts whole seconds), the end at 120 or at the time limit's minute,
// each to the hundredth, after a handful of waits instead of one every few
// milliseconds.
std::vector<TimeOfDay> ReleaseTimes;
void RecordingIdle(Platform::Pc::Registers &r) {
    ReleaseTimes.push_back(Platform::Pc::GetTimeOfDay());
    Platform::Pc::DosIdle(r);
}

TEST(DoorInput, IdleWaitSleepsUntilEachThresholdAndItFiresExactly) {
    struct Case {
        TimeOfDay Start;
        uint16_t TimeLimit;
        TimeOfDay FirstRelease, End;
    };
    const Case cases[] = {
        {At(10, 30, 0), 30, At(10, 30, 15), At(10, 32, 0)},
        {At(10, 59, 50), 30, At(11, 0, 5), At(11, 1, 50)},          // across the hour
        {At(10, 30, 20), 1, At(10, 30, 35), At(10, 31, 0)},         // the time limit first
        {At(10, 30, 55), 1, TimeOfDay{99, 0, 0, 0}, At(10, 31, 0)}, // before any release
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.Start.Minute << ":" << c.Start.Second << " limit " << c.TimeLimit);
        Platform::Testing::TestMachine &t = TestSupport::StartSession();
        Platform::Pc::SetIntHandler(0x28, RecordingIdle);
        ReleaseTimes.clear();
        t.Clock->Time = c.Start;
        t.Clock->Time.Hundredths = 37; // the wait starts within a second
        Session.SessionStart = At(c.Start.Hour, c.Start.Minute, 0);
        Session.TimeLimit = c.TimeLimit;
        t.Clock->WaitsRunOut = true;
        EXPECT_EQ(HaltCode([] { DoorIO::WaitKey(); }), 0);
        TimeOfDay end = t.Clock->Time;
        EXPECT_EQ(end.Hour * 3600 + end.Minute * 60 + end.Second,
                  c.End.Hour * 3600 + c.End.Minute * 60 + c.End.Second);
        EXPECT_EQ(end.Hundredths, 0);
        if (c.FirstRelease.Hour == 99) {
            EXPECT_TRUE(ReleaseTimes.empty());
        } else {
            ASSERT_FALSE(ReleaseTimes.empty());
            EXPECT_EQ(ReleaseTimes[0].Minute, c.FirstRelease.Minute);
            EXPECT_EQ(ReleaseTimes[0].Second, c.FirstRelease.Second);
            EXPECT_EQ(ReleaseTimes[0].Hundredths, 0);
        }
        EXPECT_LE(t.Clock->Waits, 6u);
        EXPECT_EQ(t.Com[0]->Sent, "");
    }
}

// A pass that has taken the caller's byte (or finds a local key) goes on at
// once: the echo goes out without an idle wait, also for a burst of bytes.
TEST(DoorInput, APassThatHasAKeyNeverWaits) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Clock->AdvanceOnWaitMs = 10;
    t.Com[0]->Type("x");
    EXPECT_EQ(DoorIO::WaitKey(), 'x');
    t.Keyboard->Type("y");
    EXPECT_EQ(DoorIO::WaitKey(), 'y');
    t.Com[0]->Type("hello\r");
    EXPECT_EQ(DoorIO::EditLine(20, "").Str(), "hello");
    EXPECT_EQ(t.Clock->Waits, 0u);
    EXPECT_EQ(Platform::Pc::ProgramTimeMs(), 0u);
}

TEST(DoorInput, CarrierLossEndsTheWaitWithNothingSent) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Com[0]->CarrierOn = false;
    t.Keyboard->Type("x");
    EXPECT_EQ(HaltCode([] { DoorIO::WaitKey(); }), 0);
    EXPECT_EQ(t.Com[0]->Sent, "x"); // the key's echo came before the watchdog pass
    EXPECT_EQ(t.Keyboard->Keys.size(), 0u);
}

// ---- watchdog ------------------------------------------------------------

struct IdleCase {
    TimeOfDay Last, Now;
    bool Releases, Ends;
};

TEST(DoorWatchdog, IdleSecondsWithinTheHour) {
    const IdleCase cases[] = {
        {At(10, 59, 50), At(11, 0, 10), true, false}, // 20 s across the hour
        {At(10, 58, 30), At(11, 0, 20), true, false}, // 110 s
        {At(10, 0, 0), At(10, 0, 14), false, false},  // 14 s
        {At(10, 0, 0), At(10, 0, 15), true, false},   // 15 s
        {At(10, 0, 0), At(10, 1, 59), true, false},   // 119 s
        {At(10, 0, 0), At(10, 2, 0), true, true},     // 120 s
        {At(10, 59, 30), At(11, 1, 29), true, false}, // 119 s across the hour
        {At(10, 59, 30), At(11, 1, 30), true, true},  // 120 s across the hour
        {At(9, 59, 59), At(10, 0, 0), false, false},  // 1 s
        {At(23, 59, 55), At(0, 0, 5), false, false},  // 10 s across midnight
        {At(10, 0, 0), At(12, 0, 10), false, false},  // hours are ignored: 10 s
    };
    for (const IdleCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.Last.Hour << ":" << c.Last.Minute << ":" << c.Last.Second << " -> "
                     << c.Now.Hour << ":" << c.Now.Minute << ":" << c.Now.Second);
        Platform::Testing::TestMachine &t = TestSupport::StartSession();
        Session.SessionStart = c.Now; // no time used
        Session.LastActivity = c.Last;
        t.Clock->Time = c.Now;
        EXPECT_EQ(HaltCode([] { DoorIO::CheckSession(); }), c.Ends ? 0 : -1);
        EXPECT_EQ(TestSupport::IdleReleases, c.Releases ? 1 : 0);
    }
}

struct LimitCase {
    TimeOfDay Start, Now;
    uint16_t Limit;
    bool Ends;
};

TEST(DoorWatchdog, TimeLimitAcrossMidnightComparedUnsigned) {
    const LimitCase cases[] = {
        {At(23, 50, 0), At(0, 10, 0), 30, false}, // 20 minutes used
        {At(23, 50, 0), At(0, 19, 59), 30, false},
        {At(23, 50, 0), At(0, 20, 0), 30, true}, // 30 minutes used
        {At(10, 0, 0), At(10, 0, 0), 0, true},   // limit 0 ends at once
        {At(10, 0, 0), At(10, 44, 0), 45, false},
        {At(10, 0, 0), At(10, 45, 0), 45, true},
        {At(10, 0, 0), At(9, 59, 0), 65535, false}, // "-1": 1439 minutes, never reached
        {At(10, 0, 0), At(9, 59, 0), 1439, true},
    };
    for (const LimitCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.Now.Hour << ":" << c.Now.Minute << " limit " << c.Limit);
        Platform::Testing::TestMachine &t = TestSupport::StartSession();
        Session.SessionStart = c.Start;
        Session.TimeLimit = c.Limit;
        Session.LastActivity = c.Now;
        t.Clock->Time = c.Now;
        EXPECT_EQ(HaltCode([] { DoorIO::CheckSession(); }), c.Ends ? 0 : -1);
    }
}

TEST(DoorWatchdog, CarrierLossEndsUnlessLocalOnly) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    Session.LastActivity = t.Clock->Time;
    EXPECT_EQ(HaltCode([] { DoorIO::CheckSession(); }), -1);
    t.Com[0]->CarrierOn = false;
    EXPECT_EQ(HaltCode([] { DoorIO::CheckSession(); }), 0);
    Session.LocalOnly = true;
    SerialCalls.clear();
    EXPECT_EQ(HaltCode([] { DoorIO::CheckSession(); }), -1);
    EXPECT_TRUE(SerialCalls.empty());
}

// The checks run in order and the first failing one ends the program at
// once: the release happens before the idle end, and the idle end comes
// before the carrier is asked about.
TEST(DoorWatchdog, ReleaseThenIdleEndBeforeTheCarrierQuery) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    t.Clock->SetTime(10, 2, 0);
    Session.SessionStart = At(10, 2, 0);
    Session.LastActivity = At(10, 0, 0);
    EXPECT_EQ(HaltCode([] { DoorIO::CheckSession(); }), 0);
    EXPECT_EQ(TestSupport::IdleReleases, 1);
    EXPECT_TRUE(SerialCalls.empty());
}

} // namespace
