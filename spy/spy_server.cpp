/*
 * Serves the spy's page over HTTP with libmicrohttpd and streams node changes to each open page as
 * server-sent events. A request goes from Access to Answer, which checks it and replies with a
 * prepared response or hands it to StartStream. From then on the daemon's thread pulls text
 * through ReadStream, which turns hub changes into events and suspends the connection when there
 * are none. A separate waker thread waits on the hub, resumes those connections and shuts down
 * sockets whose request is late. The streams' sets and the connection map have a lock each, and
 * Stop has to end the waker before the daemon.
 */
#include "spy/spy_server.h"
#include "platform/cp437/cp437.h"
#include "spy/page_files.h"
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <microhttpd.h>
#include <mutex>
#include <poll.h>
#include <set>
#include <sys/random.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Spy {

// Builds the body of /font.json by hand: the glyph rows in base64, the Unicode value of each of
// the 256 character codes, and the 16 palette colours as "#rrggbb".
std::string FontJson(const CellFont &font) {
    std::vector<uint8_t> rows;
    // Only the first Height rows of a glyph are taken, with no gaps, so glyph n starts at n *
    // Height: in a 16-row font glyph 65 starts at element 1040.
    for (const auto &g : font.Glyphs)
        rows.insert(rows.end(), g.begin(), g.begin() + font.Height);
    std::string json = "{\"height\":" + std::to_string(font.Height) + ",\"glyphs\":\"" +
                       Base64(rows.data(), rows.size()) + "\",\"unicode\":[";
    for (int c = 0; c < 256; c++)
        json += (c ? "," : "") + std::to_string(Platform::Cp437ToUnicode(uint8_t(c)));
    json += "],\"palette\":[";
    for (int i = 0; i < 16; i++) {
        // With byte-sized channels an entry has at most 10 characters (comma, two quotes, # and
        // six digits), 11 with the final zero.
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

// What a connection is doing, for the request deadline.
struct ConnectionState {
    // Becomes -1 once CloseOverdue has shut the socket down, so that this happens once.
    int Fd = -1;
    int64_t WaitingSinceMs = 0; // -1: its request has arrived
};

// The page has closed its end (a page sends nothing after its request).
bool PeerGone(int fd) {
    // The timeout of 0 makes this a test that does not wait. An unknown socket (-1) counts as
    // still open.
    pollfd p{fd, POLLRDHUP, 0};
    return fd >= 0 && poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

constexpr int KeepAliveSeconds = 15; // a comment on an idle stream keeps proxies and pages awake

} // namespace

// Holds all that the daemon's callbacks and the waker use, so it must outlive both. The hub is
// only referenced and must live longer still.
struct Server::Impl {
    ServerSettings Settings;
    Hub &Hubs;
    std::map<std::string, MHD_Response *> Files; // path -> response, made once
    MHD_Response *Favicon = nullptr;
    std::string FontBody;
    std::string Hello;
    MHD_Daemon *Daemon = nullptr;

    // Streams and their suspension; locked before the hub.
    std::mutex StreamsLock;
    std::set<Stream *> Streams;
    std::set<Stream *> Suspended;
    std::atomic<bool> Stopping{false};

    // Connections whose request has not arrived yet, with their sockets.
    std::mutex ConnectionsLock;
    std::map<MHD_Connection *, ConnectionState> Connections;

    std::thread Waker;

    Impl(const ServerSettings &settings, Hub &hub) : Settings(settings), Hubs(hub) {}

    // Responses are reference-counted, and this gives up the server's own reference. ~Server has
    // stopped the daemon by then, so no connection is still sending one.
    ~Impl() {
        for (auto &[path, r] : Files)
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

    std::string CookieToken(MHD_Connection *c) const {
        const char *v =
            MHD_lookup_connection_value(c, MHD_COOKIE_KIND, Settings.CookieName.c_str());
        return v ? v : "";
    }

    // The order of the checks is method, body, host, key, and only then the path, so without the
    // key nobody learns which paths exist. Every branch queues one response.
    MHD_Result Answer(MHD_Connection *c, const char *url, const char *method) {
        {
            // Takes the connection off the request deadline. An event stream stays off it for as
            // long as it is open, because Completed runs only at its end.
            std::lock_guard<std::mutex> guard(ConnectionsLock);
            auto it = Connections.find(c);
            if (it != Connections.end()) it->second.WaitingSinceMs = -1;
        }
        bool get = strcmp(method, MHD_HTTP_METHOD_GET) == 0;
        if (!get && strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
            MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(r, "Allow", "GET, HEAD");
            MHD_add_response_header(r, "Connection", "close");
            AddSafetyHeaders(r);
            MHD_Result ret = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, r);
            MHD_destroy_response(r);
            return ret;
        }
        // No request to the spy has a body; one is refused before it is read.
        const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
        const char *chunked = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding");
        // Any Transfer-Encoding, or a length other than exactly "0", is refused. The connection is
        // closed so that the unread body is not taken for the next request.
        if (chunked || (length && strcmp(length, "0") != 0))
            return Text(c, MHD_HTTP_CONTENT_TOO_LARGE, "This spy takes no request bodies.\n", true);
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
        // A missing Host header is checked as an empty name.
        if (!HostAllowed(host ? host : "", Settings.AllowedHosts))
            return Text(c, MHD_HTTP_FORBIDDEN,
                        "This spy does not answer for that host name (see --allow-host).\n");
        std::string path = url;
        const char *given = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, "token");
        bool inQuery = given != nullptr;
        // An empty Settings.Token turns the key check off. A key in the query goes before the
        // cookie, so an address with an old key fails even if the cookie is right.
        if (!Settings.Token.empty()) {
            std::string token = given ? given : CookieToken(c);
            if (token.empty())
                return Text(c, MHD_HTTP_FORBIDDEN,
                            "This spy needs its key: open the address it printed when it "
                            "started (the one with ?token=).\n");
            if (!SameToken(token, Settings.Token))
                return Text(c, MHD_HTTP_FORBIDDEN,
                            "Wrong key: open the address this spy printed when it started.\n");
        }
        // The page's address with the key: the key goes into a cookie and the
        // address bar is left without it.
        if (inQuery && !Settings.Token.empty() && (path == "/" || path == "/index.html")) {
            MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
            // SameToken has passed, so the cookie repeats a key the browser already had. HttpOnly
            // keeps it from page scripts, and SameSite=Strict keeps it out of requests that other
            // sites start.
            std::string cookie =
                Settings.CookieName + "=" + Settings.Token + "; Path=/; HttpOnly; SameSite=Strict";
            MHD_add_response_header(r, "Set-Cookie", cookie.c_str());
            MHD_add_response_header(r, "Location", "/");
            AddSafetyHeaders(r);
            MHD_Result ret = MHD_queue_response(c, MHD_HTTP_SEE_OTHER, r);
            MHD_destroy_response(r);
            return ret;
        }
        if (path == "/") path = "/index.html";
        if (path == "/events") return StartStream(c);
        if (path == "/font.json") {
            // FontBody is sent from where it lies, without a copy, so it must not change while the
            // daemon runs.
            MHD_Response *r = MHD_create_response_from_buffer(
                FontBody.size(), (void *)FontBody.data(), MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(r, "Content-Type", "application/json");
            AddSafetyHeaders(r);
            MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
            MHD_destroy_response(r);
            return ret;
        }
        if (path == "/favicon.ico") return MHD_queue_response(c, MHD_HTTP_NO_CONTENT, Favicon);
        // The path is only a key into the table filled by the constructor; the file system is not
        // consulted.
        auto it = Files.find(path);
        if (it != Files.end()) return MHD_queue_response(c, MHD_HTTP_OK, it->second);
        return Text(c, MHD_HTTP_NOT_FOUND, "Not here.\n");
    }

    MHD_Result StartStream(MHD_Connection *c) {
        auto *s = new Stream;
        s->Owner = this;
        s->Connection = c;
        if (const MHD_ConnectionInfo *info =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD))
            s->Fd = info->connect_fd;
        {
            std::lock_guard<std::mutex> guard(StreamsLock);
            // The count and the insert happen under one lock, so two requests cannot both take the
            // last place.
            if (Stopping || Streams.size() >= size_t(Settings.Pages)) {
                delete s;
                return Text(c, MHD_HTTP_SERVICE_UNAVAILABLE,
                            "As many pages as this spy serves (--pages " +
                                std::to_string(Settings.Pages) +
                                ") are watching already: close one and load again.\n",
                            true);
            }
            Streams.insert(s);
            std::lock_guard<std::mutex> hubGuard(Hubs.Lock);
            s->Id = Hubs.NextStream++;
            // Version 0 stands for nothing sent yet, which makes the first batch a full one.
            Hubs.Streams[s->Id] = 0;
        }
        // The length is unknown, so the server keeps calling ReadStream until it reports an end.
        // EndStream is registered as the response's free callback and owns s from here.
        MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024,
                                                            &Impl::ReadStream, s, &Impl::EndStream);
        MHD_add_response_header(r, "Content-Type", "text/event-stream");
        AddSafetyHeaders(r);
        MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
        // If queueing failed, this drops the last reference and EndStream deletes s at once. So s
        // must not be used afterwards, and StreamsLock, which EndStream takes, must not be held
        // here.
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
        // If the hub already has a version, the first wait returns at once and streams are
        // resumed, which does no harm.
        uint64_t seen = 0;
        int64_t lastKeepAlive = SteadyMs();
        while (!Stopping) {
            bool changed;
            {
                std::unique_lock<std::mutex> lock(Hubs.Lock);
                // The one-second limit gives ResumeGone and CloseOverdue their regular turn while
                // the hub is quiet.
                Hubs.Changed.wait_for(lock, std::chrono::seconds(1), [&] {
                    return Stopping || Hubs.Stopping || Hubs.Version != seen;
                });
                changed = Hubs.Version != seen || Hubs.Stopping;
                // Noted before the streams are resumed, so a change that comes meanwhile ends the
                // next wait at once. The hub's lock is released first, because ResumeAll takes
                // StreamsLock, which comes before it in the lock order.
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

    // With RequestSeconds at 10, a wait of 10000 ms is still allowed and 10001 ms is not. The
    // socket is shut down and not closed because the server owns the descriptor; Notify removes
    // the entry under the same lock before the number can be reused.
    void CloseOverdue(int64_t now) {
        std::lock_guard<std::mutex> guard(ConnectionsLock);
        for (auto &[c, state] : Connections)
            if (state.WaitingSinceMs >= 0 && state.Fd >= 0 &&
                now - state.WaitingSinceMs > Settings.RequestSeconds * 1000) {
                // The server sees the end of the connection and closes it.
                shutdown(state.Fd, SHUT_RDWR);
                state.Fd = -1;
            }
    }

    static void Notify(void *cls, MHD_Connection *c, void **, MHD_ConnectionNotificationCode code) {
        auto &I = *static_cast<Impl *>(cls);
        std::lock_guard<std::mutex> guard(I.ConnectionsLock);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo *info =
                MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            // The clock starts when the connection opens, so one that never sends a request is
            // also overdue in time.
            I.Connections[c] = {info ? info->connect_fd : -1, SteadyMs()};
        } else {
            I.Connections.erase(c); // before the server closes the socket
        }
    }

    // A request answered: a connection kept open waits for its next one.
    static void Completed(void *cls, MHD_Connection *c, void **, MHD_RequestTerminationCode) {
        auto &I = *static_cast<Impl *>(cls);
        std::lock_guard<std::mutex> guard(I.ConnectionsLock);
        auto it = I.Connections.find(c);
        // Without this the value would stay at -1 after the first request, and a silent kept-open
        // connection would escape the deadline.
        if (it != I.Connections.end()) it->second.WaitingSinceMs = SteadyMs();
    }

    static MHD_Result Access(void *cls, MHD_Connection *c, const char *url, const char *method,
                             const char *, const char *, size_t *uploadSize, void **context) {
        auto &I = *static_cast<Impl *>(cls);
        // The server calls this more than once for a request that has a body. The address of the
        // static serves only as a non-null mark that the answer is already queued.
        if (*context == nullptr) {
            // Called once the headers are in; answered at once, before any body.
            static int answered;
            *context = &answered;
            return I.Answer(c, url, method);
        }
        *uploadSize = 0; // a body after the answer is dropped
        return MHD_YES;
    }
};

Server::Server(const ServerSettings &settings, Hub &hub, const CellFont &font)
    : I(std::make_unique<Impl>(settings, hub)) {
    // Corrected before Hello is built, so the page is told the limit that StartStream applies.
    if (I->Settings.Pages < 1) I->Settings.Pages = 1;
    for (const PageFile *f = PageFiles; f->Path; f++) {
        MHD_Response *r =
            MHD_create_response_from_buffer(f->Size, (void *)f->Data, MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Content-Type", TypeOf(f->Path));
        Impl::AddSafetyHeaders(r);
        I->Files[f->Path] = r;
    }
    I->Favicon = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    Impl::AddSafetyHeaders(I->Favicon);
    I->FontBody = FontJson(font);
    // The retry line tells the browser to reconnect 1000 ms after a stream breaks. The folder goes
    // through JsonText because a path may hold quotes or control characters.
    I->Hello = "retry: 1000\nevent: hello\ndata: {\"folder\":" + JsonText(settings.Folder) +
               ",\"pages\":" + std::to_string(I->Settings.Pages) + "}\n\n";
}

Server::~Server() {
    // The callbacks and the waker use I, so both have to be finished before it is destroyed.
    Stop();
}

// Takes over listenFd: it is closed here on failure and by the daemon when that stops, so the
// caller must not close it.
bool Server::Start(int listenFd, std::string &error) {
    // Suspending needs its own flag, and the inter-thread channel lets a resume from the waker
    // thread reach the daemon's polling thread.
    const unsigned flags =
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    getsockname(listenFd, reinterpret_cast<sockaddr *>(&addr), &len);
    // Every connection of a Unix socket comes from the same nowhere.
    unsigned perAddress = addr.ss_family == AF_UNIX ? 0 : unsigned(I->Settings.PerAddress);
    // The options are variadic, so each value must have exactly the type the library reads: the
    // casts to unsigned and size_t are needed.
    I->Daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &Impl::Access, I.get(), MHD_OPTION_LISTEN_SOCKET, listenFd,
        MHD_OPTION_CONNECTION_LIMIT, unsigned(I->Settings.MaxConnections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, perAddress, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        size_t(I->Settings.ConnectionMemory), MHD_OPTION_CONNECTION_TIMEOUT,
        unsigned(I->Settings.IdleSeconds), MHD_OPTION_NOTIFY_CONNECTION, &Impl::Notify, I.get(),
        MHD_OPTION_NOTIFY_COMPLETED, &Impl::Completed, I.get(), MHD_OPTION_END);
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
