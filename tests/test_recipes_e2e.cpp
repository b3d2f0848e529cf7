// The BBS recipes of docs/recipes, end to end: each test reads the recipe a
// sysop pastes, starts the built door exactly as that BBS would run it (the
// drop file that BBS writes, where it writes it; the environment, the
// command line and the line it gives: a pty that is stdin, stdout, stderr and
// the controlling terminal, a socket on stdio, an inherited socket, a
// connection back to the BBS's port, a serial line) and plays the caller, who
// leaves a one-liner. Every byte the caller receives must be the session's:
// no stop line, no local screen. Only the install paths are moved into a
// temporary folder. Last, the sysop's guide must show every recipe as it is.
#include "tests/support/door_launch.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_io.h"
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

std::string Recipe(const std::string &name) {
    return ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) + "/docs/recipes/" + name);
}

// Writes text as the file at path, making its folders first.
void WriteFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFileBytes(path, text);
}

// A script of a recipe, made runnable as the sysop installs it (the BBS runs
// it by its path, through its #! line).
void WriteScript(const std::string &path, const std::string &text) {
    WriteFile(path, text);
    ASSERT_EQ(text.rfind("#!/bin/sh\n", 0), 0u) << path;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

void ReplaceAll(std::string &text, const std::string &from, const std::string &to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
}

std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

std::string Trimmed(const std::string &s) {
    size_t a = s.find_first_not_of(" \t\r\n"), b = s.find_last_not_of(" \t\r\n");
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The value after "key:" (or "key =") on the recipe's line that starts with key.
std::string Field(const std::string &text, const std::string &key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::string t = Trimmed(line);
        if (t.rfind(key, 0) != 0) continue;
        std::string rest = Trimmed(t.substr(key.size()));
        if (!rest.empty() && (rest[0] == ':' || rest[0] == '=')) return Trimmed(rest.substr(1));
    }
    return "";
}

// The quoted items of an hjson list "key: [ ... ]" and the pairs of a map
// "key: { ... }", as the recipes write them (one item a line).
std::vector<std::string> HjsonList(const std::string &text, const std::string &key) {
    std::vector<std::string> items;
    size_t at = text.find(key + ": [");
    if (at == std::string::npos) return items;
    size_t end = text.find(']', at);
    std::istringstream in(text.substr(at, end - at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::string t = Trimmed(line);
        if (t.size() >= 2 && t.front() == '"' && t.back() == '"')
            items.push_back(t.substr(1, t.size() - 2));
    }
    return items;
}

std::map<std::string, std::string> HjsonMap(const std::string &text, const std::string &key) {
    std::map<std::string, std::string> pairs;
    size_t at = text.find(key + ": {");
    if (at == std::string::npos) return pairs;
    size_t end = text.find('}', at);
    std::istringstream in(text.substr(at, end - at));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::string t = Trimmed(line);
        size_t colon = t.find(':');
        if (colon != std::string::npos)
            pairs[Trimmed(t.substr(0, colon))] = Trimmed(t.substr(colon + 1));
    }
    return pairs;
}

// A BBS's machine in a temporary folder: the recipes' absolute install paths
// are moved under it, the door's path becomes the built door.
struct BbsMachine : TempDir {
    BbsMachine() : TempDir("brimlet-recipe") {}
    std::string Local(std::string text) const {
        ReplaceAll(text, "/usr/bin/brimlet", BRIMLET_BINARY);
        for (const char *root : {"/enigma-bbs/", "/sbbs/", "/mystic/", "/wwiv/", "/talisman/",
                                 "/magicka/", "/bbs/", "/var/lib/brimlet/"})
            ReplaceAll(text, std::string(" ") + root, " " + Path + root);
        for (const char *root : {"/enigma-bbs/", "/sbbs/", "/mystic/", "/wwiv/", "/talisman/",
                                 "/magicka/", "/bbs/", "/var/lib/brimlet/"})
            if (text.rfind(root, 0) == 0) text = Path + text;
        return text;
    }
    std::string At(const std::string &path) const { return Path + path; }
};

// How the BBS hands the caller to the door.
enum class Line {
    Pty,         // a pty: the door's stdin, stdout, stderr and controlling terminal
    StdioSocket, // the caller's socket as stdin, stdout and stderr
    Inherited,   // the caller's socket inherited at a descriptor number
    ConnectBack, // the door connects to the BBS's loopback port (and sits on a pty)
};

// The door started as a BBS starts it, and the caller on the other end.
struct Session {
    Line Kind = Line::Pty;
    bool Telnet = false; // the door speaks telnet to the caller
    pid_t Pid = -1;
    int Status = -1;
    int Caller = -1;      // the caller's end
    int BbsTerminal = -1; // the pty master of a door whose caller is elsewhere
    std::string Got;
    std::unique_ptr<Pty> Terminal;
    std::unique_ptr<SocketPair> Socket;
    std::unique_ptr<LoopbackListener> Listener;
    std::unique_ptr<Pty> StandIn;
    termios ModesBefore{};

    // Prepares the line; the descriptor the door gets for an inherited socket.
    int Prepare(Line kind) {
        Kind = kind;
        if (kind == Line::Pty || kind == Line::ConnectBack) {
            Terminal = std::make_unique<Pty>();
            ModesBefore = Terminal->Modes();
        }
        if (kind == Line::StdioSocket || kind == Line::Inherited)
            Socket = std::make_unique<SocketPair>();
        if (kind == Line::ConnectBack) Listener = std::make_unique<LoopbackListener>();
        return 7;
    }
    int Port() const { return Listener ? Listener->Port : 0; }

    void Start(DoorLaunch launch) {
        int slave = -1;
        if (Terminal) {
            slave = open(Terminal->SlavePath.c_str(), O_RDWR | O_NOCTTY);
            ASSERT_GE(slave, 0);
            launch.Terminal = slave;
        }
        if (Kind == Line::StdioSocket) launch.Stdin = launch.Stdout = launch.Stderr = Socket->Door;
        if (Kind == Line::Inherited) launch.Fds.push_back({7, Socket->Door});
        launch.CloseOthers = true;
        // A recipe that lost its wiring must not reach the machine's own
        // serial ports or console: where the machine allows it, they are
        // stand-ins (an idle pty) for the door.
        if (StandInsWork()) {
            StandIn = std::make_unique<Pty>();
            StandInForDevices(launch, StandIn->SlavePath);
        }
        Pid = LaunchDoor(launch);
        if (slave >= 0) close(slave);
        if (Socket) {
            close(Socket->Door);
            Socket->Door = -1;
            Caller = Socket->Caller;
        }
        if (Kind == Line::Pty) Caller = Terminal->Master;
        if (Kind == Line::ConnectBack) {
            BbsTerminal = Terminal->Master;
            Caller = Listener->Accept(10000);
            ASSERT_GE(Caller, 0) << "the door never connected back";
        }
    }

    void Pump(int ms) { Got += ReadFor(Caller, ms); }
    bool WaitFor(const std::string &marker, size_t from, int ms = 10000) {
        return WaitWhilePumping([&] { return Got.find(marker, from) != std::string::npos; }, ms,
                                [this](int step) { Pump(step); });
    }
    void Send(const std::string &keys) { WriteAll(Caller, keys); }
    int WaitExit(int ms = 10000) {
        return WaitExitWhilePumping(Pid, Status, ms, [this](int step) { Pump(step); });
    }
    ~Session() {
        KillIfRunning(Pid, Status);
        if (Kind == Line::ConnectBack && Caller >= 0) close(Caller);
    }
};

// The caller leaves a one-liner; the door ends with 0 and the wall in
// wallFile holds it under author. What the caller got is the session alone.
void LeaveAOneLiner(Session &s, const std::string &wallFile, const std::string &author) {
    ASSERT_TRUE(s.WaitFor("\x1b[24;1H", 0, 15000)) << "no menu; the caller got: " << s.Got;
    s.Send("e");
    ASSERT_TRUE(s.WaitFor("\x1b[53D", 0));
    s.Send("Pasted from the recipe\r");
    ASSERT_TRUE(s.WaitFor("(a/R)", 0));
    s.Send("\r");
    ASSERT_TRUE(s.WaitFor("Press any Key to continue", 0));
    s.Send(" ");
    EXPECT_EQ(s.WaitExit(), 0);

    std::string wall = ReadFileBytes(wallFile);
    size_t second = wall.find("\r\n"), end = wall.find("\r\n", second + 2);
    EXPECT_EQ(wall.substr(0, end), author + "\r\nPasted from the recipe") << wallFile;
    // The session opens with the telnet negotiation or the clear screen, and
    // nothing meant for the sysop is in it.
    if (s.Telnet)
        EXPECT_EQ(s.Got.substr(0, 1), "\xff");
    else
        EXPECT_EQ(s.Got.substr(0, FirstScreen.size()), FirstScreen);
    EXPECT_EQ(s.Got.find("brimlet:"), std::string::npos) << s.Got;
    EXPECT_EQ(s.Got.find("\xe2\x94"), std::string::npos) << "the local screen reached the caller";
    EXPECT_EQ(s.Got.find("\x1b]"), std::string::npos) << "a terminal title reached the caller";
    if (s.Terminal && s.Kind == Line::Pty) {
        termios after = s.Terminal->Modes();
        EXPECT_EQ(after.c_lflag, s.ModesBefore.c_lflag) << "the line was left raw";
        EXPECT_EQ(after.c_iflag, s.ModesBefore.c_iflag);
        EXPECT_EQ(after.c_oflag, s.ModesBefore.c_oflag);
    }
}

const std::string EnigmaNode1 =
    std::string(BRIMLET_SOURCE_DIR) + "/tests/fixtures/dropfiles/enigma/node1-door32.sys";

// The ENiGMA drop file the fixture holds, written where that BBS writes it.
std::string EnigmaDropFile(const BbsMachine &bbs) {
    std::string path = bbs.At("/enigma-bbs/drop/node1/DOOR32.SYS");
    std::string fixture = ReadFileBytes(EnigmaNode1);
    EXPECT_FALSE(fixture.empty()) << EnigmaNode1;
    WriteFile(path, fixture);
    return path;
}

// An abracadabra door as that BBS starts it: cmd with args (templated), env
// as the whole environment (plus PWD and TERM), in the folder of cmd.
DoorLaunch EnigmaLaunch(const BbsMachine &bbs, const std::string &recipe,
                        const std::map<std::string, std::string> &values,
                        const std::string &term = "ansi-bbs") {
    DoorLaunch launch;
    std::string cmd = bbs.Local(Field(recipe, "cmd"));
    launch.Argv = {cmd};
    for (std::string arg : HjsonList(recipe, "args")) {
        for (const auto &[name, value] : values)
            ReplaceAll(arg, "{" + name + "}", value);
        launch.Argv.push_back(bbs.Local(arg));
    }
    launch.Cwd = std::filesystem::path(cmd).parent_path();
    if (recipe.find("env: {") != std::string::npos) {
        for (const auto &[name, value] : HjsonMap(recipe, "env"))
            launch.Env.push_back(name + "=" + bbs.Local(value));
        launch.Env.push_back("PWD=" + launch.Cwd);
        launch.Env.push_back("TERM=" + term);
    } else {
        launch.Env = HostEnvironment();
        SetEnvEntry(launch.Env, "TERM=" + term);
    }
    return launch;
}

// The recipe's item for the doors menu's submit list opens the entry the
// recipe defines, by a command a caller can type at that menu's prompt.
void ExpectTheMenuItemOpensTheEntry(const std::string &recipe) {
    std::string action = Field(recipe, "action");
    ASSERT_EQ(action.rfind("@menu:", 0), 0u) << action;
    std::string entry = action.substr(6);
    EXPECT_NE(recipe.find("\n" + entry + ": {\n"), std::string::npos) << entry;
    EXPECT_NE(recipe.find("value: { command: \"BRIMLET\" }"), std::string::npos);
}

} // namespace

