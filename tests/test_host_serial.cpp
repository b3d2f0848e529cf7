// The host serial lines, opened as the host machine opens them, against real
// descriptors: socket pairs, ptys, loopback listeners.
#include "platform/host_machine.h"
#include "platform/host_serial.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace Platform;

namespace {

// Everything the line has received within ms.
std::string ReceiveFor(SerialDevice &line, int ms, size_t want = SIZE_MAX) {
    std::string got;
    for (int i = 0; i < ms && got.size() < want; i++) {
        while (line.DataReady() && got.size() < want)
            got.push_back(char(line.Receive()));
        if (got.size() >= want) break;
        pollfd p{line.InputFd(), POLLIN, 0};
        poll(&p, 1, 1);
    }
    return got;
}

// Everything readable on fd within ms (stops early once want bytes are there).
std::string ReadFor(int fd, int ms, size_t want = SIZE_MAX) {
    std::string got;
    for (int i = 0; i < ms && got.size() < want; i++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
    }
    return got;
}

void WriteAll(int fd, std::string_view s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
}

std::unique_ptr<SerialDevice> Open(const std::string &setting) {
    std::string error;
    auto line = OpenHostSerial(1, setting, error);
    EXPECT_TRUE(line) << setting << ": " << error;
    return line;
}

struct SocketPair {
    int Door = -1, Caller = -1;
    SocketPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        Door = sv[0];
        Caller = sv[1];
    }
    ~SocketPair() {
        if (Door >= 0) close(Door);
        if (Caller >= 0) close(Caller);
    }
    void HangUp() {
        close(Caller);
        Caller = -1;
    }
};

} // namespace

TEST(HostSerialFd, CarriesEveryByteBothWaysAndLosesCarrierWhenTheCallerCloses) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->Carrier());
    EXPECT_FALSE(line->DataReady());

    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(char(i));
    for (unsigned char c : all)
        EXPECT_TRUE(line->Send(c));
    EXPECT_EQ(ReadFor(pair.Caller, 2000, all.size()), all);

    WriteAll(pair.Caller, all);
    EXPECT_EQ(ReceiveFor(*line, 2000, all.size()), all);
    EXPECT_TRUE(line->Carrier());

    // Bytes sent just before hanging up are still delivered, then carrier drops.
    WriteAll(pair.Caller, "bye");
    pair.HangUp();
    EXPECT_EQ(ReceiveFor(*line, 2000, 3), "bye");
    EXPECT_FALSE(line->Carrier());
    EXPECT_EQ(line->InputFd(), -1); // a dead line no longer wakes the idle wait
    // Sending to a closed peer neither kills the process nor waits.
    EXPECT_FALSE(line->Send('x'));
}

TEST(HostSerialFd, SendToAClosedPeerLosesCarrierWithoutSigpipe) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    pair.HangUp();
    // No read first: the failed write itself must notice the hang-up.
    for (int i = 0; i < 10; i++)
        line->Send('x');
    EXPECT_FALSE(line->Carrier());
}
