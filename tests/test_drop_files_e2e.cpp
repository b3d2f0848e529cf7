// The drop files of Linux BBSes, end to end: each kind and each line-end
// style brings the same caller to the same status bar and signs the wall the
// same way; argument 1 may be the file itself; every stop before or instead
// of a session says why on stderr with its exit code.
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using namespace TestSupport;

std::string Joined(const std::vector<std::string> &lines, const std::string &end) {
    std::string s;
    for (const std::string &l : lines)
        s += l + end;
    return s;
}

// The caller JOHN SMITH on port 1 at 38400 bps, as every kind shows him.
void ExpectJohnOnPort1(const Screen &s) {
    ASSERT_TRUE(s.Valid());
    EXPECT_EQ(s.Text(25, 1, 11), "JOHN SMITH ") << s.Dump();
    EXPECT_EQ(s.Text(25, 43, 52), "Com Port 1") << s.Dump();
    EXPECT_EQ(s.Text(25, 60, 64), "38400") << s.Dump();
}

// A caller who leaves a one-liner signed with the drop file's name.
void SignTheWall(DoorRun &door) {
    ASSERT_TRUE(WaitMenu(door, 1, 10s)) << door.Diagnostics();
    ExpectJohnOnPort1(door.WaitForScreen([](const Screen &s) { return s.Char(43, 25) == 'C'; }));
    door.Send("eHello from the drop file\r");
    ASSERT_TRUE(door.WaitFor("(a/R)"));
    door.Send("\r");
    ASSERT_TRUE(door.WaitFor(AnyKey));
    door.Send(" ");
    EXPECT_EQ(door.WaitExit(), 0) << door.Diagnostics();
    std::vector<std::string> wall = SplitLines(door.ReadWallFile());
    ASSERT_EQ(wall.size(), 40u);
    EXPECT_EQ(wall[0], "JOHN SMITH");
    EXPECT_EQ(wall[1], "Hello from the drop file");
    EXPECT_EQ(door.Diagnostics(), "");
}

struct KindCase {
    std::string Name;
    std::string FileName;
    std::vector<std::string> Lines;
    std::string End;
};

void PrintTo(const KindCase &c, std::ostream *os) {
    *os << c.Name;
}

class DropFileKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(DropFileKind, SameCallerSameStatusBarSameSignature) {
    const KindCase &c = GetParam();
    DoorRun door;
    WriteFileBytes(door.DropDir + "/" + c.FileName, Joined(c.Lines, c.End));
    door.Start();
    SignTheWall(door);
}

