// The door as a sysop installs it: cmake --install into a staging prefix
// puts the program in bin/ and its manual page in man1/; the installed
// program runs a whole session; cpack makes a Debian package of the same.
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace {

using namespace TestSupport;

// The output of a shell command (stdout and stderr), and its exit status.
std::string Shell(const std::string &command, int &status) {
    std::string out;
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    status = pclose(p);
    return out;
}

struct Staging {
    std::string Root;
    Staging() {
        char name[] = "/tmp/brimlet-install-XXXXXX";
        Root = mkdtemp(name);
    }
    ~Staging() { std::filesystem::remove_all(Root); }
};

TEST(Install, StagedPrefixHoldsTheDoorAndItsManualAndTheDoorRuns) {
    Staging stage;
    int status = 0;
    std::string out = Shell("DESTDIR='" + stage.Root + "' '" BRIMLET_CMAKE "' --install '" +
                                std::string(BRIMLET_BUILD_DIR) + "' --prefix /usr",
                            status);
    ASSERT_EQ(status, 0) << out;
    std::string door = stage.Root + "/usr/bin/brimlet";
    std::string manual = stage.Root + "/usr/share/man/man1/brimlet.1.gz";
    ASSERT_TRUE(std::filesystem::exists(door));
    ASSERT_TRUE(std::filesystem::exists(manual));

    EXPECT_EQ(Shell("'" + door + "' --version", status), "brimlet 1.0\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Shell("'" + stage.Root + "/usr/bin/brimlet-wall' --version", status),
              "brimlet-wall 1.0\n");
    std::string toolManual = stage.Root + "/usr/share/man/man1/brimlet-wall.1.gz";
    if (system("command -v man >/dev/null") == 0) {
        EXPECT_EQ(
            Shell("MANWIDTH=100 man --warnings -l '" + toolManual + "' 2>&1 >/dev/null", status),
            "");
    }

    // The manual holds the usage, the settings, the drop files, the lines
    // and recipes, the wall, echomail, the spy, the exit codes and the stop
    // lines, and formats without a warning.
    if (system("command -v man >/dev/null") == 0) {
        std::string page =
            Shell("MANWIDTH=100 man --warnings -l '" + manual + "' 2>&1 >/dev/null", status);
        EXPECT_EQ(page, "") << "warnings from man";
        page = Shell("MANWIDTH=100 man -l '" + manual + "'", status);
        for (const char *part : {"SYNOPSIS", "DROP FILES", "ENVIRONMENT", "BRIMLET_LOCAL", "LINES",
                                 "RECIPES", "THE WALL", "ECHOMAIL", "THE SPY", "EXIT STATUS",
                                 "DIAGNOSTICS", "DOOR32.SYS", "Synchronet", "Magicka"})
            EXPECT_NE(page.find(part), std::string::npos) << part;
    }

    // A whole session of the installed door, on the socket a DOOR32.SYS hands over.
    DoorRun run;
    WriteFileBytes(run.DropDir + "/DOOR32.SYS",
                   JoinLines({"2", std::to_string(DoorLineFd(1)), "38400", "TEST BBS", "1",
                              "JOHN SMITH", "JOHN", "100", "45", "1", "1"}));
    DoorRunOptions options;
    options.Program = door;
    options.UnsetEnv = {"BRIMLET_COM1"};
    run.StartWithArgs({run.DropDir, run.WallDir}, options);
    ASSERT_TRUE(WaitMenu(run)) << run.Diagnostics();
    run.Send("eInstalled\r\r");
    ASSERT_TRUE(run.WaitFor(AnyKey));
    run.Send(" ");
    EXPECT_EQ(run.WaitExit(), 0);
    EXPECT_EQ(SplitLines(run.ReadWallFile())[0], "JOHN SMITH");

    // The installed door finds its terminal module where the install put it
    // and draws the local screen.
    DoorRun local;
    local.WriteDropFile({});
    DoorRunOptions withTerminal;
    withTerminal.Program = door;
    withTerminal.Terminal = true;
    local.Start(withTerminal);
    ASSERT_TRUE(WaitMenu(local));
    local.Send("q");
    EXPECT_EQ(local.WaitExit(), 0);
    EXPECT_EQ(local.TerminalOutput().find("no local screen"), std::string::npos)
        << local.TerminalOutput();
    EXPECT_NE(local.TerminalOutput().find("\x1b["), std::string::npos) << "nothing drawn";
}

TEST(Install, CpackMakesADebianPackage) {
    if (system("command -v dpkg-deb >/dev/null") != 0) GTEST_SKIP() << "no dpkg-deb";
    Staging out;
    int status = 0;
    std::string log =
        Shell("cd '" + out.Root + "' && '" BRIMLET_CPACK "' -G DEB -B '" + out.Root +
                  "' --config '" + std::string(BRIMLET_BUILD_DIR) + "/CPackConfig.cmake'",
              status);
    ASSERT_EQ(status, 0) << log;
    std::string found;
    for (auto &e : std::filesystem::directory_iterator(out.Root))
        if (e.path().extension() == ".deb") found = e.path();
    ASSERT_FALSE(found.empty()) << log;
    EXPECT_EQ(Shell("dpkg-deb -f '" + found + "' Package", status), "brimlet\n");
    std::string files = Shell("dpkg-deb -c '" + found + "'", status);
    EXPECT_NE(files.find("./usr/bin/brimlet"), std::string::npos) << files;
    EXPECT_NE(files.find("./usr/share/man/man1/brimlet.1.gz"), std::string::npos) << files;
    // The sysop's tool for the wall, beside the door, with its manual.
    EXPECT_NE(files.find("./usr/bin/brimlet-wall"), std::string::npos) << files;
    EXPECT_NE(files.find("./usr/share/man/man1/brimlet-wall.1.gz"), std::string::npos) << files;
    std::string depends = Shell("dpkg-deb -f '" + found + "' Depends", status);
    // Every package the programs need at run time: the libraries, and the
    // console fonts the spy reads (none of the packages the tests need).
    for (const char *package :
         {"libncursesw6", "libasound2", "zlib1g", "libmicrohttpd12", "console-setup-linux"})
        EXPECT_NE(depends.find(package), std::string::npos) << depends;
    for (const char *package : {"libvterm", "libgtest", "chromium", "tmux"})
        EXPECT_EQ(depends.find(package), std::string::npos) << depends;
    for (const char *file : {"/brimlet/brimlet-terminal.so", "/brimlet/brimlet-sound.so",
                             "./usr/bin/brimlet-spy", "./usr/share/man/man1/brimlet-spy.1.gz",
                             "./usr/share/brimlet/synchronet/install-xtrn.ini",
                             "./usr/share/brimlet/recipes/enigma-stdio.hjson"})
        EXPECT_NE(files.find(file), std::string::npos) << file << " is not in the package";
}

} // namespace

