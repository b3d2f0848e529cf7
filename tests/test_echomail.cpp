// The wall over echomail, on the test machine: what a save writes into the
// *.msg area, what a load takes from it, and what it refuses.
#include "echomail/echomail.h"
#include "platform/dos/args.h"
#include "platform/pc/halt.h"
#include "platform/testing/failing_files.h"
#include "platform/testing/test_machine.h"
#include "tests/support/door_text.h"
#include "tests/support/ftn_message.h"
#include "wall/wall_main.h"
#include <algorithm>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;
namespace fs = std::filesystem;

namespace {

struct EchoMailTest : ::testing::Test {
    std::string root, wallDir, area;
    std::string arg0 = "brimlet";
    Platform::Testing::TestMachine *machine = nullptr;

    void SetUp() override {
        machine = &Platform::Testing::StartTestMachine(1);
        machine->Clock->SetDate(2026, 12, 20);
        machine->Clock->SetTime(12, 0, 0);
        char tmpl[] = "/tmp/brimlet-echo-XXXXXX";
        root = mkdtemp(tmpl);
        wallDir = root + "/wall";
        area = root + "/area";
        fs::create_directories(wallDir);
        fs::create_directories(area);
        const char *argv[] = {arg0.c_str(), arg0.c_str(), wallDir.c_str()};
        Platform::Dos::SetArguments(3, argv);
    }
    void TearDown() override { fs::remove_all(root); }

    // A wall with its seed, then echomail turned on.
    void TurnOn(const std::string &extra = "name = BOARDA\n") {
        EXPECT_EQ(Load(), 0);
        WriteFileBytes(wallDir + "/brimlet.ftn", "# echomail for the wall\narea = " + area +
                                                     "\naddress = 2:5020/1\norigin = Board A, "
                                                     "Loopback\n" +
                                                     extra);
    }
    // A message from another system in the area.
    void Arrive(int number, const std::string &from, const std::string &text,
                const std::string &msgId, const std::string &date = "20 Dec 26  11:00:00",
                uint16_t attributes = MsgSent, const std::string &chrs = "") {
        StoredMessage m;
        m.From = from;
        m.To = "All";
        m.Subject = "One-liner";
        m.Date = date;
        m.Attributes = attributes;
        m.Text = EchoText(msgId, {text}, "Board B (2:5020/2)", chrs);
        WriteRaw(number, EncodeMessage(m));
    }
    void WriteRaw(int number, const std::string &bytes) {
        WriteFileBytes(area + "/" + std::to_string(number) + ".msg", bytes);
    }
    static int Run(void (*f)()) {
        try {
            f();
        } catch (const Platform::Pc::HaltException &h) {
            return h.Code;
        }
        return 0;
    }
    int Load() { return Run(WallMain::LoadWall); }
    int Save(const std::string &author, const std::string &text) {
        try {
            WallMain::SaveWall(Platform::Dos::ShortStr(author), Platform::Dos::ShortStr(text));
        } catch (const Platform::Pc::HaltException &h) {
            return h.Code;
        }
        return 0;
    }
    std::string Line(int n) { return WallMain::WallLines[n].Str(); }
    std::string Log() { return ReadFileBytes(wallDir + "/brimecho.log"); }
    std::vector<std::string> AreaNames() {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(area))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    StoredMessage ReadMessage(const std::string &name) {
        StoredMessage m;
        EXPECT_TRUE(DecodeMessage(ReadFileBytes(area + "/" + name), m)) << name;
        return m;
    }
    std::string System(int entry) {
        return EchoMail::EntrySystem(WallMain::WallLines[2 * entry - 1],
                                     WallMain::WallLines[2 * entry])
            .Str();
    }
};

TEST_F(EchoMailTest, WithoutTheSettingNothingButTheWallIsTouched) {
    Arrive(2, "BOB", "never taken", "2:5020/2 00000001");
    ASSERT_EQ(Load(), 0);
    ASSERT_EQ(Save("JOHN SMITH", "hello"), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "JOHN SMITH");
    EXPECT_EQ(Line(3), Seed);
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(wallDir))
        names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"brimlet.his", "brimlet.lck"}));
    EXPECT_EQ(AreaNames(), std::vector<std::string>{"2.msg"});
}

TEST_F(EchoMailTest, ASaveWritesOneMessageAsATosserExpectsALocalOne) {
    TurnOn();
    ASSERT_EQ(Save("JOHN SMITH", "hello over the echo"), 0);
    ASSERT_EQ(AreaNames(), std::vector<std::string>{"2.msg"}); // 1.msg is a tosser's mark
    StoredMessage m = ReadMessage("2.msg");
    EXPECT_EQ(m.From, "JOHN SMITH");
    EXPECT_EQ(m.To, "All");
    EXPECT_EQ(m.Subject, "One-liner");
    EXPECT_EQ(m.Date, "20 Dec 26  12:00:00");
    EXPECT_EQ(m.Attributes, MsgLocal);
    EXPECT_EQ(m.OrigZone, 2);
    EXPECT_EQ(m.OrigNet, 5020);
    EXPECT_EQ(m.OrigNode, 1);
    std::vector<std::string> lines = TextLines(m.Text);
    ASSERT_EQ(lines.size(), 8u) << m.Text;
    EXPECT_TRUE(lines[0].starts_with("\x01MSGID: 2:5020/1 ")) << lines[0];
    EXPECT_EQ(lines[0].size(), std::string("\x01MSGID: 2:5020/1 ").size() + 8);
    EXPECT_EQ(lines[1], "\x01PID: Brimlet");
    EXPECT_EQ(lines[2], "\x01"
                        "BRIMSERIALS: 1");
    EXPECT_EQ(lines[3], "\x01"
                        "CHRS: CP437 2");
    EXPECT_EQ(lines[4], "\x01"
                        "BRIMLET: BOARDA");
    EXPECT_EQ(lines[5], "hello over the echo");
    EXPECT_EQ(lines[6], "--- Brimlet");
    EXPECT_EQ(lines[7], " * Origin: Board A, Loopback (2:5020/1)");

    // The next one takes the next free number above the highest, with a new MSGID.
    WriteRaw(7, ReadFileBytes(area + "/2.msg"));
    ASSERT_EQ(Save("ALICE", "second"), 0);
    ASSERT_EQ(AreaNames(), (std::vector<std::string>{"2.msg", "7.msg", "8.msg"}));
    EXPECT_NE(TextLines(ReadMessage("8.msg").Text)[0], lines[0]);
    // The wall is as without echomail, and nothing of ours comes back.
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "ALICE");
    EXPECT_EQ(Line(3), "JOHN SMITH");
    EXPECT_EQ(Line(5), Seed);
    EXPECT_EQ(System(1), "");
    EXPECT_NE(Log().find("8.msg: written: ALICE: second"), std::string::npos) << Log();
    // Checked at the next look: still in the area, so sent.
    EXPECT_NE(Log().find("8.msg: in the area: sent: ALICE: second"), std::string::npos) << Log();
}

