// The caller's terminal keys: the key-sequence stage on its own (with times
// given by the test), then on a host line over a socket pair.
#include "platform/host/host_machine.h"
#include "platform/host/host_serial.h"
#include "platform/host/key_sequences.h"
#include "platform/pc/clock.h"
#include "platform/pc/devices.h"
#include "platform/pc/idle_wait.h"
#include "tests/support/door_text.h"
#include "tests/support/test_io.h"
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace Platform::Pc;
using namespace Platform::Host;
using TestSupport::Esc;
using TestSupport::NowMs;
using TestSupport::SocketPair;
using TestSupport::WriteAll;

namespace {

// One step of a caller: bytes arriving at a moment, or (no bytes) a look at
// the clock at that moment.
struct Step {
    uint64_t AtMs;
    std::string Bytes;
};

std::string TypeKeys(const std::vector<Step> &steps) {
    KeySequenceFilter keys;
    std::string got;
    for (const Step &s : steps) {
        uint8_t out[3];
        if (s.Bytes.empty()) {
            int n = keys.Expire(s.AtMs, out);
            got.append(reinterpret_cast<char *>(out), size_t(n));
        }
        for (char c : s.Bytes) {
            int n = keys.Take(uint8_t(c), s.AtMs, out);
            got.append(reinterpret_cast<char *>(out), size_t(n));
        }
    }
    return got;
}

} // namespace

// The one table of terminal key sequences: every one of them is taken out
// whole on the caller's line, with the keys around it kept.
TEST(KeySequences, EverySequenceOfTheTableIsTakenOutWhole) {
    for (const KeySequence &k : TerminalKeySequences) {
        SCOPED_TRACE(testing::PrintToString(std::string(k.Bytes)));
        KeySequenceFilter keys;
        std::string got;
        for (const char *p : {"a", k.Bytes, "b"})
            for (; *p; p++) {
                uint8_t out[3];
                int n = keys.Take(uint8_t(*p), 1000, out);
                got.append(reinterpret_cast<char *>(out), size_t(n));
            }
        EXPECT_EQ(got, "ab");
        EXPECT_NE(k.Scan, 0);
    }
}

// A cursor position report, the terminal's answer to ESC [ 6 n, is taken out
// like any key sequence, and only a well-formed one gives its column.
TEST(KeySequences, ACursorPositionReportIsTakenOutAndGivesItsColumn) {
    struct Case {
        const char *Bytes;
        const char *Passed; // what reaches the program
        int Column;         // -1: no report
    };
    const Case cases[] = {
        {"a\x1b[7;2Rb", "ab", 2}, {"\x1b[12;40R", "", 40},    {"\x1b[;4R", "", -1},
        {"\x1b[7R", "", -1},      {"\x1b[?7;2R", "", -1},     {"\x1b[7;2H", "", -1},
        {"\x1b[7;2;3R", "", -1},  {"\x1b[[7;2R", "7;2R", -1}, {"x", "x", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.Bytes)));
        KeySequenceFilter keys;
        std::string got;
        for (const char *p = c.Bytes; *p; p++) {
            uint8_t out[3];
            int n = keys.Take(uint8_t(*p), 1000, out);
            got.append(reinterpret_cast<char *>(out), size_t(n));
        }
        EXPECT_EQ(got, c.Passed);
        EXPECT_EQ(keys.TakePositionReport(), c.Column);
        EXPECT_EQ(keys.TakePositionReport(), -1) << "a report is taken once";
    }
}

