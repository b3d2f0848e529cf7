/*
 * Opens the spy's one listening socket, TCP or Unix, and describes it in a Listener. Both
 * functions fill the Listener only on success and otherwise close what they opened and leave a
 * one-line reason in error. The sockets are non-blocking and close-on-exec. The Listener owns the
 * descriptor until Release hands it on; otherwise its destructor closes it.
 */
#include "spy/listen_socket.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace Spy {

Listener::~Listener() {
    if (Fd >= 0) close(Fd);
}

// Fd goes back to -1 so the destructor leaves the descriptor open; from here on the caller must
// close it.
int Listener::Release() {
    int fd = Fd;
    Fd = -1;
    return fd;
}

namespace {

constexpr int Backlog = 1024;

// An IPv6 address gets brackets so its colons stay apart from the rest: "::1" and 8037 give "[::1]
// port 8037".
std::string Where(const std::string &address, int port) {
    return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + " port " +
           std::to_string(port);
}

} // namespace

// Tries the addresses the name resolves to in turn and keeps the first that can be bound and
// listened on, so a name with both an IPv6 and an IPv4 address is served on one of them only. When
// all fail, the message gives the errno of the last attempt.
bool ListenTcp(const std::string &address, int port, Listener &out, std::string &error) {
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    int gai = getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (gai != 0) {
        error = "cannot listen on " + address + ": " + gai_strerror(gai);
        return false;
    }
    int fd = -1, why = 0;
    sockaddr_storage bound{};
    for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = errno;
            continue;
        }
        // SO_REUSEADDR lets a spy start again at once after the last one
        // ended; it never lets two listen on one port (SO_REUSEPORT would).
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Without this, a socket on "::" could also take IPv4 connections, depending on a system
        // setting.
        if (a->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, Backlog) != 0) {
            why = errno;
            close(fd);
            fd = -1;
            continue;
        }
        memcpy(&bound, a->ai_addr, a->ai_addrlen);
    }
    freeaddrinfo(found);
    if (fd < 0) {
        error = "cannot listen on " + Where(address, port) + ": " +
                (why == EADDRINUSE ? "in use (another program, perhaps another spy, listens there)"
                 : why == EADDRNOTAVAIL ? "not an address of this machine"
                                        : strerror(why));
        return false;
    }
    // Reads the address back from the kernel, because with port 0 the real port is known only
    // after bind.
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    char host[INET6_ADDRSTRLEN] = {};
    if (bound.ss_family == AF_INET6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&bound);
        out.Port = ntohs(a6->sin6_port);
        out.Wildcard = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr);
        inet_ntop(AF_INET6, &a6->sin6_addr, host, sizeof host);
        // A browser on this machine reaches a wildcard listener on loopback.
        out.ShownHost = out.Wildcard ? "[::1]" : "[" + std::string(host) + "]";
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&bound);
        out.Port = ntohs(a4->sin_port);
        out.Wildcard = a4->sin_addr.s_addr == htonl(INADDR_ANY);
        inet_ntop(AF_INET, &a4->sin_addr, host, sizeof host);
        out.ShownHost = out.Wildcard ? "127.0.0.1" : host;
    }
    out.Fd = fd;
    return true;
}

bool ListenUnix(const std::string &path, Listener &out, std::string &error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave one byte of sun_path for the closing null, which the zeroed addr
    // supplies. On Linux, with 108 bytes there, 107 characters is the longest path.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        error = path + ": too long for a Unix socket's name";
        return false;
    }
    memcpy(addr.sun_path, path.data(), path.size());
    struct stat st;
    // lstat looks at the name itself, so a symbolic link is refused even when it points to a
    // socket.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + ": exists and is not a socket";
            return false;
        }
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool answers =
            probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        if (probe >= 0) close(probe);
        if (answers) {
            error = path + ": in use (another spy listens there)";
            return false;
        }
        // bind fails with EADDRINUSE while the name exists, even if nobody listens behind it.
        unlink(path.c_str()); // left by a spy that ended
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    // Made 0660 from the start: nobody outside the owner and group can open
    // it, not even between bind and chmod.
    mode_t old = umask(0117);
    int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    // Saved at once, before later calls can change errno. If bind worked and chmod or listen
    // failed, why is taken anew below.
    int why = errno;
    umask(old);
    if (rc != 0 || chmod(path.c_str(), 0660) != 0 || listen(fd, Backlog) != 0) {
        if (rc == 0) why = errno;
        error = path + ": " + strerror(why);
        close(fd);
        return false;
    }
    out.Fd = fd;
    out.Port = 0;
    return true;
}

} // namespace Spy
