#include "spy/node_watch.h"
#include "spy/spy_format.h"
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Spy {

void PostNode(Hub &hub, const std::string &name, std::string json) {
    {
        std::lock_guard<std::mutex> guard(hub.Lock);
        NodeEvent &e = hub.Nodes[name];
        e.Version = ++hub.Version;
        e.Json = std::move(json);
    }
    hub.Changed.notify_all();
}

void StopHub(Hub &hub) {
    {
        std::lock_guard<std::mutex> guard(hub.Lock);
        hub.Stopping = true;
    }
    hub.Changed.notify_all();
}

std::string Base64(const uint8_t *data, size_t size) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (size_t i = 0; i < size; i += 3) {
        uint32_t v = uint32_t(data[i]) << 16;
        if (i + 1 < size) v |= uint32_t(data[i + 1]) << 8;
        if (i + 2 < size) v |= data[i + 2];
        out += digits[v >> 18 & 63];
        out += digits[v >> 12 & 63];
        out += i + 1 < size ? digits[v >> 6 & 63] : '=';
        out += i + 2 < size ? digits[v & 63] : '=';
    }
    return out;
}

namespace {

int64_t WallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
int64_t SteadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Node names are file names; the page shows them, so only plain printable
// ASCII names are taken (no quoting surprises in JSON or HTML).
bool NodeNameOf(const std::string &file, const char *suffix, std::string &name) {
    size_t n = strlen(suffix);
    if (file.size() <= n || file[0] == '.' || file.compare(file.size() - n, n, suffix) != 0)
        return false;
    name = file.substr(0, file.size() - n);
    for (char c : name)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    return true;
}

std::string JsonText(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (uint8_t(c) < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", unsigned(uint8_t(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct Node {
    std::string State; // "live", "idle", "unreadable"; empty before the first look
    uint32_t Pid = 0;
    int64_t SinceMs = 0;
    std::string Note;
    bool HaveScreen = false;
    uint8_t File[SpyFormat::FileBytes] = {};
    bool Dirty = true;
    int64_t LastPostMs = -1000000;
};

struct Watch {
    std::string Folder;
    Hub *Hubs = nullptr;
    std::map<std::string, Node> Nodes;

    std::string PathOf(const std::string &name, const char *suffix) const {
        return Folder + "/" + name + suffix;
    }

    // The door's process id while it holds the lock, else 0.
    uint32_t LockHolder(const std::string &name) const {
        int fd = open(PathOf(name, SpyFormat::LockSuffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return 0;
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        uint32_t pid = 0;
        if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) pid = uint32_t(probe.l_pid);
        close(fd);
        return pid;
    }

    // Reads the node's files again; tells the pages when anything changed.
    // False when the screen file is gone.
    bool Refresh(const std::string &name, Node &node) {
        uint8_t data[SpyFormat::FileBytes + 1];
        ssize_t got = -1;
        int fd =
            open(PathOf(name, SpyFormat::ScreenSuffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        int openError = errno;
        if (fd < 0 && openError == ENOENT) return false;
        std::string note;
        if (fd >= 0) {
            got = read(fd, data, sizeof data);
            if (got < 0) note = strerror(errno);
            close(fd);
        } else {
            note = strerror(openError);
        }
        SpyFormat::Screen screen;
        bool valid = got >= 0 && SpyFormat::DecodeScreen(data, size_t(got), screen);
        if (got >= 0 && !valid) note = "not a published screen";
        uint32_t holder = LockHolder(name);
        std::string state = holder ? "live" : valid ? "idle" : "unreadable";
        if (!holder && note.empty() && !valid) note = "not a published screen";
        bool changed =
            state != node.State || holder != node.Pid || note != node.Note ||
            (valid && (!node.HaveScreen || memcmp(data, node.File, sizeof node.File) != 0));
        if (!changed) return true;
        if (state != node.State) node.SinceMs = WallMs();
        node.State = state;
        node.Pid = holder;
        node.Note = note;
        if (valid) {
            memcpy(node.File, data, sizeof node.File);
            node.HaveScreen = true;
        }
        Post(name, node);
        return true;
    }

    void Post(const std::string &name, Node &node) {
        node.LastPostMs = SteadyMs();
        std::string json = "{\"name\":" + JsonText(name) + ",\"state\":\"" + node.State +
                           "\",\"pid\":" + std::to_string(node.Pid) +
                           ",\"since\":" + std::to_string(node.SinceMs);
        if (!node.Note.empty()) json += ",\"note\":" + JsonText(node.Note);
        if (node.HaveScreen) {
            SpyFormat::Screen s;
            SpyFormat::DecodeScreen(node.File, sizeof node.File, s);
            json += ",\"seq\":" + std::to_string(s.Sequence) +
                    ",\"col\":" + std::to_string(s.CursorCol) +
                    ",\"row\":" + std::to_string(s.CursorRow) + ",\"cells\":\"" +
                    Base64(s.Cells, sizeof s.Cells) + "\"";
        }
        PostNode(*Hubs, name, json + "}");
    }

    void PostGone(const std::string &name) {
        PostNode(*Hubs, name,
                 "{\"name\":" + JsonText(name) +
                     ",\"state\":\"gone\",\"since\":" + std::to_string(WallMs()) + "}");
    }

    // Every screen in the folder is looked at again at the next pass.
    void Scan() {
        std::set<std::string> present;
        if (DIR *d = opendir(Folder.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string name;
                if (NodeNameOf(e->d_name, SpyFormat::ScreenSuffix, name)) present.insert(name);
            }
            closedir(d);
        }
        for (auto &[name, node] : Nodes)
            node.Dirty = true;
        for (const auto &name : present)
            Nodes[name].Dirty = true;
    }

    // Refreshes the dirty nodes whose last screen went out long enough ago;
    // returns the milliseconds until the next one is due (-1: none waits).
    int RefreshDue() {
        int64_t now = SteadyMs();
        int wait = -1;
        for (auto it = Nodes.begin(); it != Nodes.end();) {
            Node &node = it->second;
            if (node.Dirty) {
                int64_t due = node.LastPostMs + MinUpdateGapMs;
                if (due <= now) {
                    node.Dirty = false;
                    if (!Refresh(it->first, node)) {
                        if (!node.State.empty()) PostGone(it->first);
                        it = Nodes.erase(it);
                        continue;
                    }
                } else if (wait < 0 || due - now < wait) {
                    wait = int(due - now);
                }
            }
            ++it;
        }
        return wait;
    }
};

} // namespace

void WatchFolder(const std::string &folder, Hub &hub, const std::atomic<bool> &stop, int rescanMs) {
    Watch w;
    w.Folder = folder;
    w.Hubs = &hub;
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int watch = -1;
    const uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                          IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    int64_t nextScan = 0;
    while (!stop) {
        int64_t now = SteadyMs();
        if (now >= nextScan) {
            // Also puts the watch back after the folder was replaced.
            if (in >= 0 && watch < 0) watch = inotify_add_watch(in, folder.c_str(), mask);
            w.Scan();
            nextScan = now + rescanMs;
        }
        int wait = w.RefreshDue();
        int untilScan = int(nextScan - SteadyMs());
        if (wait < 0 || wait > untilScan) wait = untilScan < 0 ? 0 : untilScan;
        pollfd p{in, POLLIN, 0};
        if (in < 0 || poll(&p, 1, wait) <= 0) {
            if (in < 0) usleep(useconds_t(wait) * 1000);
            continue;
        }
        alignas(inotify_event) char buf[16384];
        ssize_t n;
        while ((n = read(in, buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                p += sizeof(inotify_event) + e->len;
                if (e->mask & IN_Q_OVERFLOW) nextScan = 0;
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    if (e->mask & IN_IGNORED) watch = -1;
                    nextScan = 0;
                    continue;
                }
                if (e->len == 0) continue;
                std::string file = e->name, name;
                if (NodeNameOf(file, SpyFormat::ScreenSuffix, name) ||
                    NodeNameOf(file, SpyFormat::LockSuffix, name))
                    w.Nodes[name].Dirty = true;
            }
        }
    }
    if (in >= 0) close(in);
}

} // namespace Spy
