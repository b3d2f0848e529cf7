// Session start-up, the drop file's fields, the integer value rule and the
// status bar on row 25.
#include "door/door_io.h"
#include "platform/pc/console.h"
#include "platform/testing/test_machine.h"
#include "tests/support/door_session.h"
#include "tests/support/door_text.h"
#include "tests/support/temp_dir.h"
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using DoorIO::Drop;
using DoorIO::Session;
using Platform::Dos::ShortStr;
using TestSupport::Esc;

class DropFileTest : public ::testing::Test {
  protected:
    std::string Dir;
    Platform::Testing::TestMachine *T = nullptr;

    void SetUp() override {
        char tmpl[] = "/tmp/brimlet-drop-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        Dir = tmpl;
        T = &TestSupport::StartSession(1, 0);
    }
    void TearDown() override {
        unlink((Dir + "/DORINFO1.DEF").c_str());
        rmdir(Dir.c_str());
    }

    // Writes the lines with CR LF endings (a last line without one when
    // finalNewline is false) and reads the file through its DOS name.
    void Read(const std::vector<std::string> &lines, bool finalNewline = true) {
        std::ofstream out(Dir + "/DORINFO1.DEF", std::ios::binary);
        for (size_t i = 0; i < lines.size(); i++) {
            out << lines[i];
            if (finalNewline || i + 1 < lines.size()) out << "\r\n";
        }
        out.close();
        DoorIO::ReadDropFile(ShortStr(Dir + "\\Dorinfo1.def"));
    }
};

std::vector<std::string> Standard(const std::string &line4 = "COM1",
                                  const std::string &line5 = "2400 BAUD,N,8,1",
                                  const std::string &line11 = "100",
                                  const std::string &line12 = "60") {
    return {"The Board", "Sy",     "Sop",  line4, line5,  "0",
            "John",      "Caller", "Town", "1",   line11, line12};
}

std::string StatusRow() {
    return Platform::Testing::ScreenRowText(25);
}