TEST_F(EchoMailTest, ALineATosserWouldReadAsItsOwnIsMovedInAndComesBackWhole) {
    TurnOn();
    ASSERT_EQ(Save("EVE", "--- not a tear line"), 0);
    EXPECT_EQ(TextLines(ReadMessage("2.msg").Text)[5], " --- not a tear line");
    // As it arrives at another board.
    std::string bytes = ReadFileBytes(area + "/2.msg");
    StoredMessage m;
    DecodeMessage(bytes, m);
    m.Attributes = MsgSent;
    size_t at = m.Text.find("2:5020/1 ");
    m.Text.replace(at, 8, "2:5020/9");
    WriteRaw(3, EncodeMessage(m));
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "EVE");
    EXPECT_EQ(Line(2), "--- not a tear line");
}

TEST_F(EchoMailTest, ArrivalsGoOnTopNewestFirstOnceEach) {
    TurnOn();
    WallMain::SaveWall(Platform::Dos::ShortStr("LOCAL"), Platform::Dos::ShortStr("from here"));
    Arrive(3, "BOB", "older from B", "2:5020/2 00000001", "20 Dec 26  10:00:00");
    Arrive(4, "CAROL", "newest from B", "2:5020/2 00000002", "20 Dec 26  11:30:00");
    Arrive(5, "DAVE", "middle from B", "2:5020/2 00000003", "Sun 20 Dec 26 11:00");
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "CAROL");
    EXPECT_EQ(Line(2), "newest from B");
    EXPECT_EQ(Line(3), "DAVE");
    EXPECT_EQ(Line(5), "BOB");
    EXPECT_EQ(Line(7), "LOCAL");
    EXPECT_EQ(Line(9), Seed);
    EXPECT_EQ(System(1), "Board B");
    EXPECT_EQ(System(4), "");

    // Taken once: a second load, and the same message delivered again under
    // another number, add nothing.
    WriteRaw(6, ReadFileBytes(area + "/4.msg"));
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "CAROL");
    EXPECT_EQ(Line(9), Seed);
    EXPECT_NE(Log().find("6.msg: 2:5020/2 00000002 taken before, a duplicate"), std::string::npos)
        << Log();

    // Arrivals before a save go under the caller's new entry.
    Arrive(7, "ERIN", "just before the save", "2:5020/2 00000004");
    ASSERT_EQ(Save("JOHN SMITH", "mine"), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "JOHN SMITH");
    EXPECT_EQ(Line(3), "ERIN");
    EXPECT_EQ(Line(5), "CAROL");
}

TEST_F(EchoMailTest, WhatThisBoardWroteIsNeverTakenBack) {
    TurnOn();
    Arrive(2, "ME", "local attribute", "2:5020/3 00000001", "20 Dec 26  11:00:00", MsgLocal);
    Arrive(3, "ME", "our own address", "2:5020/1 00000009");
    Arrive(4, "ME", "our address with its domain", "2:5020/1@fidonet 0000000a");
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), Seed);
    EXPECT_EQ(Line(3), "");
}

// Each hostile or broken message, alone in the area: what the wall shows (or
// nothing) and what the log says.
struct Hostile {
    const char *Name;
    std::string Bytes;
    std::string Author, Text; // empty: skipped
    std::string LogSays;
};

std::string Message(const std::string &from, const std::string &text,
                    const std::string &date = "20 Dec 26  11:00:00") {
    StoredMessage m;
    m.From = from;
    m.To = "All";
    m.Date = date;
    m.Attributes = MsgSent;
    m.Text = text;
    return EncodeMessage(m);
}

