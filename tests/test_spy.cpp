// The sysop's spy: what a door publishes with BRIMLET_SPY (the built door,
// on a socket pair), how the spy's folder watch reports nodes, and which
// host names the spy answers, its node names and keys. The page itself is tested in a real browser
// (tests/browser/).
#include "platform/spyformat/spy_format.h"
#include "spy/node_watch.h"
#include "spy/spy_server.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using namespace TestSupport;

namespace {

bool ReadPublished(const std::string &path, Platform::SpyFormat::Screen &screen) {
    std::string bytes = ReadFileBytes(path);
    return Platform::SpyFormat::DecodeScreen(reinterpret_cast<const uint8_t *>(bytes.data()),
                                             bytes.size(), screen);
}

// The process holding the lock on path, 0 when none does.
pid_t LockHolder(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    pid_t pid = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
    close(fd);
    return pid;
}

} // namespace

TEST(SpyPublish, TheDoorPublishesItsScreenAndCursorAndHoldsItsLockWhileItRuns) {
    DoorRun door;
    door.WriteDropFile({});
    const std::string base = door.Root + "/node7";
    DoorRunOptions options;
    options.ExtraEnv = {"BRIMLET_SPY=" + base};
    door.Start(options);
    ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
    ASSERT_TRUE(door.WaitQuiet());

    // At rest the published cells are the snapshot's, byte for byte.
    Platform::SpyFormat::Screen published;
    Screen snap = door.WaitForScreen([&](const Screen &s) {
        return s.Valid() && ReadPublished(base + ".screen", published) &&
               std::equal(s.Cells.begin(), s.Cells.end(), published.Cells);
    });
    ASSERT_TRUE(snap.Valid());
    ASSERT_TRUE(std::equal(snap.Cells.begin(), snap.Cells.end(), published.Cells)) << snap.Dump();
    EXPECT_EQ(pid_t(published.Pid), door.Pid());
    EXPECT_EQ(std::string(published.Name, published.NameLength), "node7");
    EXPECT_GE(published.Sequence, 1u);
    EXPECT_GE(published.CursorCol, 1);
    EXPECT_LE(published.CursorCol, 80);
    EXPECT_GE(published.CursorRow, 1);
    EXPECT_LE(published.CursorRow, 24); // row 25 is the status bar's
    EXPECT_EQ(published.Sequence % 2, 0u) << "a whole screen has an even sequence number";
    EXPECT_EQ(LockHolder(base + ".screen"), door.Pid());

    // A second door told to publish under the same name keeps its caller and
    // publishes beside the first, under a name of its own, and says so.
    {
        DoorRun twin;
        twin.WriteDropFile({});
        twin.Start(options);
        ASSERT_TRUE(WaitMenu(twin)) << twin.Diagnostics();
        const std::string own = base + "-" + std::to_string(twin.Pid()) + ".screen";
        EXPECT_NE(twin.Diagnostics().find("process " + std::to_string(door.Pid()) +
                                          " holds it; publishing on a fresh file, " + own),
                  std::string::npos)
            << twin.Diagnostics();
        EXPECT_EQ(LockHolder(own), twin.Pid());
        Platform::SpyFormat::Screen beside;
        ASSERT_TRUE(ReadPublished(own, beside));
        EXPECT_EQ(std::string(beside.Name, beside.NameLength),
                  "node7-" + std::to_string(twin.Pid()))
            << "the name it is published under";
        EXPECT_EQ(LockHolder(base + ".screen"), door.Pid());
        twin.Send("q");
        EXPECT_EQ(twin.WaitExit(30000ms), 0);
    }

    // The caller moves the cursor: a new publication with the new place.
    uint32_t before = published.Sequence;
    door.Send("e");
    ASSERT_TRUE(door.WaitFor("\x1b[53D"));
    ASSERT_TRUE(door.WaitQuiet());
    door.WaitForScreen([&](const Screen &) {
        return ReadPublished(base + ".screen", published) && published.Sequence > before;
    });
    EXPECT_GT(published.Sequence, before);

    // The door ends: its lock goes, its last screen stays for the spy.
    door.Send("\r"); // an empty one-liner: back to the menu
    ASSERT_TRUE(WaitMenu(door, 2));
    door.Send("q");
    EXPECT_EQ(door.WaitExit(30000ms), 0);
    EXPECT_EQ(LockHolder(base + ".screen"), 0);
    EXPECT_TRUE(ReadPublished(base + ".screen", published));
}

