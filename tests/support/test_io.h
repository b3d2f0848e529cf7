// Small helpers for tests that drive real descriptors: a monotonic clock,
// timed reads, whole writes, a socket pair as a serial line and a pty.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <termios.h>

namespace TestSupport {

// Milliseconds on the monotonic clock.
uint64_t NowMs();

// Everything readable on fd within ms (stops early once want bytes are there).
// A pty's master reads EIO while no one has its other side open: wait on.
std::string ReadFor(int fd, int ms, size_t want = SIZE_MAX);

// Writes all of s to fd; a short or failed write fails the test.
void WriteAll(int fd, std::string_view s);

// A connected pair of stream sockets: Door is the line the door opens, Caller
// the caller's end.
struct SocketPair {
    int Door = -1, Caller = -1;
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;
    // The caller hangs up: the caller's end is closed.
    void HangUp();
};

// A TCP listener on a free port of the loopback interface, for a door that
// connects out to its caller (tcp:127.0.0.1:Port).
struct LoopbackListener {
    int Fd = -1;
    int Port = 0; // 0 when no listener could be set up
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener &) = delete;
    LoopbackListener &operator=(const LoopbackListener &) = delete;
    // The next connection, waiting up to ms for it; -1 when none came.
    int Accept(int ms);
};

// A pseudo-terminal: the test holds the master, SlavePath is the device a
// door opens as its line or terminal.
struct Pty {
    int Master = -1;
    std::string SlavePath;
    Pty();
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
    // The modes of the line as the master sees them.
    termios Modes() const;
    // The other side hangs up: the master is closed.
    void HangUp();
};

} // namespace TestSupport
