// The wall on the test machine: what the caller's line cannot show, such as
// keys from the sysop's keyboard and the exact bytes of the credits.
#include "door/door_io.h"
#include "platform/dos/args.h"
#include "platform/pc/halt.h"
#include "platform/testing/failing_files.h"
#include "platform/testing/test_machine.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "wall/wall_main.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

using TestSupport::Esc;

namespace {

std::string Colour(int fg) {
    std::string s = Esc + "[0;";
    if (fg > 7) {
        s += "1;";
        fg -= 8;
    }
    const char digits[] = "04261537";
    return s + "3" + digits[fg % 8] + ";40m";
}

std::string Goto(int row, int col) {
    return Esc + "[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

struct WallMachine : ::testing::Test {
    Platform::Testing::TestMachine *m = nullptr;
    std::filesystem::path dir;

    void SetUp() override {
        m = &Platform::Testing::StartTestMachine(1);
        char tmpl[] = "/tmp/brimlet-wall-XXXXXX";
        dir = mkdtemp(tmpl);
        WallMain::StartModules();
        DoorIO::Session.ComPort = 1;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void WriteDropFile(const std::string &port) {
        std::ofstream f(dir / "DORINFO1.DEF", std::ios::binary);
        for (std::string line : {"BBS", "SYS", "OP", port.c_str(), "38400 BAUD,N,8,1", "0", "JOHN",
                                 "SMITH", "TOWN", "1", "100", "45"})
            f << line << "\r\n";
        std::string d = dir.string();
        const char *argv[] = {"brimlet", d.c_str(), d.c_str()};
        Platform::Dos::SetArguments(3, argv);
    }

    // Runs the whole door until it halts; returns the exit code.
    int RunDoor() {
        m->Clock->AdvanceOnWaitMs = 1000; // once the keys run out, the idle limit ends it
        try {
            WallMain::RunDoor();
        } catch (const Platform::Pc::HaltException &h) {
            return h.Code;
        }
        return -1;
    }
};

TEST_F(WallMachine, AnimateTextStepCounts) {
    // Steps past nine draw again in colour 9 without a colour sequence;
    // steps 0 draw nothing.
    m->Com[0]->Sent.clear();
    WallMain::AnimateText("ab", 4, 3, 11, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9);
    std::string expected;
    for (char c : std::string("ab")) {
        int col = c == 'a' ? 5 : 6;
        for (int k = 1; k <= 11; k++) {
            if (k <= 9) expected += Colour(k);
            expected += Goto(3, col) + c;
        }
    }
    EXPECT_EQ(m->Com[0]->Sent, expected);
    EXPECT_EQ(Platform::Testing::ScreenAttr(5, 3), 0x09);
    EXPECT_EQ(m->Clock->Ms, 22u * 5u);

    m->Com[0]->Sent.clear();
    WallMain::AnimateText("xyz", 1, 2, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9);
    EXPECT_EQ(m->Com[0]->Sent, "");
}

TEST_F(WallMachine, ExtendedLocalKeysActLikeTheirScanCodes) {
    // Up arrow (48h = "H") opens the history; Page Down (51h = "Q") leaves.
    WriteDropFile("COM1");
    m->Keyboard->PressExtended(0x48);
    m->Keyboard->Type(" ");
    m->Keyboard->PressExtended(0x51);
    EXPECT_EQ(RunDoor(), 0);
    const std::string &sent = m->Com[0]->Sent;
    EXPECT_NE(sent.find("Sorry, but History is still empty"), std::string::npos);
    EXPECT_NE(sent.find(Goto(2, 19) + "b"), std::string::npos);
    EXPECT_EQ(Platform::Testing::ScreenRowText(2).substr(18, 19), "by Vosk-Productions");
}

// The disk failing at each call of a whole session that saves a one-liner:
// the door ends with 0 exactly when the entry is on the wall, and with an
// error number exactly when it is not. A fault after the save (reading the
// wall back for the caller's view) is no failure: the caller sees the wall as
// saved and the door ends as after any save.
TEST_F(WallMachine, TheExitCodeTellsWhetherTheEntryIsSavedWhereverTheDiskFails) {
    using Platform::Testing::FileCall;
    const std::string wallDir = (dir / "wall").string();
    const std::string wall = wallDir + "/brimlet.his";
    const std::string old = TestSupport::JoinLines({"ALICE", "first"});
    const FileCall calls[] = {FileCall::Open,       FileCall::Close,      FileCall::Read,
                              FileCall::Write,      FileCall::ReadAt,     FileCall::WriteAt,
                              FileCall::Seek,       FileCall::Truncate,   FileCall::Sync,
                              FileCall::Lock,       FileCall::FileStatus, FileCall::Status,
                              FileCall::LinkStatus, FileCall::Access,     FileCall::Unlink,
                              FileCall::Rename,     FileCall::OpenFolder};
    int failedSaves = 0, readBacks = 0;
    for (FileCall call : calls) {
        for (int skip = 0;; skip++) {
            SCOPED_TRACE("call " + std::to_string(int(call)) + ", after " + std::to_string(skip));
            std::filesystem::remove_all(wallDir);
            std::filesystem::create_directory(wallDir);
            TestSupport::WriteFileBytes(wall, old);
            m = &Platform::Testing::StartTestMachine(1);
            WallMain::StartModules();
            DoorIO::Session.ComPort = 1;
            WriteDropFile("COM1");
            std::string d = dir.string();
            const char *argv[] = {"brimlet", d.c_str(), wallDir.c_str()};
            Platform::Dos::SetArguments(3, argv);
            m->Keyboard->Type("ehello\rR ");
            int code, failed;
            {
                Platform::Testing::FailingFiles files;
                files.Fail(call, EIO, wallDir, skip);
                code = RunDoor();
                failed = files.Failed();
            }
            if (failed == 0) break; // no more such calls
            std::vector<std::string> lines =
                TestSupport::SplitLines(TestSupport::ReadFileBytes(wall));
            bool saved = lines.size() >= 2 && lines[0] == "JOHN SMITH" && lines[1] == "hello";
            EXPECT_EQ(code == 0, saved) << "exit code " << code;
            if (!saved) {
                EXPECT_EQ(TestSupport::ReadFileBytes(wall), old);
                failedSaves++;
            }
            if (saved && m->Com[0]->Sent.find("hello") != std::string::npos) readBacks++;
        }
    }
    EXPECT_GT(failedSaves, 0);
    EXPECT_GT(readBacks, 0);
}

} // namespace
