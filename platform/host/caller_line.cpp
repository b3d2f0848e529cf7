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
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace Platform::Host {

namespace {

struct LineId {
    bool Terminal; // a character device: Dev is its device number
    dev_t Dev;
    ino_t Ino;
};

constexpr int MaxLines = 2 * Pc::MaxSerialPorts;
// The lines known to carry the caller, noted as the host opens them and asked
// by everything that writes for the sysop: one list, as the process has one
// set of descriptors.
LineId Lines[MaxLines];
int LineCount = 0;
bool Decided = false;

LineId IdFrom(const struct stat &st) {
    if (S_ISCHR(st.st_mode)) return {true, st.st_rdev, 0};
    return {false, st.st_dev, st.st_ino};
}

bool IdOf(int fd, LineId &id) {
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    id = IdFrom(st);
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

bool LeadsSessionOn(int fd) {
    return isatty(fd) && tcgetsid(fd) == getpid();
}

namespace {

// The processes that started this one, nearest first (the BBS, or a shell it
// ran the door through), up to a few levels and never init.
std::vector<pid_t> Ancestors() {
    std::vector<pid_t> list;
    pid_t pid = getppid();
    while (pid > 1 && list.size() < 6) {
        list.push_back(pid);
        std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
        size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close == std::string::npos ||
            sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
            break;
        pid = ppid;
    }
    return list;
}

// Whether process pid holds the socket with inode ino (its /proc/PID/fd,
// readable for a process of the same user).
bool HoldsSocket(pid_t pid, ino_t ino) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(folder.c_str());
    if (!dir) return false;
    std::string wanted = "socket:[" + std::to_string(ino) + "]";
    bool found = false;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (wanted == target) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

// An address of /proc/net/tcp or tcp6 ("0100007F:1F90"): the address words as
// the kernel keeps them, then the port.
bool ParseProcAddress(const char *text, uint8_t *bytes, int size, unsigned &port) {
    for (int word = 0; word < size / 4; word++) {
        char hex[9];
        memcpy(hex, text + word * 8, 8);
        hex[8] = 0;
        uint32_t value = uint32_t(strtoul(hex, nullptr, 16));
        memcpy(bytes + word * 4, &value, 4);
    }
    if (text[size * 2] != ':') return false;
    port = unsigned(strtoul(text + size * 2 + 1, nullptr, 16));
    return true;
}

// The inode of the TCP socket at the other end of a loopback connection
// (local and peer swapped), or 0.
ino_t LoopbackPeerInode(int fd) {
    sockaddr_storage mine{}, theirs{};
    socklen_t a = sizeof mine, b = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &a) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&theirs), &b) != 0)
        return 0;
    int size;
    const uint8_t *myAddr, *theirAddr;
    unsigned myPort, theirPort;
    if (mine.ss_family == AF_INET) {
        auto &m = reinterpret_cast<sockaddr_in &>(mine);
        auto &t = reinterpret_cast<sockaddr_in &>(theirs);
        size = 4;
        myAddr = reinterpret_cast<const uint8_t *>(&m.sin_addr);
        theirAddr = reinterpret_cast<const uint8_t *>(&t.sin_addr);
        myPort = ntohs(m.sin_port);
        theirPort = ntohs(t.sin_port);
    } else if (mine.ss_family == AF_INET6) {
        auto &m = reinterpret_cast<sockaddr_in6 &>(mine);
        auto &t = reinterpret_cast<sockaddr_in6 &>(theirs);
        size = 16;
        myAddr = reinterpret_cast<const uint8_t *>(&m.sin6_addr);
        theirAddr = reinterpret_cast<const uint8_t *>(&t.sin6_addr);
        myPort = ntohs(m.sin6_port);
        theirPort = ntohs(t.sin6_port);
    } else {
        return 0;
    }
    FILE *table = fopen(size == 4 ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (!table) return 0;
    char row[512];
    ino_t found = 0;
    while (!found && fgets(row, sizeof row, table)) {
        char local[64], remote[64];
        unsigned long inode = 0;
        if (sscanf(row, " %*s %63s %63s %*s %*s %*s %*s %*s %*s %lu", local, remote, &inode) != 3)
            continue;
        uint8_t l[16], r[16];
        unsigned lp, rp;
        if (strlen(local) != size_t(size * 2 + 5) || strlen(remote) != size_t(size * 2 + 5) ||
            !ParseProcAddress(local, l, size, lp) || !ParseProcAddress(remote, r, size, rp))
            continue;
        if (lp == theirPort && rp == myPort && memcmp(l, theirAddr, size_t(size)) == 0 &&
            memcmp(r, myAddr, size_t(size)) == 0)
            found = ino_t(inode);
    }
    fclose(table);
    return found;
}

} // namespace

