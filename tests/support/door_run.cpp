/*
 * Runs a door as a child process in a temporary folder, with socket pairs as its four serial lines
 * and, on request, a pseudo-terminal. The test's thread writes to the caller's line, while a
 * reader thread gathers what the door sends into buffers guarded by mutex_ and wakes the waiting
 * calls. Screens come by another path: the door's snapshot file is read again and again until it
 * fits. Input files are written before the start, one object serves one start, and the destructor
 * kills a door still running, ends the reader and removes the folder.
 */
#include "tests/support/door_run.h"
#include "tests/support/door_launch.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

namespace {

// The descriptor numbers the door inherits for COM1-COM4.
constexpr int ChildLineFd = DoorLineFd(1);

void WriteFileOrThrow(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

} // namespace

// A file that cannot be opened gives an empty string, the same as an empty file, so callers can
// poll for a file the door has not written yet.
std::string ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFileBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Rows and columns count from 1 and last is included. The cell bytes are passed on unconverted,
// and without a valid snapshot the text is empty.
std::string Screen::Text(int row, int first, int last) const {
    std::string s;
    if (!Valid()) return s;
    for (int col = first; col <= last; col++)
        s.push_back(char(Char(col, row)));
    return s;
}

bool Screen::AllAttr(int row, int first, int last, uint8_t attr) const {
    if (!Valid()) return false;
    for (int col = first; col <= last; col++)
        if (Attr(col, row) != attr) return false;
    return true;
}

std::string Screen::Dump() const {
    if (!Valid()) return "(no snapshot)\n";
    std::string s;
    for (int row = 1; row <= 25; row++) {
        char label[8];
        snprintf(label, sizeof label, "%2d|", row);
        s += label;
        for (int col = 1; col <= 80; col++) {
            uint8_t c = Char(col, row);
            // Each cell becomes exactly one character, so columns stay aligned: 0 shows as a
            // space, and control or high bytes as #.
            s.push_back(c >= 32 && c < 127 ? char(c) : (c == 0 ? ' ' : '#'));
        }
        s += "|\n";
    }
    return s;
}

DoorRun::DoorRun() {
    char dir[] = "/tmp/brimlet-e2e-XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
    Root = dir;
    DropDir = Root + "/drop";
    WallDir = Root + "/wall";
    SnapshotPath = Root + "/screen.bin";
    std::filesystem::create_directory(DropDir);
    std::filesystem::create_directory(WallDir);
    lastByte_ = std::chrono::steady_clock::now();
}

// The order matters: the reader polls lines_, terminal_ and wakePipe_, so it is joined before they
// are closed. The exited_ test keeps the kill away from a process id that was already reaped and
// may belong to another process.
DoorRun::~DoorRun() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) {
        stopReader_ = true;
        // The byte ends the reader's poll at once. Should the write fail, the reader still sees
        // stopReader_ when its 200 ms poll runs out.
        if (write(wakePipe_[1], "x", 1) < 0) {
        }
        reader_.join();
    }
    for (int &fd : lines_)
        if (fd >= 0) close(fd);
    for (int fd : wakePipe_)
        if (fd >= 0) close(fd);
    if (terminal_ >= 0) close(terminal_);
    // With ec, a failed removal is reported there instead of thrown, which would end the program
    // from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(Root, ec);
}

// Writes the fields in the order of the array, one per CRLF line, then takes CallerPort from the
// fourth character of Port: COM2 gives '2' - '0' = 2. Any other digit or a shorter name leaves
// CallerPort as it was, as does WriteDropFileRaw used directly.
void DoorRun::WriteDropFile(const DropFile &d) {
    const std::string lines[] = {d.BbsName, d.SysopFirstName, d.SysopLastName, d.Port,
                                 d.Speed,   d.Line6,          d.FirstName,     d.LastName,
                                 d.City,    d.Graphics,       d.Security,      d.TimeLeft};
    std::string content;
    for (const std::string &line : lines)
        content += line + "\r\n";
    WriteDropFileRaw(content);
    // The caller's line is the port the drop file names (COM0: none).
    if (d.Port.size() >= 4 && d.Port[3] >= '1' && d.Port[3] <= '4') CallerPort = d.Port[3] - '0';
}

void DoorRun::WriteDropFileRaw(const std::string &content) {
    WriteFileOrThrow(DropDir + "/DORINFO1.DEF", content);
}

std::string DoorRun::WallFilePath() const {
    return WallDir + "/brimlet.his";
}

void DoorRun::WriteWallFile(const std::string &content) {
    WriteFileOrThrow(WallFilePath(), content);
}

void DoorRun::WriteWallLines(const std::vector<std::string> &lines) {
    std::string content;
    for (const std::string &line : lines)
        content += line + "\r\n";
    WriteWallFile(content);
}

