// The door as a sysop installs it: cmake --install into a staging prefix
// puts the program in bin/ and its manual page in man1/; the installed
// program runs a whole session; cpack makes a Debian package of the same.
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
    for (const char *package : {"libncursesw6", "libasound2", "zlib1g", "libmicrohttpd12",
                                "libedit2", "console-setup-linux"})
        EXPECT_NE(depends.find(package), std::string::npos) << depends;
    for (const char *package : {"libvterm", "libgtest", "chromium", "tmux"})
        EXPECT_EQ(depends.find(package), std::string::npos) << depends;
    for (const char *file :
         {"/brimlet/brimlet-terminal.so", "/brimlet/brimlet-sound.so", "./usr/bin/brimlet-spy",
          "./usr/share/man/man1/brimlet-spy.1.gz",
          "./usr/share/brimlet/synchronet/install-xtrn.ini",
          "./usr/share/brimlet/recipes/enigma-stdio.hjson", "./usr/share/doc/brimlet/copyright",
          "./usr/share/doc/brimlet/changelog.gz", "./usr/share/doc/brimlet/guide.md"})
        EXPECT_NE(files.find(file), std::string::npos) << file << " is not in the package";
    // No maintainer scripts: the modules are no libraries of the linker's
    // cache, so an ldconfig call would do nothing.
    std::string control = Shell("dpkg-deb -I '" + found + "'", status);
    for (const char *script : {"postinst", "postrm", "preinst", "prerm"})
        EXPECT_EQ(control.find(script), std::string::npos) << control;
    // The programs are built with the distribution's hardening flags (not
    // in a sanitizer or debug build, whose package is never shipped).
    if (BRIMLET_HARDENED) {
        std::string symbols = Shell("dpkg-deb -x '" + found + "' '" + out.Root +
                                        "/unpacked' && readelf -W --dyn-syms --program-headers '" +
                                        out.Root + "/unpacked/usr/bin/brimlet'",
                                    status);
        EXPECT_NE(symbols.find("GNU_RELRO"), std::string::npos) << "read-only relocations";
        EXPECT_NE(symbols.find("__stack_chk_fail"), std::string::npos) << "the stack protector";
        EXPECT_NE(symbols.find("_chk@"), std::string::npos) << "fortified functions";
    }

    // Debian's own checker has nothing to say about the package (it only
    // says, on stderr, that it does not like to run as root).
    ASSERT_EQ(system("command -v lintian >/dev/null"), 0)
        << "lintian is missing: bash scripts/install-deps.sh";
    std::string lintian =
        Shell("lintian '" + found + "' 2>&1 | grep -v '^running with root privileges'", status);
    EXPECT_EQ(lintian, "");
}

} // namespace

namespace {

std::string SourceFile(const std::string &name) {
    return ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) + "/" + name);
}

// Cuts the section that starts at heading out of text (up to the next heading
// of the same level, or the end).
std::string WithoutSection(std::string text, const std::string &heading) {
    size_t from = text.find(heading);
    if (from == std::string::npos) return text;
    std::string level = heading.substr(0, heading.find(' ') + 1);
    size_t to = text.find("\n" + level, from + heading.size());
    text.erase(from, to == std::string::npos ? std::string::npos : to + 1 - from);
    return text;
}

// What the README and the sysop's guide tell a sysop: both whole, but for the
// parts on testing the sources and making their pictures, whose variables are
// no settings of the door.
std::string SysopText() {
    return WithoutSection(SourceFile("README.md"), "## Run the tests") +
           WithoutSection(SourceFile("docs/guide.md"), "## Pictures");
}

// A manual page's source as its reader sees the text: groff's escapes for
// minus and backslash undone.
std::string ManualText(const std::string &page = "brimlet.1") {
    std::string source = SourceFile("docs/" + page);
    std::string text;
    for (size_t i = 0; i < source.size(); i++) {
        if (source[i] == '\\' && i + 1 < source.size() &&
            (source[i + 1] == '-' || source[i + 1] == 'e')) {
            text += source[i + 1] == '-' ? '-' : '\\';
            i++;
        } else {
            text += source[i];
        }
    }
    return text;
}

std::string HelpText(const std::string &program) {
    int status = 0;
    return Shell("'" + program + "' --help", status);
}

