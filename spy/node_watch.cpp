#include "spy/node_watch.h"
#include "spy/spy_format.h"
#include <algorithm>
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
    SpyFormat::Screen Screen;
    int Fd = -1;
    ino_t Inode = 0;
    bool Dirty = true;
    int64_t NotBeforeMs = 0; // a door busy writing is read again after this
    int64_t LastPostMs = -1000000;
};

struct Watch {
    std::string Folder;
    Hub *Hubs = nullptr;
    std::map<std::string, Node> Nodes;

    ~Watch() {
        for (auto &[name, node] : Nodes)
            if (node.Fd >= 0) close(node.Fd);
    }

    std::string PathOf(const std::string &name) const {
        return Folder + "/" + name + SpyFormat::ScreenSuffix;
    }

    // The door's process id while it holds the lock, else 0.
    static uint32_t LockHolder(int fd) {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
            return uint32_t(probe.l_pid);
        return 0;
    }

    // Reads the node's file again; tells the pages when anything changed.
    // False when the file is gone.
    bool Refresh(const std::string &name, Node &node) {
        std::string note;
        if (node.Fd < 0) {
            // Only a regular file of the folder itself: no links, no FIFOs.
            node.Fd = open(PathOf(name).c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
            if (node.Fd < 0 && errno == ENOENT) return false;
            struct stat st;
            if (node.Fd < 0) {
                note = strerror(errno);
            } else if (fstat(node.Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                note = "not a regular file";
                close(node.Fd);
                node.Fd = -1;
            } else {
                node.Inode = st.st_ino;
            }
        }
        SpyFormat::Screen screen;
        SpyFormat::ReadResult read = SpyFormat::ReadResult::Failed;
        uint32_t holder = 0;
        if (node.Fd >= 0) {
            for (int tries = 0; tries < 3; tries++) {
                read = SpyFormat::ReadScreen(node.Fd, screen);
                if (read != SpyFormat::ReadResult::Busy) break;
            }
            holder = LockHolder(node.Fd);
            if (read == SpyFormat::ReadResult::Failed) note = strerror(errno);
            if (read == SpyFormat::ReadResult::NotAScreen) note = "not a published screen";
        }
        bool busy = read == SpyFormat::ReadResult::Busy;
        if (busy && holder) {
            // The door is writing: look again in a moment, showing what was
            // shown until a whole screen is there.
            node.Dirty = true;
            node.NotBeforeMs = SteadyMs() + 5;
            return true;
        }
        bool whole = read == SpyFormat::ReadResult::Whole;
        // A door killed while it wrote leaves the file half written for good.
        if (busy) note = node.HaveScreen ? "" : "the door ended while it wrote its screen";
        std::string state = holder                             ? "live"
                            : whole || busy || node.HaveScreen ? "idle"
                                                               : "unreadable";
        bool changed =
            state != node.State || holder != node.Pid || note != node.Note ||
            (whole && (!node.HaveScreen || screen.CursorCol != node.Screen.CursorCol ||
                       screen.CursorRow != node.Screen.CursorRow ||
                       memcmp(screen.Cells, node.Screen.Cells, sizeof screen.Cells) != 0));
        if (whole) {
            node.Screen = screen;
            node.HaveScreen = true;
        }
        if (!changed) return true;
        if (state != node.State) node.SinceMs = WallMs();
        node.State = state;
        node.Pid = holder;
        node.Note = note;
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
            const SpyFormat::Screen &s = node.Screen;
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

    // A file replaced by another of the same name is opened afresh.
    static void Reopen(Node &node, ino_t inode) {
        if (node.Fd >= 0 && node.Inode != inode) {
            close(node.Fd);
            node.Fd = -1;
        }
    }

    // Every screen in the folder is looked at again at the next pass.
    void Scan() {
        std::map<std::string, ino_t> present;
        if (DIR *d = opendir(Folder.c_str())) {
            while (dirent *e = readdir(d)) {
                std::string name;
                if (NodeNameOf(e->d_name, SpyFormat::ScreenSuffix, name)) present[name] = e->d_ino;
            }
            closedir(d);
        }
        for (auto &[name, node] : Nodes)
            node.Dirty = true;
        for (const auto &[name, inode] : present) {
            Node &node = Nodes[name];
            node.Dirty = true;
            Reopen(node, inode);
        }
    }

    // Refreshes the dirty nodes whose last screen went out long enough ago;
    // returns the milliseconds until the next one is due (-1: none waits).
    int RefreshDue() {
        int64_t now = SteadyMs();
        int wait = -1;
        for (auto it = Nodes.begin(); it != Nodes.end();) {
            Node &node = it->second;
            if (node.Dirty) {
                int64_t due = std::max(node.LastPostMs + MinUpdateGapMs, node.NotBeforeMs);
                if (due <= now) {
                    node.Dirty = false;
                    if (!Refresh(it->first, node)) {
                        if (!node.State.empty()) PostGone(it->first);
                        if (node.Fd >= 0) close(node.Fd);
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
    const uint32_t mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                          IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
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
                std::string name;
                if (!NodeNameOf(e->name, SpyFormat::ScreenSuffix, name)) continue;
                Node &node = w.Nodes[name];
                node.Dirty = true;
                // A new file under the name (moved there, or made anew).
                if (e->mask & (IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM) &&
                    node.Fd >= 0) {
                    close(node.Fd);
                    node.Fd = -1;
                }
            }
        }
    }
    if (in >= 0) close(in);
}

} // namespace Spy
