// connection-holder PORT COUNT: holds COUNT TCP connections to
// 127.0.0.1:PORT that never send a byte, and opens a new one at once for
// every one the other side closes, as a local user who wants to keep a
// server busy would. Says "holding COUNT" once they are all open; ends when
// its stdin does, saying "closed N" (how many the other side closed).
// The spy's tests run it as another user.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int Open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        fputs("usage: connection-holder PORT COUNT\n", stderr);
        return 2;
    }
    int port = atoi(argv[1]);
    size_t count = size_t(atol(argv[2]));
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < count + 64 && lim.rlim_max >= count + 64) {
        lim.rlim_cur = count + 64;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::vector<pollfd> polls(count + 1);
    polls[0] = {0, POLLIN, 0};
    for (size_t i = 1; i <= count; i++) {
        polls[i] = {Open(port), POLLIN | POLLRDHUP, 0};
        if (polls[i].fd < 0) {
            fprintf(stderr, "connection-holder: connection %zu: %s\n", i, strerror(errno));
            return 1;
        }
    }
    printf("holding %zu\n", count);
    fflush(stdout);
    long closed = 0;
    for (;;) {
        if (poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) return 1;
        if (polls[0].revents) break; // stdin: a line or its end
        for (size_t i = 1; i <= count; i++) {
            if (!polls[i].revents) continue;
            char buf[4096];
            if (polls[i].revents & (POLLRDHUP | POLLHUP | POLLERR) ||
                read(polls[i].fd, buf, sizeof buf) <= 0) {
                close(polls[i].fd);
                closed++;
                // Taken again at once (for a second, while the server
                // refuses; then the place is given up: poll skips it).
                polls[i].fd = Open(port);
                for (int tries = 0; polls[i].fd < 0 && tries < 1000; tries++) {
                    usleep(1000);
                    polls[i].fd = Open(port);
                }
            }
            polls[i].revents = 0;
        }
    }
    printf("closed %ld\n", closed);
    return 0;
}