TEST_F(EchoMailTest, HostileMessagesAreCleanedOrSkippedWithALine) {
    const std::string id = "\x01MSGID: 2:5020/2 0000abcd\r";
    const std::string tail = "--- x\r * Origin: B (2:5020/2)\r";
    std::vector<Hostile> cases = {
        {"escape sequences",
         Message("\x1b[2JBOB", id +
                                   "\x1b[5;31mred\x1b[0m and \x1b"
                                   "cgone\x07\r" +
                                   tail),
         "BOB", "red and gone", ""},
        {"utf8 by its CHRS",
         Message("J\xc3\xbcrgen", id +
                                      "\x01"
                                      "CHRS: UTF-8 4\r"
                                      "Gr\xc3\xbc\xc3\x9f"
                                      "e \xe2\x94\x80 \xe2\x82\xac\r" +
                                      tail),
         "J\x81rgen",
         "Gr\x81\xe1"
         "e \xc4 ?",
         ""},
        {"latin-1 by its CHRS",
         Message("BOB", id +
                            "\x01"
                            "CHRS: LATIN-1 2\r"
                            "caf\xe9\r" +
                            tail),
         "BOB", "caf\x82", ""},
        {"broken utf8",
         Message("BOB", id +
                            "\x01"
                            "CHRS: UTF-8 4\r"
                            "a\xff\xc3"
                            "b\r" +
                            tail),
         "BOB", "a??b", ""},
        {"long lines cut", Message(std::string(35, 'N'), id + std::string(300, 'x') + "\r" + tail),
         std::string(20, 'N'), std::string(53, 'x'), ""},
        {"first text line only", Message("BOB", id + "\r  \rone\rtwo\r" + tail), "BOB", "one", ""},
        {"no MSGID", Message("BOB", "hello\r" + tail), "", "", "3.msg: has no MSGID"},
        {"no text", Message("BOB", id + "\x1b[0m\r" + tail), "", "", "3.msg: has no text"},
        {"binary",
         Message("BOB", id + std::string("\x02\x03\x04\x05\x06\x07\x08\x0b", 8) +
                            std::string(100, '\x10') + "\r"),
         "", "", "3.msg: binary"},
        {"huge", Message("BOB", id + std::string(20000, 'h') + "\r" + tail), "", "",
         "3.msg: larger than 16 KB"},
        // Perhaps still being written: looked at again (see the slow writer).
        {"header cut short", std::string(100, 'A'), "", "", "3.msg: still being written"},
        {"future date",
         Message("BOB", id + "from tomorrow's tomorrow\r" + tail, "25 Dec 26  11:00:00"), "BOB",
         "from tomorrow's tomorrow", "3.msg: dated in the future"},
        {"older than a month", Message("BOB", id + "stale\r" + tail, "01 Oct 26  11:00:00"), "", "",
         "3.msg: older than 30 days"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        SetUp();
        TurnOn();
        WriteRaw(3, c.Bytes);
        ASSERT_EQ(Load(), 0);
        if (c.Text.empty()) {
            EXPECT_EQ(Line(1), Seed);
        } else {
            EXPECT_EQ(Line(1), c.Author);
            EXPECT_EQ(Line(2), c.Text);
            EXPECT_EQ(Line(3), Seed);
        }
        if (!c.LogSays.empty()) {
            EXPECT_NE(Log().find(c.LogSays), std::string::npos) << Log();
        }
        // Never looked at twice.
        std::string logBefore = Log();
        ASSERT_EQ(Load(), 0);
        EXPECT_EQ(Log(), logBefore);
    }
}

// A board back from an outage finds thousands of new messages: the newest
// twenty go on the wall and every one is taken, so none comes back, neither
// tossed again long after (past a thousand newer ones) nor from the area
// packed; one line counts the look.
TEST_F(EchoMailTest, AFloodIsTakenWholeAndNoneOfItComesBack) {
    TurnOn();
    constexpr int Last = 3001;
    auto id = [](int n) { return "2:5020/2 " + std::to_string(n); };
    for (int n = 2; n <= Last; n++)
        Arrive(n, "FLOOD", "line " + std::to_string(n), id(n));
    ASSERT_EQ(Load(), 0);
    for (int k = 1; k <= 20; k++)
        EXPECT_EQ(Line(2 * k), "line " + std::to_string(Last + 1 - k)) << k;
    std::string log = Log();
    EXPECT_NE(log.find("look: new 3000, taken 3000 (onto the wall 20), duplicates 0, skipped "
                       "otherwise 0"),
              std::string::npos)
        << log.substr(log.size() - 2000);
    EXPECT_NE(log.find("2.msg: taken, but newer ones fill the wall: FLOOD: line 2\r"),
              std::string::npos);

    // The oldest, tossed again: a duplicate.
    WriteRaw(Last + 1, ReadFileBytes(area + "/2.msg"));
    ASSERT_EQ(Load(), 0);
    EXPECT_NE(
        Log().find(std::to_string(Last + 1) + ".msg: " + id(2) + " taken before, a duplicate"),
        std::string::npos);

    // Packed: the same messages under new numbers, with one new among them.
    for (int n = 2; n <= Last + 1; n++)
        fs::remove(area + "/" + std::to_string(n) + ".msg");
    for (int n = 2; n <= Last; n++)
        Arrive(n + 1000, "FLOOD", "line " + std::to_string(n), id(n));
    Arrive(Last + 1001, "CAROL", "the one new", "2:5020/2 99999");
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "CAROL");
    for (int k = 2; k <= 20; k++)
        EXPECT_EQ(Line(2 * k), "line " + std::to_string(Last + 2 - k)) << k;
}

// Messages that are skipped do not count against the 50 taken per look: a
// one-liner behind 60 of them is taken, and every skip has its line.
TEST_F(EchoMailTest, AOneLinerBehindAWindowOfJunkIsTaken) {
    TurnOn();
    Arrive(2, "BOB", "behind the junk", "2:5020/2 00000001");
    for (int n = 3; n < 33; n++) // no MSGID
        WriteRaw(n, Message("JUNK", "no id " + std::to_string(n) + "\r"));
    for (int n = 33; n < 63; n++) // old
        Arrive(n, "OLD", "stale", "2:5020/2 1" + std::to_string(n), "01 Oct 26  11:00:00");
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "BOB");
    EXPECT_EQ(Line(2), "behind the junk");
    std::string log = Log();
    for (int n = 3; n < 63; n++)
        EXPECT_NE(log.find(std::to_string(n) + ".msg: " + (n < 33 ? "has no MSGID" : "older than")),
                  std::string::npos)
            << n;
}

TEST_F(EchoMailTest, BrokenSettingsTurnItOffWithALine) {
    TurnOn("address = somewhere\n");
    Arrive(2, "BOB", "not taken", "2:5020/2 00000001");
    ASSERT_EQ(Save("JOHN", "local only"), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "JOHN");
    EXPECT_EQ(Line(3), Seed);
    EXPECT_EQ(Line(5), "");
    EXPECT_EQ(AreaNames(), std::vector<std::string>{"2.msg"});
    EXPECT_NE(Log().find("the address \"somewhere\" is no zone:net/node"), std::string::npos)
        << Log();
}

TEST_F(EchoMailTest, TheLogStaysSmall) {
    TurnOn();
    const size_t full = 1024 * 1024 + 100;
    WriteFileBytes(wallDir + "/brimecho.log", std::string(full, 'x'));
    WriteRaw(2, Message("BOB", "no id\r"));
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(ReadFileBytes(wallDir + "/brimecho.old").size(), full);
    EXPECT_LT(Log().size(), 300u);
    EXPECT_NE(Log().find("2.msg: has no MSGID"), std::string::npos);
}

// A message without its end yet is looked at again at every look, and never
// skipped for it, however slow its writer; one that stays unfinished for five
// minutes is read as it is.
TEST_F(EchoMailTest, AMessageStillBeingWrittenIsLookedAtAgainLater) {
    TurnOn();
    std::string whole = Message("BOB", "\x01MSGID: 2:5020/2 00000001\rhalf written\r");
    WriteRaw(2, whole.substr(0, whole.size() - 1)); // no NUL yet
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), Seed);
    EXPECT_NE(Log().find("2.msg: still being written: looked at again later"), std::string::npos)
        << Log();
    Arrive(3, "CAROL", "came after", "2:5020/2 00000002");
    ASSERT_EQ(Load(), 0); // the one after it is taken; it still waits
    EXPECT_EQ(Line(1), "CAROL");
    machine->Clock->SetTime(12, 2, 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "CAROL");
    WriteRaw(2, whole);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "BOB");
    EXPECT_EQ(Line(2), "half written");

    // A writer that never ends its text.
    std::string endless = Message("DAVE", "\x01MSGID: 2:5020/2 00000003\rnever ended\r");
    WriteRaw(4, endless.substr(0, endless.size() - 1));
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "BOB");
    machine->Clock->SetTime(12, 8, 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "DAVE");
}

