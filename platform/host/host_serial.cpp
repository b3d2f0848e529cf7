// Serial ports on the host. A port is wired to one of:
//   stdio          the caller on fd 0 (input) and fd 1 (output)
//   fd:N           one inherited two-way descriptor, such as the caller's socket
//   tcp:HOST:PORT  a connection made once at start (a BBS's loopback socket)
//   a path         a tty device: serial port, USB adapter or pty
// followed by options after commas: "telnet" (the line speaks telnet),
// "utf8" (the caller's terminal is UTF-8; the program's bytes are code page 437)
// and "detect" (ask the caller's terminal, when the program first uses the
// line, whether it is UTF-8: see DetectTerminal).
//
// Carrier: DCD on a tty device that has modem lines; otherwise the line is up
// until the other end closes (EOF, EIO, hang-up, a failed write) or SIGHUP
// arrives.
//
// Output: the program's bytes are collected and handed to the kernel in whole
// writes when the program flushes (before every wait for input or time), when
// the collection is full and when the line is put back at exit. A write
// waits at most SendTimeoutMs without progress for a caller who does not
// read, then drops what is left, and later bytes are dropped without waiting
// until the line has drained, so a stuck caller never stalls the door for
// long. A caller who reads slowly (a real serial line) is only paced: every
// byte taken starts the time-out afresh, as a serial port sends byte by byte.
#include "platform/host/host_serial.h"
#include "platform/host/host_machine.h"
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