// The Node.js BBS, I/O stdio: the door on the pty that carries the caller, the
// environment exactly what env gives; the caller's name from its DOOR32.SYS.
TEST(Recipes, EnigmaStdio) {
    std::string recipe = Recipe("enigma-stdio.hjson");
    ExpectTheMenuItemOpensTheEntry(recipe);
    ASSERT_EQ(Field(recipe, "io"), "stdio");
    ASSERT_EQ(Field(recipe, "dropFileType"), "DOOR32");
    // Its encoding setting stays at cp437 (the default): the door's bytes are
    // code page 437.
    EXPECT_EQ(Field(recipe, "encoding"), "");
    BbsMachine bbs;
    std::filesystem::create_directories(bbs.At("/enigma-bbs/doors/brimlet"));
    std::string drop = EnigmaDropFile(bbs);
    Session s;
    s.Prepare(Line::Pty);
    s.Start(EnigmaLaunch(bbs, recipe, {{"dropFilePath", drop}, {"node", "1"}}));
    LeaveAOneLiner(s, bbs.At("/enigma-bbs/doors/brimlet/brimlet.his"), "John Smith");
}

// The Node.js BBS, I/O socket: it listens on a loopback port ({srvPort} in
// the arguments; its env is not templated) and the door connects back, the
// telnet layer already off; the door still sits on a pty of the BBS.
TEST(Recipes, EnigmaSocket) {
    std::string recipe = Recipe("enigma-socket.hjson");
    ExpectTheMenuItemOpensTheEntry(recipe);
    ASSERT_EQ(Field(recipe, "io"), "socket");
    ASSERT_EQ(Field(recipe, "dropFileType"), "DOOR32");
    EXPECT_EQ(recipe.find("telnet"), std::string::npos);
    BbsMachine bbs;
    std::filesystem::create_directories(bbs.At("/enigma-bbs/doors/brimlet"));
    std::string drop = EnigmaDropFile(bbs);
    Session s;
    s.Prepare(Line::ConnectBack);
    ASSERT_NE(s.Port(), 0);
    s.Start(EnigmaLaunch(
        bbs, recipe, {{"dropFilePath", drop}, {"node", "1"}, {"srvPort", std::to_string(s.Port())}},
        "xterm-256color"));
    LeaveAOneLiner(s, bbs.At("/enigma-bbs/doors/brimlet/brimlet.his"), "John Smith");
    // The BBS never reads its pty in this mode: the door must write nothing
    // there (a local screen drawn on it would fill it and stop the door).
    EXPECT_EQ(ReadFor(s.BbsTerminal, 200), "");
}

