#include "spy/spy_server.h"
#include "platform/cp437/cp437.h"
#include "spy/page_files.h"
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Spy {

std::string FontJson(const CellFont &font) {
    std::vector<uint8_t> rows;
    for (const auto &g : font.Glyphs)
        rows.insert(rows.end(), g.begin(), g.begin() + font.Height);
    std::string json = "{\"height\":" + std::to_string(font.Height) + ",\"glyphs\":\"" +
                       Base64(rows.data(), rows.size()) + "\",\"unicode\":[";
    for (int c = 0; c < 256; c++)
        json += (c ? "," : "") + std::to_string(Platform::Cp437::Cp437ToUnicode(uint8_t(c)));
    json += "],\"palette\":[";
    for (int i = 0; i < 16; i++) {
        char hex[16];
        snprintf(hex, sizeof hex, "%s\"#%02x%02x%02x\"", i ? "," : "", PcPalette[i][0],
                 PcPalette[i][1], PcPalette[i][2]);
        json += hex;
    }
    return json + "]}";
}

// Decides by the Host header alone. Numeric addresses and localhost pass without being listed;
// another name must be in allowed, where entries are written without a port. A foreign name made
// to resolve to this machine still arrives as that name and is refused.
bool HostAllowed(const std::string &hostHeader, const std::vector<std::string> &allowed) {
    std::string host = hostHeader;
    if (!host.empty() && host[0] == '[') { // [v6]:port
        size_t end = host.find(']');
        if (end == std::string::npos) return false;
        // For "[::1]:80" the bracket is found at 4, so substr(1, 3) gives "::1".
        std::string literal = host.substr(1, end - 1);
        in6_addr a6;
        return inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
    }
    // "Spy.Local.:8080" loses its port, is lowercased and then loses the root dot, which leaves
    // "spy.local" to compare.
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) host = host.substr(0, colon);
    for (auto &c : host)
        c = char(tolower(uint8_t(c)));
    if (!host.empty() && host.back() == '.') host.pop_back();
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
    if (host == "localhost") return true;
    // Each name is a copy, so lowercasing it leaves the caller's list as it was.
    for (auto name : allowed) {
        for (auto &c : name)
            c = char(tolower(uint8_t(c)));
        if (host == name) return true;
    }
    return false;
}

// The running time does not tell how many leading characters were right, because the loop has no
// early exit. Two empty strings count as equal, so the caller has to rule out an empty expected
// key first, as Answer does.
bool SameToken(const std::string &given, const std::string &expected) {
    // Every byte of the expected key is compared, whatever the given one is.
    unsigned diff = given.size() != expected.size();
    // Bytes missing from a short key count as 0, and the size difference already in diff makes it
    // fail anyway: "ab" against "abc" starts with diff 1, and no later step can clear a bit.
    for (size_t i = 0; i < expected.size(); i++)
        diff |= uint8_t(expected[i]) ^ uint8_t(i < given.size() ? given[i] : 0);
    return diff == 0;
}

// Returns 32 lowercase hex digits from 16 random bytes, or "" when the system gives none. Answer
// takes an empty Settings.Token to mean that no key is needed, so a caller must treat "" as a
// failure and not as a key.
std::string NewToken() {
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may be interrupted by a signal or deliver fewer bytes than asked for, so the
        // loop goes on from what it has.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (errno != EINTR)
            return "";
    }
    std::string hex;
    for (uint8_t b : bytes) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

