// Nodes of a BBS run the built door at once on one wall folder. Twenty: all
// start on an empty folder (so they race to seed the wall), each caller types
// a one-liner, and all twenty answer the alias question at the same moment.
// Every entry is on the wall afterwards, once, and no reader of the wall file
// ever sees anything but a whole wall.
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/joined_thread.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace TestSupport;
TEST(Nodes, TwentyDoorsSaveAtOnceAndLoseNothing) {
    constexpr int Nodes = 20;
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::unique_ptr<DoorRun>> doors;
    for (int n = 0; n < Nodes; n++)
        doors.push_back(std::make_unique<DoorRun>());
    const std::string wallDir = doors[0]->WallDir;
    const std::string wall = doors[0]->WallFilePath();

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, torn{0};
    JoinedThread reader(
        [&] {
            while (!stop) {
                std::ifstream in(wall, std::ios::binary);
                if (!in) continue; // not seeded yet
                std::string bytes((std::istreambuf_iterator<char>(in)), {});
                reads++;
                if (!IsWholeWall(bytes)) torn++;
            }
        },
        [&] { stop = true; });

    ASSERT_EQ(BringNodesToTheAliasQuestion(doors, wallDir), "");
    for (auto &d : doors) // the cursor is in the brackets: the question waits
        ASSERT_TRUE(d->WaitFor(Esc + "[14;10H" + Esc + "[0;1;36;40m", 10000ms, d->FoundAt()));
    for (auto &d : doors)
        d->Send("R");
    for (int n = 0; n < Nodes; n++) {
        DoorRun &d = *doors[size_t(n)];
        ASSERT_TRUE(d.WaitFor(AnyKey, 10000ms)) << "node " << n << d.Diagnostics();
        d.Send(" ");
    }
    for (int n = 0; n < Nodes; n++)
        EXPECT_EQ(doors[size_t(n)]->WaitExit(10000ms), 0) << "node " << n;
    reader.Join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";

    ASSERT_NO_FATAL_FAILURE(ExpectEachNodeOnce(doors[0]->ReadWallFile(), Nodes));
}

namespace {

constexpr uid_t NodeUser = 40021;

std::vector<std::string> Texts(const std::string &wall) {
    std::vector<std::string> lines = SplitLines(wall), texts;
    for (size_t i = 1; i < lines.size(); i += 2)
        if (!lines[i].empty()) texts.push_back(lines[i]);
    return texts;
}

} // namespace

