// Opening a host line: stdio, fd:N, tcp:HOST:PORT or a tty device, and the
// options after commas (see host_line.h).
#include "platform/host/host_line.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_serial.h"
#include "platform/host/host_signals.h"
#include "platform/host/key_sequences.h"
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace Platform::Host {

namespace {

// What a descriptor of the line is, from one status call: only a character
// device is asked whether it is a terminal.
struct FdKind {
    bool Socket = false, Fifo = false, Tty = false;
    bool Known = false; // the status call worked: St is its answer
    struct stat St {};
};

FdKind KindOf(int fd) {
    FdKind kind;
    struct stat &st = kind.St;
    if (fstat(fd, &st) != 0) return kind;
    kind.Known = true;
    kind.Socket = S_ISSOCK(st.st_mode);
    kind.Fifo = S_ISFIFO(st.st_mode);
    kind.Tty = S_ISCHR(st.st_mode) && isatty(fd);
    return kind;
}

bool ParseNumber(const std::string &text, long lo, long hi, long &value) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = strtol(text.c_str(), nullptr, 10);
    return value >= lo && value <= hi;
}

bool OpenDescriptor(HostLine &line, const std::string &number, FdKind &kind, std::string &error) {
    long fd;
    if (!ParseNumber(number, 0, INT_MAX, fd)) {
        error = "fd: needs a descriptor number, as in fd:3";
        return false;
    }
    kind = KindOf(int(fd));
    if (!kind.Known) {
        error = "descriptor " + number + " is not open";
        return false;
    }
    // A socket is always open both ways; anything else says how it is open.
    int flags = kind.Socket ? O_RDWR : fcntl(int(fd), F_GETFL);
    if (flags < 0) {
        error = "descriptor " + number + " is not open";
        return false;
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        error = "descriptor " + number + " is not open for both reading and writing";
        return false;
    }
    line.InFd = line.OutFd = int(fd);
    if (kind.Tty) {
        if (!MakeRaw(line, int(fd), true, error)) return false;
        line.UseDcd = HasModemLines(int(fd));
    }
    return true;
}

bool OpenStdio(HostLine &line, std::string &error) {
    if (fcntl(0, F_GETFL) < 0 || fcntl(1, F_GETFL) < 0) {
        error = "stdin or stdout is not open";
        return false;
    }
    line.InFd = 0;
    line.OutFd = 1;
    // The BBS's pty (or serial line) on stdin: raw mode; the BBS hangs it up
    // with SIGHUP, and reads then give EOF or EIO.
    if (isatty(0) && !MakeRaw(line, 0, false, error)) return false;
    return true;
}

// A tty device. Its door claims it with an flock on the device, so that a
// door looking for a default line never takes one another door holds; a
// device the sysop named explicitly is used even when claimed.
bool OpenTty(HostLine &line, const std::string &path, bool exclusive, std::string &error) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + LineErrorText(errno);
        return false;
    }
    if (!isatty(fd)) {
        close(fd);
        error = path + " is not a terminal device";
        return false;
    }
    int locked;
    do {
        locked = flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0 && errno == EWOULDBLOCK && exclusive) {
        close(fd);
        error = path + " is held by another door";
        return false;
    }
    line.InFd = line.OutFd = fd;
    line.OwnFds = true;
    line.NonBlocking = true;
    if (!MakeRaw(line, fd, true, error)) {
        close(fd);
        line.InFd = line.OutFd = -1;
        line.OwnFds = false;
        line.TtyFd = -1;
        return false;
    }
    line.UseDcd = HasModemLines(fd);
    return true;
}

// Waits for a non-blocking connect; the result of the attempt.
int FinishConnect(int fd, int timeoutMs) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return ETIMEDOUT;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

bool OpenTcp(HostLine &line, const std::string &target, std::string &error) {
    size_t colon = target.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        error = "tcp: needs HOST:PORT, as in tcp:127.0.0.1:5000";
        return false;
    }
    std::string host = target.substr(0, colon), port = target.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    long portNumber;
    if (host.empty() || !ParseNumber(port, 1, 65535, portNumber)) {
        error = "tcp: needs HOST:PORT with a port from 1 to 65535, as in tcp:127.0.0.1:5000";
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (gai != 0) {
        error = "cannot find host " + host + ": " + gai_strerror(gai);
        return false;
    }
    int lastError = ECONNREFUSED;
    int fd = -1;
    for (addrinfo *a = list; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        int r = connect(fd, a->ai_addr, a->ai_addrlen);
        int err = r == 0 ? 0 : errno;
        if (err == EINPROGRESS) err = FinishConnect(fd, ConnectTimeoutMs);
        if (err == 0) break;
        lastError = err;
        close(fd);
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd < 0) {
        error = "cannot connect to " + target + ": " + LineErrorText(lastError);
        return false;
    }
    line.InFd = line.OutFd = fd;
    line.OwnFds = true;
    line.NonBlocking = true;
    return true;
}