namespace {

// The type has to be right, since the responses also carry nosniff: a browser then refuses a
// script or style sheet sent under another type. A new kind of page file needs its suffix added
// here.
const char *TypeOf(const std::string &path) {
    auto ends = [&](const char *suffix) {
        size_t n = strlen(suffix);
        return path.size() >= n && path.compare(path.size() - n, n, suffix) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    return "application/octet-stream";
}

// Only differences between two values mean anything; setting the system clock does not disturb
// them.
int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// One page's event stream.
struct Stream {
    // StartStream creates the object, and EndStream deletes it when the server lets go of the
    // response. Out and OutAt are used by ReadStream alone, while the version sent so far is kept
    // in the hub under Id.
    Server::Impl *Owner = nullptr;
    MHD_Connection *Connection = nullptr;
    int Fd = -1; // its socket, to notice a page that went away while the stream slept
    uint64_t Id = 0;
    bool Started = false;
    std::string Out; // what is being sent
    size_t OutAt = 0;
    int64_t LastSentMs = 0;
};

// What a connection is doing, for its deadlines and the caps.
struct ConnectionState {
    int Fd = -1;                // -1 once it has been cut
    std::string Address;        // the peer's address (empty on a Unix socket)
    uint64_t Order = 0;         // when it came, among all connections
    int64_t WaitingSinceMs = 0; // -1 while a request of it is being answered
    bool Keyed = false;         // a request on it brought the key
};

// What the server knows about a request from its address line: too many
// arguments in its query.
struct RequestNotes {
    bool TooManyArguments = false;
    bool Seen = false;     // the headers are in
    bool Answered = false; // an answer is queued
};

std::string AddressOf(const sockaddr *a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a && a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(a)->sin_addr, text, sizeof text);
    else if (a && a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr, text,
                  sizeof text);
    return text;
}

// The user whose socket is the other end of the TCP connection fd, when that
// end is on this machine (as every connection to the loopback is): asked of
// the kernel's socket table (sock_diag), as ss(8) does. Local users share
// 127.0.0.1 with the sysop's browser, so it is by user that their
// connections are counted.
bool LocalPeerUid(int fd, uid_t &uid) {
    sockaddr_storage mine{}, theirs{};
    socklen_t mineLen = sizeof mine, theirsLen = sizeof theirs;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &mineLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&theirs), &theirsLen) != 0)
        return false;
    struct {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } ask{};
    ask.Header.nlmsg_len = sizeof ask;
    ask.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.Header.nlmsg_flags = NLM_F_REQUEST;
    ask.Request.sdiag_protocol = IPPROTO_TCP;
    ask.Request.idiag_states = ~0u;
    ask.Request.id.idiag_cookie[0] = ask.Request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    // The other end's socket: its own address first.
    auto put = [](const sockaddr_storage &a, __be16 &port, __be32 *address, uint8_t &family) {
        if (a.ss_family == AF_INET) {
            const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
            port = v4.sin_port;
            memcpy(address, &v4.sin_addr, 4);
            family = AF_INET;
            return;
        }
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
        port = v6.sin6_port;
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) { // an IPv4 peer of a dual-stack socket
            memcpy(address, v6.sin6_addr.s6_addr + 12, 4);
            family = AF_INET;
        } else {
            memcpy(address, &v6.sin6_addr, 16);
            family = AF_INET6;
        }
    };
    uint8_t familyTheirs = 0, familyMine = 0;
    put(theirs, ask.Request.id.idiag_sport, ask.Request.id.idiag_src, familyTheirs);
    put(mine, ask.Request.id.idiag_dport, ask.Request.id.idiag_dst, familyMine);
    if (familyTheirs != familyMine) return false;
    ask.Request.sdiag_family = familyTheirs;
    int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return false;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool found = false;
    if (sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) ==
        ssize_t(sizeof ask)) {
        alignas(nlmsghdr) char answer[1024];
        ssize_t n = recv(nl, answer, sizeof answer, 0);
        auto *h = reinterpret_cast<nlmsghdr *>(answer);
        if (n > 0 && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            uid = static_cast<const inet_diag_msg *>(NLMSG_DATA(h))->idiag_uid;
            found = true;
        }
    }
    close(nl);
    return found;
}

