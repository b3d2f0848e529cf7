// brimlet-spy: shows the local screens of the running doors in a browser.
// The doors publish them with BRIMLET_SPY=FOLDER/NODE; the spy watches FOLDER
// and serves one page, live and read-only, to whoever brings the key it
// prints at start (or, with --socket, to whoever may open its socket).
#include "platform/cp437/cp437.h"
#include "spy/cell_font.h"
#include "spy/listen_socket.h"
#include "spy/node_watch.h"
#include "spy/spy_server.h"
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#ifndef BRIMLET_VERSION
// Starts the spy, keeps it running until a stop signal comes, and takes it down in order. Options,
// folder and font are checked before a socket is opened, and the socket is taken before any thread
// starts, so that most errors end the program early. The port really taken then decides the cookie
// name, the address file and whether an old key is used again. After that one thread watches the
// folder and posts to the hub, the server works from the same hub, and the main thread only waits
// for a signal.
#define BRIMLET_VERSION "unknown"
#endif

namespace {

// The defaults named here are written out again as initial values in main (8037, 32 and 100), so
// change both together.
const char *const Usage =
    "Usage: brimlet-spy [OPTION]... FOLDER\n"
    "Serves the local screens that doors publish in FOLDER (BRIMLET_SPY=FOLDER/NODE)\n"
    "to a web browser, live and read-only.\n"
    "\n"
    "  -l, --listen ADDRESS   address to listen on (default 127.0.0.1, this machine only)\n"
    "  -p, --port PORT        TCP port (default 8037; 0 takes a free one)\n"
    "      --socket PATH      listen on a Unix socket instead, which only its owner and\n"
    "                         group may open (no key is asked then)\n"
    "      --url-file FILE    where to write the page's address with its key, readable\n"
    "                         by this user only (default $XDG_RUNTIME_DIR/brimlet-spy-PORT.url,\n"
    "                         else ~/.brimlet-spy-PORT.url); a spy started again on the same\n"
    "                         port takes the key from it, so open pages reconnect\n"
    "      --allow-host NAME  also answer requests made to this host name (repeatable;\n"
    "                         IP addresses, localhost and this machine's name always work)\n"
    "      --pages N          pages that can watch at once (default 32)\n"
    "      --nodes N          nodes shown at once (default 100)\n"
    "      --font FILE        8-pixel-wide PSF font to draw with (repeatable; default\n"
    "                         Debian's VGA 8x16 console fonts)\n"
    "  -h, --help             show this help\n"
    "      --version          show the version\n";

// What the spy says quotes paths and names it was given: their control bytes
// reach the terminal made visible.
std::string Shown(const std::string &text) {
    return Platform::Cp437::TerminalSafe(text);
}

[[noreturn]] void Fail(const std::string &message) {
    fprintf(stderr, "brimlet-spy: %s\n", Shown(message).c_str());
    exit(2);
}

// Accepts text only if strtol used all of it: "" fails because end stays at text, "80x" because
// *end is 'x', and a number too big for long because errno is ERANGE. value is overwritten even on
// failure, so use it only after true.
bool ParseNumber(const char *text, long low, long high, long &value) {
    char *end = nullptr;
    errno = 0;
    value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == 0 && value >= low && value <= high;
}

// Every idle page and connection holds a descriptor: take all the system
// allows this user.
size_t RaiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        // Read again because setrlimit may have been refused; the result is the limit really in
        // force. An unlimited one is reported as 1048576.
        getrlimit(RLIMIT_NOFILE, &lim);
    }
    return lim.rlim_cur == RLIM_INFINITY ? 1 << 20 : size_t(lim.rlim_cur);
}

// The address file: the URL with its key, for this user's eyes only. It is
// made as a new file of the spy's own beside the name (under a random name
// nobody can have made first) and renamed over it, so no file of anyone
// else is ever written into, and nobody reads it half written. A link, or
// anything but a regular file of this user, at the name is left alone.
bool WriteUrlFile(const std::string &path, const std::string &url, std::string &error) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            error = "a symbolic link, not written through";
        else if (!S_ISREG(st.st_mode))
            error = "not a regular file";
        else if (st.st_uid != geteuid())
            error = "another user's file, left as it is";
        if (!error.empty()) return false;
    } else if (errno != ENOENT) {
        error = strerror(errno);
        return false;
    }
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 16; tries++) {
        temp = dir + "." + base + "." + Spy::NewToken().substr(0, 12) + ".new";
        fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = (temp.empty() ? dir : temp) + ": " + strerror(errno);
        return false;
    }
    std::string text = url + "\n";
    bool ok = fchmod(fd, 0600) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (!ok) error = strerror(errno);
    if (close(fd) != 0 && ok) {
        error = strerror(errno);
        ok = false;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        error = strerror(errno);
        ok = false;
    }
    if (!ok) unlink(temp.c_str());
    return ok;
}

