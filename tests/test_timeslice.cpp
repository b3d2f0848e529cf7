// Multitasker detection and the release calls, against scripted interrupt
// handlers that play each environment.
#include "platform/pc/interrupts.h"
#include "platform/pc/memory.h"
#include "platform/testing/test_machine.h"
#include "timeslice/time_slice.h"
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Platform::Pc::Registers;

// One interrupt as the program issued it. The defaulted comparison covers all seven fields, so a
// whole sequence of calls can be checked against a list in one step, and a stray value in a
// register the call does not use fails the test too.
struct CallRecord {
    uint8_t Vector;
    uint16_t AX, BX, CX, DX, ES, DI;
    bool operator==(const CallRecord &) const = default;
};

// Filled by the handlers, which are plain functions and so need file-wide state. It outlives a
// test: whoever counts calls must clear it first.
std::vector<CallRecord> Calls;

// What the scripted machine answers. The defaults are a plain DOS that knows
// none of the calls: every test fails.
struct Answers {
    bool DesqView = false;
    // Zero means BX is left as the caller set it.
    uint16_t DesqViewVersion = 0;
    uint16_t TopViewBX = 0;
    uint8_t DosMajor = 6;
    uint8_t Windows1600AL = 0x00;
    uint8_t DoubleDosAL = 0x00;
    uint16_t Windows4680AX = 0x4680; // unchanged: no answer
    // The default AX repeats the request, so it reads as unanswered. Code 7 takes both an AX of 0
    // and an ES:DI that is not 0000h:0000h.
    uint16_t SwitcherAX = 0x4B02, SwitcherES = 0, SwitcherDI = 0;
    uint16_t Int15DX = 0;
    uint16_t Vector21Segment = 0xF000, Vector21Offset = 0x1000;
} Script;

// Has to run before a handler writes its answer, otherwise the record would hold the reply instead
// of the request.
void Record(uint8_t vector, const Registers &r) {
    Calls.push_back({vector, r.AX, r.BX, r.CX, r.DX, r.ES, r.DI});
}

void ScriptedDos(Registers &r) {
    Record(0x21, r);
    if (r.AX == 0x2B01 && r.CX == 0x4445 && r.DX == 0x5351) {
        r.AL = Script.DesqView ? 0x00 : 0xFF;
        // Deliberately independent of the AL answer: a refused call can still carry a version in
        // BX, and one row of the table checks that such a version is ignored.
        if (Script.DesqViewVersion) r.BX = Script.DesqViewVersion;
    } else if (r.AX == 0x3000) {
        r.AL = Script.DosMajor;
        r.AH = 0;
    } else if (r.AX == 0xF400) {
        r.AL = Script.DoubleDosAL;
    } else if (r.AX == 0x3521) {
        r.ES = Script.Vector21Segment;
        r.BX = Script.Vector21Offset;
    }
}

void ScriptedBios(Registers &r) {
    Record(0x15, r);
    if (r.AX == 0x1022) r.BX = Script.TopViewBX;
    if (r.AX == 0x0000) r.DX = Script.Int15DX;
}

// The else-if chain matters because two of the answers overwrite AX; with separate tests a reply
// could be taken for the next request.
void ScriptedMultiplex(Registers &r) {
    Record(0x2F, r);
    if (r.AX == 0x1600)
        r.AL = Script.Windows1600AL;
    else if (r.AX == 0x4680)
        r.AX = Script.Windows4680AX;
    else if (r.AX == 0x4B02) {
        r.AX = Script.SwitcherAX;
        r.ES = Script.SwitcherES;
        r.DI = Script.SwitcherDI;
    }
}

void RecordIdle(Registers &r) {
    Record(0x28, r);
}
void RecordDoubleDos(Registers &r) {
    Record(0xF4, r);
}

// Writes exactly five characters and no terminator. The offset is cut to 16 bits, so a signature
// running past FFFFh continues at 0000h of the same segment.
void PutSignature(uint16_t segment, uint16_t offset, const char *five) {
    for (uint16_t i = 0; i < 5; i++)
        Platform::Pc::WriteMemoryByte(segment, uint16_t(offset + i), uint8_t(five[i]));
}

class TimeSliceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Platform::Testing::StartTestMachine();
        // Script and Calls are shared by the whole file, so what an earlier test arranged or
        // recorded has to go before this one starts.
        Script = Answers{};
        Calls.clear();
        Platform::Pc::SetIntHandler(0x21, ScriptedDos);
        Platform::Pc::SetIntHandler(0x15, ScriptedBios);
        Platform::Pc::SetIntHandler(0x2F, ScriptedMultiplex);
        Platform::Pc::SetIntHandler(0x28, RecordIdle);
        Platform::Pc::SetIntHandler(0xF4, RecordDoubleDos);
    }
};

// Besides the order, this pins the registers of each request. The zeros show that nothing leaks
// from one call into the next: the INT 21h vector query answers with ES F000h and BX 1000h, yet
// the INT 15h call after it must start with both at 0. The DOS version is asked for twice because
// major version 20 is tested early and 30 last.
TEST_F(TimeSliceTest, PlainMachineRunsTheTenTestsInOrder) {
    TimeSlice::DetectMultitasker();
    EXPECT_EQ(TimeSlice::MultitaskerCode, 0);
    const std::vector<CallRecord> expected = {
        {0x21, 0x2B01, 0, 0x4445, 0x5351, 0, 0}, // DESQview
        {0x15, 0x1022, 0, 0, 0, 0, 0},           // TopView
        {0x21, 0x3000, 0, 0, 0, 0, 0},           // DOS version (OS/2 2.x)
        {0x2F, 0x1600, 0, 0, 0, 0, 0},           // Windows enhanced mode
        {0x21, 0xF400, 0, 0, 0, 0, 0},           // DoubleDOS
        {0x2F, 0x4680, 0, 0, 0, 0, 0},           // Windows real/standard mode
        {0x2F, 0x4B02, 0, 0, 0, 0, 0},           // task switcher
        {0x21, 0x3521, 0, 0, 0, 0, 0},           // INT 21h vector for the signature
        {0x15, 0x0000, 0, 0, 0, 0, 0},           // DX = 0798h answer
        {0x21, 0x3000, 0, 0, 0, 0, 0},           // DOS version 30
    };
    EXPECT_EQ(Calls, expected);
}

// Uses no fixture, so the machine keeps its own handlers and none of the scripted answers apply.
TEST(TimeSliceFirmware, TheMachinesOwnFirmwareIsPlainDosAndIdlesThroughInt28) {
    Platform::Testing::StartTestMachine();
    TimeSlice::DetectMultitasker();
    EXPECT_EQ(TimeSlice::MultitaskerCode, 0);
    Calls.clear();
    // Installed only after detection, so the single record expected below can come from the
    // release alone.
    Platform::Pc::IntHandlerOverride idle(0x28, RecordIdle);
    TimeSlice::ReleaseTimeSlice();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].Vector, 0x28);
}

// Arrange is a plain function pointer; the lambdas in the table capture nothing and work on Script
// and the machine's memory.
struct DetectCase {
    const char *Name;
    void (*Arrange)();
    uint8_t Code;
};