TEST_F(EchoMailTest, ARenumberedAreaIsLookedAtAfreshWithoutTakingAnythingTwice) {
    TurnOn();
    for (int n = 10; n < 13; n++)
        Arrive(n, "BOB", "line " + std::to_string(n), "2:5020/2 " + std::to_string(n));
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "BOB");
    EXPECT_EQ(Line(7), Seed);
    // A maintenance run packs the area to 2-4 and a new message comes as 5.
    for (int n = 10; n < 13; n++)
        fs::rename(area + "/" + std::to_string(n) + ".msg",
                   area + "/" + std::to_string(n - 8) + ".msg");
    Arrive(5, "CAROL", "after the packing", "2:5020/2 00000099");
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "CAROL");
    EXPECT_EQ(Line(3), "BOB");
    EXPECT_EQ(Line(4), "line 12");
    EXPECT_EQ(Line(9), Seed);
    EXPECT_NE(Log().find("the area was renumbered or packed since message 12"), std::string::npos)
        << Log();
}

} // namespace

namespace {

// The wall's lines 1-40 as WallLines holds them, with entry on top.
struct WallCopy {
    Platform::Dos::ShortStr Lines[41];
};
WallCopy WithOnTop(const std::string &author, const std::string &text) {
    WallCopy w;
    w.Lines[1] = Platform::Dos::ShortStr(author);
    w.Lines[2] = Platform::Dos::ShortStr(text);
    for (int i = 3; i <= 40; i++)
        w.Lines[i] = WallMain::WallLines[i - 2];
    return w;
}
std::string WallBytes(const WallCopy &w) {
    std::vector<std::string> lines;
    for (int i = 1; i <= 40; i++)
        lines.push_back(w.Lines[i].Str());
    return JoinLines(lines);
}

// The MSGIDs of the area's messages, each as often as it is there.
std::multiset<std::string> MsgIds(const std::string &area) {
    std::multiset<std::string> ids;
    for (const auto &e : fs::directory_iterator(area)) {
        StoredMessage m;
        if (!e.path().string().ends_with(".msg") ||
            !DecodeMessage(ReadFileBytes(e.path().string()), m))
            continue;
        for (const std::string &line : TextLines(m.Text))
            if (line.starts_with("\x01MSGID: ")) ids.insert(line.substr(8));
    }
    return ids;
}

} // namespace