// Nodes killed at random while they save, in the layout where the wall is
// rewritten in place (a folder the doors' user may not write, the files made
// there in advance), with echomail and the bulletins on: every entry of a
// node that was not killed is on the wall, none twice; an entry is in the
// echomail area exactly when it is on the wall, once; the bulletins show
// the wall.
TEST(Nodes, KilledWhileSavingInPlaceWithEchomailAndBulletinsLoseAndSendNothingWrong) {
    if (system("/usr/bin/setpriv --reuid=40021 --regid=40021 --clear-groups true") != 0)
        GTEST_SKIP() << "no other user to run the doors as";
    constexpr int Rounds = 3, Nodes = 6;
    signal(SIGPIPE, SIG_IGN);
    DoorRun board;
    const std::string wallDir = board.WallDir, area = board.Root + "/area",
                      bulletins = board.Root + "/bulletins";
    chmod(board.Root.c_str(), 0755);
    for (const std::string &d : {area, bulletins}) {
        mkdir(d.c_str(), 0777);
        chmod(d.c_str(), 0777);
    }
    board.WriteWallFile(Seed + "\r\n");
    WriteFileBytes(wallDir + "/brimecho.dat", "");
    WriteFileBytes(wallDir + "/brimecho.log", "");
    for (const char *name : {"brimlet.his", "brimecho.dat", "brimecho.log"})
        chmod((wallDir + "/" + name).c_str(), 0666);
    WriteFileBytes(wallDir + "/brimlet.lck", "");
    WriteFileBytes(wallDir + "/brimlet.ftn", "area = " + area + "\naddress = 2:5020/1\n");
    WriteFileBytes(wallDir + "/brimlet.cfg", "bulletins = " + bulletins + "\n");
    chmod(wallDir.c_str(), 0755);

    unsigned seed = unsigned(time(nullptr));
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    DoorRunOptions asNode;
    asNode.Wrapper = {"/usr/bin/setpriv", "--reuid=40021", "--regid=40021", "--clear-groups", "--"};
    std::vector<std::string> mustBeOn;
    int killed = 0;
    for (int round = 0; round < Rounds; round++) {
        std::vector<std::unique_ptr<DoorRun>> doors;
        for (int n = 0; n < Nodes; n++) {
            doors.push_back(std::make_unique<DoorRun>());
            DoorRun &d = *doors.back();
            chmod(d.Root.c_str(), 0777);
            chmod(d.DropDir.c_str(), 0777);
            DropFile drop;
            drop.FirstName = "R" + std::to_string(round);
            drop.LastName = "N" + std::to_string(n);
            d.WriteDropFile(drop);
            d.StartWithArgs({d.DropDir, wallDir}, asNode);
        }
        for (int n = 0; n < Nodes; n++) {
            DoorRun &d = *doors[size_t(n)];
            ASSERT_TRUE(WaitMenu(d)) << d.Diagnostics();
            d.Send("eround " + std::to_string(round) + " node " + std::to_string(n) + "\r");
        }
        for (auto &d : doors)
            ASSERT_TRUE(d->WaitFor("(a/R)")) << d->Diagnostics();
        for (auto &d : doors) // the question waits for its answer
            ASSERT_TRUE(d->WaitFor(Esc + "[14;10H" + Esc + "[0;1;36;40m", 10000ms, d->FoundAt()));
        std::vector<bool> victim(Nodes);
        for (int n = 0; n < Nodes; n++)
            victim[size_t(n)] = random() % 2 == 0;
        for (auto &d : doors)
            d->Send("R");
        for (int n = 0; n < Nodes; n++) {
            if (!victim[size_t(n)]) continue;
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
            if (pid_t pid = doors[size_t(n)]->Pid(); pid > 0 && kill(pid, SIGKILL) == 0) killed++;
        }
        for (int n = 0; n < Nodes; n++) {
            DoorRun &d = *doors[size_t(n)];
            if (victim[size_t(n)]) {
                d.WaitExit();
                continue;
            }
            ASSERT_TRUE(d.WaitFor(AnyKey)) << "node " << n << d.Diagnostics();
            d.Send(" ");
            EXPECT_EQ(d.WaitExit(), 0) << "node " << n << d.Diagnostics();
            mustBeOn.push_back("round " + std::to_string(round) + " node " + std::to_string(n));
        }
    }
    // A caller who only looks settles what a killed node left.
    DoorRun last;
    chmod(last.Root.c_str(), 0777);
    chmod(last.DropDir.c_str(), 0777);
    last.WriteDropFile({});
    last.StartWithArgs({last.DropDir, wallDir}, asNode);
    ASSERT_TRUE(WaitMenu(last)) << last.Diagnostics();
    last.Send("q");
    EXPECT_EQ(last.WaitExit(), 0);

    std::vector<std::string> onWall = Texts(board.ReadWallFile());
    for (const std::string &t : mustBeOn)
        EXPECT_EQ(std::count(onWall.begin(), onWall.end(), t), 1) << t;
    std::map<std::string, int> sent;
    for (const auto &e : std::filesystem::directory_iterator(area)) {
        if (e.path().extension() != ".msg") continue;
        std::string bytes = ReadFileBytes(e.path());
        size_t at = bytes.find("round ");
        if (at != std::string::npos) sent[bytes.substr(at, bytes.find_first_of("\r\n", at) - at)]++;
    }
    for (const std::string &t : onWall) {
        if (t.rfind("round ", 0) != 0) continue;
        EXPECT_EQ(std::count(onWall.begin(), onWall.end(), t), 1) << "twice on the wall: " << t;
        EXPECT_EQ(sent[t], 1) << "sent " << sent[t] << " times: " << t;
    }
    for (const auto &[text, times] : sent)
        EXPECT_NE(std::find(onWall.begin(), onWall.end(), text), onWall.end())
            << "sent, never on the wall: " << text;
    std::string json = ReadFileBytes(bulletins + "/brimlet.json");
    ASSERT_FALSE(onWall.empty());
    EXPECT_NE(json.find("\"text\": \"" + onWall[0] + "\""), std::string::npos) << json;
    EXPECT_GT(killed, 0);
}