// The page has closed its end (a page sends nothing after its request).
bool PeerGone(int fd) {
    // The timeout of 0 makes this a test that does not wait. An unknown socket (-1) counts as
    // still open.
    pollfd p{fd, POLLRDHUP, 0};
    return fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

constexpr int KeepAliveSeconds = 15; // a comment on an idle stream keeps proxies and pages awake
constexpr int WakeMs = 500;          // how often the short deadlines are looked at

} // namespace

struct Server::Impl {
    ServerSettings Settings;
    Hub &Hubs;
    std::map<std::string, MHD_Response *> Files; // path -> response, made once
    std::map<std::string, MHD_Response *> FilesDroppingCookie;
    MHD_Response *Favicon = nullptr;
    std::string FontBody;
    std::string Hello;
    MHD_Daemon *Daemon = nullptr;

    // Streams and their suspension; locked before the hub.
    std::mutex StreamsLock;
    std::set<Stream *> Streams;
    std::set<Stream *> Suspended;
    std::atomic<bool> Stopping{false};

    // Every connection, with its socket; those that have not brought the
    // key yet also by address, oldest first.
    std::mutex ConnectionsLock;
    std::map<MHD_Connection *, ConnectionState> Connections;
    std::map<std::string, std::set<std::pair<uint64_t, MHD_Connection *>>> KeylessByAddress;
    size_t KeylessCount = 0;
    size_t Keyless = 0; // the cap on them, within the cap on all connections
    uint64_t NextOrder = 0;

    std::thread Waker;

    Impl(const ServerSettings &settings, Hub &hub) : Settings(settings), Hubs(hub) {}

    ~Impl() {
        for (auto &[path, r] : Files)
            MHD_destroy_response(r);
        for (auto &[path, r] : FilesDroppingCookie)
            MHD_destroy_response(r);
        if (Favicon) MHD_destroy_response(Favicon);
    }

