// Which descriptors and devices carry the caller, so that nothing meant for
// the sysop (stop lines, the local screen) goes there, and which default
// serial device may be taken as the caller's line.
//
// A line is known by what it is on the host: a terminal by its device
// number (whatever opened it: stdin, /dev/tty, the device's path), a socket,
// pipe or file by its inode. Until the drop file has told whether there is
// a caller, a stdin or stdout that is a terminal, socket or pipe may carry
// one, and counts as the caller's.
#include "platform/cp437/cp437.h"
#include "platform/host/host_machine.h"
#include "platform/pc/halt.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace Platform {

namespace {

struct LineId {
    bool Terminal; // a character device: Dev is its device number
    dev_t Dev;
    ino_t Ino;
};

constexpr int MaxLines = 2 * MaxSerialPorts;
LineId Lines[MaxLines];
int LineCount = 0;
bool Decided = false;

bool IdOf(int fd, LineId &id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    if (S_ISCHR(st.st_mode))
        id = {true, st.st_rdev, 0};
    else
        id = {false, st.st_dev, st.st_ino};
    return true;
}

bool Same(const LineId &a, const LineId &b) {
    return a.Terminal == b.Terminal && a.Dev == b.Dev && (a.Terminal || a.Ino == b.Ino);
}

bool IsLine(const LineId &id) {
    for (int i = 0; i < LineCount; i++)
        if (Same(Lines[i], id)) return true;
    return false;
}

// Until the caller is known, a live stdin or stdout may be the caller's.
bool MayCarryCaller(const LineId &id) {
    if (Decided) return false;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
        LineId std;
        if (IsLiveStream(fd) && IdOf(fd, std) && Same(std, id)) return true;
    }
    return false;
}

std::string ReadSmallFile(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return "";
    std::string text(buffer, size_t(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The device number a tty's sysfs entry gives ("4:64"), or false.
bool SysfsTtyDevice(const std::string &name, dev_t &dev) {
    std::string text = ReadSmallFile("/sys/class/tty/" + name + "/dev");
    unsigned maj = 0, min = 0;
    if (sscanf(text.c_str(), "%u:%u", &maj, &min) != 2) return false;
    dev = makedev(maj, min);
    return true;
}

// Whether dev is the system console: /dev/console itself, or a tty the
// kernel writes its console to (tty0 stands for the active virtual console).
bool IsSystemConsole(dev_t dev) {
    struct stat st;
    if (stat("/dev/console", &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == dev) return true;
    if (dev == makedev(5, 1)) return true;
    std::string active = ReadSmallFile("/sys/class/tty/console/active");
    size_t at = 0;
    while (at < active.size()) {
        size_t end = active.find(' ', at);
        if (end == std::string::npos) end = active.size();
        std::string name = active.substr(at, end - at);
        at = end + 1;
        if (name.empty()) continue;
        if (name == "tty0") {
            dev_t vt;
            std::string current = ReadSmallFile("/sys/class/tty/tty0/active");
            if (dev == makedev(4, 0)) return true;
            if (!current.empty() && SysfsTtyDevice(current, vt) && vt == dev) return true;
            continue;
        }
        dev_t console;
        if (SysfsTtyDevice(name, console) && console == dev) return true;
    }
    return false;
}

} // namespace

bool IsLiveStream(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    return S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) || isatty(fd);
}

bool IsOpenSocket(int fd) {
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

void NoteCallerLine(int fd) {
    LineId id;
    if (fd < 0 || !IdOf(fd, id) || IsLine(id) || LineCount == MaxLines) return;
    Lines[LineCount++] = id;
}

void NoteCallerKnown() {
    Decided = true;
}

void ForgetCallerLines() {
    LineCount = 0;
    Decided = false;
}

bool CarriesCaller(int fd) {
    LineId id;
    if (!IdOf(fd, id)) return false;
    return IsLine(id) || MayCarryCaller(id);
}

bool TerminalCarriesCaller(dev_t dev) {
    LineId id{true, dev, 0};
    return IsLine(id) || MayCarryCaller(id);
}

bool ControllingTerminal(dev_t &dev) {
    // Field 7 of /proc/self/stat, after the command name in parentheses.
    std::string stat = ReadSmallFile("/proc/self/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0;
    unsigned ttyNr = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d %d %d %u", &state, &ppid, &pgrp, &session,
               &ttyNr) != 5 ||
        ttyNr == 0)
        return false;
    dev = makedev((ttyNr >> 8) & 0xFFF, (ttyNr & 0xFF) | ((ttyNr >> 12) & 0xFFF00));
    return true;
}

bool UsableDefaultDevice(const std::string &path, std::string &why) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        why = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISCHR(st.st_mode)) {
        why = path + " is not a device";
        return false;
    }
    if (IsSystemConsole(st.st_rdev)) {
        why = path + " is the system console";
        return false;
    }
    // A UART the kernel found reports a type other than 0 (unknown); a name
    // with no UART behind it, a pty or anything else has none.
    char entry[64];
    snprintf(entry, sizeof entry, "/sys/dev/char/%u:%u/type", major(st.st_rdev), minor(st.st_rdev));
    std::string type = ReadSmallFile(entry);
    if (type.empty() || type == "0") {
        why = path + " is not a serial port";
        return false;
    }
    return true;
}

namespace {
// How long a stop line waits at most for a terminal on stderr to take it.
constexpr int StopLineWaitMs = 1000;

// A stop line for stderr. A terminal there may be one nobody reads (a BBS's
// pty in its socket mode): it is written through a non-blocking descriptor
// of our own and waited for a bounded time, so the door still ends.
void WriteToStderr(const std::string &text) {
    int fd = -1;
    if (isatty(STDERR_FILENO))
        fd = open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        ssize_t r = write(STDERR_FILENO, text.data(), text.size());
        (void)r;
        return;
    }
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = write(fd, text.data() + sent, text.size() - sent);
        if (n > 0) {
            sent += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= StopLineWaitMs) break;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, int(StopLineWaitMs - spent));
    }
    close(fd);
}
} // namespace

void ReportToSysop(const std::string &raw) {
    // A stop line may quote a drop file's line or a path: nothing of it
    // reaches a terminal, a log or the journal as a control byte.
    const std::string line = TerminalSafe(raw);
    const char *log = getenv("BRIMLET_LOG");
    if (log && log[0]) {
        int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            std::string text = line + "\n";
            ssize_t r = write(fd, text.data(), text.size());
            (void)r;
            close(fd);
        }
    }
    if (!CarriesCaller(STDERR_FILENO)) {
        WriteToStderr(line + "\n");
        return;
    }
    if (log && log[0]) return;
    // stderr is the caller's line: the system log has it instead.
    std::string text = line.rfind("brimlet: ", 0) == 0 ? line.substr(9) : line;
    openlog("brimlet", LOG_PID, LOG_USER);
    syslog(LOG_ERR, "%s", text.c_str());
    closelog();
}

} // namespace Platform