bool IsBbsRelay(int fd) {
    ino_t peer = LoopbackPeerInode(fd);
    if (peer == 0) return false;
    for (pid_t pid : Ancestors())
        if (HoldsSocket(pid, peer)) return true;
    return false;
}

void NoteCallerLine(int fd) {
    LineId id;
    if (fd < 0 || !IdOf(fd, id) || IsLine(id) || LineCount == MaxLines) return;
    Lines[LineCount++] = id;
}

void NoteCallerLineOf(int fd, const struct stat &st) {
    LineId id = IdFrom(st);
    if (fd < 0 || IsLine(id) || LineCount == MaxLines) return;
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

namespace {
// Appends text to the file at path; false when it cannot be opened.
bool AppendTo(const char *path, const std::string &text, int extraFlags = 0) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | extraFlags, 0600);
    if (fd < 0) return false;
    ssize_t r = write(fd, text.data(), text.size());
    (void)r;
    close(fd);
    return true;
}

// Whether a system log takes messages: something listens on /dev/log, where
// syslog() sends them (a datagram socket; a missing or dead one loses them).
bool SystemLogListens() {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, "/dev/log", sizeof addr.sun_path - 1);
    bool listens = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return listens;
}
} // namespace

std::string DefaultStopLog() {
    // The folder of this user's own that the terminal claims use too.
    std::string folder = OwnTempFolder();
    return folder.empty() ? "" : folder + "/brimlet.log";
}

void ReportToSysop(const std::string &raw) {
    // A stop line may quote a drop file's line or a path: nothing of it
    // reaches a terminal, a log or the journal as a control byte.
    const std::string line = Cp437::TerminalSafe(raw);
    const char *log = getenv("BRIMLET_LOG");
    if (log && log[0]) AppendTo(log, line + "\n");
    bool haveLog = log && log[0];
    if (!CarriesCaller(STDERR_FILENO)) {
        WriteToStderr(line + "\n");
        // A terminal the BBS made for the door (the door leads its session)
        // that is not the caller's line may be one nobody reads (a BBS that
        // hands the caller over on a socket): the door's own file has the
        // line as well.
        if (!haveLog && LeadsSessionOn(STDERR_FILENO)) {
            std::string file = DefaultStopLog();
            if (!file.empty()) AppendTo(file.c_str(), line + "\n", O_NOFOLLOW);
        }
        return;
    }
    if (haveLog) return;
    // stderr is the caller's line: the system log has it instead, or, where
    // no system log listens (a container, a chroot), the door's own file.
    std::string text = line.rfind("brimlet: ", 0) == 0 ? line.substr(9) : line;
    if (!SystemLogListens()) {
        std::string file = DefaultStopLog();
        if (!file.empty() && AppendTo(file.c_str(), line + "\n", O_NOFOLLOW)) return;
    }
    openlog("brimlet", LOG_PID, LOG_USER);
    syslog(LOG_ERR, "%s", text.c_str());
    closelog();
}

} // namespace Platform::Host
