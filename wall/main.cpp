// The program's entry: the command line is checked before anything is
// wired, drawn or written, then the host machine is started and the door runs.
#include "platform/host/host_machine.h"
#include "wall/wall_main.h"
#include <cstdio>
#include <cstring>
#include <string>

#ifndef BRIMLET_VERSION
// Used only when the build defines no BRIMLET_VERSION of its own; such a definition must be a
// quoted string, since main prints it with %s.
#define BRIMLET_VERSION "1.0"
#endif

namespace {

// Goes to stdout when asked for and to stderr after a bad command line. It is written with fputs,
// not as a printf format, so a percent sign in it needs no doubling.
const char Usage[] =
    "Usage: brimlet DROP WALL-FOLDER\n"
    "A wall of one-liners for the caller a BBS hands over.\n"
    "\n"
    "  DROP         the folder of the drop file the BBS wrote (DORINFO1.DEF,\n"
    "               DORINFO<n>.DEF, DOOR32.SYS or DOOR.SYS, found in that order),\n"
    "               or the drop file itself\n"
    "  WALL-FOLDER  the folder of the wall file brimlet.his (nodes may share it)\n"
    "\n"
    "  --com1=VALUE the caller's line on COM1 (also --com2 to --com4): the values\n"
    "               of BRIMLET_COM1, which this option overrides\n"
    "  -h, --help   show this text and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "The caller's line and the sysop's screen are wired in the environment:\n"
    "  BRIMLET_COM1 to BRIMLET_COM4  where each port leads (stdio, fd:N,\n"
    "                    tcp:HOST:PORT or a tty device; ,telnet ,utf8 ,detect)\n"
    "  BRIMLET_LOCAL     the sysop's screen: auto, off or a tty device\n"
    "  BRIMLET_SNAPSHOT  a file that holds the local screen's 4,000 bytes\n"
    "  BRIMLET_SPY       DIR/NAME: the local screen published for brimlet-spy\n"
    "  BRIMLET_SPEAKER   auto, off or wav:PATH\n"
    "  BRIMLET_LOG       a file every stop line is appended to\n"
    "With none set, the caller is on stdin and stdout when they are a terminal,\n"
    "socket or pipe. The wall folder's brimlet.cfg sets the bulletins and the\n"
    "guard, its brimlet.ftn echomail.\n"
    "Exit codes: 0 session over (or no drop file), 2 bad command line or setting, or\n"
    "no line that can be the caller's, 3, 5, 101 and other DOS error numbers when\n"
    "the wall file fails, 255 the sysop's Ctrl-C before any music.\n"
    "See brimlet(1) and /usr/share/doc/brimlet/guide.md.\n";

// A lone "-" counts as a name, not an option. For an empty argument the first comparison already
// fails, so arg[1] is not read past the end.
bool IsOption(const char *arg) {
    return arg[0] == '-' && arg[1] != '\0';
}

} // namespace

int main(int argc, char **argv) {
    // --com1=VALUE .. --com4=VALUE wire the caller's line, as BRIMLET_COM1..4 do.
    std::string lineError;
    // Has to come before the checks below, which would refuse a --com1=VALUE still standing in
    // argv[1] or argv[2] as an unknown option.
    if (!Platform::Host::TakeLineOptions(argc, argv, lineError)) {
        fprintf(stderr, "brimlet: %s\n", lineError.c_str());
        fputs(Usage, stderr);
        return 2;
    }
    // Runs before the argument count is judged, so "brimlet --help" alone works. A --help in third
    // place or later is not noticed.
    for (int i = 1; i < argc && i <= 2; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(Usage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("brimlet %s\n", BRIMLET_VERSION);
            return 0;
        }
    }
    // Both folders are needed, and neither may be empty: an empty name would
    // put the wall (or look for the drop file) in the root of the file system.
    bool bad = argc < 3 || argv[1][0] == '\0' || argv[2][0] == '\0' || IsOption(argv[1]) ||
               IsOption(argv[2]);
    // The argc test stands first in bad, so argv[1] and argv[2] are read only when both exist.
    // Arguments after the second do not make the line bad.
    if (bad) {
        // argc is tested again because bad may mean too few arguments: "brimlet --foo" gets the
        // "needs two arguments" message, "brimlet --foo wall" the unknown option one.
        if (argc >= 3 && (IsOption(argv[1]) || IsOption(argv[2])))
            fprintf(stderr, "brimlet: unknown option %s\n", IsOption(argv[1]) ? argv[1] : argv[2]);
        else if (argc >= 3)
            fprintf(stderr, "brimlet: the %s argument is empty\n",
                    argv[1][0] == '\0' ? "drop file" : "wall folder");
        else
            fprintf(stderr, "brimlet: needs two arguments, the drop file's folder and the wall "
                            "folder\n");
        fputs(Usage, stderr);
        return 2;
    }
    Platform::Host::StartHostMachine(argc, argv);
    // Does not return: the session ends in Platform::Pc::Halt, which sets the exit code, 0 after
    // the closing credits.
    WallMain::RunDoor();
}