// A node stopped at any step of a save: the next look of any node finishes
// what the wall shows and undoes what it does not, and the entry reaches the
// area exactly once (or never, when it never reached the wall).
TEST_F(EchoMailTest, ASaveCutShortAtAnyStepIsFinishedOrUndoneByTheNextLook) {
    enum Cut { BeforeTheWall, AfterTheWall, AfterTheTempFile, AfterTheNumber };
    struct Case {
        const char *Name;
        Cut At;
        bool OnWall;
    };
    const Case cases[] = {
        {"before the wall is replaced", BeforeTheWall, false},
        {"after the wall is replaced", AfterTheWall, true},
        {"after the temporary file is written", AfterTheTempFile, true},
        {"after the message has its number", AfterTheNumber, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        SetUp();
        TurnOn();
        ASSERT_EQ(Load(), 0);
        EchoMail::Entry arrivals[EchoMail::MaxArrivals];
        EchoMail::Entry own{Platform::Dos::ShortStr("JOHN"), Platform::Dos::ShortStr("cut short")};
        EchoMail::Change change;
        ASSERT_EQ(EchoMail::TakeArrivals(WallMain::WallLines, &own, arrivals, change), 0);
        WallCopy next = WithOnTop("JOHN", "cut short");
        EchoMail::WallChanging(change, next.Lines, &own);
        std::string recorded = ReadFileBytes(wallDir + "/brimecho.dat");
        if (c.At != BeforeTheWall) WriteFileBytes(wallDir + "/brimlet.his", WallBytes(next));
        if (c.At == AfterTheTempFile || c.At == AfterTheNumber) {
            EchoMail::WallChanged(change);
            WriteFileBytes(wallDir + "/brimecho.dat", recorded); // as the stop left it
            if (c.At == AfterTheTempFile) { // the number not given yet: back to its temporary name
                fs::remove(wallDir + "/brimecho.put");
                size_t at = recorded.find(" brim");
                ASSERT_NE(at, std::string::npos) << recorded;
                std::string temp = recorded.substr(at + 1, recorded.find('\t', at) - at - 1);
                fs::rename(area + "/2.msg", area + "/" + temp);
            }
        }
        ASSERT_EQ(Load(), 0);
        EXPECT_EQ(Line(1), c.OnWall ? "JOHN" : Seed);
        ASSERT_EQ(Load(), 0); // and the look after it changes nothing more
        std::multiset<std::string> ids = MsgIds(area);
        EXPECT_EQ(ids.size(), c.OnWall ? 1u : 0u);
        EXPECT_EQ(AreaNames().size(), c.OnWall ? 1u : 0u); // no temporary file left
        if (c.OnWall) {
            EXPECT_NE(Log().find("in the area: sent: JOHN: cut short"), std::string::npos);
        }

        // The serial recorded for it is never given again.
        ASSERT_EQ(Save("ALICE", "after it"), 0);
        std::multiset<std::string> after = MsgIds(area);
        EXPECT_EQ(after.size(), ids.size() + 1);
        EXPECT_EQ(std::set<std::string>(after.begin(), after.end()).size(), after.size());
    }
}

// brimecho.dat cannot be written (a failing disk, a sysop's mistake): a load
// goes on with the wall as it is and a save stops as a wall that cannot be
// written does, the wall unchanged in both, so what arrived is taken once
// when the record can be written again, and nothing is sent unrecorded.
TEST_F(EchoMailTest, AWallChangeWhoseRecordCannotBeWrittenLeavesTheWallAsItWas) {
    TurnOn();
    Arrive(3, "BOB", "from B", "2:5020/2 00000001");
    const std::string before = ReadFileBytes(wallDir + "/brimlet.his");
    {
        Platform::Testing::FailingFiles files;
        files.Fail(Platform::Testing::FileCall::Open, EIO, "brimecho.dat.tmp.", 0, 0);
        ASSERT_EQ(Load(), 0);
        EXPECT_EQ(Line(1), Seed);
        EXPECT_EQ(Save("JOHN", "mine"), 29); // a write fault
        EXPECT_EQ(ReadFileBytes(wallDir + "/brimlet.his"), before);
        EXPECT_EQ(AreaNames(), std::vector<std::string>{"3.msg"});
    }
    EXPECT_NE(Log().find("cannot write brimecho.dat"), std::string::npos) << Log();
    ASSERT_EQ(Save("JOHN", "mine"), 0);
    ASSERT_EQ(Load(), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "JOHN");
    EXPECT_EQ(Line(3), "BOB");
    EXPECT_EQ(Line(5), Seed);
    EXPECT_EQ(MsgIds(area).size(), 2u); // BOB's and JOHN's, once each
}

// A save while the area cannot be looked into (its folder gone, say)
// records the entry in the outbox on top of the state another node left, and
// sends it once the area is back; nothing taken before is taken again.
TEST_F(EchoMailTest, ASaveWhileTheAreaIsGoneIsSentWhenItIsBack) {
    TurnOn();
    Arrive(2, "BOB", "taken by another node", "2:5020/2 00000001");
    WriteFileBytes(wallDir + "/brimecho.dat",
                   "HIGH 0\r\nSERIAL 7\r\nTAKEN 20807 2:5020/2 00000001\r\nFROM "
                   "BOARDB\tBOB\ttaken by another node\r\nEND\r\n");
    WriteFileBytes(wallDir + "/brimlet.his", JoinLines({"BOB", "taken by another node", Seed}));
    fs::rename(area, area + ".away");
    ASSERT_EQ(Save("JOHN", "while the area is away"), 0);
    EXPECT_NE(Log().find("cannot look into the area"), std::string::npos) << Log();
    fs::rename(area + ".away", area);
    ASSERT_EQ(Load(), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "JOHN");
    EXPECT_EQ(Line(3), "BOB");
    EXPECT_EQ(Line(5), Seed) << "taken twice";
    EXPECT_EQ(MsgIds(area).count("2:5020/1 00000008"), 1u); // the serial after 7
}

// A tosser that gave the same number to a message it tossed at the same
// moment writes over the door's message: the next look writes it again, and
// "sent" is logged only for what is in the area. Whether it is written over
// before the next look or between two looks.
TEST_F(EchoMailTest, AMessageATosserWroteOverIsWrittenAgain) {
    for (bool afterALook : {false, true}) {
        SCOPED_TRACE(afterALook ? "after a look" : "before the next look");
        TearDown();
        SetUp();
        TurnOn();
        ASSERT_EQ(Save("JOHN", "overwritten"), 0);
        ASSERT_EQ(AreaNames(), std::vector<std::string>{"2.msg"});
        std::string ours = *MsgIds(area).begin();
        if (afterALook) {
            ASSERT_EQ(Load(), 0);
            EXPECT_NE(Log().find("2.msg: in the area: sent"), std::string::npos) << Log();
            ASSERT_EQ(Save("ALICE", "next"), 0); // 3.msg, to be checked at the next look
            ASSERT_EQ(AreaNames(), (std::vector<std::string>{"2.msg", "3.msg"}));
            ours = *MsgIds(area).rbegin() == ours ? *MsgIds(area).begin() : *MsgIds(area).rbegin();
        }
        int number = afterALook ? 3 : 2;
        Arrive(number, "BOB", "tossed over it", "2:5020/2 00000001");
        ASSERT_EQ(Load(), 0);
        EXPECT_EQ(Line(1), "BOB");
        std::multiset<std::string> ids = MsgIds(area);
        EXPECT_EQ(ids.count(ours), 1u);
        EXPECT_EQ(ids.count("2:5020/2 00000001"), 1u);
        ASSERT_EQ(Load(), 0);
        std::string rewritten = std::to_string(number + 1) + ".msg: in the area: sent: ";
        EXPECT_NE(Log().find(rewritten), std::string::npos) << Log();
        EXPECT_EQ(Log().find(std::to_string(number) +
                             ".msg: in the area: sent: " + (afterALook ? "ALICE" : "JOHN")),
                  std::string::npos)
            << Log();
    }
}

// Files other users put in the area under names like the door's temporary
// ones neither stop a save nor are touched.
TEST_F(EchoMailTest, PlantedTemporaryNamesNeitherStopASaveNorAreTouched) {
    TurnOn();
    time_t now = time(nullptr);
    std::vector<std::string> planted;
    for (int s = -2; s < 10; s++) {
        char name[32];
        snprintf(name, sizeof name, "brim%08lx.tmp", long(now + s));
        planted.push_back(name);
        WriteFileBytes(area + "/" + name, "someone else's");
    }
    fs::create_directory(area + "/brim00000000.tmp");
    ASSERT_EQ(Save("JOHN", "not blocked"), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(MsgIds(area).size(), 1u);
    for (const std::string &name : planted)
        EXPECT_EQ(ReadFileBytes(area + "/" + name), "someone else's") << name;
    EXPECT_EQ(Log().find("cannot write"), std::string::npos) << Log();
}

// A brimecho.dat of an earlier version keeps working: what it says was taken
// stays taken, its boards show, and it is written anew in the new form.
TEST_F(EchoMailTest, AnEarlierStateFileKeepsWorking) {
    TurnOn();
    WriteFileBytes(wallDir + "/brimecho.dat",
                   "HIGH 5\r\nSERIAL 4000000000\r\nSEEN 2:5020/2 00000001\r\nFROM "
                   "BOARDB\tBOB\tfrom before\r\nEND\r\n");
    WriteFileBytes(wallDir + "/brimlet.his", JoinLines({"BOB", "from before", Seed}));
    Arrive(6, "BOB", "from before", "2:5020/2 00000001"); // tossed again
    Arrive(7, "CAROL", "new", "2:5020/2 00000002");
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "CAROL");
    EXPECT_EQ(Line(3), "BOB");
    EXPECT_EQ(Line(5), Seed);
    EXPECT_EQ(System(2), "BOARDB");
    std::string state = ReadFileBytes(wallDir + "/brimecho.dat");
    EXPECT_NE(state.find("TAKEN "), std::string::npos) << state;
    EXPECT_EQ(state.find("SEEN "), std::string::npos) << state;
    ASSERT_EQ(Save("JOHN", "serial goes on"), 0);
    EXPECT_EQ(MsgIds(area).count("2:5020/1 ee6b2801"), 1u); // 4000000001 in hex
}

// The caller who saved sees that entry on top, though mail arrived with it;
// a wall that arrivals start has its seed line; an entry a sysop took off
// the wall is never taken again, even from a renumbered area.
TEST_F(EchoMailTest, TheWallAroundArrivals) {
    TurnOn();
    fs::remove(wallDir + "/brimlet.his");
    Arrive(2, "BOB", "starts the wall", "2:5020/2 00000001");
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "BOB");
    EXPECT_EQ(Line(3), Seed);

    Arrive(3, "CAROL", "came during the save", "2:5020/2 00000002");
    ASSERT_EQ(Save("JOHN", "mine on top"), 0);
    ASSERT_EQ(Run(WallMain::ReadWall), 0);
    EXPECT_EQ(Line(1), "JOHN");
    EXPECT_EQ(Line(3), "CAROL");
    EXPECT_EQ(Line(5), "BOB");

    WriteFileBytes(wallDir + "/brimlet.his", JoinLines({"JOHN", "mine on top", Seed}));
    for (const char *n : {"2", "3", "4"})
        fs::remove(area + "/" + std::string(n) + ".msg");
    Arrive(2, "CAROL", "came during the save", "2:5020/2 00000002"); // packed
    Arrive(3, "BOB", "starts the wall", "2:5020/2 00000001");
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "JOHN");
    EXPECT_EQ(Line(3), Seed);
}