// The setting bits of an external program by the names Synchronet's
// installer (its JavaScript) knows them; a name it does not know makes the
// installer refuse the whole file.
const std::set<std::string> SynchronetSettingNames = {
    "XTRN_MULTIUSER",   "XTRN_ANSI",       "XTRN_IO_INTS",     "XTRN_MODUSERDAT", "XTRN_WWIVCOLOR",
    "XTRN_EVENTONLY",   "XTRN_STARTUPDIR", "XTRN_REALNAME",    "XTRN_SWAP",       "XTRN_FREETIME",
    "XTRN_QUICKBBS",    "XTRN_BIN",        "XTRN_QUOTEALL",    "XTRN_QUOTENONE",  "XTRN_NATIVE",
    "XTRN_STRIPKLUDGE", "XTRN_CHKTIME",    "XTRN_LWRCASE",     "XTRN_SH",         "XTRN_PAUSE",
    "XTRN_NOECHO",      "XTRN_QUOTEWRAP",  "XTRN_SAVECOLUMNS", "XTRN_UTF8",       "XTRN_TEMP_DIR",
    "XTRN_UART",        "XTRN_FOSSIL",     "XTRN_NODISPLAY",   "XTRN_CONIO"};

// Synchronet: the install-xtrn.ini the package ships. Its settings are names
// the installer knows: a native program (not DOS), whose standard I/O the BBS
// intercepts (it runs the door on a raw pty it pumps, the telnet layer its
// own), with binary I/O (no charset or LF translation), for several nodes at
// once, and no shell (the command line is split at blanks). The command line
// keeps within older versions' field; the door runs in its start-up folder
// with the DOOR32.SYS that BBS writes for it (comm type 0, handle -1).
TEST(Recipes, SynchronetInstallXtrn) {
    std::string ini = Recipe("synchronet/install-xtrn.ini");
    ASSERT_NE(ini.find("[prog:BRIMLET]"), std::string::npos);
    std::string cmd = Field(ini, "cmd");
    EXPECT_LE(cmd.size(), 63u) << "longer than older versions' command-line field";
    EXPECT_EQ(Field(ini, "type"), "XTRN_DOOR32");
    std::set<std::string> settings;
    for (const std::string &word : Words(Field(ini, "settings"))) {
        if (word == "|") continue;
        EXPECT_EQ(SynchronetSettingNames.count(word), 1u) << word << ": the installer refuses it";
        settings.insert(word);
    }
    EXPECT_EQ(settings,
              (std::set<std::string>{"XTRN_NATIVE", "XTRN_IO_INTS", "XTRN_BIN", "XTRN_MULTIUSER"}));

    BbsMachine bbs;
    std::string startup = bbs.At("/sbbs/xtrn/brimlet");
    WriteFile(startup + "/install-xtrn.ini", ini);
    std::string drop = bbs.At("/sbbs/node1/DOOR32.SYS");
    WriteFile(drop, ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) +
                                  "/tests/fixtures/launches/recorded/synchronet-stdio/DOOR32.SYS"));
    ReplaceAll(cmd, "%f", drop);
    DoorLaunch launch;
    launch.Argv = Words(bbs.Local(cmd));
    ASSERT_EQ(launch.Argv.at(0), "env");
    launch.Argv[0] = "/usr/bin/env";
    launch.Cwd = startup;
    launch.Env = HostEnvironment();
    SetEnvEntry(launch.Env, "SBBSNODE=" + bbs.At("/sbbs/node1/"));
    SetEnvEntry(launch.Env, "SBBSCTRL=" + bbs.At("/sbbs/ctrl/"));
    Session s;
    s.Prepare(Line::Pty);
    s.Start(launch);
    LeaveAOneLiner(s, startup + "/brimlet.his", "John Smith");
}

