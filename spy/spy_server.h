// The spy's web server: the page, its font and one event stream of node
// screens, on libmicrohttpd's event loop (one thread for every connection,
// a fixed memory pool per connection). Answers GET and HEAD only; nothing it
// serves changes a door, a file or a setting.
#pragma once
#include "spy/cell_font.h"
#include "spy/node_watch.h"
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace Spy {

struct ServerSettings {
    std::string Folder;                    // shown on the page
    std::vector<std::string> AllowedHosts; // host names besides IP literals and localhost
    int Pages = 32;                        // event streams served at once; the next gets 503
    // The key every request for the screens must bring (in the query as
    // ?token= or as "Authorization: Bearer KEY"); empty when the socket's
    // permissions decide who may connect (--socket). The page's own files
    // are served without it: they hold nothing of the doors.
    std::string Token;
    // The cookie an earlier spy kept its key in, on this port: a browser
    // that still sends it is told to drop it.
    std::string CookieName = "brimlet-spy";
    size_t MaxConnections = 2000;        // all connections at once
    size_t ConnectionMemory = 32 * 1024; // request line, headers and buffers
    int RequestSeconds = 10;             // a request's headers must have arrived by then
    int IdleSeconds = 30;                // a connection with nothing moving is closed
    // Connections that have not brought the key yet (with a key to bring):
    // at most this many at once, and at most PerAddress from one address,
    // or from one user where the other end is on this machine (local users
    // share 127.0.0.1 with the sysop's browser). When a new one would pass
    // either, the oldest of them (from that address or user, else from the
    // one with most of them) is closed: a new connection may be the
    // sysop's, an old one that still brought no key is not. One of them with
    // no request arriving is closed after KeylessIdleMs.
    size_t Keyless = 256;
    size_t PerAddress = 64;
    int KeylessIdleMs = 1500;
};

// The limits on what a request may bring, for the tests and the manual.
constexpr size_t MaxHeaderBytes = 24 * 1024; // above it: 431
constexpr size_t MaxQueryArguments = 16;     // above it: 414

class Server {
  public:
    Server(const ServerSettings &settings, Hub &hub, const CellFont &font);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Serves on listenFd (a bound, listening TCP or Unix socket, which the
    // server then owns). False with a reason when the server cannot start.
    bool Start(int listenFd, std::string &error);
    // Ends every stream and the server; also called by the destructor.
    void Stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> I;
};

// The font for the page as JSON: glyph rows in base64 (256 glyphs of height
// bytes, code page 437 order), the Unicode value of every code, the colours.
std::string FontJson(const CellFont &font);

// True when a request naming this Host may be answered: an IP literal (with
// or without a port), localhost, or one of the allowed names. Other names are
// refused, so a web site whose name was pointed at this address cannot read
// the screens through the visitor's browser.
bool HostAllowed(const std::string &host, const std::vector<std::string> &allowed);

// True when the two keys are equal, in a time that does not depend on where
// they first differ.
bool SameToken(const std::string &given, const std::string &expected);

// The key for the address: 128 random bits in hexadecimal.
std::string NewToken();

} // namespace Spy