TEST(IntegerValue, WholeDecimalNumbersOnly) {
    struct Case {
        const char *Text;
        int16_t Value;
    };
    const Case cases[] = {
        {"45", 45},       {"  45", 45},       {"+45", 45},
        {"-1", -1},       {"0", 0},           {"", 0},
        {"   ", 0},       {"45 ", 0},         {"4 5", 0},
        {"abc", 0},       {"12a", 0},         {"-", 0},
        {"+", 0},         {"- 5", 0},         {"--5", 0},
        {"32767", 32767}, {"-32768", -32768}, {"65535", -1},
        {"70000", 4464},  {"0045", 45},       {"99999999999", int16_t(99999999999LL & 0xFFFF)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(DoorIO::IntegerValue(ShortStr(c.Text)), c.Value);
    }
}

TEST(DoorStartUp, DefaultsAndTheStatusFrame) {
    Platform::Testing::TestMachine &t = TestSupport::StartSession();
    EXPECT_EQ(Session.IdleLimit, 120);
    EXPECT_EQ(Session.TimeLimit, 30);
    EXPECT_FALSE(Session.LocalOnly);
    EXPECT_EQ(Drop.LogFileName, ShortStr("VOSK.LOG"));
    EXPECT_EQ(Drop.LogFlag, 0);
    EXPECT_EQ(Session.SessionStart.Hour, t.Clock->Time.Hour);
    EXPECT_EQ(Session.LastActivity.Minute, Session.SessionStart.Minute);

    std::string row = StatusRow();
    for (int col = 1; col <= 80; col++) {
        SCOPED_TRACE(col);
        uint8_t ch = Platform::Testing::ScreenChar(col, 25);
        uint8_t attr = Platform::Testing::ScreenAttr(col, 25);
        if (col == 38 || col == 51 || col == 58 || col == 66) {
            EXPECT_EQ(ch, 0xB3);
            EXPECT_EQ(attr, 0x30); // black on cyan
        } else if (col >= 68 && col <= 76) {
            EXPECT_EQ(ch, uint8_t("Vosk  1.0"[col - 68]));
            EXPECT_EQ(attr, 0x3F); // white on cyan
        } else {
            EXPECT_EQ(ch, ' ');
            EXPECT_EQ(attr & 0xF0, 0x30);
        }
    }
    EXPECT_EQ(Platform::Pc::TextWindow.Top, 1);
    EXPECT_EQ(Platform::Pc::TextWindow.Bottom, 24);
    EXPECT_EQ(Platform::Pc::CurrentAttr, 0x0F);
    EXPECT_EQ(t.Com[0]->Sent, ""); // the console only, never the caller
}

TEST_F(DropFileTest, FieldsOfAStandardFile) {
    Read(Standard("COM2", "2400 BAUD,N,8,1", "100", "60"));
    EXPECT_EQ(Drop.BbsName, ShortStr("The Board"));
    EXPECT_EQ(Drop.SysopFirstName, ShortStr("Sy"));
    EXPECT_EQ(Drop.SysopLastName, ShortStr("Sop"));
    EXPECT_EQ(Drop.PortText, ShortStr("2"));
    EXPECT_EQ(Drop.SpeedText, ShortStr("2400"));
    EXPECT_EQ(Drop.CallerFirstName, ShortStr("John"));
    EXPECT_EQ(Drop.CallerLastName, ShortStr("Caller"));
    EXPECT_EQ(Drop.CallerCity, ShortStr("Town"));
    EXPECT_EQ(Drop.SecurityLevel, 100);
    EXPECT_EQ(Drop.TimeLeftText, ShortStr("60"));
    EXPECT_EQ(Session.TimeLimit, 60);
    EXPECT_EQ(Session.ComPort, 2);
    EXPECT_FALSE(Session.LocalOnly);

    std::string row = StatusRow();
    EXPECT_EQ(row.substr(0, 12), "John Caller ");
    EXPECT_EQ(row.substr(42, 10), "Com Port 2");
    EXPECT_EQ(row.substr(59, 5), "2400 ");
    for (int col : {1, 11, 43, 52, 60, 63})
        EXPECT_EQ(Platform::Testing::ScreenAttr(col, 25), 0x3F);
    for (int col : {38, 58, 66}) {
        EXPECT_EQ(Platform::Testing::ScreenChar(col, 25), 0xB3);
        EXPECT_EQ(Platform::Testing::ScreenAttr(col, 25), 0x30);
    }
    EXPECT_EQ(Platform::Testing::ScreenChar(51, 25), ' '); // "Com Port " covers this separator
    EXPECT_EQ(row.substr(67, 9), "Vosk  1.0");
    EXPECT_EQ(Platform::Pc::TextWindow.Top, 1);
    EXPECT_EQ(Platform::Pc::TextWindow.Bottom, 24);
    EXPECT_EQ(Platform::Pc::CurrentAttr, 0x0F);
    EXPECT_EQ(T->Com[0]->Sent, "");
}

TEST_F(DropFileTest, PortZeroIsLocalOnly) {
    Read(Standard("COM0"));
    EXPECT_TRUE(Session.LocalOnly);
    EXPECT_EQ(Session.ComPort, 0);
    EXPECT_EQ(StatusRow().substr(42, 10), "Com Port 0");
    EXPECT_EQ(StatusRow().substr(59, 5), "Local");
}

// The port number and what follows from it: every digit from the fourth
// character on (COM12 is port 12, never COM1); a fourth character that is no
// digit stands alone. A line 4 with no fourth character gives an empty port
// text: not local, port 0 (a port without a device, so the first watchdog
// pass ends the session).
TEST_F(DropFileTest, PortCharacterCases) {
    struct Case {
        const char *Line4;
        const char *PortText;
        int16_t ComPort;
        bool Local;
    };
    const Case cases[] = {
        {"COM1", "1", 1, false},    {"COM4", "4", 4, false},
        {"COM9", "9", 9, false},    {"COMX", "X", 0, false},
        {"COM0", "0", 0, true},     {"XYZ0", "0", 0, true},
        {"COM12", "12", 12, false}, {"COM99", "99", 99, false},
        {"COM1:", "1", 1, false},   {"COM10 FOSSIL", "10", 10, false},
        {"COM", "", 0, false},      {"", "", 0, false},
        {"CO", "", 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Line4);
        T = &TestSupport::StartSession(1, 0);
        Read(Standard(c.Line4));
        EXPECT_EQ(Drop.PortText, ShortStr(c.PortText));
        EXPECT_EQ(Session.ComPort, c.ComPort);
        EXPECT_EQ(Session.LocalOnly, c.Local);
        std::string shown = "Com Port " + std::string(c.PortText);
        if (shown.size() < 10) shown.resize(10, ' ');
        EXPECT_EQ(StatusRow().substr(42, shown.size()), shown);
    }
}

TEST_F(DropFileTest, ShortLine4EndsTheSessionAtTheFirstWatchdogPass) {
    Read(Standard("CO"));
    T->Keyboard->Type("k");
    EXPECT_EQ(TestSupport::HaltCode([] { DoorIO::WaitKey(); }), 0);
    EXPECT_EQ(T->Com[0]->Sent, "");
}

TEST_F(DropFileTest, SpeedTextCases) {
    struct Case {
        const char *Line5;
        const char *Speed;
    };
    const Case cases[] = {
        {"2400 BAUD,N,8,1", "2400"},
        {"14400 BAUD,N,8,1", "14400"},
        {"115200 BAUD,N,8,1", "11520"},
        {"38400", "38400"},
        {"300", "300"},
        {" 2400 BAUD", ""},
        {"", ""},
        {"9600,N,8,1", "9600,"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Line5);
        T = &TestSupport::StartSession(1, 0);
        Read(Standard("COM1", c.Line5));
        EXPECT_EQ(Drop.SpeedText, ShortStr(c.Speed));
        std::string shown = std::string(c.Speed) + std::string(5 - strlen(c.Speed), ' ');
        EXPECT_EQ(StatusRow().substr(59, 5), shown);
    }
}

TEST_F(DropFileTest, TimeLimitAndSecurityLevelFromTheIntegerValue) {
    struct Case {
        const char *Line11;
        const char *Line12;
        int16_t Security;
        uint16_t Limit;
    };
    const Case cases[] = {
        {"100", "60", 100, 60}, {"10", "45", 10, 45},    {"10", "45 ", 10, 0},    {"10", "", 10, 0},
        {"x", "abc", 0, 0},     {"-5", "-1", -5, 65535}, {" 20", "  90", 20, 90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Line12);
        T = &TestSupport::StartSession(1, 0);
        Read(Standard("COM1", "2400", c.Line11, c.Line12));
        EXPECT_EQ(Drop.SecurityLevel, c.Security);
        EXPECT_EQ(Session.TimeLimit, c.Limit);
        EXPECT_EQ(Drop.TimeLeftText, ShortStr(c.Line12));
    }
}

TEST_F(DropFileTest, ShortFileReadsMissingLinesAsEmpty) {
    std::vector<std::string> lines = Standard();
    lines.resize(8);
    Read(lines, false);
    EXPECT_EQ(Drop.CallerFirstName, ShortStr("John"));
    EXPECT_EQ(Drop.CallerLastName, ShortStr("Caller"));
    EXPECT_EQ(Drop.CallerCity, ShortStr(""));
    EXPECT_EQ(Drop.SecurityLevel, 0);
    EXPECT_EQ(Session.TimeLimit, 0);
    // A limit of 0 ends the session at the first watchdog pass.
    T->Keyboard->Type("k");
    EXPECT_EQ(TestSupport::HaltCode([] { DoorIO::WaitKey(); }), 0);

    T = &TestSupport::StartSession(1, 0);
    Read({"Only one line"});
    EXPECT_EQ(Drop.BbsName, ShortStr("Only one line"));
    EXPECT_EQ(Drop.PortText, ShortStr(""));
    EXPECT_EQ(Drop.CallerFirstName, ShortStr(""));
}

// A long caller name runs over the separator at 38 and under the fields
// written after it, but never past column 79: the one-row window must not
// scroll and take the frame with it.
TEST_F(DropFileTest, LongCallerNamesStayOnTheirRow) {
    std::vector<std::string> lines = Standard();
    lines[6] = std::string(40, 'F');
    lines[7] = "Lastname";
    Read(lines);
    std::string row = StatusRow();
    EXPECT_EQ(row.substr(0, 42), std::string(40, 'F') + " L");
    EXPECT_EQ(row.substr(42, 10), "Com Port 1");
    EXPECT_EQ(Platform::Testing::ScreenAttr(38, 25), 0x3F);

    T = &TestSupport::StartSession(1, 0);
    lines[6] = std::string(200, 'a');
    lines[7] = std::string(200, 'b');
    Read(lines);
    row = StatusRow();
    EXPECT_EQ(row.substr(0, 42), std::string(42, 'a'));
    EXPECT_EQ(row.substr(42, 10), "Com Port 1");
    EXPECT_EQ(row.substr(59, 4), "2400");
    EXPECT_EQ(row.substr(63, 16), std::string(16, 'a'));
    EXPECT_EQ(row[79], ' ');
    EXPECT_EQ(Platform::Testing::ScreenRowText(24), std::string(80, ' '));
}

TEST_F(DropFileTest, MissingFileSoundsTheToneShowsTheMessageAndKeepsDefaults) {
    DoorIO::ReadDropFile(ShortStr(Dir + "\\Dorinfo1.def"));
    EXPECT_EQ(Session.TimeLimit, 30);
    EXPECT_FALSE(Session.LocalOnly);
    EXPECT_EQ(Session.ComPort, 0);
    ASSERT_EQ(T->Speaker->Events.size(), 2u);
    EXPECT_EQ(T->Speaker->Events[0].Hz, 1000);
    EXPECT_EQ(T->Speaker->Events[1].Hz, 0);
    EXPECT_EQ(T->Speaker->Events[1].AtMs - T->Speaker->Events[0].AtMs, 1000u);
    // An empty line, then the message in light red.
    std::string message = "\xFE " + Dir + "\\Dorinfo1.defdorinfo1.def niet gevonden !!";
    std::string shown = Platform::Testing::ScreenRowText(2) + Platform::Testing::ScreenRowText(3);
    EXPECT_EQ(shown.substr(0, message.size()), message);
    EXPECT_EQ(Platform::Testing::ScreenAttr(1, 2), 0x0C);
    EXPECT_EQ(Platform::Pc::CurrentAttr, 0x07);
    // The status bar keeps only its frame.
    EXPECT_EQ(StatusRow().substr(42, 10), std::string(8, ' ') + "\xB3 ");
    EXPECT_EQ(T->Com[0]->Sent, "");
}

} // namespace