    // The content policy allows only scripts, styles, images and connections from this server
    // itself. Inline scripts, inline styles and data: images in the page would not work, so they
    // have to be separate page files.
    static void AddSafetyHeaders(MHD_Response *r) {
        MHD_add_response_header(r, "Cache-Control", "no-store");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
        MHD_add_response_header(r, "X-Frame-Options", "DENY");
        MHD_add_response_header(
            r, "Content-Security-Policy",
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
            "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    }

    static MHD_Result Text(MHD_Connection *c, unsigned status, const std::string &text,
                           bool close = false) {
        // The text is often a temporary that is gone before the server sends it, hence the copy.
        // The queued response holds its own reference, so destroying r here only drops ours.
        MHD_Response *r = MHD_create_response_from_buffer(text.size(), (void *)text.data(),
                                                          MHD_RESPMEM_MUST_COPY);
        MHD_add_response_header(r, "Content-Type", "text/plain; charset=utf-8");
        if (close) MHD_add_response_header(r, "Connection", "close");
        AddSafetyHeaders(r);
        MHD_Result ret = MHD_queue_response(c, status, r);
        MHD_destroy_response(r);
        return ret;
    }

    // The key the request brought: ?token= or "Authorization: Bearer KEY".
    static bool GivenKey(MHD_Connection *c, std::string &key) {
        if (const char *q = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token")) {
            key = q;
            return true;
        }
        const char *auth = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Authorization");
        if (auth && strncasecmp(auth, "Bearer ", 7) == 0) {
            key = auth + 7;
            return true;
        }
        return false;
    }

    // Refused at once, before any body is read: the connection closes.
    MHD_Result AnswerEarly(MHD_Connection *c, const char *method) {
        if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
            MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(r, "Allow", "GET, HEAD");
            MHD_add_response_header(r, "Connection", "close");
            AddSafetyHeaders(r);
            MHD_Result ret = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
            MHD_destroy_response(r);
            return ret;
        }
        return Text(c, MHD_HTTP_CONTENT_TOO_LARGE, "This spy takes no request bodies.\n", true);
    }

    // True when the request must be refused before its body: a method the
    // spy does not answer, or any body at all.
    static bool RefusedEarly(MHD_Connection *c, const char *method) {
        if (strcmp(method, MHD_HTTP_METHOD_GET) != 0 && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return true;
        const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
        const char *chunked = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding");
        return chunked || (length && strcmp(length, "0") != 0);
    }

    void MarkKeyed(MHD_Connection *c) {
        std::lock_guard<std::mutex> guard(ConnectionsLock);
        auto it = Connections.find(c);
        if (it == Connections.end() || it->second.Keyed) return;
        DropKeyless(c, it->second);
        it->second.Keyed = true;
    }

    MHD_Result Answer(MHD_Connection *c, const char *url, const char *method,
                      const RequestNotes &notes) {
        if (notes.TooManyArguments)
            return Text(c, MHD_HTTP_URI_TOO_LONG,
                        "Too many query arguments: this spy takes " +
                            std::to_string(MaxQueryArguments) + " at most.\n",
                        true);
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
        if (!HostAllowed(host ? host : "", Settings.AllowedHosts))
            return Text(c, MHD_HTTP_FORBIDDEN,
                        "This spy does not answer for that host name (see --allow-host).\n");
        std::string path = url;
        std::string key;
        bool brought = GivenKey(c, key);
        bool keyed = Settings.Token.empty() || (brought && SameToken(key, Settings.Token));
        if (brought && !keyed)
            return Text(c, MHD_HTTP_FORBIDDEN,
                        "Wrong key: open the address this spy printed when it started.\n");
        if (keyed) MarkKeyed(c);
        if (path == "/") path = "/index.html";
        if (path == "/favicon.ico") return MHD_queue_response(c, MHD_HTTP_NO_CONTENT, Favicon);
        // The page's own files, the same for everyone: the page takes the key
        // from its address and sends it with what it asks for.
        auto it = Files.find(path);
        if (it != Files.end()) {
            // A browser still sending the cookie an earlier spy kept the key
            // in (a cookie goes to every port of the host) is told to drop it.
            bool oldCookie =
                MHD_lookup_connection_value(c, MHD_COOKIE_KIND, Settings.CookieName.c_str());
            return MHD_queue_response(c, MHD_HTTP_OK,
                                      oldCookie ? FilesDroppingCookie.at(path) : it->second);
        }
        if (path != "/events" && path != "/font.json")
            return Text(c, MHD_HTTP_NOT_FOUND, "Not here.\n");
        if (!keyed)
            return Text(c, MHD_HTTP_FORBIDDEN,
                        "This spy needs its key: open the address it printed when it "
                        "started (the one with ?token=).\n");
        if (path == "/events") return StartStream(c, strcmp(method, MHD_HTTP_METHOD_HEAD) == 0);
        MHD_Response *r = MHD_create_response_from_buffer(FontBody.size(), (void *)FontBody.data(),
                                                          MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Content-Type", "application/json");
        AddSafetyHeaders(r);
        MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return ret;
    }

    // head: only whether a page would be served now (200, or 503 when the
    // pages are all taken); no stream is started.
    MHD_Result StartStream(MHD_Connection *c, bool head) {
        auto full = [&] {
            return Text(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                        "As many pages as this spy serves (--pages " +
                            std::to_string(Settings.Pages) +
                            ") are watching already: close one and load again.\n",
                        true);
        };
        if (head) {
            {
                std::lock_guard<std::mutex> guard(StreamsLock);
                if (Stopping || Streams.size() >= size_t(Settings.Pages)) return full();
            }
            MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(r, "Content-Type", "text/event-stream");
            AddSafetyHeaders(r);
            MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
            MHD_destroy_response(r);
            return ret;
        }
        auto *s = new Stream;
        s->Owner = this;
        s->Connection = c;
        if (const MHD_ConnectionInfo *info =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            s->Fd = info->connect_fd;
        {
            std::lock_guard<std::mutex> guard(StreamsLock);
            if (Stopping || Streams.size() >= size_t(Settings.Pages)) {
                delete s;
                return full();
            }
            Streams.insert(s);
            std::lock_guard<std::mutex> hubGuard(Hubs.Lock);
            s->Id = Hubs.NextStream++;
            Hubs.Streams[s->Id] = 0;
        }
        MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024,
                                                            &Impl::ReadStream, s, &Impl::EndStream);
        MHD_add_response_header(r, "Content-Type", "text/event-stream");
        AddSafetyHeaders(r);
        MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
        MHD_destroy_response(r);
        return ret;
    }

    // What the stream sends next: the greeting and every node at first,
    // then what changed; empty when nothing did. Hub.Lock held.
    std::string NextEvents(Stream &s) {
        std::string out;
        // A stream at version 5 with the hub at 8 skips a node last changed at 4, sends one
        // changed at 7 and then stands at 8.
        uint64_t since = s.Started ? Hubs.Streams[s.Id] : 0;
        if (!s.Started) {
            s.Started = true;
            out = Hello;
        }
        if (Hubs.Folder.Version > since) out += "event: folder\ndata: " + Hubs.Folder.Json + "\n\n";
        for (const auto &[name, e] : Hubs.Nodes) {
            if (e.Version <= since || (since == 0 && e.Gone)) continue;
            out += "event: node\ndata: ";
            // A blank line ends an event and a line break ends its data, so the JSON has to be on
            // a single line.
            out += e.Json;
            out += "\n\n";
        }
        if (since == 0)
            out += "event: synced\ndata: {}\n\n"; // the page drops what it no longer has
        // Recorded before ForgetSentGone runs, or this stream would still seem to be waiting for
        // the removals it has just taken.
        Hubs.Streams[s.Id] = Hubs.Version;
        ForgetSentGone(Hubs);
        return out;
    }

    static ssize_t ReadStream(void *cls, uint64_t, char *buf, size_t max) {
        auto *s = static_cast<Stream *>(cls);
        Impl &I = *s->Owner;
        // The hub is asked again only when the last batch is fully handed over, so a slow page
        // gets the newest states and not a growing queue.
        if (s->OutAt >= s->Out.size()) {
            // Held from the look at the hub until the connection is suspended. If the hub changes
            // in between, the waker's ResumeAll waits for this lock and then finds the stream in
            // Suspended, so the wake-up is not lost.
            std::lock_guard<std::mutex> guard(I.StreamsLock);
            if (I.Stopping) return MHD_CONTENT_READER_END_OF_STREAM;
            if (PeerGone(s->Fd)) return MHD_CONTENT_READER_END_WITH_ERROR;
            {
                std::lock_guard<std::mutex> hubGuard(I.Hubs.Lock);
                if (I.Hubs.Stopping) return MHD_CONTENT_READER_END_OF_STREAM;
                s->Out = I.NextEvents(*s);
            }
            s->OutAt = 0;
            // The waker's tick is shared by all streams, so one that sent something within the
            // last 7.5 seconds skips it. One that sent 7 seconds before a tick gets its comment at
            // the next, after about 22.
            if (s->Out.empty() && SteadyMs() - s->LastSentMs >= KeepAliveSeconds * 1000 / 2)
                s->Out = ": still here\n\n";
            if (s->Out.empty()) {
                // Nothing to say: the connection sleeps until the hub changes
                // or the keep-alive is due (the waker resumes it).
                I.Suspended.insert(s);
                MHD_suspend_connection(s->Connection);
                // Returning 0 is right only with the connection suspended; otherwise the server
                // would ask again at once, over and over.
                return 0;
            }
            s->LastSentMs = SteadyMs();
        }
        // With max at 16384, a batch of 40000 bytes goes out as 16384, 16384 and 7232.
        size_t n = std::min(max, s->Out.size() - s->OutAt);
        memcpy(buf, s->Out.data() + s->OutAt, n);
        s->OutAt += n;
        return ssize_t(n);
    }

    static void EndStream(void *cls) {
        auto *s = static_cast<Stream *>(cls);
        Impl &I = *s->Owner;
        {
            std::lock_guard<std::mutex> guard(I.StreamsLock);
            I.Streams.erase(s);
            // Must happen before the delete, or ResumeAll would follow a dangling pointer.
            I.Suspended.erase(s);
            std::lock_guard<std::mutex> hubGuard(I.Hubs.Lock);
            I.Hubs.Streams.erase(s->Id);
            // This stream may have been the last one that had not yet sent some removal, so the
            // hub is tidied again without it.
            ForgetSentGone(I.Hubs);
        }
        delete s;
    }

    void ResumeAll() {
        std::lock_guard<std::mutex> guard(StreamsLock);
        // Each resumed stream runs ReadStream again and goes back to sleep if it still has nothing
        // to send.
        for (Stream *s : Suspended)
            MHD_resume_connection(s->Connection);
        Suspended.clear();
    }

    // Sleeping streams whose page went away are woken to be closed, so
    // their places are free within a second.
    void ResumeGone() {
        std::lock_guard<std::mutex> guard(StreamsLock);
        for (auto it = Suspended.begin(); it != Suspended.end();) {
            if (PeerGone((*it)->Fd)) {
                MHD_resume_connection((*it)->Connection);
                it = Suspended.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Wakes the sleeping streams when the hub changes and for their
    // keep-alives; closes connections whose request is overdue.
    void Wake() {
        uint64_t seen = 0;
        int64_t lastKeepAlive = SteadyMs();
        while (!Stopping) {
            bool changed;
            // Connections without the key have short deadlines; with none
            // of them, a look a second is enough.
            int wakeMs;
            {
                std::lock_guard<std::mutex> guard(ConnectionsLock);
                wakeMs = KeylessCount ? WakeMs : 2 * WakeMs;
            }
            {
                std::unique_lock<std::mutex> lock(Hubs.Lock);
                Hubs.Changed.wait_for(lock, std::chrono::milliseconds(wakeMs), [&] {
                    return Stopping || Hubs.Stopping || Hubs.Version != seen;
                });
                changed = Hubs.Version != seen || Hubs.Stopping;
                seen = Hubs.Version;
            }
            int64_t now = SteadyMs();
            bool keepAlive = now - lastKeepAlive >= KeepAliveSeconds * 1000;
            if (keepAlive) lastKeepAlive = now;
            if (changed || keepAlive)
                ResumeAll();
            else
                ResumeGone();
            CloseOverdue(now);
        }
    }

    // Connections whose request is overdue are cut: every connection's after
    // RequestSeconds, one that has not brought the key after KeylessIdleMs.
    void CloseOverdue(int64_t now) {
        std::lock_guard<std::mutex> guard(ConnectionsLock);
        for (auto &[c, state] : Connections) {
            if (state.WaitingSinceMs < 0 || state.Fd < 0) continue;
            int64_t limit = state.Keyed ? Settings.RequestSeconds * 1000 : Settings.KeylessIdleMs;
            if (now - state.WaitingSinceMs > limit) Cut(c, state);
        }
    }

    // The server sees the end of the connection and closes it.
    void Cut(MHD_Connection *c, ConnectionState &state) {
        DropKeyless(c, state);
        shutdown(state.Fd, SHUT_RDWR);
        state.Fd = -1;
    }

    // ConnectionsLock held.
    void DropKeyless(MHD_Connection *c, const ConnectionState &state) {
        if (state.Keyed || state.Fd < 0) return;
        auto it = KeylessByAddress.find(state.Address);
        if (it == KeylessByAddress.end() || it->second.erase({state.Order, c}) == 0) return;
        KeylessCount--;
        if (it->second.empty()) KeylessByAddress.erase(it);
    }

    // A new connection that has not brought the key: the oldest of its kind
    // makes room when its address, or all of them, are at their cap.
    // ConnectionsLock held.
    void AddKeyless(MHD_Connection *c, ConnectionState &state) {
        auto &mine = KeylessByAddress[state.Address];
        mine.insert({state.Order, c});
        KeylessCount++;
        auto cutOldest = [&](std::set<std::pair<uint64_t, MHD_Connection *>> &from) {
            MHD_Connection *oldest = from.begin()->second;
            Cut(oldest, Connections[oldest]);
        };
        if (mine.size() > Settings.PerAddress) cutOldest(mine);
        if (KeylessCount > Keyless) {
            auto most = KeylessByAddress.begin();
            for (auto it = KeylessByAddress.begin(); it != KeylessByAddress.end(); ++it)
                if (it->second.size() > most->second.size() ||
                    (it->second.size() == most->second.size() &&
                     it->second.begin()->first < most->second.begin()->first))
                    most = it;
            cutOldest(most->second);
        }
    }

    static void Notify(void *cls, MHD_Connection *c, void **, MHD_ConnectionNotificationCode code) {
        auto &I = *static_cast<Impl *>(cls);
        std::lock_guard<std::mutex> guard(I.ConnectionsLock);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            ConnectionState state;
            if (const MHD_ConnectionInfo *info =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
                state.Fd = info->connect_fd;
            if (const MHD_ConnectionInfo *info =
                    MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
                state.Address = AddressOf(info->client_addr);
            // Counted by user where the other end is on this machine.
            if (uid_t uid;
                !I.Settings.Token.empty() && state.Fd >= 0 && LocalPeerUid(state.Fd, uid))
                state.Address = "user " + std::to_string(uid);
            state.Order = I.NextOrder++;
            state.WaitingSinceMs = SteadyMs();
            // Without a key to bring, whoever may connect may watch.
            state.Keyed = I.Settings.Token.empty();
            ConnectionState &added = I.Connections[c] = state;
            if (!added.Keyed && added.Fd >= 0) I.AddKeyless(c, added);
        } else {
            auto it = I.Connections.find(c);
            if (it == I.Connections.end()) return;
            I.DropKeyless(c, it->second);
            I.Connections.erase(it); // before the server closes the socket
        }
    }

    // A request answered: a connection kept open waits for its next one.
    static void Completed(void *cls, MHD_Connection *c, void **context,
                          MHD_RequestTerminationCode) {
        auto &I = *static_cast<Impl *>(cls);
        delete static_cast<RequestNotes *>(*context);
        *context = nullptr;
        std::lock_guard<std::mutex> guard(I.ConnectionsLock);
        auto it = I.Connections.find(c);
        if (it != I.Connections.end()) it->second.WaitingSinceMs = SteadyMs();
    }

    // The request's address line, before the server takes its query apart:
    // a query of more arguments than any request of the page has is cut off
    // here and answered 414. (libmicrohttpd keeps every argument in the
    // connection's fixed memory and, once that is full, answers nothing.)
    static void *NoteRequest(void *, const char *uri, MHD_Connection *) {
        auto *notes = new RequestNotes;
        if (const char *query = strchr(uri, '?')) {
            size_t arguments = 1;
            for (const char *p = query + 1; *p; p++)
                arguments += *p == '&';
            if (arguments > MaxQueryArguments) {
                notes->TooManyArguments = true;
                // The line is the server's own buffer, read again right
                // after this call: the query ends at once.
                const_cast<char *>(query)[1] = 0;
            }
        }
        return notes;
    }

    static MHD_Result Access(void *cls, MHD_Connection *c, const char *url, const char *method,
                             const char *, const char *, size_t *uploadSize, void **context) {
        auto &I = *static_cast<Impl *>(cls);
        auto *notes = static_cast<RequestNotes *>(*context);
        if (!notes) *context = notes = new RequestNotes;
        if (!notes->Seen) {
            // Called once the headers are in. A request to refuse is answered
            // at once, before any body (and the connection closes); any other
            // is answered on the next call, once the whole request is in, so
            // that the connection can stay open for the next one.
            notes->Seen = true;
            {
                std::lock_guard<std::mutex> guard(I.ConnectionsLock);
                auto it = I.Connections.find(c);
                if (it != I.Connections.end()) it->second.WaitingSinceMs = -1;
            }
            if (RefusedEarly(c, method)) return I.AnswerEarly(c, method);
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            *uploadSize = 0; // a body after the answer is dropped
            return MHD_YES;
        }
        if (notes->Answered) return MHD_YES;
        notes->Answered = true;
        return I.Answer(c, url, method, *notes);
    }
};

Server::Server(const ServerSettings &settings, Hub &hub, const CellFont &font)
    : I(std::make_unique<Impl>(settings, hub)) {
    if (I->Settings.Pages < 1) I->Settings.Pages = 1;
    const std::string dropCookie = I->Settings.CookieName + "=; Path=/; Max-Age=0";
    for (const PageFile *f = PageFiles; f->Path; f++)
        for (bool drop : {false, true}) {
            MHD_Response *r =
                MHD_create_response_from_buffer(f->Size, (void *)f->Data, MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(r, "Content-Type", TypeOf(f->Path));
            Impl::AddSafetyHeaders(r);
            if (drop) MHD_add_response_header(r, "Set-Cookie", dropCookie.c_str());
            (drop ? I->FilesDroppingCookie : I->Files)[f->Path] = r;
        }
    I->Favicon = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    Impl::AddSafetyHeaders(I->Favicon);
    I->FontBody = FontJson(font);
    I->Hello = "retry: 1000\nevent: hello\ndata: {\"folder\":" + JsonText(settings.Folder) +
               ",\"pages\":" + std::to_string(I->Settings.Pages) + "}\n\n";
}

Server::~Server() {
    // The callbacks and the waker use I, so both have to be finished before it is destroyed.
    Stop();
}

bool Server::Start(int listenFd, std::string &error) {
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
    // Those without the key take at most half the places: the rest stay
    // for the pages that brought it.
    I->Keyless = std::max<size_t>(1, std::min(I->Settings.Keyless, I->Settings.MaxConnections / 2));
    I->Daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::Access, I.get(), MHD_OPTION_LISTEN_SOCKET, listenFd,
        MHD_OPTION_CONNECTION_LIMIT, unsigned(I->Settings.MaxConnections),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(I->Settings.ConnectionMemory),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(I->Settings.IdleSeconds),
        MHD_OPTION_NOTIFY_CONNECTION, &Impl::Notify, I.get(), MHD_OPTION_NOTIFY_COMPLETED,
        &Impl::Completed, I.get(), MHD_OPTION_URI_LOG_CALLBACK, &Impl::NoteRequest, nullptr,
        MHD_OPTION_END);
    if (!I->Daemon) {
        error = "the web server did not start";
        close(listenFd);
        return false;
    }
    I->Waker = std::thread([this] { I->Wake(); });
    return true;
}

void Server::Stop() {
    // A second call, or one after a failed Start, does nothing.
    if (!I->Daemon) return;
    {
        // Taken so that the waker is either before its wait or in it.
        std::lock_guard<std::mutex> guard(I->Hubs.Lock);
        I->Stopping = true;
    }
    I->Hubs.Changed.notify_all();
    if (I->Waker.joinable()) I->Waker.join();
    // The library requires suspended connections to be resumed before the daemon stops. Stopping
    // is already set, so a resumed stream ends in ReadStream and cannot go back to sleep, and the
    // waker is joined.
    I->ResumeAll();
    MHD_stop_daemon(I->Daemon);
    I->Daemon = nullptr;
}

} // namespace Spy
