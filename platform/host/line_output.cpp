// The output stage of a host line: the program's bytes are collected and
// handed to the kernel in whole writes, each bounded by the send time-out.
#include "platform/host/host_line.h"
#include "platform/host/host_serial.h"
#include "platform/host/host_signals.h"
#include "platform/pc/devices.h"
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Platform::Host {

bool HostLine::Send(uint8_t b) {
    DetectTerminal();
    if (Lost) return false;
    if (Stalled && !Drained()) return false;
    uint8_t out[8];
    int n = Filter.EncodeOutput(b, out);
    return Collect(out, n);
}

void HostLine::Flush() {
    FlushOut();
}

// One attempt without waiting. >0 bytes written, 0 would block, -1 line gone.
int HostLine::TryWrite(const uint8_t *data, int n) {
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

// Bytes written but not yet taken by the other end, or -1 when unknown.
int HostLine::Unsent() {
    int n = 0;
    if (OutFifo) return ioctl(OutFd, FIONREAD, &n) == 0 ? n : -1;
    return ioctl(OutFd, TIOCOUTQ, &n) == 0 ? n : -1;
}

// After a send timed out: has the line drained, so that bytes may flow
// again? Everything sent before has gone out where the descriptor can
// tell (sockets, serial ports, pipes), and it takes bytes again (a pty's
// queue lies on the other side and always reads as empty). Asked at most
// once a millisecond; bytes in between are dropped without a system call.
bool HostLine::Drained() {
    uint64_t now = LineNowNs();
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
bool HostLine::Collect(const uint8_t *data, int n) {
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
bool HostLine::FlushOut() {
    int n = OutCount;
    if (n == 0) return !Lost && !Stalled;
    Flushing = true;
    bool ok = WriteOut(Out, n, ExitingOnSignal() ? 0 : SendTimeoutMs);
    OutCount = 0;
    Flushing = false;
    return ok;
}

// Writes now, in order after anything collected.
bool HostLine::WriteBounded(const uint8_t *data, int n) {
    return Collect(data, n) && FlushOut();
}

// Writes data, waiting at most timeoutMs each time the line takes
// nothing; on a time-out the rest is dropped and the line is stalled.
bool HostLine::WriteOut(const uint8_t *data, int n, int timeoutMs) {
    if (Lost) return false;
    if (Stalled) return false;
    uint64_t deadline = LineNowMs() + uint64_t(timeoutMs);
    int done = 0;
    while (done < n) {
        int r = TryWrite(data + done, n - done);
        if (r < 0) {
            Lost = true;
            return false;
        }
        if (r > 0) {
            done += r;
            deadline = LineNowMs() + uint64_t(timeoutMs);
            continue;
        }
        uint64_t now = LineNowMs();
        if (now >= deadline) {
            Stalled = true;
            LastDrainCheckNs = LineNowNs();
            return false;
        }
        // The local screen does not wait for the caller: it is drawn on
        // while the line takes its time.
        pollfd p{OutFd, POLLOUT, 0};
        poll(&p, 1, int(deadline - now < 30 ? deadline - now : 30));
        if (p.revents & (POLLERR | POLLNVAL)) {
            Lost = true;
            return false;
        }
        Pc::PresentWhileWaiting();
    }
    return true;
}

} // namespace Platform::Host