// The key of the spy that ran before on this port, from its address file,
// when that file is still this user's alone: pages left open then reconnect
// to the new spy. Empty when there is none to take.
std::string KeptToken(const std::string &path) {
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the S_ISREG check then turns
    // it away.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    struct stat st;
    char text[512] = {};
    // Checked on the open descriptor, so the file examined is the file read. A mode such as 0640
    // fails, since 0640 & 077 is 040. The size limit and the zeroed buffer keep text
    // null-terminated for strstr.
    bool ours = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                (st.st_mode & 077) == 0 && st.st_size < ssize_t(sizeof text);
    ssize_t n = ours ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    if (n <= 0) return "";
    const char *at = strstr(text, "?token=");
    if (!at) return "";
    // The key runs from behind the 7 characters of "?token=" to the end of the line, and is taken
    // only if it is exactly 32 lower-case hex digits. Anything else counts as no key, and main
    // then makes a new one.
    std::string token(at + 7, strcspn(at + 7, "\r\n"));
    if (token.size() != 32 || token.find_first_not_of("0123456789abcdef") != std::string::npos)
        return "";
    return token;
}

// Falls back to a hidden file in the home directory when the runtime directory is unset or does
// not exist. With neither, the result is empty and main writes no address file.
std::string DefaultUrlFile(int port) {
    std::string name = "brimlet-spy-" + std::to_string(port) + ".url";
    struct stat st;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode))
        return std::string(runtime) + "/" + name;
    const char *home = getenv("HOME");
    if (home && *home) return std::string(home) + "/." + name;
    return "";
}

// What the command line and the machine say the spy is to do.
struct SpyOptions {
    std::string Address = "127.0.0.1", SocketPath, UrlFile, Hostname;
    long Port = 8037, Pages = 32, Nodes = 100;
    Spy::ServerSettings Settings;
    Spy::WatchSettings Watch;
    std::vector<std::string> Fonts;
};

// The command line: --help and --version end the program with 0, a bad
// option or value with 2.
SpyOptions ReadOptions(int argc, char **argv) {
    SpyOptions o;
    enum { AllowHost = 256, Pages, Nodes, Font, Socket, UrlFile, Version };
    const option longOptions[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"port", required_argument, nullptr, 'p'},
        {"socket", required_argument, nullptr, Socket},
        {"url-file", required_argument, nullptr, UrlFile},
        {"allow-host", required_argument, nullptr, AllowHost},
        {"pages", required_argument, nullptr, Pages},
        {"nodes", required_argument, nullptr, Nodes},
        {"font", required_argument, nullptr, Font},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, Version},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "l:p:h", longOptions, nullptr)) != -1) {
        switch (opt) {
        case 'l': o.Address = optarg; break;
        case 'p':
            if (!ParseNumber(optarg, 0, 65535, o.Port)) Fail(std::string("bad port: ") + optarg);
            break;
        case Socket: o.SocketPath = optarg; break;
        case UrlFile: o.UrlFile = optarg; break;
        case AllowHost: o.Settings.AllowedHosts.push_back(optarg); break;
        case Pages:
            if (!ParseNumber(optarg, 1, 1000, o.Pages)) Fail(std::string("bad --pages: ") + optarg);
            break;
        case Nodes:
            if (!ParseNumber(optarg, 1, 1000, o.Nodes)) Fail(std::string("bad --nodes: ") + optarg);
            break;
        case Font: o.Fonts.push_back(optarg); break;
        case 'h': fputs(Usage, stdout); exit(0);
        case Version: printf("brimlet-spy %s\n", BRIMLET_VERSION); exit(0);
        default: fputs(Usage, stderr); exit(2);
        }
    }
    if (optind != argc - 1) {
        fputs(Usage, stderr);
        exit(2);
    }
    o.Settings.Folder = argv[optind];
    o.Settings.Pages = int(o.Pages);
    o.Watch.MaxNodes = size_t(o.Nodes);
    return o;
}

// The folder must be one; in one any user may write, the sysop is told what
// that allows.
void CheckFolder(const std::string &folder) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0) Fail(folder + ": " + strerror(errno));
    if (!S_ISDIR(st.st_mode)) Fail(folder + ": " + strerror(ENOTDIR));
    // Nothing another user puts in the folder is shown, but in one any user
    // may write, they can take the names the doors want.
    if (st.st_mode & S_IWOTH)
        fprintf(stderr,
                "brimlet-spy: %s: any user may write this folder and make names in it%s (their "
                "files are not shown, but a door may have to publish under another name); give "
                "it to the doors' group with mode 2770\n",
                Shown(folder).c_str(),
                st.st_mode & S_ISVTX ? "" : ", and rename or remove the doors' screens");
}