const DetectCase DetectCases[] = {
    {"DESQview 2.26", [] { Script.DesqView = true, Script.DesqViewVersion = 0x021A; }, 1},
    {"DESQview 2.60", [] { Script.DesqView = true, Script.DesqViewVersion = 0x0260; }, 1},
    {"DESQview 2.25 without TopView calls",
     [] { Script.DesqView = true, Script.DesqViewVersion = 0x0219; }, 0},
    {"DESQview 2.25 falls to TopView",
     [] {
         // 0219h is major 2, minor 19h = 25, one below the 021Ah that yields code 1. The DESQview
         // test therefore does not match, and the nonzero BX from the TopView call decides.
         Script.DesqView = true, Script.DesqViewVersion = 0x0219;
         Script.TopViewBX = 0x0219;
     },
     2},
    {"date call refused (AL FFh) despite a version in BX",
     [] { Script.DesqView = false, Script.DesqViewVersion = 0x0300; }, 0},
    {"TopView", [] { Script.TopViewBX = 0x0001; }, 2},
    {"OS/2 2.x", [] { Script.DosMajor = 20; }, 3},
    {"OS/2 2.x wins over Windows enhanced mode",
     [] { Script.DosMajor = 20, Script.Windows1600AL = 0x03; }, 3},
    {"Windows enhanced mode AL 03h", [] { Script.Windows1600AL = 0x03; }, 4},
    {"Windows 1600h AL 01h is no Windows", [] { Script.Windows1600AL = 0x01; }, 0},
    {"Windows 1600h AL 80h is no Windows", [] { Script.Windows1600AL = 0x80; }, 0},
    {"Windows 1600h AL FFh is no Windows", [] { Script.Windows1600AL = 0xFF; }, 0},
    {"DoubleDOS AL 01h", [] { Script.DoubleDosAL = 0x01; }, 5},
    {"DoubleDOS AL 02h", [] { Script.DoubleDosAL = 0x02; }, 5},
    {"F400h AL 03h is no DoubleDOS", [] { Script.DoubleDosAL = 0x03; }, 0},
    {"Windows standard mode", [] { Script.Windows4680AX = 0x0000; }, 6},
    {"task switcher", [] { Script.SwitcherAX = 0, Script.SwitcherES = 0x1234; }, 7},
    {"task switcher with only DI set", [] { Script.SwitcherAX = 0, Script.SwitcherDI = 0x0010; },
     7},
    {"switcher AX 0 but ES:DI still 0000h:0000h", [] { Script.SwitcherAX = 0; }, 0},
    {"switcher ES:DI set but AX not 0",
     [] { Script.SwitcherAX = 0x0001, Script.SwitcherES = 0x1234; }, 0},
    {"MultiDOS Plus signature",
     [] {
         // The signature sits in the five bytes right before the INT 21h entry point: 0100h - 5 =
         // 00FBh.
         Script.Vector21Segment = 0x2000, Script.Vector21Offset = 0x0100;
         PutSignature(0x2000, 0x00FB, "MDOS+");
     },
     8},
    {"signature before an entry offset below 5 (previous paragraph)",
     [] {
         // 1234h:0002h is linear address 12342h; five bytes lower is 1233Dh, which is 1233h:000Dh.
         // The search has to step back a paragraph to reach it.
         Script.Vector21Segment = 0x1234, Script.Vector21Offset = 0x0002;
         PutSignature(0x1233, 0x000D, "MDOS+");
     },
     8},
    {"signature case matters",
     [] {
         Script.Vector21Segment = 0x2000, Script.Vector21Offset = 0x0100;
         PutSignature(0x2000, 0x00FB, "mdos+");
     },
     0},
    {"INT 15h DX 0798h", [] { Script.Int15DX = 0x0798; }, 9},
    {"INT 15h DX 0797h is nothing", [] { Script.Int15DX = 0x0797; }, 0},
    {"DOS major version 30", [] { Script.DosMajor = 30; }, 10},
    {"earlier code wins: TopView over DoubleDOS",
     [] { Script.TopViewBX = 1, Script.DoubleDosAL = 1; }, 2},
    {"earlier code wins: signature over DX 0798h",
     [] {
         // Both the signature and the DX answer are present, so the result depends only on which
         // is tested first.
         Script.Vector21Segment = 0x2000, Script.Vector21Offset = 0x0100;
         PutSignature(0x2000, 0x00FB, "MDOS+");
         Script.Int15DX = 0x0798;
     },
     8},
};

TEST_F(TimeSliceTest, DetectionTable) {
    for (const DetectCase &c : DetectCases) {
        SCOPED_TRACE(c.Name);
        // Memory outlives a row just as Script does; a signature left by one row could otherwise
        // satisfy a later one that points the vector at the same place. MultitaskerCode is not
        // reset, so a row expecting 0 also proves that detection overwrites an earlier code:
        // DoubleDOS AL 02h leaves 5, and the next row must bring it back to 0.
        Platform::Pc::ClearMemory();
        Script = Answers{};
        c.Arrange();
        TimeSlice::DetectMultitasker();
        EXPECT_EQ(TimeSlice::MultitaskerCode, c.Code);
    }
}