std::string DoorRun::ReadWallFile() const {
    return ReadFileBytes(WallFilePath());
}

void DoorRun::Start(const DoorRunOptions &options) {
    StartWithArgs({DropDir, WallDir}, options);
}

void DoorRun::StartWithArgs(const std::vector<std::string> &args, const DoorRunOptions &options) {
    // pid_ keeps its value after the door exits, so a finished run cannot be started again either.
    if (pid_ > 0) throw std::runtime_error("DoorRun started twice");
    int childEnds[4];
    for (int i = 0; i < 4; i++) {
        int sv[2];
        // Both ends are close-on-exec, so other programs the test starts do not hold a line open.
        // LaunchDoor's dup2 clears the flag on the door's copies.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            throw std::runtime_error("socketpair failed");
        lines_[i] = sv[0];
        childEnds[i] = sv[1];
    }
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    DoorLaunch launch;
    launch.Argv = options.Wrapper;
    launch.Argv.push_back(options.Program.empty() ? BRIMLET_BINARY : options.Program);
    launch.Argv.insert(launch.Argv.end(), args.begin(), args.end());
    std::vector<std::string> &env = launch.Env;
    env = HostEnvironment(); // the test decides every BRIMLET_ setting
    for (int i = 0; i < 4; i++)
        env.push_back("BRIMLET_COM" + std::to_string(i + 1) +
                      "=fd:" + std::to_string(ChildLineFd + i));
    env.push_back("BRIMLET_SNAPSHOT=" + SnapshotPath);
    env.push_back("BRIMLET_SPEAKER=" + options.Speaker);
    if (options.Terminal) {
        std::erase_if(env, [](const std::string &x) { return x.rfind("TERM=", 0) == 0; });
        env.push_back("TERM=xterm");
    }
    env.push_back(std::string("BRIMLET_TEST_DOOR=") + BRIMLET_BINARY);
    // Removal comes after the defaults above, so a test can unset those too, and before ExtraEnv,
    // so a name in both lists ends up set. Matching includes the '=': unsetting TERM leaves
    // TERMINFO alone.
    for (const std::string &name : options.UnsetEnv)
        std::erase_if(env, [&](const std::string &x) { return x.rfind(name + "=", 0) == 0; });
    for (const std::string &e : options.ExtraEnv)
        SetEnvEntry(env, e);

    int ptySlave = -1;
    if (options.Terminal) {
        winsize size{};
        size.ws_row = 25;
        size.ws_col = 80;
        if (openpty(&terminal_, &ptySlave, nullptr, nullptr, &size) != 0)
            throw std::runtime_error("openpty failed");
        fcntl(terminal_, F_SETFD, FD_CLOEXEC);
        fcntl(ptySlave, F_SETFD, FD_CLOEXEC);
    }
    launch.Terminal = ptySlave >= 0 ? ptySlave : options.TerminalFd;
    std::string diagPath = Root + "/diagnostics.txt";
    int diag = open(diagPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (launch.Terminal < 0) launch.Stdout = launch.Stderr = diag;
    for (int i = 0; i < 4; i++)
        launch.Fds.push_back({ChildLineFd + i, childEnds[i]});
    // LaunchDoor applies these after the terminal, so the line replaces the terminal as stdin and
    // stdout. The door still gets the same line at its fixed number.
    if (options.StdioPort >= 1 && options.StdioPort <= 4)
        launch.Stdin = launch.Stdout = childEnds[options.StdioPort - 1];

    pid_ = LaunchDoor(launch);
    // The test must drop its copies of the door's ends; otherwise the reader would never see end
    // of stream when the door exits.
    for (int fd : childEnds)
        close(fd);
    close(diag);
    // Set before the thread starts, so no lock is needed, and WaitQuiet counts from the launch
    // rather than from the constructor.
    lastByte_ = std::chrono::steady_clock::now();
    reader_ = std::thread([this] { Reader(); });
}

void DoorRun::Reader() {
    bool open[4] = {true, true, true, true};
    bool terminalOpen = terminal_ >= 0;
    for (;;) {
        pollfd fds[6];
        // Tells what each poll entry is: 0-3 a line, 4 the terminal, -1 the wake pipe. Six entries
        // cover them all.
        int map[6];
        int n = 0;
        for (int i = 0; i < 4; i++) {
            // A line that has ended is left out; poll would otherwise report its hang-up at once
            // on every round and the loop would spin.
            if (!open[i]) continue;
            fds[n] = pollfd{lines_[i], POLLIN, 0};
            map[n++] = i;
        }
        if (terminalOpen) {
            fds[n] = pollfd{terminal_, POLLIN, 0};
            map[n++] = 4;
        }
        fds[n] = pollfd{wakePipe_[0], POLLIN, 0};
        map[n++] = -1;
        // After an interrupted poll the loop below finds every revents still 0 and reads nothing.
        if (poll(fds, n, 200) < 0 && errno != EINTR) return;
        if (stopReader_) return;
        for (int k = 0; k < n; k++) {
            if (map[k] < 0 || fds[k].revents == 0) continue;
            char buf[4096];
            ssize_t got = read(fds[k].fd, buf, sizeof buf);
            if (got <= 0) {
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (map[k] == 4)
                    terminalOpen = false; // EIO once the door has closed its side
                else
                    open[map[k]] = false;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Terminal output neither updates lastByte_ nor notifies, so WaitFor and WaitQuiet
            // react to the serial lines alone.
            if (map[k] == 4) {
                terminalOutput_.append(buf, size_t(got));
                continue;
            }
            received_[map[k]].append(buf, size_t(got));
            lastByte_ = std::chrono::steady_clock::now();
            changed_.notify_all();
        }
    }
}

// A write may take only part: if 4 of 10 bytes go, the next one offers the 6 from offset 4.
void DoorRun::Send(const std::string &bytes) {
    int fd = lines_[CallerPort - 1];
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return; // the door is gone
        }
        done += size_t(n);
    }
}

