// DoorRun: runs the built door (BRIMLET_BINARY) as a BBS would, for
// end-to-end tests.
//
// A DoorRun owns a temporary folder with a drop folder (drop/) and a wall
// folder (wall/) in it. Start() launches the door with those two folders as
// its arguments (or any arguments given), with:
//   - all four serial ports wired to socket pairs: BRIMLET_COMn=fd:N, so the
//     test holds the other end of every port. The caller's line is the port
//     the drop file names; bytes the door sends on any port are collected;
//   - BRIMLET_SNAPSHOT pointing into the temporary folder, so the 80x25 local
//     screen can be read back (Snapshot(), WaitForScreen());
//   - BRIMLET_SPEAKER=off (or what the options say);
//   - stdin from /dev/null and stdout/stderr into a file (Diagnostics()), so
//     the door runs headless unless a test gives it a terminal.
//
// Typical use:
//   TestSupport::DoorRun door;
//   door.WriteDropFile({});               // JOHN SMITH on COM1
//   door.Start();
//   ASSERT_TRUE(door.WaitFor("\x1b[24;1H"));
//   door.Send("q");
//   EXPECT_EQ(door.WaitExit(), 0);
//
// Every wait takes a timeout and returns false (or -1) when it runs out, so a
// hung door fails a test instead of hanging it. The destructor kills a door
// still running and removes the temporary folder.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace TestSupport {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// The twelve DORINFO1.DEF lines the door reads; written with CR LF.
struct DropFile {
    std::string BbsName = "TEST BBS";
    std::string SysopFirstName = "SYSOP";
    std::string SysopLastName = "NAME";
    std::string Port = "COM1"; // "COM0" makes the session local only
    std::string Speed = "38400 BAUD,N,8,1";
    std::string Line6 = "0";
    std::string FirstName = "JOHN";
    std::string LastName = "SMITH";
    std::string City = "SOMEWHERE";
    std::string Graphics = "1";
    std::string Security = "100";
    std::string TimeLeft = "45";
};

// One 80x25 local screen as the snapshot holds it: character then attribute,
// row 1 first. Rows and columns are 1-based.
struct Screen {
    std::vector<uint8_t> Cells; // 4,000 bytes, or empty when there was none
    bool Valid() const { return Cells.size() == 4000; }
    uint8_t Char(int col, int row) const { return Cells[((row - 1) * 80 + col - 1) * 2]; }
    uint8_t Attr(int col, int row) const { return Cells[((row - 1) * 80 + col - 1) * 2 + 1]; }
    // Characters of row from column first to last, inclusive (raw CP437 bytes).
    std::string Text(int row, int first = 1, int last = 80) const;
    // True when every cell from first to last of row has attribute attr.
    bool AllAttr(int row, int first, int last, uint8_t attr) const;
    // The whole screen as 25 lines, for failure messages.
    std::string Dump() const;
};

struct DoorRunOptions {
    std::string Speaker = "off";
    // Extra environment entries ("NAME=value"), added after the defaults so
    // they can override them.
    std::vector<std::string> ExtraEnv;
    // Give the door a sysop's terminal: a pseudo-terminal of 80x25 as its
    // stdin, stdout, stderr and controlling terminal (TERM=xterm unless
    // ExtraEnv says otherwise). The test types on it with SendToTerminal;
    // what the door draws there is collected (TerminalOutput). Without this
    // or TerminalFd the door runs headless.
    bool Terminal = false;
    // A command the door is started through, such as setpriv, prlimit or
    // strace: its words come before the door's path (the first one an
    // absolute path). It must end by running the door, so that the door's
    // exit code is its own.
    std::vector<std::string> Wrapper;
    // Or give it this descriptor (such as the slave of a pty the test drives
    // itself) as its stdin, stdout, stderr and controlling terminal; -1: none.
    int TerminalFd = -1;
    // Settings left out of the door's environment (such as "BRIMLET_COM1",
    // so that a drop file's descriptor wires the port).
    std::vector<std::string> UnsetEnv;
    // Run the door the way a BBS does: port n's line (1-4) as stdin and
    // stdout (0: not), and this program instead of the door itself (such as
    // "/bin/sh" for a BBS that runs a command line through the shell; the
    // door's path is in the environment as BRIMLET_TEST_DOOR).
    int StdioPort = 0;
    std::string Program;
};