namespace {

std::string DropFixture(const std::string &name) {
    std::ifstream in(std::string(BRIMLET_SOURCE_DIR) + "/tests/fixtures/dropfiles/" + name,
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string EnigmaFixture(const std::string &name) {
    return DropFixture("enigma/" + name);
}

// text with its line number (1-based) replaced, whatever its line ends.
std::string WithLine(const std::string &text, int number, const std::string &line) {
    size_t at = 0;
    for (int i = 1; i < number; i++)
        at = text.find('\n', at) + 1;
    size_t end = text.find_first_of("\r\n", at);
    return text.substr(0, at) + line + text.substr(end);
}

// The first count CR LF lines of text.
std::string FirstLines(const std::string &text, int count) {
    size_t at = 0;
    for (int i = 0; i < count && at != std::string::npos; i++)
        if ((at = text.find("\r\n", at)) != std::string::npos) at += 2;
    return text.substr(0, at);
}

} // namespace

// What one BBS wrote, read through each kind's table into one record.
TEST(DropRecord, TheFilesOfARealBbs) {
    struct Case {
        const char *Name; // the file's name in the drop folder
        std::string Text;
        const char *First, *Last, *Port, *PortLineText, *Speed, *Time, *Security;
        int Descriptor, PortLine, TimeLine;
    };
    std::string doorSys = EnigmaFixture("node1-DOOR.SYS");
    std::string door32 = EnigmaFixture("node1-door32.sys");
    std::string port12 = "1\r\n12\r\n" + door32.substr(door32.find("\r\n", 3) + 2);
    const Case cases[] = {
        {"door32.sys", door32, "John", "Smith", "1", "COM1", "115200", "546", "100", -1, 1, 9},
        {"door32.sys", EnigmaFixture("node11-door32.sys"), "Alice", "Jones", "1", "COM1", "115200",
         "546", "30", -1, 1, 9},
        {"door32.sys", port12, "John", "Smith", "12", "COM12", "115200", "546", "100", -1, 1, 9},
        {"DORINFOa.DEF", EnigmaFixture("node1-DORINFO1.DEF"), "jsmith", "jsmith", "1", "COM1",
         "57600", "546", "100", -1, 4, 12},
        {"DOOR.SYS", doorSys, "John", "Smith", "1", "COM1", "57600", "256", "100", -1, 1, 19},
        {"DOOR.SYS", FirstLines(doorSys, 31), "John", "Smith", "1", "COM1", "57600", "256", "100",
         -1, 1, 19},
    };
    char tmpl[] = "/tmp/brimlet-record-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " " + c.Port);
        std::string path = dir + "/" + c.Name;
        std::ofstream(path, std::ios::binary) << c.Text;
        DoorIO::DropRecord rec;
        bool opened = false;
        char why[512] = {};
        ASSERT_EQ(DoorIO::ReadDropRecord(ShortStr(path), rec, opened, why, sizeof why), 0) << why;
        EXPECT_TRUE(opened);
        EXPECT_EQ(rec.CallerFirstName, ShortStr(c.First));
        EXPECT_EQ(rec.CallerLastName, ShortStr(c.Last));
        EXPECT_EQ(rec.PortText, ShortStr(c.Port));
        EXPECT_EQ(rec.PortLineText, ShortStr(c.PortLineText));
        EXPECT_EQ(rec.SpeedLine, ShortStr(c.Speed));
        EXPECT_EQ(rec.TimeLeftText, ShortStr(c.Time));
        EXPECT_EQ(rec.SecurityText, ShortStr(c.Security));
        EXPECT_EQ(rec.Descriptor, c.Descriptor);
        EXPECT_EQ(rec.PortLine, c.PortLine);
        EXPECT_EQ(rec.TimeLine, c.TimeLine);
        unlink(path.c_str());
    }
    rmdir(dir.c_str());
}

// The time left and the caller's line as every BBS's DOOR32.SYS gives them,
// with the DOOR.SYS it writes beside it or without: line 9 is minutes, unless
// it is the seconds of the DOOR.SYS beside it (one BBS writes 480 for 8
// minutes, and a door.sys with 480 seconds and 8 minutes).
TEST(DropRecord, Door32TimeLeftAndLineOfEveryBbs) {
    std::string wwivDoorSys = DropFixture("wwiv/node1-door.sys"); // another call: 7020 s, 117 min
    std::string sameCall = WithLine(WithLine(wwivDoorSys, 18, "480"), 19, "8");
    struct Case {
        const char *Name;
        std::string Door32, DoorSys; // DoorSys empty: none beside it
        const char *Time;
        const char *Port;
        bool LocalClaimOnly;
        int Descriptor;
    };
    const Case cases[] = {
        {"C++ BBS, its door.sys beside", DropFixture("wwiv/node1-door32.sys"), sameCall, "8", "0",
         true, 7},
        {"C++ BBS, alone", DropFixture("wwiv/node1-door32.sys"), "", "480", "0", true, 7},
        {"C++ BBS, a door.sys of another call", DropFixture("wwiv/node1-door32.sys"), wwivDoorSys,
         "480", "0", true, 7},
        {"minutes that match the door.sys minutes",
         WithLine(DropFixture("wwiv/node1-door32.sys"), 9, "8"), sameCall, "8", "0", true, 7},
        {"C BBS, stdio", DropFixture("magicka/node1-stdio-door32.sys"),
         DropFixture("magicka/node1-stdio-door.sys"), "239", "1", false, 4},
        {"C BBS, socket", DropFixture("magicka/node2-socket-door32.sys"),
         DropFixture("magicka/node2-socket-door.sys"), "236", "1", false, 4},
        {"Synchronet, stdio", DropFixture("synchronet/node1-stdio-DOOR32.SYS"), "", "239", "0",
         true, -1},
        {"Synchronet, socket", DropFixture("synchronet/node1-socket-DOOR32.SYS"), "", "239", "1",
         false, 12},
        {"Node.js BBS", EnigmaFixture("node1-door32.sys"), EnigmaFixture("node1-DOOR.SYS"), "546",
         "1", false, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        char tmpl[] = "/tmp/brimlet-time-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        std::string dir = tmpl;
        std::ofstream(dir + "/door32.sys", std::ios::binary) << c.Door32;
        if (!c.DoorSys.empty()) std::ofstream(dir + "/door.sys", std::ios::binary) << c.DoorSys;
        DoorIO::DropRecord rec;
        bool opened = false;
        char why[512] = {};
        EXPECT_EQ(
            DoorIO::ReadDropRecord(ShortStr(dir + "/door32.sys"), rec, opened, why, sizeof why), 0)
            << why;
        EXPECT_EQ(rec.TimeLeftText, ShortStr(c.Time));
        EXPECT_EQ(rec.PortText, ShortStr(c.Port));
        EXPECT_EQ(rec.LocalClaimOnly, c.LocalClaimOnly);
        EXPECT_EQ(rec.Descriptor, c.Descriptor);
        std::filesystem::remove_all(dir);
    }
}

// The DOOR.SYS layouts: the long form (52 lines) and the short one (31),
// each with or without the password line; the sysop's name is only in the
// long form.
TEST(DropRecord, DoorSysLayouts) {
    std::string full = EnigmaFixture("node1-DOOR.SYS");
    auto withoutPassword = [](const std::string &text) {
        size_t at = 0;
        for (int i = 0; i < 13; i++)
            at = text.find("\r\n", at) + 2;
        return text.substr(0, at) + text.substr(text.find("\r\n", at) + 2);
    };
    struct Case {
        const char *Name;
        std::string Text;
        bool Long, Password;
        int TimeLine;
    };
    const Case cases[] = {
        {"long", full, true, true, 19},
        {"long without password", withoutPassword(full), true, false, 18},
        {"short", FirstLines(full, 31), false, true, 19},
        {"short without password", withoutPassword(FirstLines(full, 31)), false, false, 18},
    };
    char tmpl[] = "/tmp/brimlet-doorsys-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/DOOR.SYS";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::ofstream(path, std::ios::binary) << c.Text;
        DoorIO::DropRecord rec;
        bool opened = false;
        char why[512] = {};
        ASSERT_EQ(DoorIO::ReadDropRecord(ShortStr(path), rec, opened, why, sizeof why), 0) << why;
        EXPECT_EQ(rec.DoorSysLong, c.Long);
        EXPECT_EQ(rec.DoorSysPassword, c.Password);
        EXPECT_EQ(rec.TimeLeftText, ShortStr("256"));
        EXPECT_EQ(rec.TimeLine, c.TimeLine);
        EXPECT_EQ(rec.CallerCity, ShortStr("Springfield"));
        EXPECT_EQ(rec.SysopFirstName, ShortStr(c.Long ? "N/A" : ""));
    }
    unlink(path.c_str());
    rmdir(tmpl);
}

// Each sign that tells the two DOOR.SYS layouts apart, on its own: the date
// of the last call (line 17, or 16 without the password), else the seconds
// and minutes left that agree (lines 18 and 19, or 17 and 18); a file that
// neither sign settles is refused, as are a line 1 that is no port and a
// DOOR32.SYS comm type other than 0, 1 and 2.
TEST(DropRecord, EachLayoutSignOnItsOwn) {
    std::string full = EnigmaFixture("node1-DOOR.SYS");
    std::string without = WithLine(full, 14, "\x01"); // marks the password line, taken out below
    without = without.substr(0, without.find("\x01")) +
              without.substr(without.find("\x01") + 3); // its CR LF as well
    std::string door32 = EnigmaFixture("node1-door32.sys");
    struct Case {
        const char *Name, *File;
        std::string Text;
        int Result;      // 0, or DropLayoutUnknown
        bool Password;   // the layout found
        const char *Why; // part of the reason when refused
    };
    const int refused = DoorIO::DropLayoutUnknown;
    const Case cases[] = {
        {"the date on line 17 alone", "DOOR.SYS", WithLine(WithLine(full, 18, "x"), 19, "y"), 0,
         true, ""},
        {"the date on line 16 alone", "DOOR.SYS", WithLine(WithLine(without, 17, "x"), 18, "y"), 0,
         false, ""},
        {"seconds and minutes on lines 18 and 19 alone", "DOOR.SYS", WithLine(full, 17, "never"), 0,
         true, ""},
        {"seconds and minutes on lines 17 and 18 alone", "DOOR.SYS", WithLine(without, 16, "never"),
         0, false, ""},
        {"neither sign", "DOOR.SYS", WithLine(WithLine(full, 17, "never"), 19, "3"), refused, false,
         "fit neither layout"},
        {"line 1 no port", "DOOR.SYS", WithLine(full, 1, "JOHN SMITH"), refused, false,
         "is not a port"},
        {"comm type 3", "DOOR32.SYS", WithLine(door32, 1, "3"), refused, false,
         "comm type \"3\" is not 0 (local), 1 (serial) or 2 (telnet)"},
        {"comm type -1", "DOOR32.SYS", WithLine(door32, 1, "-1"), refused, false, "comm type"},
    };
    char tmpl[] = "/tmp/brimlet-signs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        std::string path = std::string(tmpl) + "/" + c.File;
        std::ofstream(path, std::ios::binary) << c.Text;
        DoorIO::DropRecord rec;
        bool opened = false;
        char why[512] = {};
        EXPECT_EQ(DoorIO::ReadDropRecord(ShortStr(path), rec, opened, why, sizeof why), c.Result)
            << why;
        if (c.Result == 0)
            EXPECT_EQ(rec.DoorSysPassword, c.Password);
        else
            EXPECT_NE(std::string(why).find(c.Why), std::string::npos) << why;
        unlink(path.c_str());
    }
    rmdir(tmpl);
}