void DoorRun::SendToTerminal(const std::string &bytes) {
    // terminal_ is set only by options.Terminal; a run given TerminalFd throws here too.
    if (terminal_ < 0) throw std::runtime_error("the door has no terminal");
    if (write(terminal_, bytes.data(), bytes.size()) < 0) {
    }
}

std::string DoorRun::TerminalOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return terminalOutput_;
}

void DoorRun::HangUp() {
    // Shutdown ends the line in both directions but keeps the descriptor open, so its number
    // cannot be reused while the reader polls it. Bytes already gathered remain in received_.
    shutdown(lines_[CallerPort - 1], SHUT_RDWR);
}

std::string DoorRun::Received() const {
    return ReceivedOn(CallerPort);
}

std::string DoorRun::ReceivedOn(int port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_[port - 1];
}

// Searches everything received since offset from, so a marker that came before the call, or was
// split between two reads, is found. foundAt_ changes only on success.
bool DoorRun::WaitFor(const std::string &marker, Millis timeout, size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::string &stream = received_[CallerPort - 1];
    bool found = changed_.wait_for(lock, timeout, [&] {
        size_t at = stream.size() > from ? stream.find(marker, from) : std::string::npos;
        if (at == std::string::npos) return false;
        foundAt_ = at;
        return true;
    });
    return found;
}

// Quiet is measured from the last byte on any of the four lines, even one before the call: with
// quiet at 200 ms and the last byte 250 ms ago, it returns true at once.
bool DoorRun::WaitQuiet(Millis quiet, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (now - lastByte_ >= quiet) return true;
        }
        if (now >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}

Screen DoorRun::Snapshot() const {
    Screen s;
    std::string bytes = ReadFileBytes(SnapshotPath);
    // 80 x 25 cells of two bytes make 4000; at any other size, such as a missing file, Cells stays
    // empty.
    if (bytes.size() == 4000) s.Cells.assign(bytes.begin(), bytes.end());
    return s;
}

// On timeout the last screen read is returned although it failed the test or is not valid, so the
// caller must check it again.
Screen DoorRun::WaitForScreen(const std::function<bool(const Screen &)> &test, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Screen s = Snapshot();
        if (s.Valid() && test(s)) return s;
        if (std::chrono::steady_clock::now() >= deadline) return s;
        std::this_thread::sleep_for(10ms);
    }
}

bool DoorRun::Running() {
    if (pid_ <= 0 || exited_) return false;
    int status = 0;
    // Reaps the door once it has ended, so the status is saved here for WaitExit. Death by a
    // signal is stored as -1.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    return true;
}

// A door still running at the timeout is killed and gives -1, the same value as a death by signal.
// Later calls return the saved code but overwrite lastExitWait_.
int DoorRun::WaitExit(Millis timeout) {
    auto start = std::chrono::steady_clock::now();
    while (Running()) {
        if (std::chrono::steady_clock::now() - start >= timeout) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            exited_ = true;
            exitCode_ = -1;
            break;
        }
        std::this_thread::sleep_for(2ms);
    }
    lastExitWait_ = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
    return exitCode_;
}

// Holds the door's stderr, and its stdout unless StdioPort moved it to a line; with a terminal the
// file stays empty.
std::string DoorRun::Diagnostics() const {
    return ReadFileBytes(Root + "/diagnostics.txt");
}

} // namespace TestSupport