// Requests made to this machine's name are answered too.
void AllowThisHost(SpyOptions &o) {
    char hostname[256] = {};
    if (gethostname(hostname, sizeof hostname - 1) == 0 && hostname[0]) {
        o.Hostname = hostname;
        o.Settings.AllowedHosts.push_back(hostname);
    }
}

// Descriptors: the nodes' files, the folder watch, a few of our own, and
// the rest for connections.
void ShareDescriptors(SpyOptions &o) {
    size_t descriptors = RaiseDescriptorLimit();
    size_t reserved = size_t(o.Nodes) + 64;
    o.Settings.MaxConnections = descriptors > reserved + 16 ? descriptors - reserved : 16;
    if (o.Settings.MaxConnections > 20000) o.Settings.MaxConnections = 20000;
}

// Listens where the options say; on TCP the key is the one kept in the
// address file from the spy before on this port, or a new one.
void Listen(SpyOptions &o, Spy::Listener &listener) {
    std::string error;
    bool onSocket = !o.SocketPath.empty();
    if (onSocket ? !Spy::ListenUnix(o.SocketPath, listener, error)
                 : !Spy::ListenTcp(o.Address, int(o.Port), listener, error))
        Fail(error);
    o.Settings.CookieName = "brimlet-spy-" + std::to_string(listener.Port);
    if (!onSocket) {
        if (o.UrlFile.empty()) o.UrlFile = DefaultUrlFile(listener.Port);
        if (!o.UrlFile.empty() && listener.Port == o.Port) o.Settings.Token = KeptToken(o.UrlFile);
        if (o.Settings.Token.empty()) o.Settings.Token = Spy::NewToken();
        if (o.Settings.Token.empty()) Fail(std::string("no random key: ") + strerror(errno));
    }
}

// The signals that stop the spy, blocked here and in every thread started
// after, for one thread to take them.
sigset_t BlockStopSignals() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return stopSignals;
}

// Where the sysop finds the page: on the first line, and in the address file.
void SayWhereToLook(SpyOptions &o, const Spy::Listener &listener) {
    if (!o.SocketPath.empty()) {
        printf("brimlet-spy: watching %s on the Unix socket %s\n", Shown(o.Settings.Folder).c_str(),
               Shown(o.SocketPath).c_str());
    } else {
        std::string url = "http://" + listener.ShownHost + ":" + std::to_string(listener.Port) +
                          "/?token=" + o.Settings.Token;
        printf("brimlet-spy: watching %s on %s\n", Shown(o.Settings.Folder).c_str(),
               Shown(url).c_str());
        if (listener.Wildcard)
            printf("brimlet-spy: from other machines: http://%s:%d/?token=%s\n",
                   Shown(o.Hostname).c_str(), listener.Port, o.Settings.Token.c_str());
        if (std::string why; !o.UrlFile.empty() && !WriteUrlFile(o.UrlFile, url, why)) {
            fprintf(stderr, "brimlet-spy: %s: %s (the address is only on the line above)\n",
                    Shown(o.UrlFile).c_str(), Shown(why).c_str());
            o.UrlFile.clear();
        }
    }
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    SpyOptions o = ReadOptions(argc, argv);
    CheckFolder(o.Settings.Folder);
    AllowThisHost(o);

    Spy::CellFont font;
    std::string error;
    if (!Spy::LoadCellFont(o.Fonts.empty() ? Spy::DefaultFontPaths() : o.Fonts, font, error))
        Fail(error);

    ShareDescriptors(o);
    Spy::Listener listener;
    Listen(o, listener);
    sigset_t stopSignals = BlockStopSignals();

    Spy::Hub hub;
    Spy::Server server(o.Settings, hub, font);
    std::atomic<bool> stop{false};
    std::thread watcher([&] { Spy::WatchFolder(o.Settings.Folder, hub, stop, o.Watch); });
    if (!server.Start(listener.Release(), error)) {
        stop = true;
        watcher.join();
        Fail(error);
    }
    SayWhereToLook(o, listener);

    int sig = 0;
    sigwait(&stopSignals, &sig);
    stop = true;
    Spy::StopHub(hub);
    server.Stop();
    watcher.join();
    // The address file stays: a spy started again on this port takes its key.
    if (!o.SocketPath.empty()) unlink(o.SocketPath.c_str());
    return 0;
}