std::vector<KindCase> KindCases() {
    struct Kind {
        std::string Name, File;
        std::vector<std::string> Lines;
    } kinds[] = {
        {"Dorinfo1", "DORINFO1.DEF", DorinfoLines},
        {"DorinfoOfNode3", "dorinfo3.def", DorinfoLines},
        // The port is the test's socket pair (BRIMLET_COM1 wins over the handle).
        {"Door32", "DOOR32.SYS", Door32Lines("2", std::to_string(DoorLineFd(1)))},
        {"DoorSys", "DOOR.SYS", DoorSysLines()},
        {"DoorSysWithoutPassword", "door.sys", DoorSysLines(false)},
    };
    struct End {
        std::string Name, Bytes;
    } ends[] = {{"CrLf", "\r\n"}, {"Lf", "\n"}, {"Cr", "\r"}};
    std::vector<KindCase> cases;
    for (const Kind &k : kinds)
        for (const End &e : ends)
            cases.push_back({k.Name + e.Name, k.File, k.Lines, e.Bytes});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(DropFiles, DropFileKind, ::testing::ValuesIn(KindCases()),
                         [](const auto &info) { return info.param.Name; });

TEST(DropFiles, ACtrlZEndsEveryKind) {
    // Whatever follows a Ctrl-Z is never read, in any kind of file.
    for (auto [name, lines] :
         {std::pair{"DORINFO1.DEF", DorinfoLines}, std::pair{"DOOR32.SYS", Door32Lines("2", "100")},
          std::pair{"DOOR.SYS", DoorSysLines()}}) {
        SCOPED_TRACE(name);
        DoorRun door;
        WriteFileBytes(door.DropDir + "/" + name, Joined(lines, "\n") + "\x1a" + "JUNK\nJUNK\n");
        door.Start();
        SignTheWall(door);
    }
}

TEST(DropFiles, ArgumentOneMayNameTheFileItself) {
    // The node's file is named, in any case; the others in the folder are not read.
    DoorRun door;
    WriteFileBytes(door.DropDir + "/DORINFO1.DEF", "decoy\r\n");
    WriteFileBytes(door.DropDir + "/door32.sys", Joined(Door32Lines("2", "100"), "\r\n"));
    door.StartWithArgs({door.DropDir + "/DOOR32.SYS", door.WallDir});
    SignTheWall(door);
}

TEST(DropFiles, Door32SocketHandleIsTheCallersTelnetConnection) {
    // Without BRIMLET_COM1, comm type 2 wires COM1 to the inherited socket
    // the handle names, speaking telnet: the door opens with its option
    // requests, then shows the wall.
    DoorRun door;
    WriteFileBytes(door.DropDir + "/DOOR32.SYS",
                   Joined(Door32Lines("2", std::to_string(DoorLineFd(1))), "\r\n"));
    DoorRunOptions options;
    options.UnsetEnv = {"BRIMLET_COM1"};
    door.Start(options);
    SignTheWall(door);
    EXPECT_EQ(door.Received()[0], '\xff');
}

TEST(DropFiles, Door32LocalAndSerialTypes) {
    {
        // Comm type 0 and no line there for a caller: the sysop at the local
        // keyboard; nothing reaches any port.
        DoorRun door;
        std::vector<std::string> lines = Door32Lines("0", "0");
        lines[8] = "0"; // no time: the session ends at its first key wait
        WriteFileBytes(door.DropDir + "/DOOR32.SYS", Joined(lines, "\r\n"));
        DoorRunOptions options;
        options.UnsetEnv = {"BRIMLET_COM1"};
        door.Start(options);
        EXPECT_EQ(door.WaitExit(), 0);
        for (int port = 1; port <= 4; port++)
            EXPECT_EQ(door.ReceivedOn(port), "") << port;
        Screen s = door.Snapshot();
        ASSERT_TRUE(s.Valid());
        EXPECT_EQ(s.Text(25, 43, 52), "Com Port 0") << s.Dump();
        EXPECT_EQ(s.Text(25, 60, 64), "Local") << s.Dump();
    }
    {
        // Comm type 0 with BRIMLET_COM1 set: the setting wins, and the
        // caller on COM1 gets the session (Linux BBSes write 0 for callers).
        DoorRun door;
        WriteFileBytes(door.DropDir + "/DOOR32.SYS", Joined(Door32Lines("0", "0"), "\r\n"));
        door.Start();
        ASSERT_TRUE(WaitMenu(door));
        Screen s = door.WaitForScreen([](const Screen &s) { return s.Char(52, 25) == '1'; });
        EXPECT_EQ(s.Text(25, 43, 52), "Com Port 1") << s.Dump();
        EXPECT_EQ(s.Text(25, 60, 64), "38400") << s.Dump();
        door.Send("q");
        EXPECT_EQ(door.WaitExit(), 0);
    }
    {
        // Comm type 1: the handle is the serial port's number.
        DoorRun door;
        WriteFileBytes(door.DropDir + "/DOOR32.SYS", Joined(Door32Lines("1", "3"), "\r\n"));
        door.CallerPort = 3;
        door.Start();
        ASSERT_TRUE(WaitMenu(door));
        Screen s = door.WaitForScreen([](const Screen &s) { return s.Char(52, 25) == '3'; });
        EXPECT_EQ(s.Text(25, 43, 52), "Com Port 3") << s.Dump();
        door.Send("q");
        EXPECT_EQ(door.WaitExit(), 0);
        EXPECT_EQ(door.ReceivedOn(1), "");
    }
}

// Every stop before or instead of a session: its one line on stderr, its
// exit code, and nothing for the caller that a session would not have sent.
struct StopCase {
    std::string Name;
    std::function<void(DoorRun &)> Prepare;
    std::function<std::vector<std::string>(DoorRun &)> Args; // empty: the two folders
    std::vector<std::string> Unset;
    int Code;
    std::function<std::string(DoorRun &)> Line;
    bool SessionRuns = false; // the main screen is sent first, as it always was
};

void PrintTo(const StopCase &c, std::ostream *os) {
    *os << c.Name;
}

class Stop : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stop, OneLineOnStderrAndTheExitCode) {
    const StopCase &c = GetParam();
    DoorRun door;
    if (c.Prepare) c.Prepare(door);
    DoorRunOptions options;
    options.UnsetEnv = c.Unset;
    if (c.Args)
        door.StartWithArgs(c.Args(door), options);
    else
        door.Start(options);
    EXPECT_EQ(door.WaitExit(), c.Code);
    EXPECT_EQ(door.Diagnostics(), c.Line(door) + "\n");
    if (!c.SessionRuns) {
        for (int port = 1; port <= 4; port++)
            EXPECT_EQ(door.ReceivedOn(port), "") << port;
        EXPECT_FALSE(std::filesystem::exists(door.WallFilePath()));
    }
}