// Mystic: D3 writes door32.sys (lower case) in the node's temp folder, %P;
// the data line runs through /bin/sh on the caller's stdio.
TEST(Recipes, Mystic) {
    std::string recipe = Recipe("mystic.txt");
    ASSERT_EQ(Field(recipe, "Command").substr(0, 2), "D3");
    std::string data = Field(recipe, "Data");
    BbsMachine bbs;
    std::filesystem::create_directories(bbs.At("/mystic/doors/brimlet"));
    WriteFile(bbs.At("/mystic/temp1/door32.sys"), JoinLines(Door32Lines("2", "9")));
    ReplaceAll(data, "%P", "/mystic/temp1/");
    DoorLaunch launch;
    launch.Argv = {"/bin/sh", "-c", bbs.Local(data)};
    launch.Env = HostEnvironment();
    Session s;
    s.Prepare(Line::Pty);
    s.Start(launch);
    LeaveAOneLiner(s, bbs.At("/mystic/doors/brimlet/brimlet.his"), "JOHN SMITH");
}

// WWIV: a chain in exec mode DOOR32 (Socket), open to several nodes at once,
// whose command line names the caller's telnet socket (%H) and passes
// DOOR.SYS (%R). The BBS runs it through /bin/bash -c from its folder, stdin
// /dev/null, the socket inherited; the DOOR.SYS is one that BBS wrote.
TEST(Recipes, Wwiv) {
    std::string recipe = Recipe("wwiv.txt");
    EXPECT_EQ(Field(recipe, "Exec Mode"), "DOOR32 (Socket)");
    EXPECT_EQ(Field(recipe, "Multi user"), "Yes");
    std::string line = Field(recipe, "Filename");
    BbsMachine bbs;
    std::filesystem::create_directories(bbs.At("/wwiv/chains/brimlet"));
    Session s;
    int fd = s.Prepare(Line::Inherited);
    s.Telnet = true;
    std::string drop = bbs.At("/wwiv/e/1/temp/door.sys");
    WriteFile(drop, ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) +
                                  "/tests/fixtures/launches/recorded/wwiv-socket/door.sys"));
    ReplaceAll(line, "%R", drop);
    ReplaceAll(line, "%H", std::to_string(fd));
    DoorLaunch launch;
    launch.Argv = {"/bin/bash", "-c", bbs.Local(line)};
    launch.Cwd = bbs.At("/wwiv");
    launch.Env = HostEnvironment();
    s.Start(launch);
    LeaveAOneLiner(s, bbs.At("/wwiv/chains/brimlet/brimlet.his"), "Sam Sysop");
}