// The first cell of each row of the Markdown table whose header row is header.
std::vector<std::string> FirstCells(const std::string &text, const std::string &header) {
    std::vector<std::string> cells;
    size_t at = text.find(header);
    if (at == std::string::npos) return cells;
    at = text.find('\n', at);                                  // the header
    if (at != std::string::npos) at = text.find('\n', at + 1); // the rule under it
    while (at != std::string::npos && at + 1 < text.size() && text[at + 1] == '|') {
        size_t end = text.find(" |", at + 2);
        cells.push_back(text.substr(at + 2, end - at - 2));
        at = text.find('\n', at + 1);
    }
    return cells;
}

// The backticked words of a table's first column.
std::vector<std::string> FirstColumn(const std::string &text, const std::string &header) {
    std::vector<std::string> terms;
    for (const std::string &cell : FirstCells(text, header))
        for (size_t b = 0; (b = cell.find('`', b)) != std::string::npos;) {
            size_t e = cell.find('`', b + 1);
            if (e == std::string::npos) break;
            terms.push_back(cell.substr(b + 1, e - b - 1));
            b = e + 1;
        }
    return terms;
}

} // namespace

// The manual pages and --help hold what the README and the sysop's guide tell
// a sysop: every setting of the door, every file in the wall folder, the keys
// of brimlet.cfg and brimlet.ftn, the spy's options, the wall tool's commands,
// every exit code and every stop line, word for word.
TEST(Install, TheManualPagesAndHelpHoldEverySettingFileAndKeyOfTheGuide) {
    const std::string text = SysopText();
    ASSERT_NE(text.find("### Host settings"), std::string::npos);
    const std::string door = ManualText("brimlet.1"), tool = ManualText("brimlet-wall.1"),
                      spy = ManualText("brimlet-spy.1");
    const std::string doorHelp = HelpText(BRIMLET_BINARY), toolHelp = HelpText(BRIMLET_WALL_TOOL),
                      spyHelp = HelpText(BRIMLET_SPY_BINARY);
    ASSERT_FALSE(door.empty() || tool.empty() || spy.empty());
    ASSERT_FALSE(doorHelp.empty() || toolHelp.empty() || spyHelp.empty());

    struct Place {
        const char *Name;
        const std::string &Text;
    };
    const Place doorPage{"brimlet(1)", door}, toolPage{"brimlet-wall(1)", tool},
        spyPage{"brimlet-spy(1)", spy}, doorUsage{"brimlet --help", doorHelp},
        toolUsage{"brimlet-wall --help", toolHelp}, spyUsage{"brimlet-spy --help", spyHelp};
    auto expectIn = [](const std::string &term, std::initializer_list<Place> places) {
        for (const Place &p : places)
            EXPECT_NE(p.Text.find(term), std::string::npos) << term << " is not in " << p.Name;
    };

    // The door's settings: every BRIMLET_ name but the build's options.
    std::set<std::string> settings;
    for (size_t at = 0; (at = text.find("BRIMLET_", at)) != std::string::npos;) {
        size_t end = at + 8;
        while (end < text.size() && (isupper(text[end]) || isdigit(text[end]) || text[end] == '_'))
            end++;
        bool buildOption = at >= 2 && text.compare(at - 2, 2, "-D") == 0;
        if (!buildOption) settings.insert(text.substr(at, end - at));
        at = end;
    }
    EXPECT_TRUE(settings.count("BRIMLET_SPY") && settings.count("BRIMLET_COM1"));
    for (std::string name : settings) {
        if (name == "BRIMLET_TESTS" || name == "BRIMLET_BENCH") continue;
        expectIn(name, {doorPage});
        // The usage names the ports as a range, BRIMLET_COM1 to BRIMLET_COM4.
        if (name.rfind("BRIMLET_COM", 0) == 0) name = "BRIMLET_COM1 to BRIMLET_COM4";
        expectIn(name, {doorUsage});
    }

    // Every file of the door's that the text names (brimlet.his, brimecho.dat,
    // the bulletins, the modules, ...), by its name up to its first extension.
    std::set<std::string> files;
    for (size_t at = 0; (at = text.find("`brim", at)) != std::string::npos; at++) {
        size_t end = at + 1;
        while (end < text.size() && (islower(text[end]) || text[end] == '-'))
            end++;
        if (end >= text.size() || text[end] != '.') continue;
        size_t ext = end + 1;
        while (ext < text.size() && islower(text[ext]))
            ext++;
        if (ext > end + 1) files.insert(text.substr(at + 1, ext - at - 1));
    }
    for (const char *file : {"brimlet.his", "brimecho.dat", "brimguard.dat", "brimlet.ans",
                             "brimlet.html", "brimlet-terminal.so"})
        EXPECT_TRUE(files.count(file)) << file;
    for (const std::string &file : files)
        expectIn(file, {doorPage});

    // brimlet.cfg's keys, in both manual pages and the tool's usage.
    std::vector<std::string> keys = FirstColumn(text, "| key | value |");
    EXPECT_EQ(keys.size(), 4u);
    for (const std::string &key : keys)
        expectIn(key, {doorPage, toolPage, toolUsage});
    // brimlet.ftn's keys, each a tagged paragraph of brimlet(1).
    std::istringstream ftn(SourceFile("docs/echomail/board-a/brimlet.ftn"));
    for (std::string line; std::getline(ftn, line);)
        if (!line.empty() && line[0] != '#')
            expectIn(".B " + line.substr(0, line.find_first_of(" =")) + "\n", {doorPage});

    // The spy's options.
    std::vector<std::string> options = FirstColumn(text, "| option | meaning | default |");
    EXPECT_GT(options.size(), 8u);
    for (const std::string &option : options)
        expectIn(option, {spyPage, spyUsage});

    // The wall tool's commands, as the guide shows them.
    int commands = 0;
    for (size_t at = 0; (at = text.find("\n    brimlet-wall /bbs/wall ", at)) != std::string::npos;
         commands++) {
        at += 28;
        std::string command = text.substr(at, text.find_first_of(" \n", at) - at);
        expectIn(command, {toolPage, toolUsage});
    }
    EXPECT_GT(commands, 4);

    // The exit codes of the table, each in the manual page's EXIT STATUS.
    size_t from = door.find(".SH EXIT STATUS"), to = door.find(".SH", from + 1);
    ASSERT_NE(from, std::string::npos);
    std::string status = door.substr(from, to - from);
    std::vector<std::string> codes;
    for (const std::string &cell : FirstCells(text, "| exit code | when |"))
        for (size_t b = 0; b < cell.size(); b++) {
            if (!isdigit(cell[b]) || (b > 0 && isdigit(cell[b - 1]))) continue;
            size_t e = b;
            while (e < cell.size() && isdigit(cell[e]))
                e++;
            codes.push_back(cell.substr(b, e - b));
        }
    EXPECT_TRUE(std::find(codes.begin(), codes.end(), "255") != codes.end());
    for (const std::string &code : codes)
        EXPECT_TRUE(status.find("\n.B " + code + "\n") != std::string::npos ||
                    status.find(" " + code + " ") != std::string::npos ||
                    status.find("\"" + code + "\"") != std::string::npos)
            << "exit code " << code << " is not in brimlet(1)'s EXIT STATUS";

    // Every stop line, in brimlet(1).
    std::vector<std::string> stops;
    for (size_t at = 0; (at = text.find("`brimlet: ", at)) != std::string::npos;) {
        size_t end = text.find('`', at + 1);
        stops.push_back(text.substr(at + 1, end - at - 1));
        at = end;
    }
    for (size_t at = 0; (at = text.find("\n    brimlet: ", at)) != std::string::npos;) {
        size_t end = text.find('\n', at + 1);
        stops.push_back(text.substr(at + 5, end - at - 5));
        at = end;
    }
    EXPECT_GT(stops.size(), 10u);
    for (const std::string &line : stops)
        expectIn(line, {doorPage});
}

// What an install puts under its prefix is what the sysop's guide lists, no
// more and no less.
TEST(Install, ThePrefixHoldsWhatTheGuideLists) {
    Staging stage;
    int status = 0;
    std::string out = Shell("DESTDIR='" + stage.Root + "' '" BRIMLET_CMAKE "' --install '" +
                                std::string(BRIMLET_BUILD_DIR) + "' --prefix /usr",
                            status);
    ASSERT_EQ(status, 0) << out;
    const std::string prefix = stage.Root + "/usr/";
    std::vector<std::string> listed =
        FirstColumn(SourceFile("docs/guide.md"), "| path under the prefix | what |");
    ASSERT_GT(listed.size(), 8u);
    for (const std::string &path : listed)
        EXPECT_TRUE(std::filesystem::exists(prefix + path)) << path << " is not installed";
    for (const auto &e : std::filesystem::recursive_directory_iterator(prefix)) {
        if (e.is_directory()) continue;
        std::string path = std::filesystem::relative(e.path(), prefix);
        bool covered = false;
        for (const std::string &l : listed)
            covered = covered || path == l || (l.back() == '/' && path.rfind(l, 0) == 0);
        EXPECT_TRUE(covered) << path << " is installed but not in the guide's list";
    }
}