TEST_F(EchoMailTest, ARelativeAreaTurnsItOffWithALine) {
    EXPECT_EQ(Load(), 0);
    WriteFileBytes(wallDir + "/brimlet.ftn", "area = msg/brimlet.wall\naddress = 2:5020/1\n");
    ASSERT_EQ(Save("JOHN", "local only"), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "JOHN");
    EXPECT_NE(Log().find("the area \"msg/brimlet.wall\" is no absolute path"), std::string::npos)
        << Log();
}

// Every board numbers its MSGIDs one by one and says so, so another board
// can tell that a one-liner of it never arrived: a gap is logged once the
// look that opened it is recorded (not when a look takes them out of order),
// one that comes later closes it, and a board that starts its count anew
// opens none. What a board knows of each system is in brimecho.dat.
TEST_F(EchoMailTest, AOneLinerThatNeverArrivedIsCountedByItsSerial) {
    TurnOn();
    ASSERT_EQ(Save("JOHN", "first"), 0);
    ASSERT_EQ(Save("JOHN", "second"), 0);
    std::multiset<std::string> ours = MsgIds(area);
    ASSERT_EQ(ours.size(), 2u);
    auto serial = [](const std::string &id) { return std::stoul(id.substr(9), nullptr, 16); };
    EXPECT_EQ(serial(*ours.rbegin()), serial(*ours.begin()) + 1);

    int number = 4; // after the two saved here
    auto counted = [&](const std::string &from, unsigned serial, bool oneByOne = true) {
        char id[32];
        snprintf(id, sizeof id, "%s %08x", from.c_str(), serial);
        StoredMessage m;
        m.From = "BOB";
        m.To = "All";
        m.Date = "20 Dec 26  11:00:00";
        m.Attributes = MsgSent;
        std::vector<std::string> lines = {"serial " + std::to_string(serial)};
        if (oneByOne)
            lines.insert(lines.begin(), "\x01"
                                        "BRIMSERIALS: 1");
        m.Text = EchoText(id, lines, "Board B (" + from + ")");
        WriteRaw(number++, EncodeMessage(m));
    };
    // Out of order in one look: no gap.
    for (unsigned s : {0x12u, 0x11u, 0x10u})
        counted("2:5020/2", s);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Log().find("never arrived"), std::string::npos) << Log();
    // 13, 15 and 16 never come; 14 comes late, after 17.
    counted("2:5020/2", 0x17);
    ASSERT_EQ(Load(), 0);
    EXPECT_NE(Log().find("4 one-liners of 2:5020/2 never arrived: serials 00000013, 00000014, "
                         "00000015, 00000016"),
              std::string::npos)
        << Log();
    counted("2:5020/2", 0x14);
    ASSERT_EQ(Save("JOHN", "third"), 0); // recorded with a wall change too
    number++;                            // its number
    EXPECT_NE(
        Log().find("came after all, once counted as never arrived: 2:5020/2 serials 00000014"),
        std::string::npos)
        << Log();
    std::string state = ReadFileBytes(wallDir + "/brimecho.dat");
    EXPECT_NE(state.find("ORIGIN 2:5020/2 23 5 " + std::to_string(1797724800 / 86400) + " 3\r\n"),
              std::string::npos)
        << state;
    for (int s : {0x13, 0x15, 0x16})
        EXPECT_NE(state.find("MISSING 2:5020/2 " + std::to_string(s) + "\r\n"), std::string::npos)
            << s;

    // Taken twice, nothing counts twice; a count started anew, a board that
    // does not number one by one, and a copy of the first: no gap.
    std::string before = Log();
    counted("2:5020/2", 0x17);
    counted("2:5020/2", 0x50000000);
    counted("2:5020/3", 0x100, false);
    counted("2:5020/3", 0x200, false);
    ASSERT_EQ(Load(), 0);
    std::string after = Log().substr(before.size());
    EXPECT_EQ(after.find("never arrived"), std::string::npos) << after;
    EXPECT_NE(after.find("the serials of 2:5020/2 start anew at 50000000 (the last was 00000017)"),
              std::string::npos)
        << after;
    EXPECT_NE(
        after.find("look: new 4, taken 3 (onto the wall 3), duplicates 1, skipped otherwise 0"),
        std::string::npos)
        << after;
    state = ReadFileBytes(wallDir + "/brimecho.dat");
    EXPECT_NE(state.find("ORIGIN 2:5020/2 1342177280 6 "), std::string::npos) << state;
    EXPECT_EQ(state.find("ORIGIN 2:5020/3"), std::string::npos) << state;
}