// Scripts a BBS runs with the node number and the caller's socket.
struct ScriptCase {
    const char *Name;
    const char *Recipe;
    const char *DropFile; // where the BBS writes it, for node 1
    bool Door32;          // a DOOR32.SYS (else DOOR.SYS)
    Line Kind;
    bool Telnet;
    const char *Wall;
};

class ScriptRecipe : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptRecipe, TheCallerLeavesAOneLiner) {
    const ScriptCase &c = GetParam();
    BbsMachine bbs;
    std::filesystem::create_directories(bbs.At(c.Wall));
    Session s;
    int fd = s.Prepare(c.Kind);
    s.Telnet = c.Telnet;
    WriteFile(bbs.At(c.DropFile), c.Door32 ? JoinLines(Door32Lines("2", std::to_string(fd)))
                                           : JoinLines(DoorSysLines()));
    std::string script = bbs.At("/door.sh");
    WriteScript(script, bbs.Local(Recipe(c.Recipe)));
    DoorLaunch launch;
    launch.Argv = {script, "1", std::to_string(fd)};
    launch.Env = HostEnvironment();
    s.Start(launch);
    LeaveAOneLiner(s, bbs.At(std::string(c.Wall) + "/brimlet.his"), "JOHN SMITH");
}

INSTANTIATE_TEST_SUITE_P(
    Recipes, ScriptRecipe,
    ::testing::Values(ScriptCase{"Talisman", "talisman.sh", "/talisman/temp/1/door32.sys", true,
                                 Line::Inherited, true, "/talisman/doors/brimlet"},
                      ScriptCase{"MagickaStdio", "magicka-stdio.sh", "/magicka/node1/door.sys",
                                 false, Line::Pty, false, "/magicka/doors/brimlet"},
                      ScriptCase{"MagickaSocket", "magicka-socket.sh", "/magicka/node1/door.sys",
                                 false, Line::Inherited, true, "/magicka/doors/brimlet"}),
    [](const auto &info) { return std::string(info.param.Name); });