TEST_F(TimeSliceTest, SignatureBeforeLowOffsetDoesNotWrapInsideTheSegment) {
    // Within segment 1234h, offset 0002h - 5 would wrap to FFFDh; the bytes
    // there must not count.
    Script.Vector21Segment = 0x1234;
    Script.Vector21Offset = 0x0002;
    // Only "MDO" fits below the end of the segment; "S+" wraps to offsets 0000h and 0001h, just
    // before the entry point. A search that wrapped its offset the same way would read the
    // complete signature.
    PutSignature(0x1234, 0xFFFD, "MDOS+");
    TimeSlice::DetectMultitasker();
    EXPECT_EQ(TimeSlice::MultitaskerCode, 0);
}

TEST_F(TimeSliceTest, DetectionIsMadeOnceAndKept) {
    Script.DoubleDosAL = 1;
    TimeSlice::DetectMultitasker();
    ASSERT_EQ(TimeSlice::MultitaskerCode, 5);
    // With the default answers a second detection would give code 0 and release through INT 28h. A
    // single INT F4h call shows that the stored code is used and that no detection call is
    // repeated.
    Script = Answers{}; // the environment changes later on
    Calls.clear();
    TimeSlice::ReleaseTimeSlice();
    ASSERT_EQ(Calls.size(), 1u);
    EXPECT_EQ(Calls[0].Vector, 0xF4);
}

// The expected calls in order. Within the test, c.Calls is this list and plain Calls is what the
// handlers recorded.
struct ReleaseCase {
    uint8_t Code;
    std::vector<std::pair<uint8_t, uint16_t>> Calls; // vector, AX
};

TEST_F(TimeSliceTest, ReleaseCallsOfEachCode) {
    const ReleaseCase cases[] = {
        {0, {{0x28, 0x0000}}},
        {1, {{0x15, 0x1000}}},
        {2, {{0x15, 0x101A}, {0x15, 0x1000}, {0x15, 0x1025}}},
        {3, {{0x2F, 0x1680}}},
        {4, {{0x2F, 0x1680}}},
        {5, {{0xF4, 0x0000}}},
        {6, {{0x28, 0x0000}}},
        {7, {{0x28, 0x0000}}},
        {8, {{0x15, 0x0000}}},
        {9, {{0x28, 0x0000}}},
        // A system reporting DOS 30 is idled like an OS/2 2.x session.
        {10, {{0x2F, 0x1680}}},
    };
    for (const ReleaseCase &c : cases) {
        SCOPED_TRACE(int(c.Code));
        // Set directly, so each release is tested without arranging the environment that leads to
        // its code.
        TimeSlice::MultitaskerCode = c.Code;
        // The second round shows that a release leaves nothing behind that changes the next one.
        for (int repeat = 0; repeat < 2; repeat++) {
            Calls.clear();
            TimeSlice::ReleaseTimeSlice();
            // Must stop the test on a mismatch, since the loop below indexes the expected list by
            // the number of recorded calls.
            ASSERT_EQ(Calls.size(), c.Calls.size());
            for (size_t i = 0; i < Calls.size(); i++) {
                EXPECT_EQ(Calls[i].Vector, c.Calls[i].first);
                EXPECT_EQ(Calls[i].AX, c.Calls[i].second);
                // Nothing but AX is prepared for a release call.
                EXPECT_EQ(Calls[i].BX | Calls[i].CX | Calls[i].DX | Calls[i].ES | Calls[i].DI, 0);
            }
        }
    }
}

// Joins the two halves: version 0219h is passed over as DESQview, the TopView answer gives code 2,
// and the release then wraps the plain 1000h call between 101Ah and 1025h.
TEST_F(TimeSliceTest, DesqView225GetsTheThreeCallRelease) {
    Script.DesqView = true;
    Script.DesqViewVersion = 0x0219;
    Script.TopViewBX = 0x0219;
    TimeSlice::DetectMultitasker();
    ASSERT_EQ(TimeSlice::MultitaskerCode, 2);
    Calls.clear();
    TimeSlice::ReleaseTimeSlice();
    ASSERT_EQ(Calls.size(), 3u);
    EXPECT_EQ(Calls[0].AX, 0x101A);
    EXPECT_EQ(Calls[1].AX, 0x1000);
    EXPECT_EQ(Calls[2].AX, 0x1025);
}

} // namespace
