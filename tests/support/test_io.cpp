/*
 * Wraps the clock, descriptors, sockets and pseudo-terminals that tests use to play the far side
 * of a line. Each structure opens its descriptors in the constructor and closes what is left in
 * the destructor, with -1 marking an end already closed. Set-up failures of the socket pair and
 * pty are reported as test failures, while the listener shows them by leaving Port at 0.
 */
#include "tests/support/test_io.h"
#include <arpa/inet.h>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace TestSupport {

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

std::string ReadFor(int fd, int ms, size_t want) {
    std::string got;
    uint64_t deadline = NowMs() + uint64_t(ms);
    while (got.size() < want && NowMs() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The 1 ms wait brings the loop back to its deadline test often, even when nothing
        // arrives.
        if (poll(&p, 1, 1) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            // A read takes up to 4096 bytes whatever want says, so the result can be longer than
            // want.
            got.append(buf, size_t(n));
        } else if (n == 0) {
            break; // end of file
        } else {
            usleep(1000); // a pty master before its other side is opened
        }
    }
    return got;
}

void WriteAll(int fd, std::string_view s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
}

SocketPair::SocketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Door = sv[0];
    Caller = sv[1];
}

SocketPair::~SocketPair() {
    if (Door >= 0) close(Door);
    if (Caller >= 0) close(Caller);
}

void SocketPair::HangUp() {
    close(Caller);
    // Without the -1 the destructor would close the same number again, which may by then belong to
    // another descriptor.
    Caller = -1;
}

Pty::Pty() {
    // O_NOCTTY keeps the pty from becoming the test program's own controlling terminal.
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(Master, 0);
    EXPECT_EQ(grantpt(Master), 0);
    EXPECT_EQ(unlockpt(Master), 0);
    SlavePath = ptsname(Master);
}

Pty::~Pty() {
    if (Master >= 0) close(Master);
}

termios Pty::Modes() const {
    termios t{};
    tcgetattr(Master, &t);
    return t;
}

void Pty::HangUp() {
    close(Master);
    Master = -1;
}

LoopbackListener::LoopbackListener() {
    Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in a is still zero at bind, so the system picks a free one, and getsockname reads
    // back which.
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(Fd, 1) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    Port = ntohs(a.sin_port);
}

LoopbackListener::~LoopbackListener() {
    if (Fd >= 0) close(Fd);
}

int LoopbackListener::Accept(int ms) {
    pollfd p{Fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept4(Fd, nullptr, nullptr, SOCK_CLOEXEC);
}

} // namespace TestSupport