// Magicka: the doors.ini section the sysop adds names the script of the
// Stdio = true recipe by the path its header gives, on the BBS's pty with the
// code page conversion for UTF-8 callers; the menu item starts that section.
TEST(Recipes, MagickaDoorsIniAndMenu) {
    std::string ini = Recipe("magicka-doors.ini");
    std::string menu = Recipe("magicka-doors.mnu");
    std::string script = Recipe("magicka-stdio.sh");
    size_t open = ini.find("\n["), close = ini.find("]", open);
    ASSERT_NE(close, std::string::npos);
    std::string section = ini.substr(open + 2, close - open - 2);
    EXPECT_EQ(Field(ini, "stdio"), "true");
    EXPECT_EQ(Field(ini, "codepage"), "CP437");
    std::string command = Field(ini, "command");
    EXPECT_NE(script.find("\n# " + command + " NODE SOCKET, for a door with Stdio = true\n"),
              std::string::npos)
        << command;
    std::istringstream in(menu);
    std::vector<std::string> item;
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != ';') item.push_back(line);
    EXPECT_EQ(item, (std::vector<std::string>{"HOTKEY W", "COMMAND RUNDOOR", "DATA " + section}));
}

// xinetd: the service's server is the guest script; the caller's raw telnet
// connection is its stdin, stdout and stderr.
TEST(Recipes, Xinetd) {
    std::string service = Recipe("xinetd.conf");
    EXPECT_EQ(Field(service, "server"), "/usr/local/bin/brimlet-guest");
    EXPECT_EQ(Field(service, "socket_type"), "stream");
    EXPECT_EQ(Field(service, "wait"), "no");
    BbsMachine bbs;
    std::filesystem::create_directories(bbs.At("/var/lib/brimlet/wall"));
    std::string script = bbs.At("/usr/local/bin/brimlet-guest");
    WriteScript(script, bbs.Local(Recipe("brimlet-guest.sh")));
    Session s;
    s.Prepare(Line::StdioSocket);
    s.Telnet = true;
    DoorLaunch launch;
    launch.Argv = {script};
    launch.Env = {"PATH=/usr/bin:/bin"};
    s.Start(launch);
    LeaveAOneLiner(s, bbs.At("/var/lib/brimlet/wall/brimlet.his"), "GUEST CALLER");
}