std::vector<StopCase> StopCases() {
    auto write = [](const std::string &name, const std::string &content) {
        return [=](DoorRun &d) { WriteFileBytes(d.DropDir + "/" + name, content); };
    };
    auto dorinfoWith = [](int line, const std::string &value) {
        std::vector<std::string> lines = DorinfoLines;
        lines[size_t(line - 1)] = value;
        return Joined(lines, "\r\n");
    };
    std::vector<std::string> unclear = DoorSysLines();
    for (int n : {16, 17, 18, 19})
        unclear[size_t(n - 1)] = "?";
    return {
        {"NoDropFile",
         nullptr,
         nullptr,
         {},
         0,
         [](DoorRun &d) {
             return "brimlet: no drop file in " + d.DropDir +
                    ": tried DORINFO1.DEF, DORINFO<n>.DEF, DOOR32.SYS and DOOR.SYS (any case)";
         }},
        {"NoSuchFolder",
         nullptr,
         [](DoorRun &d) {
             return std::vector<std::string>{d.Root + "/nowhere", d.WallDir};
         },
         {},
         0,
         [](DoorRun &d) {
             return "brimlet: no drop file: " + d.Root + "/nowhere is neither a folder nor a file";
         }},
        {"UnknownKindNamed",
         write("USERINFO.TXT", "JOHN\r\n"),
         [](DoorRun &d) {
             return std::vector<std::string>{d.DropDir + "/USERINFO.TXT", d.WallDir};
         },
         {},
         0,
         [](DoorRun &d) {
             return "brimlet: " + d.DropDir +
                    "/USERINFO.TXT is not a drop file this door reads (DORINFO1.DEF, "
                    "DORINFO<n>.DEF, DOOR32.SYS or DOOR.SYS)";
         }},
        {"TwoNodeDorinfos",
         [](DoorRun &d) {
             WriteFileBytes(d.DropDir + "/DORINFO2.DEF", Joined(DorinfoLines, "\r\n"));
             WriteFileBytes(d.DropDir + "/DORINFO3.DEF", Joined(DorinfoLines, "\r\n"));
         },
         nullptr,
         {},
         0,
         [](DoorRun &d) {
             return "brimlet: " + d.DropDir +
                    " holds 2 DORINFO<n>.DEF files (DORINFO2.DEF, DORINFO3.DEF): name the "
                    "node's own as argument 1";
         }},
        {"Door32CommTypeUnknown",
         write("DOOR32.SYS", Joined(Door32Lines("7", "100"), "\r\n")),
         nullptr,
         {},
         0,
         [](DoorRun &d) {
             return "brimlet: " + d.DropDir +
                    "/DOOR32.SYS line 1: comm type \"7\" is not 0 (local), 1 (serial) or 2 "
                    "(telnet)";
         }},
        {"DoorSysNotAPort",
         write("DOOR.SYS", Joined({"JOHN SMITH", "38400"}, "\r\n")),
         nullptr,
         {},
         0,
         [](DoorRun &d) {
             return "brimlet: " + d.DropDir +
                    "/DOOR.SYS line 1: \"JOHN SMITH\" is not a port (COM0: to COM99:)";
         }},
        {"DoorSysPasswordLineUnclear",
         write("DOOR.SYS", Joined(unclear, "\r\n")),
         nullptr,
         {},
         0,
         [](DoorRun &d) {
             return "brimlet: " + d.DropDir +
                    "/DOOR.SYS: cannot tell whether line 14 is the password (lines 16-19 fit "
                    "neither layout)";
         }},
        // A port no setting wires, with no live stdin and no usable default
        // device: refused before anything is sent (DoorRun's stdin is
        // /dev/null, its stdout a file, and COM5 has no default device).
        {"PortBeyondCom4",
         write("DORINFO1.DEF", dorinfoWith(4, "COM5")),
         nullptr,
         {},
         2,
         [](DoorRun &d) {
             return "brimlet: " + d.DropDir +
                    "/DORINFO1.DEF line 4 names COM5, which is not wired: stdin and stdout are "
                    "not a terminal, socket or pipe, and only COM1 to COM4 have settings";
         }},
        {"PortBeyondCom99",
         write("DORINFO1.DEF", dorinfoWith(4, "COM100")),
         nullptr,
         {},
         2,
         [](DoorRun &d) {
             return "brimlet: " + d.DropDir +
                    "/DORINFO1.DEF line 4 names COM100, which is not wired: only COM1 to COM99 "
                    "exist";
         }},
        {"Door32SerialPortTwelve",
         write("DOOR32.SYS", Joined(Door32Lines("1", "12"), "\r\n")),
         nullptr,
         {},
         2,
         [](DoorRun &d) {
             return "brimlet: " + d.DropDir +
                    "/DOOR32.SYS line 1 names COM12, which is not wired: stdin and stdout are "
                    "not a terminal, socket or pipe, and only COM1 to COM4 have settings";
         }},
        {"NoTimeLeft",
         write("DORINFO1.DEF", dorinfoWith(12, "0")),
         nullptr,
         {},
         0,
         [](DoorRun &d) {
             return "brimlet: " + d.DropDir +
                    "/DORINFO1.DEF line 12 gives no time: the time limit is 0 minutes";
         },
         true},
        {"WallFolderMissing",
         write("DORINFO1.DEF", Joined(DorinfoLines, "\r\n")),
         [](DoorRun &d) {
             return std::vector<std::string>{d.DropDir, d.Root + "/nowall"};
         },
         {},
         3,
         [](DoorRun &d) {
             return "brimlet: Error creating " + d.Root +
                    "/nowall\\brimlet.his: DOS error 3 (path not found)";
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(DropFiles, Stop, ::testing::ValuesIn(StopCases()),
                         [](const auto &info) { return info.param.Name; });

// Set-ups of Linux BBSes over socket pairs, one per BBS: the drop file that
// BBS writes, where it writes it, and the door started the way that BBS
// starts it. The recipes the sysop's guide shows are checked from their own files
// in tests/test_recipes_e2e.cpp.
struct BbsCase {
    std::string Name;
    std::string DropPath; // under the run's root
    std::string DropText;
    std::string Script; // a script the BBS runs (ROOT and WALL replaced); empty: none
    std::function<std::vector<std::string>(DoorRun &, const std::string &drop)> Args;
    DoorRunOptions Options;
    bool Telnet; // the door speaks telnet on the inherited socket
};

void PrintTo(const BbsCase &c, std::ostream *os) {
    *os << c.Name;
}

class BbsSetUp : public ::testing::TestWithParam<BbsCase> {};

TEST_P(BbsSetUp, TheCallerSignsTheWall) {
    const BbsCase &c = GetParam();
    DoorRun door;
    std::string drop = door.Root + c.DropPath;
    std::filesystem::create_directories(std::filesystem::path(drop).parent_path());
    WriteFileBytes(drop, c.DropText);
    if (!c.Script.empty()) {
        std::string script = c.Script;
        for (auto [from, to] : {std::pair{std::string("ROOT"), door.Root},
                                std::pair{std::string("WALL"), door.WallDir}})
            for (size_t at; (at = script.find(from)) != std::string::npos;)
                script.replace(at, from.size(), to);
        WriteFileBytes(door.Root + "/door.sh", script);
    }
    door.StartWithArgs(c.Args(door, drop), c.Options);
    SignTheWall(door);
    EXPECT_EQ(door.Received()[0] == '\xff', c.Telnet);
}

std::vector<BbsCase> BbsCases() {
    std::string socket = std::to_string(DoorLineFd(1));
    DoorRunOptions stdio;
    stdio.StdioPort = 1;
    stdio.UnsetEnv = {"BRIMLET_COM1"};
    DoorRunOptions inherited;
    inherited.UnsetEnv = {"BRIMLET_COM1"};
    DoorRunOptions shell = inherited;
    shell.Program = "/bin/sh";
    DoorRunOptions shellStdio = stdio;
    shellStdio.Program = "/bin/sh";
    DoorRunOptions env = stdio;
    env.Program = "/usr/bin/env";
    DoorRunOptions enigma = stdio;
    enigma.ExtraEnv = {"BRIMLET_COM1=stdio"};
    auto door32 = [](const std::string &type, const std::string &handle) {
        return Joined(Door32Lines(type, handle), "\r\n");
    };
    auto script = [](DoorRun &d, const std::vector<std::string> &bbsArgs) {
        std::vector<std::string> args{d.Root + "/door.sh"};
        args.insert(args.end(), bbsArgs.begin(), bbsArgs.end());
        return args;
    };
    return {
        // Synchronet: a native door, I/O method Standard (the BBS keeps the
        // telnet layer), drop file DOOR32.SYS in the node folder, command line
        // "env BRIMLET_COM1=stdio /usr/bin/brimlet %f /sbbs/xtrn/brimlet".
        {"Synchronet", "/sbbs/node1/DOOR32.SYS", door32("2", "1234"), "",
         [](DoorRun &d, const std::string &drop) {
             return std::vector<std::string>{"BRIMLET_COM1=stdio", BRIMLET_BINARY, drop, d.WallDir};
         },
         env, false},
        // Mystic on Linux: every drop file in the node's temp folder, the
        // command line run through /bin/sh on the caller's stdio.
        {"Mystic", "/mystic/temp1/DORINFO1.DEF", Joined(DorinfoLines, "\r\n"), "",
         [](DoorRun &d, const std::string &drop) {
             WriteFileBytes(d.Root + "/mystic/temp1/DOOR32.SYS",
                            Joined(Door32Lines("2", "9"), "\r\n"));
             WriteFileBytes(d.Root + "/mystic/temp1/DOOR.SYS", Joined(DoorSysLines(), "\r\n"));
             std::string folder = std::filesystem::path(drop).parent_path();
             return std::vector<std::string>{"-c",
                                             "BRIMLET_COM1=stdio exec \"$BRIMLET_TEST_DOOR\" " +
                                                 folder + " " + d.WallDir};
         },
         shellStdio, false},
        // ENiGMA½: the abracadabra module, dropFileType DOOR32, io stdio,
        // args ["{dropFilePath}", WALL], env { BRIMLET_COM1: "stdio" }.
        {"Enigma", "/enigma-bbs/drop/node1/DOOR32.SYS", door32("2", "0"), "",
         [](DoorRun &d, const std::string &drop) {
             return std::vector<std::string>{drop, d.WallDir};
         },
         enigma, false},
        // WWIV: a chain run with the caller's socket (%H) kept open, command
        // line "/usr/bin/brimlet %E /wwiv/chains/brimlet".
        {"Wwiv", "/wwiv/e/1/temp/door32.sys", door32("2", socket), "",
         [](DoorRun &d, const std::string &drop) {
             return std::vector<std::string>{drop, d.WallDir};
         },
         inherited, true},
        // Talisman: RUNDOOR runs a script with the node and the socket; the
        // socket is also line 2 of temp/NODE/door32.sys.
        {"Talisman", "/talisman/temp/1/door32.sys", door32("2", socket),
         "exec \"$BRIMLET_TEST_DOOR\" ROOT/talisman/temp/$1/door32.sys WALL\n",
         [=](DoorRun &d, const std::string &) {
             return script(d, {"1", socket});
         },
         shell, true},
        // Magicka, Stdio = true: a script with the node and the socket;
        // DOOR.SYS in nodeN.
        {"MagickaStdio", "/magicka/node1/door.sys", Joined(DoorSysLines(), "\r\n"),
         "BRIMLET_COM1=stdio exec \"$BRIMLET_TEST_DOOR\" ROOT/magicka/node$1/door.sys WALL\n",
         [=](DoorRun &d, const std::string &) {
             return script(d, {"1", socket});
         },
         shellStdio, false},
        // Magicka, Stdio = false: the socket (argument 2) is inherited, raw telnet.
        {"MagickaSocket", "/magicka/node1/door.sys", Joined(DoorSysLines(), "\r\n"),
         "BRIMLET_COM1=\"fd:$2,telnet\" exec \"$BRIMLET_TEST_DOOR\" ROOT/magicka/node$1/door.sys "
         "WALL\n",
         [=](DoorRun &d, const std::string &) {
             return script(d, {"1", socket});
         },
         shell, true},
    };
}

INSTANTIATE_TEST_SUITE_P(DropFiles, BbsSetUp, ::testing::ValuesIn(BbsCases()),
                         [](const auto &info) { return info.param.Name; });

} // namespace