namespace Platform {

namespace {

uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

uint64_t NowMs() {
    return NowNs() / 1000000;
}

std::string ErrnoText(int err) {
    return std::string(strerror(err));
}

bool IsSocket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

bool IsFifo(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// One line to the caller: input and output descriptors (the same one except
// for stdio), the saved tty modes to put back, and the byte pipeline.
struct HostLine : SerialDevice {
    int InFd = -1, OutFd = -1;
    bool OwnFds = false;         // opened here (tty path, tcp): closed on Restore
    bool OwnOutFd = false;       // OutFd alone was opened here (see OpenOwnOutput)
    bool NonBlocking = false;    // InFd and OutFd have O_NONBLOCK of their own (opened here)
    bool OutNonBlocking = false; // OutFd has O_NONBLOCK of its own
    bool OutSocket = false;      // OutFd is a socket: send with MSG_DONTWAIT
    bool OutFifo = false;
    bool OutTty = false;
    bool UseDcd = false;               // carrier from the modem lines
    bool Lost = false;                 // the other end has gone
    mutable bool LossWaitedOn = false; // an input wait has returned for the loss
    bool Stalled = false;              // a send timed out; drop until the line drains
    bool Restored = false;
    bool Polled = false; // the program reads this port
    uint64_t LastEmptyPumpNs = 0;
    static constexpr uint64_t PumpIntervalNs = 200000;
    uint32_t HangupsAtOpen = 0;
    int TtyFd = -1; // descriptor whose modes are saved in SavedModes
    termios SavedModes{};
    LineFilter Filter;
    KeySequenceFilter Keys; // the caller's terminal key sequences, taken out
    bool Detecting = false; // ,detect: the terminal is asked at the first use

    // Bytes for the caller, encoded, waiting for the next flush. A signal
    // that ends the program flushes them from its handler: a byte counts
    // only once it is stored, and a flush the signal interrupted is not
    // started again (its bytes may be on the wire already).
    static constexpr int OutSize = 16384;
    uint8_t Out[OutSize];
    volatile int OutCount = 0;
    volatile bool Flushing = false;
    uint64_t LastDrainCheckNs = 0;
    static constexpr uint64_t DrainCheckIntervalNs = 1000000;

    // Bytes received and decoded, waiting for Receive.
    static constexpr int QueueSize = 4096;
    uint8_t Queue[QueueSize];
    int QueueHead = 0, QueueCount = 0;

    bool DataReady() override {
        Polled = true;
        DetectTerminal();
        if (QueueCount == 0) Pump();
        return QueueCount > 0;
    }

    bool DataQueued() override { return QueueCount > 0; }

    uint8_t Receive() override {
        Polled = true;
        DetectTerminal();
        if (QueueCount == 0) Pump();
        if (QueueCount == 0) return 0;
        uint8_t b = Queue[QueueHead];
        QueueHead = (QueueHead + 1) % QueueSize;
        QueueCount--;
        return b;
    }

    bool Send(uint8_t b) override {
        DetectTerminal();
        if (Lost) return false;
        if (Stalled && !Drained()) return false;
        uint8_t out[8];
        int n = Filter.EncodeOutput(b, out);
        return Collect(out, n);
    }

    void Flush() override { FlushOut(); }

    bool Carrier() override {
        DetectTerminal();
        if (!Lost && HangupCount() != HangupsAtOpen) Lost = true;
        if (Lost) return false;
        if (UseDcd) {
            int status = 0;
            if (ioctl(InFd, TIOCMGET, &status) == 0) return (status & TIOCM_CAR) != 0;
        }
        Pump(); // notices an end of file or a hang-up
        return !Lost;
    }

    // The idle wait watches only a port the program reads: bytes left unread
    // on another port, or a line that is gone (always readable at its end),
    // would wake every wait at once and keep the CPU busy.
    int InputFd() const override { return Polled && !Lost ? InFd : -1; }
    // A line found gone (by a read, a write or a status request) has news
    // too: its descriptor is no longer watched, so the first wait after the
    // loss returns at once and the program's next pass sees no carrier.
    bool HasWaitingInput() const override {
        if (!Polled) return false;
        if (Lost && !LossWaitedOn) {
            LossWaitedOn = true;
            return true;
        }
        return QueueCount > 0;
    }
    // DCD is read with an ioctl and makes no descriptor event (CLOCAL); every
    // other end of a line shows as end of file or a hang-up on InFd, and
    // SIGHUP wakes the wait through the signal wake-up descriptor.
    bool CarrierLossWakes() const override { return !(Polled && UseDcd && !Lost); }
    int HeldInputDueMs() const override {
        if (!Polled || !Keys.Holding()) return -1;
        uint64_t now = NowMs();
        return now >= Keys.DeadlineMs ? 0 : int(Keys.DeadlineMs - now);
    }

    void Restore() override {
        if (Restored) return;
        Restored = true;
        if (!Flushing) FlushOut();
        if (OwnFds && TtyFd >= 0) DrainBeforeClose();
        if (TtyFd >= 0) tcsetattr(TtyFd, TCSANOW, &SavedModes);
        if (OwnFds) {
            close(InFd);
            if (OutFd != InFd) close(OutFd);
        } else if (OwnOutFd) {
            close(OutFd);
        }
    }

    ~HostLine() override { Restore(); }

    // Closing a serial port waits (in the kernel, up to half a minute) until
    // its output has gone. Let the last bytes go while the line takes them;
    // once it has taken nothing for a send time-out, or at once when a signal
    // ends the program, throw the rest away so the door is not held.
    // (Signal-safe: ioctl, nanosleep, tcflush.)
    void DrainBeforeClose() {
        int left = Unsent();
        uint64_t progressAt = NowMs();
        while (left > 0 && !ExitingOnSignal()) {
            timespec tick{0, 10000000};
            nanosleep(&tick, nullptr);
            int now = Unsent();
            if (now < left) {
                left = now;
                progressAt = NowMs();
            } else if (NowMs() - progressAt >= uint64_t(SendTimeoutMs)) {
                break;
            }
        }
        if (left > 0) tcflush(OutFd, TCOFLUSH);
    }

    void Push(uint8_t b) {
        if (QueueCount == QueueSize) return;
        Queue[(QueueHead + QueueCount) % QueueSize] = b;
        QueueCount++;
    }

    // Reads what has arrived. A door polls its port several times in every
    // pass of its input loop (data ready, carrier, again in the watchdog):
    // after a look that found nothing, the next PumpIntervalNs pass without
    // a system call. Arriving bytes end the idle wait, and the first look
    // after that interval takes them.
    void Pump() {
        if (Lost) return;
        uint64_t now = NowNs();
        bool heldDue = Keys.Holding() && now / 1000000 >= Keys.DeadlineMs;
        if (now - LastEmptyPumpNs < PumpIntervalNs && !heldDue) return;
        int before = QueueCount;
        bool drained = ReadArrived();
        // A held ESC, or a sequence left unfinished, is settled once its pause
        // has passed with nothing more on the line: bytes that came in time
        // but were read late (the program was busy) still belong to it.
        if (drained && Keys.Holding()) {
            uint8_t out[2];
            int n = Keys.Expire(NowMs(), out);
            for (int i = 0; i < n; i++)
                Push(out[i]);
        }
        LastEmptyPumpNs = QueueCount == before && !Lost ? now : 0;
    }

    // Bytes from the wire through the input filter and the key sequences into
    // the queue.
    void Decode(const uint8_t *raw, int count) {
        uint8_t reply[64];
        bool replied = false;
        uint64_t nowMs = NowMs();
        for (int i = 0; i < count; i++) {
            uint8_t dataOut[4];
            int replyLen = 0;
            int n = Filter.DecodeInput(raw[i], dataOut, reply, replyLen);
            for (int k = 0; k < n; k++) {
                uint8_t keys[3];
                int m = Keys.Take(dataOut[k], nowMs, keys);
                for (int j = 0; j < m; j++)
                    Push(keys[j]);
            }
            if (replyLen > 0) replied = Collect(reply, replyLen) || replied;
        }
        // Telnet answers go out with what the read brought, not at the
        // program's next wait.
        if (replied) FlushOut();
    }

    // ,detect: is the caller's terminal UTF-8 or code page 437? From the
    // start of its row, print one character that is three bytes in UTF-8 and
    // ask where the cursor is (ESC[6n). A UTF-8 terminal shows one character
    // (two cells at most, for a wide one), a code page 437 terminal three
    // glyphs. A terminal that does not answer within DetectTimeoutMs is taken
    // for code page 437, as a BBS terminal that knows no such request. The
    // probe is then blanked. Asked once, when the program first uses the
    // line, so a line the door never talks to gets nothing; bytes the caller
    // types meanwhile are kept, the answer itself taken out.
    void DetectTerminal() {
        if (!Detecting) return;
        Detecting = false;
        // U+2824: continuation bytes from A0h up, so no terminal reads them
        // as C1 controls.
        static const uint8_t Probe[] = {'\r', 0xE2, 0xA0, 0xA4, 0x1B, '[', '6', 'n'};
        if (!WriteBounded(Probe, sizeof Probe)) return;
        // The answer comes in through the input stage like every key: the
        // key sequences take it out and keep its column, and what the caller
        // types meanwhile stays in the queue.
        Keys.TakePositionReport();
        int column = -1;
        uint64_t deadline = NowMs() + DetectTimeoutMs;
        while (!Lost && column < 0 && QueueCount < QueueSize) {
            uint64_t now = NowMs();
            if (now >= deadline) break;
            pollfd p{InFd, POLLIN, 0};
            int r = poll(&p, 1, int(deadline - now));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            ReadArrived();
            column = Keys.TakePositionReport();
        }
        Filter.Options.Utf8 = column >= 1 && column <= 3;
        // The blank goes out with what the program sends next (its first
        // screen), not in a segment of its own.
        static const uint8_t Blank[] = {'\r', ' ', ' ', ' ', '\r'};
        Collect(Blank, sizeof Blank);
    }

    // Reads what is there, without waiting, through the input filter and the
    // key sequences. True when the descriptor has nothing more for now.
    bool ReadArrived() {
        for (int rounds = 0; rounds < 4; rounds++) {
            int room = QueueSize - QueueCount;
            if (room <= 0) {
                // Queue full: still notice a hang-up.
                pollfd p{InFd, POLLIN, 0};
                if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                    !(p.revents & POLLIN))
                    Lost = true;
                return false;
            }
            uint8_t raw[512];
            int want = room < int(sizeof raw) ? room : int(sizeof raw);
            ssize_t got;
            if (NonBlocking) {
                got = read(InFd, raw, size_t(want));
            } else {
                pollfd p{InFd, POLLIN, 0};
                int r = poll(&p, 1, 0);
                if (r <= 0) return true;
                if (p.revents & POLLNVAL) {
                    Lost = true;
                    return true;
                }
                got = read(InFd, raw, size_t(want));
            }
            if (got > 0) {
                Decode(raw, int(got));
                if (got < want) return true;
                continue;
            }
            if (got == 0) {
                Lost = true; // end of file: the other end has closed
                return true;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
            Lost = true; // EIO (a pty whose other side closed), ECONNRESET, ...
            return true;
        }
        return false;
    }

    // One attempt without waiting. >0 bytes written, 0 would block, -1 line gone.
    int TryWrite(const uint8_t *data, int n) {
        ssize_t r;
        if (OutSocket) {
            r = send(OutFd, data, size_t(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (OutNonBlocking) {
            r = write(OutFd, data, size_t(n));
        } else {
            // A descriptor in blocking mode that could not be opened again
            // for ourselves: write only what is sure to fit once it polls
            // writable, so the write itself never blocks: up to a page into a
            // pipe, one byte into a tty (whose room cannot be asked).
            pollfd p{OutFd, POLLOUT, 0};
            int pr = poll(&p, 1, 0);
            if (pr < 0) return 0;
            if (pr == 0) return 0;
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
            if (OutTty) n = 1;
            if (OutFifo && n > PipePage) n = PipePage;
            r = write(OutFd, data, size_t(n));
        }
        if (r >= 0) return int(r);
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        return -1;
    }
    static constexpr int PipePage = 4096;

    // Bytes written but not yet taken by the other end, or -1 when unknown.
    int Unsent() {
        int n = 0;
        if (OutFifo) return ioctl(OutFd, FIONREAD, &n) == 0 ? n : -1;
        return ioctl(OutFd, TIOCOUTQ, &n) == 0 ? n : -1;
    }

    // After a send timed out: has the line drained, so that bytes may flow
    // again? Everything sent before has gone out where the descriptor can
    // tell (sockets, serial ports, pipes), and it takes bytes again (a pty's
    // queue lies on the other side and always reads as empty). Asked at most
    // once a millisecond; bytes in between are dropped without a system call.
    bool Drained() {
        uint64_t now = NowNs();
        if (now - LastDrainCheckNs < DrainCheckIntervalNs) return false;
        LastDrainCheckNs = now;
        if (Unsent() > 0) return false;
        pollfd p{OutFd, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLOUT)) return false;
        Stalled = false;
        return true;
    }

    // Adds bytes to the collection, flushing first when they do not fit.
    // False when they are dropped (the line is gone or has stalled).
    bool Collect(const uint8_t *data, int n) {
        if (OutCount + n > OutSize && !FlushOut()) return false;
        if (Lost || Stalled) return false;
        int at = OutCount;
        for (int i = 0; i < n; i++)
            Out[at + i] = data[i];
        std::atomic_signal_fence(std::memory_order_release);
        OutCount = at + n;
        return true;
    }

    // Hands the collection to the kernel. Inside a signal handler that ends
    // the program it takes only what the line accepts at once.
    bool FlushOut() {
        int n = OutCount;
        if (n == 0) return !Lost && !Stalled;
        Flushing = true;
        bool ok = WriteOut(Out, n, ExitingOnSignal() ? 0 : SendTimeoutMs);
        OutCount = 0;
        Flushing = false;
        return ok;
    }

    // Writes now, in order after anything collected.
    bool WriteBounded(const uint8_t *data, int n) { return Collect(data, n) && FlushOut(); }

    // Writes data, waiting at most timeoutMs each time the line takes
    // nothing; on a time-out the rest is dropped and the line is stalled.
    bool WriteOut(const uint8_t *data, int n, int timeoutMs) {
        if (Lost) return false;
        if (Stalled) return false;
        uint64_t deadline = NowMs() + uint64_t(timeoutMs);
        int done = 0;
        while (done < n) {
            int r = TryWrite(data + done, n - done);
            if (r < 0) {
                Lost = true;
                return false;
            }
            if (r > 0) {
                done += r;
                deadline = NowMs() + uint64_t(timeoutMs);
                continue;
            }
            uint64_t now = NowMs();
            if (now >= deadline) {
                Stalled = true;
                LastDrainCheckNs = NowNs();
                return false;
            }
            pollfd p{OutFd, POLLOUT, 0};
            poll(&p, 1, int(deadline - now));
            if (p.revents & (POLLERR | POLLNVAL)) {
                Lost = true;
                return false;
            }
        }
        return true;
    }
};

// Raw mode on a tty with its speed kept; the old modes are put back at exit.
bool MakeRaw(HostLine &line, int fd, bool local, std::string &error) {
    if (tcgetattr(fd, &line.SavedModes) != 0) {
        error = "cannot read terminal settings: " + ErrnoText(errno);
        return false;
    }
    termios raw = line.SavedModes;
    cfmakeraw(&raw); // leaves the speed alone
    raw.c_cflag |= CREAD;
    // The line is watched through DCD ourselves; CLOCAL keeps a carrier drop
    // from hanging up the descriptor under us.
    if (local) raw.c_cflag |= CLOCAL;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        error = "cannot set raw mode: " + ErrnoText(errno);
        return false;
    }
    line.TtyFd = fd;
    return true;
}

// A tty has modem lines when TIOCMGET works on it (a pty has none).
bool HasModemLines(int fd) {
    int status = 0;
    return ioctl(fd, TIOCMGET, &status) == 0;
}

bool ParseNumber(const std::string &text, long lo, long hi, long &value) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    value = strtol(text.c_str(), nullptr, 10);
    return value >= lo && value <= hi;
}

bool OpenDescriptor(HostLine &line, const std::string &number, std::string &error) {
    long fd;
    if (!ParseNumber(number, 0, INT_MAX, fd)) {
        error = "fd: needs a descriptor number, as in fd:3";
        return false;
    }
    int flags = fcntl(int(fd), F_GETFL);
    if (flags < 0) {
        error = "descriptor " + number + " is not open";
        return false;
    }
    if ((flags & O_ACCMODE) != O_RDWR) {
        error = "descriptor " + number + " is not open for both reading and writing";
        return false;
    }
    line.InFd = line.OutFd = int(fd);
    if (isatty(int(fd))) {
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
        error = "cannot open " + path + ": " + ErrnoText(errno);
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
        error = "cannot connect to " + target + ": " + ErrnoText(lastError);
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
void SendAtOnce(int fd) {
    if (!IsSocket(fd)) return;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // fails harmlessly off TCP
}

} // namespace

bool HostLineFds(SerialDevice &device, int &in, int &out) {
    auto *line = dynamic_cast<HostLine *>(&device);
    if (!line) return false;
    in = line->InFd;
    out = line->OutFd;
    return true;
}

std::unique_ptr<SerialDevice> OpenHostSerial(int port, const std::string &setting,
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

    auto line = std::make_unique<HostLine>();
    line->HangupsAtOpen = HangupCount();
    bool ok;
    if (kind == "stdio")
        ok = OpenStdio(*line, error);
    else if (kind.rfind("fd:", 0) == 0)
        ok = OpenDescriptor(*line, kind.substr(3), error);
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
    SendAtOnce(line->InFd);
    if (line->OutFd != line->InFd) SendAtOnce(line->OutFd);
    line->OutSocket = IsSocket(line->OutFd);
    line->OutFifo = IsFifo(line->OutFd);
    line->OutTty = isatty(line->OutFd);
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

} // namespace Platform