namespace {

// The sysop's guide: from the wiring to the pictures.
std::string ReadmeForSysops() {
    std::string readme = ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) + "/docs/guide.md");
    size_t from = readme.find("## Wiring Brimlet into a Linux BBS");
    size_t to = readme.find("## Pictures");
    if (from == std::string::npos || to == std::string::npos) return "";
    return readme.substr(from, to - from);
}

// The manual page's source as its reader sees the text: groff's escapes for
// minus and backslash undone.
std::string ManualText() {
    std::string page = ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) + "/docs/brimlet.1");
    std::string text;
    for (size_t i = 0; i < page.size(); i++) {
        if (page[i] == '\\' && i + 1 < page.size() && (page[i + 1] == '-' || page[i + 1] == 'e')) {
            text += page[i + 1] == '-' ? '-' : '\\';
            i++;
        } else {
            text += page[i];
        }
    }
    return text;
}

} // namespace

// brimlet(1) holds what the sysop's guide tells: every setting it names and
// every stop line it quotes, word for word.
TEST(Install, TheManualPageHoldsEverySettingAndStopLineOfTheReadme) {
    std::string readme = ReadmeForSysops(), manual = ManualText();
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(manual.empty());
    for (size_t at = 0; (at = readme.find("BRIMLET_", at)) != std::string::npos;) {
        size_t end = at + 8;
        while (end < readme.size() &&
               (isupper(readme[end]) || isdigit(readme[end]) || readme[end] == '_'))
            end++;
        std::string name = readme.substr(at, end - at);
        at = end;
        // Build options of the sources, not settings of the door.
        if (name == "BRIMLET_TESTS" || name == "BRIMLET_BENCH") continue;
        EXPECT_NE(manual.find(name), std::string::npos) << name << " is not in brimlet.1";
    }
    std::vector<std::string> stops;
    for (size_t at = 0; (at = readme.find("`brimlet: ", at)) != std::string::npos;) {
        size_t end = readme.find('`', at + 1);
        stops.push_back(readme.substr(at + 1, end - at - 1));
        at = end;
    }
    for (size_t at = 0; (at = readme.find("\n    brimlet: ", at)) != std::string::npos;) {
        size_t end = readme.find('\n', at + 1);
        stops.push_back(readme.substr(at + 5, end - at - 5));
        at = end;
    }
    EXPECT_GT(stops.size(), 10u);
    for (const std::string &line : stops)
        EXPECT_NE(manual.find(line), std::string::npos) << "not in brimlet.1: " << line;
}