TEST(SpyPublish, ASettingThatCannotWorkStopsTheDoorWithItsReason) {
    // Settings relative to the door's temporary folder.
    const struct {
        const char *Setting, *Reason;
    } cases[] = {
        {"/missing/node1", "No such file or directory"},
        {"/", "as DIR/NAME"},
        {"/.hidden", "as DIR/NAME"},
        {"/drop/DORINFO1.DEF/node1", "Not a directory"},
    };
    for (const auto &c : cases) {
        DoorRun door;
        door.WriteDropFile({});
        const std::string setting = door.Root + c.Setting;
        DoorRunOptions options;
        options.ExtraEnv = {"BRIMLET_SPY=" + setting};
        door.Start(options);
        EXPECT_EQ(door.WaitExit(), 2) << c.Setting;
        EXPECT_NE(door.Diagnostics().find("brimlet: BRIMLET_SPY=" + setting + ": "),
                  std::string::npos)
            << door.Diagnostics();
        EXPECT_NE(door.Diagnostics().find(c.Reason), std::string::npos) << door.Diagnostics();
        EXPECT_EQ(door.Received(), "") << "the door drew before stopping";
    }
}

TEST(SpyWatch, NodesComeGoAndAFastScreenIsTakenTogether) {
    DoorRun scratch; // for its temporary folder
    const std::string dir = scratch.Root;
    Spy::Hub hub;
    std::atomic<bool> stop{false};
    std::thread watcher([&] { Spy::WatchFolder(dir, hub, stop); });
    auto stateOf = [&](const std::string &name) {
        std::lock_guard<std::mutex> guard(hub.Lock);
        auto it = hub.Nodes.find(name);
        return it == hub.Nodes.end() ? std::string() : it->second.Json;
    };
    auto waitFor = [&](const std::string &name, const std::string &part) {
        for (int i = 0; i < 1000; i++) {
            if (stateOf(name).find(part) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    };
    auto publish = [&](const std::string &name, uint32_t seq) {
        Platform::SpyFormat::Screen s;
        s.Sequence = seq * 2; // even: a whole screen
        s.CursorCol = 3;
        s.CursorRow = 4;
        for (size_t i = 0; i < sizeof s.Cells; i += 2) {
            s.Cells[i] = 'A' + seq % 26;
            s.Cells[i + 1] = 0x1F;
        }
        uint8_t data[Platform::SpyFormat::FileBytes];
        Platform::SpyFormat::EncodeScreen(s, data);
        WriteFileBytes(dir + "/." + name + ".tmp",
                       std::string(reinterpret_cast<char *>(data), sizeof data));
        rename((dir + "/." + name + ".tmp").c_str(), (dir + "/" + name + ".screen").c_str());
    };

    // A screen without a door holding its lock is idle; the cells travel in base64.
    publish("node1", 1);
    ASSERT_TRUE(waitFor("node1", "\"state\":\"idle\"")) << stateOf("node1");
    EXPECT_NE(stateOf("node1").find("\"col\":3,\"row\":4,\"cells\":\"Qh9CH0If"), std::string::npos)
        << stateOf("node1");
    // A file that is not a published screen, and other files, are no nodes.
    WriteFileBytes(dir + "/junk.screen", "hello");
    WriteFileBytes(dir + "/notes.txt", "x");
    ASSERT_TRUE(waitFor("junk", "\"state\":\"unreadable\""));
    EXPECT_NE(stateOf("junk").find("not a published screen"), std::string::npos);
    // A screen the door was writing when it ended (odd sequence number).
    {
        Platform::SpyFormat::Screen s;
        s.Sequence = 7;
        uint8_t data[Platform::SpyFormat::FileBytes];
        Platform::SpyFormat::EncodeScreen(s, data);
        WriteFileBytes(dir + "/torn.screen",
                       std::string(reinterpret_cast<char *>(data), sizeof data));
    }
    ASSERT_TRUE(waitFor("torn", "the door ended while it wrote its screen")) << stateOf("torn");
    EXPECT_NE(stateOf("torn").find("\"state\":\"idle\""), std::string::npos);
    // The name a screen was published under: shown under it alone; a file
    // whose header names more bytes than it holds is no screen.
    const struct {
        const char *File, *PublishedAs;
        size_t Cut; // bytes left off the file's end
        const char *Says;
    } named[] = {
        {"named", "named", 0, "\"state\":\"idle\""},
        {"moved", "other", 0, "published as other, not under this name"},
        {"short", "short", 5, "not a published screen"},
    };
    for (const auto &c : named) {
        Platform::SpyFormat::Screen s;
        s.Sequence = 2;
        Platform::SpyFormat::SetName(s, c.PublishedAs, strlen(c.PublishedAs));
        uint8_t data[Platform::SpyFormat::FileBytes + Platform::SpyFormat::MaxNameBytes];
        Platform::SpyFormat::EncodeScreenAndName(s, data);
        WriteFileBytes(dir + "/" + c.File + ".screen",
                       std::string(reinterpret_cast<char *>(data),
                                   Platform::SpyFormat::FileBytes + s.NameLength - c.Cut));
        ASSERT_TRUE(waitFor(c.File, c.Says)) << c.File << ": " << stateOf(c.File);
        EXPECT_EQ(stateOf(c.File).find("\"cells\"") != std::string::npos,
                  c.Cut == 0 && c.File == std::string(c.PublishedAs))
            << stateOf(c.File);
    }
    // A removed screen is forgotten at once when no page needs to hear of it.
    unlink((dir + "/junk.screen").c_str());
    for (int i = 0; i < 1000 && !stateOf("junk").empty(); i++)
        usleep(10000);
    EXPECT_EQ(stateOf("junk"), "");

    // 100 screens a second for a second: the pages get at most one every
    // 33 ms, and the last one.
    uint64_t v0;
    {
        std::lock_guard<std::mutex> guard(hub.Lock);
        v0 = hub.Version;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (uint32_t seq = 2; seq <= 101; seq++) {
        publish("node1", seq);
        usleep(10000);
    }
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_TRUE(waitFor("node1", "\"seq\":202,"));
    uint64_t posts;
    {
        std::lock_guard<std::mutex> guard(hub.Lock);
        posts = hub.Version - v0;
    }
    EXPECT_LE(double(posts), ms / Spy::MinUpdateGapMs + 3) << posts << " posts in " << ms << " ms";
    EXPECT_GE(posts, 5u);
    stop = true;
    watcher.join();
}

TEST(SpyServer, AnswersOnlyForItsOwnHostNames) {
    const std::vector<std::string> allowed = {"bbs.example.org"};
    const struct {
        const char *Host;
        bool Allowed;
    } cases[] = {
        {"127.0.0.1:8037", true},
        {"127.0.0.1", true},
        {"192.168.1.20:8037", true},
        {"[::1]:8037", true},
        {"[::1]", true},
        {"localhost:8037", true},
        {"LOCALHOST", true},
        {"bbs.example.org:80", true},
        {"BBS.example.org.", true},
        {"", false},
        {"evil.example.com", false},
        {"127.0.0.1.evil.com", false},
        {"[not-an-ip]:80", false},
        {"localhost.evil.com", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Spy::HostAllowed(c.Host, allowed), c.Allowed) << c.Host;
}

TEST(SpyServer, NodeNamesInAnyUtf8TravelAsJsonText) {
    const struct {
        const char *Name;
        bool Node;
        const char *Json;
    } cases[] = {
        {"node1", true, "\"node1\""},
        {"Knoten-\xC3\x84 \"7\"", true, "\"Knoten-\xC3\x84 \\\"7\\\"\""},
        {"n\xC5\x93ud\\8", true, "\"n\xC5\x93ud\\\\8\""},
        {"\xE3\x83\x8E\xE3\x83\xBC\xE3\x83\x89", true, "\"\xE3\x83\x8E\xE3\x83\xBC\xE3\x83\x89\""},
        {"\xF0\x9F\x98\x80", true, "\"\xF0\x9F\x98\x80\""},
        {"tab\there", false, "\"tab\\u0009here\""},
        {"del\x7F", false, "\"del\\u007f\""},
        {"bad\xC3", false, nullptr},             // cut short
        {"bad\xC0\xAF", false, nullptr},         // overlong '/'
        {"bad\xED\xA0\x80", false, nullptr},     // a surrogate
        {"bad\xF4\x90\x80\x80", false, nullptr}, // past U+10FFFF
        {"c1\xC2\x85", false, nullptr},          // a C1 control
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Spy::PrintableUtf8(c.Name), c.Node) << c.Name;
        if (c.Json) {
            EXPECT_EQ(Spy::JsonText(c.Name), c.Json) << c.Name;
        }
    }
}

TEST(SpyServer, KeysAreComparedWhole) {
    const std::string key = Spy::NewToken();
    ASSERT_EQ(key.size(), 32u);
    EXPECT_NE(Spy::NewToken(), key);
    EXPECT_TRUE(Spy::SameToken(key, key));
    for (const std::string &other : {std::string(), key.substr(0, 31), key + "0",
                                     std::string(32, '0'), key.substr(1) + key[0]})
        EXPECT_FALSE(Spy::SameToken(other, key)) << other;
}
