// Twenty nodes of a BBS run the built door at once on one wall folder: all
// start on an empty folder (so they race to seed the wall), each caller types
// a one-liner, and all twenty answer the alias question at the same moment.
// Every entry is on the wall afterwards, once, and no reader of the wall file
// ever sees anything but a whole wall.
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/joined_thread.h"
#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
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