TEST(KeySequences, EachTerminalKeyIsTakenOutWholeAndEverythingElsePasses) {
    const struct {
        const char *What;
        std::string Typed, Program;
    } cases[] = {
        {"arrows, CSI", "a\x1b[Ab\x1b[Bc\x1b[Cd\x1b[D", "abcd"},
        {"arrows and Home/End, SS3", "\x1bOAx\x1bOD\x1bOH\x1bOF", "x"},
        {"editing keys", "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~\x1b[H\x1b[F-", "-"},
        {"function keys", "\x1bOP\x1bOQ\x1bOR\x1bOS\x1b[15~\x1b[24~\x1b[[A\x1b[[E!", "!"},
        {"with modifiers", "\x1b[1;5C\x1b[1;2A\x1b[3;3~\x1b[15;6~\x1bO5P\x1bO2Q.", "."},
        {"Alt and an arrow", "\x1b\x1b[A\x1b\x1bOB:", ":"},
        {"paste markers around pasted text", "\x1b[200~pasted\x1b[201~", "pasted"},
        {"focus and position reports", "\x1b[I\x1b[O\x1b[12;34Rz", "z"},
        {"Esc then a key", "\x1bq", "\x1bq"},
        {"Esc, Esc then a key", "\x1b\x1bq", "\x1b\x1bq"},
        {"Esc and Enter", "\x1b\r", "\x1b\r"},
        {"a sequence cut by Enter", "\x1b[1;\r", "\r"},
        {"a sequence cut by a new one", "\x1b[12\x1b[Ax", "x"},
        {"SS3 cut by a control byte", "\x1bO\x08", "\x08"},
        // Past the longest run a key has, the rest is what the caller typed.
        {"a run of parameters too long", "\x1b[" + std::string(30, '1') + "x",
         std::string(30 - KeySequenceFilter::MostParameterBytes - 1, '1') + "x"},
        {"bytes of code page 437 and DEL", "\x9b\x8f\x82\x7f", "\x9b\x8f\x82\x7f"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TypeKeys({{0, c.Typed}, {1000, ""}}), c.Program) << c.What;
}

TEST(KeySequences, ALoneEscIsTheEscKeyOnceThePauseHasPassed) {
    EXPECT_EQ(TypeKeys({{0, Esc}, {EscPauseMs - 1, ""}}), "");
    EXPECT_EQ(TypeKeys({{0, Esc}, {EscPauseMs, ""}}), Esc);
    EXPECT_EQ(TypeKeys({{0, Esc}, {EscPauseMs, ""}, {EscPauseMs + 1, "[A"}}), Esc + "[A");
    EXPECT_EQ(TypeKeys({{0, Esc + Esc}, {5000, ""}}), Esc + Esc);
    // A flood of ESC: every one an Esc key, none held past the pause, and the
    // key after them still counts.
    EXPECT_EQ(TypeKeys({{0, std::string(500, '\x1b') + "q"}}), std::string(500, '\x1b') + "q");
    EXPECT_EQ(TypeKeys({{0, std::string(500, '\x1b')}, {EscPauseMs, ""}}),
              std::string(500, '\x1b'));
}

TEST(KeySequences, SplitSequencesJoinWithinThePauseCutOnesAreDroppedAfterIt) {
    uint64_t p = EscPauseMs;
    // Pieces of one key, each within the pause of the last.
    EXPECT_EQ(
        TypeKeys({{0, Esc}, {p - 1, "["}, {2 * p - 2, "1;5"}, {3 * p - 3, "D"}, {3 * p, "x"}}),
        "x");
    EXPECT_EQ(TypeKeys({{0, Esc}, {p - 1, ""}, {p - 1, "O"}, {p, ""}, {p + 1, "P"}}), "");
    // A sequence that stops: dropped once the pause has passed, and the
    // caller's next key is a key again.
    EXPECT_EQ(TypeKeys({{0, Esc + "[1"}, {p, ""}, {p + 1, "A"}}), "A");
    EXPECT_EQ(TypeKeys({{0, Esc + "O"}, {p + 50, ""}, {p + 60, "P"}}), "P");
    EXPECT_EQ(TypeKeys({{0, Esc + "\x1b["}, {p, ""}, {p, "h"}}), "h");
    // Not yet due: still held.
    KeySequenceFilter keys;
    uint8_t out[3];
    EXPECT_EQ(keys.Take(0x1B, 100, out), 0);
    EXPECT_TRUE(keys.Holding());
    EXPECT_EQ(keys.DeadlineMs, 100u + p);
    EXPECT_EQ(keys.Expire(99 + p, out), 0);
    EXPECT_EQ(keys.Expire(100 + p, out), 1);
    EXPECT_EQ(out[0], 0x1B);
    EXPECT_FALSE(keys.Holding());
}

// ---------------------------------------------------------------------------
// On a host line: the stage runs on every line kind, after telnet and UTF-8.

namespace {

std::unique_ptr<SerialDevice> Open(const std::string &setting) {
    std::string error;
    auto line = OpenHostSerial(1, setting, error);
    EXPECT_TRUE(line) << setting << ": " << error;
    return line;
}

// What the line gives the program until it has given want bytes or ms pass.
std::string ReceiveFor(SerialDevice &line, int ms, size_t want) {
    std::string got;
    uint64_t end = NowMs() + uint64_t(ms);
    while (got.size() < want && NowMs() < end) {
        while (line.DataReady() && got.size() < want)
            got.push_back(char(line.Receive()));
        pollfd p{line.InputFd(), POLLIN, 0};
        poll(&p, 1, 1);
    }
    return got;
}

} // namespace

TEST(KeySequencesOnALine, KeysAreTakenOutOnEveryKindOfLine) {
    for (std::string options : {"", ",telnet", ",utf8", ",telnet,utf8"}) {
        SCOPED_TRACE(options);
        SocketPair pair;
        auto line = Open("fd:" + std::to_string(pair.Door) + options);
        ASSERT_TRUE(line);
        WriteAll(pair.Caller, "H\x1b[Ai\x1bOP\x1b[15;5~!\r");
        EXPECT_EQ(ReceiveFor(*line, 5000, 4), "Hi!\r");
    }
}

TEST(KeySequencesOnALine, ASequenceSplitAcrossReadsIsOneKey) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    for (const char *piece : {"a\x1b", "[", "1;", "5", "C"}) {
        WriteAll(pair.Caller, piece);
        usleep(2000);
        while (line->DataReady())
            EXPECT_EQ(line->Receive(), 'a');
    }
    WriteAll(pair.Caller, "b");
    EXPECT_EQ(ReceiveFor(*line, 5000, 1), "b");
}

