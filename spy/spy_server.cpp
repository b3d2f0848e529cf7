#include "spy/spy_server.h"
#include "platform/dos/cp437.h"
#include "spy/page_files.h"
#include <arpa/inet.h>
#include <chrono>
#include <httplib.h>
#include <memory>

namespace Spy {

std::string FontJson(const CellFont &font) {
    std::vector<uint8_t> rows;
    for (const auto &g : font.Glyphs)
        rows.insert(rows.end(), g.begin(), g.begin() + font.Height);
    std::string json = "{\"height\":" + std::to_string(font.Height) + ",\"glyphs\":\"" +
                       Base64(rows.data(), rows.size()) + "\",\"unicode\":[";
    for (int c = 0; c < 256; c++)
        json += (c ? "," : "") + std::to_string(Platform::Cp437ToUnicode(uint8_t(c)));
    json += "],\"palette\":[";
    for (int i = 0; i < 16; i++) {
        char hex[16];
        snprintf(hex, sizeof hex, "%s\"#%02x%02x%02x\"", i ? "," : "", PcPalette[i][0],
                 PcPalette[i][1], PcPalette[i][2]);
        json += hex;
    }
    return json + "]}";
}

bool HostAllowed(const std::string &hostHeader, const std::vector<std::string> &allowed) {
    std::string host = hostHeader;
    if (!host.empty() && host[0] == '[') { // [v6]:port
        size_t end = host.find(']');
        if (end == std::string::npos) return false;
        std::string literal = host.substr(1, end - 1);
        in6_addr a6;
        return inet_pton(AF_INET6, literal.c_str(), &a6) == 1;
    }
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) host = host.substr(0, colon);
    for (auto &c : host)
        c = char(tolower(uint8_t(c)));
    if (!host.empty() && host.back() == '.') host.pop_back();
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return true;
    if (host == "localhost") return true;
    for (auto name : allowed) {
        for (auto &c : name)
            c = char(tolower(uint8_t(c)));
        if (host == name) return true;
    }
    return false;
}

namespace {

const char *TypeOf(const std::string &path) {
    if (path.size() >= 5 && path.compare(path.size() - 5, 5, ".html") == 0)
        return "text/html; charset=utf-8";
    if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".js") == 0)
        return "text/javascript; charset=utf-8";
    if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".css") == 0)
        return "text/css; charset=utf-8";
    return "application/octet-stream";
}

// One page's event stream: what it has been sent so far.
struct Stream {
    bool Started = false;
    uint64_t Version = 0;
    std::map<std::string, uint64_t> Sent;
};

std::string JsonText(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (uint8_t(c) < 0x20) continue;
        out += c;
    }
    return out + "\"";
}

} // namespace

void SetUpServer(httplib::Server &server, const ServerSettings &settings, Hub &hub,
                 const CellFont &font) {
    int pages = settings.Pages < 1 ? 1 : settings.Pages;
    // Every open page holds one thread for its event stream; a few more serve
    // the files.
    server.new_task_queue = [pages] { return new httplib::ThreadPool(size_t(pages) + 4); };
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    });
    std::vector<std::string> allowed = settings.AllowedHosts;
    server.set_pre_routing_handler([allowed](const httplib::Request &req, httplib::Response &res) {
        if (HostAllowed(req.get_header_value("Host"), allowed))
            return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("This spy does not answer for that host name (see --allow-host).\n",
                        "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const PageFile *f = PageFiles; f->Path; f++) {
        std::string path = f->Path;
        std::string body(reinterpret_cast<const char *>(f->Data), f->Size);
        const char *type = TypeOf(path);
        auto serve = [body, type](const httplib::Request &, httplib::Response &res) {
            res.set_content(body, type);
        };
        server.Get(path, serve);
        if (path == "/index.html") server.Get("/", serve);
    }
    // Browsers ask for an icon; there is none.
    server.Get("/favicon.ico",
               [](const httplib::Request &, httplib::Response &res) { res.status = 204; });
    std::string fontJson = FontJson(font);
    server.Get("/font.json", [fontJson](const httplib::Request &, httplib::Response &res) {
        res.set_content(fontJson, "application/json");
    });
    std::string hello =
        "retry: 1000\nevent: hello\ndata: {\"folder\":" + JsonText(settings.Folder) + "}\n\n";
    server.Get("/events", [&hub, hello](const httplib::Request &, httplib::Response &res) {
        auto stream = std::make_shared<Stream>();
        res.set_chunked_content_provider(
            "text/event-stream", [&hub, hello, stream](size_t, httplib::DataSink &sink) {
                std::string out;
                {
                    std::unique_lock<std::mutex> lock(hub.Lock);
                    if (!stream->Started) {
                        stream->Started = true;
                        out = hello;
                    } else {
                        hub.Changed.wait_for(lock, std::chrono::seconds(15), [&] {
                            return hub.Stopping || hub.Version != stream->Version;
                        });
                    }
                    if (hub.Stopping) return false;
                    for (const auto &[name, e] : hub.Nodes) {
                        uint64_t &sent = stream->Sent[name];
                        if (e.Version <= sent) continue;
                        sent = e.Version;
                        out += "event: node\ndata: ";
                        out += e.Json;
                        out += "\n\n";
                    }
                    stream->Version = hub.Version;
                }
                if (out.empty()) out = ": still here\n\n"; // keeps proxies and the page awake
                return sink.write(out.data(), out.size());
            });
    });
}

} // namespace Spy