std::vector<std::string> TempNames(const std::string &area) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(area))
        if (e.path().extension() == ".tmp") names.push_back(e.path().filename());
    return names;
}

// An entry the save could not write into the area is written by the next
// look. A node stopped at any step of that retry (as it left the disk: the
// state written last and the files made) leaves the entry to be written
// once in all, never twice and never not at all; a rename that fails leaves
// no temporary file. Once it is in the area and the tosser's maintenance
// purges it, it counts as sent and is not written again.
TEST_F(EchoMailTest, AnOutboxRetryStoppedAtAnyStepSendsTheEntryOnce) {
    enum Stop { Finished, BeforeTheTempFile, BeforeTheNumber, AfterTheNumber };
    struct Case {
        const char *Name;
        Stop At;
    };
    const Case cases[] = {
        {"the retry finished", Finished},
        {"stopped before its temporary file is made", BeforeTheTempFile},
        {"stopped with the temporary file written, before its number", BeforeTheNumber},
        {"stopped with its number, before the state records it", AfterTheNumber},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        TearDown();
        SetUp();
        TurnOn();
        {
            Platform::Testing::FailingFiles files;
            files.Fail(Platform::Testing::FileCall::RenameNoReplace, EIO, ".msg");
            ASSERT_EQ(Save("JOHN", "retried"), 0);
            EXPECT_EQ(files.Failed(), 1);
        }
        EXPECT_EQ(AreaNames(), std::vector<std::string>{}) << "no message, no temporary file";
        EXPECT_NE(Log().find("cannot write the entry into the area"), std::string::npos) << Log();
        {
            // The first retry fails the same way: recorded as still to write.
            Platform::Testing::FailingFiles files;
            files.Fail(Platform::Testing::FileCall::RenameNoReplace, EIO, ".msg");
            ASSERT_EQ(Load(), 0);
            EXPECT_EQ(files.Failed(), 1);
        }
        EXPECT_EQ(AreaNames(), std::vector<std::string>{});
        {
            // The retry's look records the temporary name first, then makes
            // the file, gives it its number and records that: a stop is the
            // last of those writes failing, with what came before it done.
            Platform::Testing::FailingFiles files;
            if (c.At != Finished)
                files.Fail(Platform::Testing::FileCall::Open, EIO, "brimecho.dat.tmp.", 1);
            if (c.At == BeforeTheTempFile)
                files.Fail(Platform::Testing::FileCall::Open, EIO, area + "/brim");
            if (c.At == BeforeTheNumber) {
                files.Fail(Platform::Testing::FileCall::RenameNoReplace, EIO, ".msg");
                files.Fail(Platform::Testing::FileCall::Unlink, EIO, area + "/brim");
            }
            ASSERT_EQ(Load(), 0);
        }
        if (c.At == BeforeTheNumber) {
            EXPECT_EQ(TempNames(area).size(), 1u);
        }
        ASSERT_EQ(Load(), 0);
        ASSERT_EQ(Load(), 0);
        std::multiset<std::string> ids = MsgIds(area);
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(TempNames(area), std::vector<std::string>{});
        EXPECT_NE(Log().find("in the area: sent: JOHN: retried"), std::string::npos) << Log();

        for (const std::string &name : AreaNames())
            fs::remove(area + "/" + name); // purged
        ASSERT_EQ(Load(), 0);
        ASSERT_EQ(Load(), 0);
        EXPECT_EQ(MsgIds(area).size(), 0u) << "written again after the purge";
        EXPECT_EQ(Line(1), "JOHN");
    }
}

// The door's message once it has its number: a number a tosser took meanwhile
// is passed over at once, and a tosser that deletes the message before the
// next look (its maintenance, after the scan exported it) does not get it
// written again.
TEST_F(EchoMailTest, TheNumberOfTheDoorsMessage) {
    TurnOn();
    ASSERT_EQ(Load(), 0);
    EchoMail::Entry arrivals[EchoMail::MaxArrivals];
    EchoMail::Entry own{Platform::Dos::ShortStr("JOHN"), Platform::Dos::ShortStr("numbered")};
    EchoMail::Change change;
    ASSERT_EQ(EchoMail::TakeArrivals(WallMain::WallLines, &own, arrivals, change), 0);
    WallCopy next = WithOnTop("JOHN", "numbered");
    ASSERT_EQ(EchoMail::WallChanging(change, next.Lines, &own), 0);
    WriteFileBytes(wallDir + "/brimlet.his", WallBytes(next));
    Arrive(2, "BOB", "took the number", "2:5020/2 00000001"); // tossed at that moment
    EchoMail::WallChanged(change);
    EXPECT_EQ(AreaNames(), (std::vector<std::string>{"2.msg", "3.msg"}));
    EXPECT_EQ(MsgIds(area).size(), 2u);

    fs::remove(area + "/3.msg");
    ASSERT_EQ(Load(), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(AreaNames(), std::vector<std::string>{"2.msg"}) << Log();
    EXPECT_EQ(Line(1), "BOB");
    EXPECT_EQ(Line(3), "JOHN");
}

namespace {

// A save rewriting the wall in place (its folder may not be written) that is
// cut short after its new text was added behind the old one, and before the
// copy over it: the wall still reads as it was. The next node does not take
// the change as made, so the entry the wall never showed is never sent.
TEST_F(EchoMailTest, ASaveCutShortInPlaceIsNeverSent) {
    TurnOn();
    ASSERT_EQ(Load(), 0);
    const std::string wall = wallDir + "/brimlet.his";
    const std::string before = ReadFileBytes(wall);
    {
        using Platform::Testing::FileCall;
        Platform::Testing::FailingFiles files;
        // No new file beside the wall: rewritten in place. The copy over the
        // old text fails, and so does the cut back to it, as a node killed
        // between the two leaves the file.
        files.Fail(FileCall::Open, EACCES, "brimlet.his.tmp", 0, 0);
        files.Fail(FileCall::WriteAt, EIO, "brimlet.his");
        files.Fail(FileCall::Truncate, EIO, "brimlet.his");
        EXPECT_EQ(Save("JOHN SMITH", "never on the wall"), 29);
    }
    std::string torn = ReadFileBytes(wall);
    ASSERT_EQ(torn.substr(0, before.size() + 1), before + "\x1a");
    ASSERT_NE(torn.find("never on the wall"), std::string::npos);
    // The next node's load and save.
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), Seed);
    ASSERT_EQ(Save("MARY", "on the wall"), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "MARY");
    EXPECT_EQ(Line(3), Seed);
    for (const std::string &name : AreaNames())
        EXPECT_EQ(ReadFileBytes(area + "/" + name).find("never on the wall"), std::string::npos)
            << name;
    EXPECT_NE(Log().find("its entry was not saved"), std::string::npos) << Log();
}

} // namespace