TEST(KeySequencesOnALine, ALoneEscIsReleasedAfterThePauseWithNoMoreBytes) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->HeldInputDueMs(), -1);
    uint64_t sent = NowMs();
    WriteAll(pair.Caller, "\x1b");
    usleep(2000);
    if (line->DataReady()) {
        // Only a machine that stalled this test for the whole pause gets here.
        EXPECT_GE(NowMs() - sent, uint64_t(EscPauseMs));
    } else {
        // Held: an input wait is told when to look again.
        int due = line->HeldInputDueMs();
        EXPECT_GE(due, 0);
        EXPECT_LE(due, EscPauseMs);
    }
    EXPECT_EQ(ReceiveFor(*line, 5000, 1), "\x1b");
    EXPECT_GE(NowMs() - sent, uint64_t(EscPauseMs));
    EXPECT_EQ(line->HeldInputDueMs(), -1);
}

TEST(KeySequencesOnALine, ACutSequenceDoesNotSwallowTheNextKey) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    WriteAll(pair.Caller, "\x1b[1");
    // Nothing comes of it, however long the line is watched...
    EXPECT_EQ(ReceiveFor(*line, EscPauseMs + 200, 1), "");
    // ...and the key typed after the pause is the caller's key.
    WriteAll(pair.Caller, "A");
    EXPECT_EQ(ReceiveFor(*line, 5000, 1), "A");
}

TEST(KeySequencesOnALine, AnInputWaitEndsWhenAHeldEscIsDue) {
    // The door's idle wait sleeps until input arrives; a held ESC brings no
    // more input, so the wait must end by the time it is due.
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    Machine &m = CurrentMachine();
    auto clock = std::move(m.Clock);
    m.Clock = OpenHostClock();
    m.Serial[0] = std::move(line);
    WriteAll(pair.Caller, "\x1b");
    uint64_t sent = NowMs();
    bool early = false;
    while (!early && m.Serial[0]->HeldInputDueMs() < 0 && NowMs() - sent < 5000)
        early = m.Serial[0]->DataReady(); // until the line has taken the ESC
    uint64_t start = NowMs();
    if (!early) WaitForInput(60000);
    EXPECT_LT(NowMs() - start, 30000u);
    EXPECT_TRUE(early || m.Serial[0]->DataReady());
    EXPECT_EQ(m.Serial[0]->Receive(), 0x1B);
    m.Serial[0].reset();
    m.Clock = std::move(clock);
}
