// Keeping the wall, with the built door and the built brimlet-wall: settings
// files in the wall folder honoured only when the sysop plainly wrote them.
// Other users are plain user ids taken on through setpriv; the tests run as
// root.
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

constexpr uid_t NodeA = 40011, NodeB = 40012;

std::vector<std::string> AsUser(uid_t uid) {
    std::string id = std::to_string(uid);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}

struct Planted {
    const char *Name;
    const char *File; // in the wall folder
    enum Kind { Regular, Fifo, Folder, LinkToGood } Make;
    uid_t Owner;    // of the file, or of the link
    mode_t Mode;    // of the file
    uid_t DoorUser; // 0: root
    bool Honoured;
};

TEST(PlantedSettings, ASettingsFileIsHonouredOnlyWhenTheSysopPlainlyWroteIt) {
    const Planted cases[] = {
        {"root's, 0644", "brimlet.ftn", Planted::Regular, 0, 0644, 0, true},
        {"root's, group-writable", "brimlet.cfg", Planted::Regular, 0, 0664, NodeA, true},
        {"the door user's own", "brimlet.cfg", Planted::Regular, NodeA, 0600, NodeA, true},
        {"world-writable echomail settings", "brimlet.ftn", Planted::Regular, 0, 0666, 0, false},
        {"world-writable wall settings", "brimlet.cfg", Planted::Regular, 0, 0646, 0, false},
        {"another user's echomail settings", "brimlet.ftn", Planted::Regular, NodeB, 0644, NodeA,
         false},
        {"another user's wall settings", "brimlet.cfg", Planted::Regular, NodeB, 0644, 0, false},
        {"a FIFO", "brimlet.cfg", Planted::Fifo, 0, 0644, 0, false},
        {"a folder", "brimlet.ftn", Planted::Folder, 0, 0755, 0, false},
        {"another user's link to root's file", "brimlet.cfg", Planted::LinkToGood, NodeB, 0644, 0,
         false},
        {"root's link to root's file", "brimlet.cfg", Planted::LinkToGood, 0, 0644, NodeA, true},
    };
    for (const Planted &c : cases) {
        SCOPED_TRACE(c.Name);
        DoorRun door;
        chmod(door.Root.c_str(), 0777);
        chmod(door.WallDir.c_str(), 0777);
        door.WriteDropFile({});
        door.WriteWallLines({"SYSOP", "hello"});
        chmod(door.WallFilePath().c_str(), 0666);
        std::string path = door.WallDir + "/" + c.File;
        // Settings that change nothing a session shows: an empty bulletin
        // folder setting and no echo area named.
        std::string text = std::string(c.File) == "brimlet.ftn" ? "# echomail\n" : "# wall\n";
        switch (c.Make) {
        case Planted::Regular:
            WriteFileBytes(path, text);
            ASSERT_EQ(chown(path.c_str(), c.Owner, c.Owner), 0);
            ASSERT_EQ(chmod(path.c_str(), c.Mode), 0);
            break;
        case Planted::Fifo: ASSERT_EQ(mkfifo(path.c_str(), c.Mode), 0); break;
        case Planted::Folder: ASSERT_EQ(mkdir(path.c_str(), c.Mode), 0); break;
        case Planted::LinkToGood:
            WriteFileBytes(door.Root + "/good.cfg", text);
            ASSERT_EQ(symlink((door.Root + "/good.cfg").c_str(), path.c_str()), 0);
            ASSERT_EQ(lchown(path.c_str(), c.Owner, c.Owner), 0);
            break;
        }
        DoorRunOptions options;
        if (c.DoorUser != 0) options.Wrapper = AsUser(c.DoorUser);
        door.Start(options);
        if (c.Honoured) {
            ASSERT_TRUE(door.WaitFor("\x1b[24;1H")) << door.Diagnostics();
            door.Send("q");
            EXPECT_EQ(door.WaitExit(), 0) << door.Diagnostics();
            continue;
        }
        EXPECT_EQ(door.WaitExit(), 2);
        std::string said = door.Diagnostics();
        EXPECT_NE(said.find(path + " is not honoured: "), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_EQ(door.Received(), "") << "the caller is sent nothing";
        EXPECT_EQ(door.ReadWallFile(), JoinLines({"SYSOP", "hello"}));
    }
}

} // namespace