// A BBS that getty started on a serial line runs the door on that line (a
// pty stands in for the serial port): the line is the BBS's own terminal.
TEST(Recipes, SerialGetty) {
    BbsMachine bbs;
    std::filesystem::create_directories(bbs.At("/bbs/doors/brimlet"));
    WriteFile(bbs.At("/bbs/node1/DORINFO1.DEF"), JoinLines(DorinfoLines));
    Session s;
    s.Prepare(Line::Pty);
    std::string script = Recipe("serial-getty.sh");
    ASSERT_NE(script.find("/dev/ttyS0"), std::string::npos);
    ReplaceAll(script, "/dev/ttyS0", s.Terminal->SlavePath);
    WriteScript(bbs.At("/door.sh"), bbs.Local(script));
    DoorLaunch launch;
    launch.Argv = {bbs.At("/door.sh")};
    launch.Env = HostEnvironment();
    s.Start(launch);
    LeaveAOneLiner(s, bbs.At("/bbs/doors/brimlet/brimlet.his"), "JOHN SMITH");
}

// The sysop's guide shows every recipe exactly as its file holds it, as an
// indented block.
TEST(Recipes, TheGuideShowsEachRecipeAsItIs) {
    std::string readme = ReadFileBytes(std::string(BRIMLET_SOURCE_DIR) + "/docs/guide.md");
    ASSERT_FALSE(readme.empty());
    std::string folder = std::string(BRIMLET_SOURCE_DIR) + "/docs/recipes";
    int seen = 0;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::string name = std::filesystem::relative(entry.path(), folder);
        std::istringstream in(Recipe(name));
        std::string block;
        for (std::string line; std::getline(in, line);)
            block += line.empty() ? "\n" : "    " + line + "\n";
        EXPECT_NE(readme.find(block), std::string::npos)
            << "docs/guide.md does not show docs/recipes/" << name << " as it is";
        seen++;
    }
    EXPECT_GT(seen, 0);
}