// The descriptor number port n's line has in the door (for drop files and
// command lines that name it).
constexpr int DoorLineFd(int port) {
    return 99 + port;
}

class DoorRun {
  public:
    DoorRun();
    ~DoorRun();
    DoorRun(const DoorRun &) = delete;
    DoorRun &operator=(const DoorRun &) = delete;

    std::string Root;    // the temporary folder
    std::string DropDir; // Root + "/drop"
    std::string WallDir; // Root + "/wall"
    std::string SnapshotPath;

    // Writes DropDir/DORINFO1.DEF (upper case, as a DOS BBS leaves it).
    void WriteDropFile(const DropFile &drop);
    void WriteDropFileRaw(const std::string &content);
    std::string WallFilePath() const; // WallDir + "/brimlet.his"
    void WriteWallFile(const std::string &content);
    // Wall file of the given lines, each ended by CR LF.
    void WriteWallLines(const std::vector<std::string> &lines);
    std::string ReadWallFile() const; // empty when there is none

    // Starts the door with the arguments DropDir and WallDir.
    void Start(const DoorRunOptions &options = {});
    // Starts it with exactly these arguments (none, one, or odd paths).
    void StartWithArgs(const std::vector<std::string> &args, const DoorRunOptions &options = {});

    // The caller's line: which port (1-4) Send and Received use; 1 unless set.
    int CallerPort = 1;
    // Sends bytes as the caller typing them.
    void Send(const std::string &bytes);
    // The caller hangs up: the caller's end of the line is closed.
    void HangUp();
    // The sysop types on the local keyboard (only with options.Terminal).
    void SendToTerminal(const std::string &bytes);
    std::string TerminalOutput() const;
    // Every byte the door has sent on the caller's port (or on port n) so far.
    std::string Received() const;
    std::string ReceivedOn(int port) const;
    // Waits until the caller's stream holds marker at or after offset from.
    // Returns true when found. FoundAt() is the position of that marker.
    bool WaitFor(const std::string &marker, Millis timeout = 10000ms, size_t from = 0);
    size_t FoundAt() const { return foundAt_; }
    // Waits until the caller's stream has had no new byte for quiet.
    bool WaitQuiet(Millis quiet = 150ms, Millis timeout = 10000ms);

    // The last snapshot of the local screen (not valid when there is none).
    Screen Snapshot() const;
    // Waits until the snapshot satisfies test; returns it either way.
    Screen WaitForScreen(const std::function<bool(const Screen &)> &test, Millis timeout = 10000ms);

    bool Running();
    // The door's process id while it runs (for sending it a signal), else -1.
    pid_t Pid() const { return exited_ ? -1 : pid_; }
    // Waits for the door to end: its exit code, or -1 (and the door is killed)
    // on a time-out or when it ended by a signal.
    int WaitExit(Millis timeout = 10000ms);
    // How long the last WaitExit waited.
    Millis LastExitWait() const { return lastExitWait_; }
    // What the door wrote on stdout and stderr while headless (with a
    // terminal, that is TerminalOutput).
    std::string Diagnostics() const;

  private:
    void Reader();
    pid_t pid_ = -1;
    int exitCode_ = -1;
    bool exited_ = false;
    int lines_[4] = {-1, -1, -1, -1}; // the test's end of each port
    int terminal_ = -1;               // the pty master
    std::string terminalOutput_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_[4];
    std::chrono::steady_clock::time_point lastByte_;
    std::thread reader_;
    std::atomic<bool> stopReader_{false};
    int wakePipe_[2] = {-1, -1};
    size_t foundAt_ = 0;
    Millis lastExitWait_{0};
};

// Reads a whole file into a string (empty when it cannot be read).
std::string ReadFileBytes(const std::string &path);
// Writes bytes as the whole file at path (nothing is said when it fails).
void WriteFileBytes(const std::string &path, const std::string &bytes);

} // namespace TestSupport