namespace {

// Each entry of the wall once: no text stands on it twice.
bool NoTextTwice(const std::string &wall) {
    std::vector<std::string> lines = SplitLines(wall);
    std::set<std::string> texts;
    for (size_t i = 1; i < lines.size(); i += 2)
        if (!lines[i].empty() && !texts.insert(lines[i]).second) return false;
    return true;
}

} // namespace

// The MSGIDs of more than a few looks move out of brimecho.dat into
// brimecho.ids: a load that finds nothing new and a save never open it, a
// copy of any MSGID taken is still refused, and a look stopped between
// writing the new list and the state it names loses nothing.
TEST_F(EchoMailTest, TakenMsgIdsMoveIntoTheirOwnFileAndStillRefuseCopies) {
    TurnOn();
    const std::string dat = wallDir + "/brimecho.dat", ids = wallDir + "/brimecho.ids";
    auto id = [](int n) { return "2:5020/2 " + std::to_string(n); };
    auto arrive = [&](int from, int to) {
        for (int n = from; n <= to; n++)
            Arrive(n, "MANY", "line " + std::to_string(n), id(n));
    };
    arrive(2, 301);
    ASSERT_EQ(Load(), 0); // taken: listed in brimecho.dat, as earlier versions kept them all
    EXPECT_NE(ReadFileBytes(dat).find("TAKEN "), std::string::npos);
    ASSERT_EQ(Load(), 0); // and moved
    std::string state = ReadFileBytes(dat);
    EXPECT_EQ(state.find("TAKEN "), std::string::npos) << state;
    EXPECT_NE(state.find("\nIDS "), std::string::npos) << state;
    EXPECT_NE(ReadFileBytes(ids).find(" 2:5020/2 301\r"), std::string::npos);
    {
        Platform::Testing::FailingFiles files;
        files.Fail(Platform::Testing::FileCall::Open, EIO, "brimecho.ids", 0, 0);
        ASSERT_EQ(Load(), 0);
        ASSERT_EQ(Save("JOHN", "no list read"), 0);
        ASSERT_EQ(Load(), 0);
        EXPECT_EQ(files.Failed(), 0);
    }
    EXPECT_EQ(Line(1), "JOHN");

    // Copies of the oldest and the newest, tossed again, among one new (the
    // numbers after JOHN's message).
    WriteRaw(303, ReadFileBytes(area + "/2.msg"));
    WriteRaw(304, ReadFileBytes(area + "/301.msg"));
    Arrive(305, "NEW", "the one new", id(305));
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(Line(1), "NEW");
    EXPECT_EQ(Line(3), "JOHN");
    for (int n : {2, 301})
        EXPECT_NE(Log().find(id(n) + " taken before, a duplicate"), std::string::npos) << n;

    // Another batch; the look that moves it is stopped once its list is
    // written (brimecho.dat cannot be written): the next look moves it again.
    arrive(306, 605);
    ASSERT_EQ(Load(), 0);
    {
        Platform::Testing::FailingFiles files;
        files.Fail(Platform::Testing::FileCall::Open, EIO, "brimecho.dat.tmp.", 0, 0);
        ASSERT_EQ(Load(), 0);
        EXPECT_GT(files.Failed(), 0);
    }
    EXPECT_NE(ReadFileBytes(ids).find("\nBASE\r"), std::string::npos);
    ASSERT_EQ(Load(), 0);
    ASSERT_EQ(Load(), 0);
    EXPECT_EQ(ReadFileBytes(dat).find("TAKEN "), std::string::npos);
    WriteRaw(606, ReadFileBytes(area + "/3.msg"));
    WriteRaw(607, ReadFileBytes(area + "/605.msg"));
    ASSERT_EQ(Load(), 0);
    for (int n : {3, 605})
        EXPECT_NE(Log().find(id(n) + " taken before, a duplicate"), std::string::npos) << n;
    EXPECT_EQ(Line(2), "line 605");
    EXPECT_TRUE(NoTextTwice(ReadFileBytes(wallDir + "/brimlet.his")));
}

// A FIFO or another user's link planted at brimecho.ids is never read or
// written through: a look that needs the MSGIDs goes on without them (and
// says so), and the next list is written as a file of the door's own.
TEST_F(EchoMailTest, ANamePlantedAtTheMsgIdFileIsNeitherReadNorWrittenThrough) {
    TurnOn();
    const std::string ids = wallDir + "/brimecho.ids", precious = root + "/precious";
    int next = 2;
    auto batch = [&] {
        for (int end = next + 300; next < end; next++)
            Arrive(next, "MANY", "line " + std::to_string(next),
                   "2:5020/2 " + std::to_string(next));
    };
    batch();
    ASSERT_EQ(Load(), 0);
    ASSERT_EQ(Load(), 0);
    ASSERT_TRUE(fs::is_regular_file(ids));
    for (bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO" : "another user's link");
        if (!fifo && geteuid() != 0) continue; // only root can give a link away
        WriteFileBytes(precious, "keep");
        fs::remove(ids);
        if (fifo) {
            ASSERT_EQ(mkfifo(ids.c_str(), 0666), 0);
        } else {
            ASSERT_EQ(symlink(precious.c_str(), ids.c_str()), 0);
            ASSERT_EQ(lchown(ids.c_str(), 65534, 65534), 0);
        }
        batch();
        ASSERT_EQ(Load(), 0); // reads none of it
        EXPECT_EQ(Line(2), "line " + std::to_string(next - 1));
        EXPECT_NE(Log().find("brimecho.ids does not hold the MSGIDs"), std::string::npos);
        ASSERT_EQ(Load(), 0); // and writes it anew
        struct stat st;
        ASSERT_EQ(lstat(ids.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(ReadFileBytes(precious), "keep");
        EXPECT_NE(ReadFileBytes(ids).find(" 2:5020/2 " + std::to_string(next - 1) + "\r"),
                  std::string::npos);
    }
}