// Whole writes need a descriptor that never blocks, but the flag on an
// inherited descriptor is shared with the BBS that handed it over. A pipe or
// tty in blocking mode is therefore opened a second time, non-blocking, for
// the door's own output; sockets take MSG_DONTWAIT instead. Where that open
// fails, writes stay small enough never to block (TryWrite).
void OpenOwnOutput(HostLine &line) {
    if (line.OutSocket || line.OutNonBlocking) return;
    int flags = fcntl(line.OutFd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) {
        line.OutNonBlocking = true;
        return;
    }
    if (!line.OutFifo && !line.OutTty) return; // a file or /dev/null: writes do not block
    char path[40];
    snprintf(path, sizeof path, "/proc/self/fd/%d", line.OutFd);
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    line.OutFd = fd;
    line.OwnOutFd = true;
    line.OutNonBlocking = true;
}

// Sockets send what the door hands over at once: every write is a whole
// screen or an answer, so waiting for more (Nagle) only delays the caller.
void SendAtOnce(int fd, const FdKind &kind) {
    if (!kind.Socket) return;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // fails harmlessly off TCP
}

} // namespace

bool HostLineFds(Pc::SerialDevice &device, int &in, int &out, const struct stat **inStatus) {
    auto *line = dynamic_cast<HostLine *>(&device);
    if (!line) return false;
    in = line->InFd;
    out = line->OutFd;
    if (inStatus) *inStatus = line->InStatusKnown ? &line->InStatus : nullptr;
    return true;
}

std::unique_ptr<Pc::SerialDevice> OpenHostSerial(int port, const std::string &setting,
                                                 std::string &error, bool exclusive) {
    (void)port;
    // The kind, then options after commas.
    std::string kind = setting.substr(0, setting.find(','));
    LineOptions options;
    size_t at = kind.size();
    while (at < setting.size()) {
        size_t next = setting.find(',', at + 1);
        std::string option =
            setting.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        if (option == "telnet")
            options.Telnet = true;
        else if (option == "utf8")
            options.Utf8 = true;
        else if (option == "detect")
            options.Detect = true;
        else {
            error = "unknown option \"" + option + "\" (options are telnet, utf8 and detect)";
            return nullptr;
        }
        at = next == std::string::npos ? setting.size() : next;
    }
    if (options.Utf8 && options.Detect) {
        error = "utf8 and detect exclude each other (detect finds out whether the terminal is "
                "UTF-8)";
        return nullptr;
    }
    if (kind.empty()) {
        error = "empty setting (use stdio, fd:N, tcp:HOST:PORT or a tty device path)";
        return nullptr;
    }

    // Its buffers (some 24 KiB) are left as they are: only the bytes a
    // count says are there are read, so memory is paid only where they reach.
    auto line = std::make_unique_for_overwrite<HostLine>();
    line->HangupsAtOpen = HangupCount();
    bool ok, known = false;
    FdKind in;
    if (kind == "stdio")
        ok = OpenStdio(*line, error);
    else if (kind.rfind("fd:", 0) == 0)
        ok = known = OpenDescriptor(*line, kind.substr(3), in, error);
    else if (kind.rfind("tcp:", 0) == 0)
        ok = OpenTcp(*line, kind.substr(4), error);
    else if (kind.front() == '/')
        ok = OpenTty(*line, kind, exclusive, error);
    else {
        error = "unknown port kind \"" + kind +
                "\" (use stdio, fd:N, tcp:HOST:PORT or a tty device path)";
        return nullptr;
    }
    if (!ok) return nullptr;
    if (!known) in = KindOf(line->InFd);
    FdKind out = line->OutFd == line->InFd ? in : KindOf(line->OutFd);
    SendAtOnce(line->InFd, in);
    if (line->OutFd != line->InFd) SendAtOnce(line->OutFd, out);
    line->InStatus = in.St;
    line->InStatusKnown = in.Known;
    line->OutSocket = out.Socket;
    line->OutFifo = out.Fifo;
    line->OutTty = out.Tty;
    line->OutNonBlocking = line->NonBlocking;
    OpenOwnOutput(*line);
    line->Filter.Start(options);
    line->Detecting = options.Detect;
    // The telnet greeting: ask the client for character mode without local echo.
    uint8_t greeting[32];
    int n = line->Filter.Greeting(greeting);
    if (n > 0) line->WriteBounded(greeting, n);
    return line;
}

} // namespace Platform::Host