// Node drop files: DORINFO1.DEF, a number, and 0 or one letter (either case)
// for the nodes from 10 on.
TEST(DropRecord, NodeDorinfoNames) {
    struct Case {
        const char *Name;
        DoorIO::DropKind Kind;
    };
    const Case cases[] = {
        {"DORINFO1.DEF", DoorIO::DropKind::Dorinfo}, {"dorinfo2.def", DoorIO::DropKind::Dorinfo},
        {"DORINFO0.DEF", DoorIO::DropKind::Dorinfo}, {"DORINFOa.DEF", DoorIO::DropKind::Dorinfo},
        {"DORINFOZ.DEF", DoorIO::DropKind::Dorinfo}, {"DORINFO12.DEF", DoorIO::DropKind::Dorinfo},
        {"DORINFOAB.DEF", DoorIO::DropKind::None},   {"DORINFO!.DEF", DoorIO::DropKind::None},
        {"DORINFO.DEF", DoorIO::DropKind::None},     {"DOOR32.SYS", DoorIO::DropKind::Door32},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DoorIO::DropKindOf(ShortStr(c.Name)), c.Kind) << c.Name;
}

// A drop folder that cannot be listed (here: no descriptor left for it) may
// hold a DORINFO<n>.DEF; the door says it could not search instead of that
// there is no drop file.
TEST(DropFolder, ASearchThatFailsSaysSo) {
    TestSupport::TempDir dir("brimlet-dropsearch");
    std::ofstream(dir / "DORINFO3.DEF") << "x\r\n";
    ShortStr folder(dir.Path);
    ShortStr path;
    char why[768] = "";
    // With descriptors to spare the folder gives its drop file. (This first
    // search also lets the sanitizers' type checks, which need a descriptor
    // of their own the first time they meet a type, see the file system's.)
    ASSERT_TRUE(DoorIO::FindDropFile(folder, path, why, sizeof why)) << why;
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int next = dup(0);
    ASSERT_GE(next, 0);
    close(next);
    struct rlimit none = saved;
    none.rlim_cur = rlim_t(next); // the next descriptor is past the limit
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    bool found = DoorIO::FindDropFile(folder, path, why, sizeof why);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(std::string(why), "brimlet: cannot search the drop folder " + dir.Path +
                                    " for DORINFO<n>.DEF: DOS error 4");
    // With descriptors to spare again, the same folder gives its drop file.
    ASSERT_TRUE(DoorIO::FindDropFile(folder, path, why, sizeof why)) << why;
    EXPECT_EQ(path.Str(), dir.Path + "\\DORINFO3.DEF");
}
