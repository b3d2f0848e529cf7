// brimlet-spy: shows the local screens of the running doors in a browser.
// The doors publish them with BRIMLET_SPY=FOLDER/NODE; the spy watches FOLDER
// and serves one page, live and read-only.
#include "spy/cell_font.h"
#include "spy/node_watch.h"
#include "spy/spy_server.h"
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <httplib.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

const char *const Usage =
    "Usage: brimlet-spy [OPTION]... FOLDER\n"
    "Serves the local screens that doors publish in FOLDER (BRIMLET_SPY=FOLDER/NODE)\n"
    "to a web browser, live and read-only.\n"
    "\n"
    "  -l, --listen ADDRESS   address to listen on (default 127.0.0.1, this machine only)\n"
    "  -p, --port PORT        TCP port (default 8037; 0 takes a free one)\n"
    "      --allow-host NAME  also answer requests made to this host name (repeatable;\n"
    "                         IP addresses, localhost and this machine's name always work)\n"
    "      --pages N          pages that can watch at once (default 32)\n"
    "      --font FILE        8-pixel-wide PSF font to draw with (repeatable; default\n"
    "                         Debian's VGA 8x16 console fonts)\n"
    "  -h, --help             show this help\n";

[[noreturn]] void Fail(const std::string &message) {
    fprintf(stderr, "brimlet-spy: %s\n", message.c_str());
    exit(2);
}

bool ParseNumber(const char *text, long low, long high, long &value) {
    char *end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == 0 && value >= low && value <= high;
}

} // namespace

int main(int argc, char **argv) {
    std::string address = "127.0.0.1";
    long port = 8037, pages = 32;
    Spy::ServerSettings settings;
    std::vector<std::string> fonts;
    enum { AllowHost = 256, Pages, Font };
    const option longOptions[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"port", required_argument, nullptr, 'p'},
        {"allow-host", required_argument, nullptr, AllowHost},
        {"pages", required_argument, nullptr, Pages},
        {"font", required_argument, nullptr, Font},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "l:p:h", longOptions, nullptr)) != -1) {
        switch (opt) {
        case 'l': address = optarg; break;
        case 'p':
            if (!ParseNumber(optarg, 0, 65535, port)) Fail(std::string("bad port: ") + optarg);
            break;
        case AllowHost: settings.AllowedHosts.push_back(optarg); break;
        case Pages:
            if (!ParseNumber(optarg, 1, 1000, pages)) Fail(std::string("bad --pages: ") + optarg);
            break;
        case Font: fonts.push_back(optarg); break;
        case 'h': fputs(Usage, stdout); return 0;
        default: fputs(Usage, stderr); return 2;
        }
    }
    if (optind != argc - 1) {
        fputs(Usage, stderr);
        return 2;
    }
    settings.Folder = argv[optind];
    settings.Pages = int(pages);
    struct stat st;
    if (stat(settings.Folder.c_str(), &st) != 0) Fail(settings.Folder + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode)) Fail(settings.Folder + ": " + strerror(ENOTDIR));
    char hostname[256] = {};
    if (gethostname(hostname, sizeof hostname - 1) == 0 && hostname[0])
        settings.AllowedHosts.push_back(hostname);

    Spy::CellFont font;
    std::string error;
    if (!Spy::LoadCellFont(fonts.empty() ? Spy::DefaultFontPaths() : fonts, font, error))
        Fail(error);

    // The signals are taken by one thread of their own; every other thread
    // inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    Spy::Hub hub;
    httplib::Server server;
    Spy::SetUpServer(server, settings, hub, font);
    int bound = port == 0 ? server.bind_to_any_port(address)
                          : (server.bind_to_port(address, int(port)) ? int(port) : -1);
    if (bound <= 0)
        Fail("cannot listen on " + address + " port " + std::to_string(port) +
             " (in use, or not an address of this machine)");
    std::string shown = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    printf("brimlet-spy: watching %s on http://%s:%d/\n", settings.Folder.c_str(), shown.c_str(),
           bound);
    fflush(stdout);

    std::atomic<bool> stop{false};
    std::thread watcher([&] { Spy::WatchFolder(settings.Folder, hub, stop); });
    std::thread signals([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        stop = true;
        Spy::StopHub(hub);
        server.stop();
    });
    bool ok = server.listen_after_bind();
    if (!stop) { // the server failed by itself: let the signal thread go
        kill(getpid(), SIGTERM);
    }
    signals.join();
    watcher.join();
    return ok || stop ? 0 : 1;
}
