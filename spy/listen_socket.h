// The spy's listening socket, taken before the web server starts: a TCP
// port that no other program shares (no SO_REUSEPORT, so a second spy on the
// same port stops with "in use"), or a Unix socket that only its owner and
// group may open.
#pragma once
#include <string>

namespace Spy {

struct Listener {
    int Fd = -1;
    int Port = 0;          // the TCP port taken (0 for a Unix socket)
    std::string ShownHost; // the host for the printed address: one a browser can reach
    bool Wildcard = false; // listening on every address of the machine
    ~Listener();
    int Release(); // hands the socket over
};

// Listens on address (an IP address or a host name of this machine) and
// port (0: a free one). False with a one-line reason.
bool ListenTcp(const std::string &address, int port, Listener &out, std::string &error);

// Listens on a Unix socket at path, mode 0660. A socket left there by a spy
// that ended is replaced; one that answers is another spy's ("in use").
bool ListenUnix(const std::string &path, Listener &out, std::string &error);

} // namespace Spy
