#include "spy/node_watch.h"
#include "platform/spyformat/spy_format.h"
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Spy {

void PostNode(Hub &hub, const std::string &name, std::string json) {
    {
        std::lock_guard<std::mutex> guard(hub.Lock);
        NodeEvent &e = hub.Nodes[name];
        e.Version = ++hub.Version;
        e.Json = std::move(json);
        e.Gone = false;
    }
    hub.Changed.notify_all();
}

void PostGone(Hub &hub, const std::string &name, std::string json) {
    {
        std::lock_guard<std::mutex> guard(hub.Lock);
        NodeEvent &e = hub.Nodes[name];
        e.Version = ++hub.Version;
        e.Json = std::move(json);
        e.Gone = true;
        ForgetSentGone(hub);
    }
    hub.Changed.notify_all();
}

void PostFolder(Hub &hub, std::string json) {
    {
        std::lock_guard<std::mutex> guard(hub.Lock);
        if (hub.Folder.Json == json) return;
        hub.Folder.Version = ++hub.Version;
        hub.Folder.Json = std::move(json);
    }
    hub.Changed.notify_all();
}

void ForgetSentGone(Hub &hub) {
    uint64_t sentByAll = hub.Version;
    for (const auto &[id, version] : hub.Streams)
        sentByAll = std::min(sentByAll, version);
    for (auto it = hub.Nodes.begin(); it != hub.Nodes.end();)
        it = it->second.Gone && it->second.Version <= sentByAll ? hub.Nodes.erase(it) : ++it;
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

std::string JsonText(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (uint8_t(c) < 0x20 || c == 0x7F) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", unsigned(uint8_t(c)));
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool PrintableUtf8(const std::string &name) {
    const auto *p = reinterpret_cast<const uint8_t *>(name.data());
    const uint8_t *end = p + name.size();
    while (p < end) {
        uint32_t c = *p;
        int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || end - p < len) return false;
        if (len > 1) c &= 0x7F >> len;
        for (int i = 1; i < len; i++) {
            if ((p[i] & 0xC0) != 0x80) return false;
            c = c << 6 | (p[i] & 0x3F);
        }
        // No overlong forms, no surrogates, nothing past U+10FFFF, no controls.
        static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < least[len] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return false;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) return false;
        p += len;
    }
    return true;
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

// Node names are file names: any UTF-8 name without control characters that
// does not start with a dot (the doors' own temporary files do).
bool NodeNameOf(const std::string &file, std::string &name) {
    const std::string suffix = Platform::SpyFormat::ScreenSuffix;
    size_t n = suffix.size();
    if (file.size() <= n || file[0] == '.' || file.compare(file.size() - n, n, suffix) != 0)
        return false;
    name = file.substr(0, file.size() - n);
    return PrintableUtf8(name);
}

// A door that is writing gives the spy a whole screen within microseconds;
// a sequence number that stays odd is looked at less and less often.
constexpr int FirstBusyRetryMs = 5, LastBusyRetryMs = 2000;

struct Node {
    std::string State; // "live", "idle", "unreadable"; empty before the first look
    uint32_t Pid = 0;
    int64_t SinceMs = 0;
    std::string Note;
    bool HaveScreen = false;
    Platform::SpyFormat::Screen Screen;
    int Fd = -1;
    ino_t Inode = 0;
    bool Dirty = true;
    int BusyRetryMs = 0;
    int64_t NotBeforeMs = 0; // a door busy writing is read again after this
    int64_t LastPostMs = -1000000;
};

// Who the doors are: the folder's owner and the members of its group.
class DoorUsers {
  public:
    void Reset(uid_t owner, gid_t group) {
        Owner = owner;
        Group = group;
        Known.clear();
        Members.clear();
        if (group_ *g = getgrgid(group))
            for (char **m = g->gr_mem; *m; m++)
                Members.insert(*m);
    }
    bool Contains(uid_t uid) {
        if (uid == Owner) return true;
        auto it = Known.find(uid);
        if (it != Known.end()) return it->second;
        bool member = false;
        if (passwd *pw = getpwuid(uid))
            member = pw->pw_gid == Group || Members.count(pw->pw_name) != 0;
        return Known[uid] = member;
    }

  private:
    using group_ = struct group;
    uid_t Owner = 0;
    gid_t Group = 0;
    std::map<uid_t, bool> Known;
    std::set<std::string> Members;
};

struct Watch {
    std::string Folder;
    Hub *Hubs = nullptr;
    WatchSettings Settings;
    int Dir = -1; // the folder, for opening names relative to it
    DoorUsers Users;
    std::map<std::string, Node> Nodes; // shown, at most Settings.MaxNodes
    std::set<std::string> Waiting;     // doors' screens past the limit
    std::set<std::string> Foreign;     // names that are not the doors' files

    ~Watch() {
        for (auto &[name, node] : Nodes)
            if (node.Fd >= 0) close(node.Fd);
        if (Dir >= 0) close(Dir);
    }

    void OpenFolder() {
        if (Dir >= 0) close(Dir);
        Dir = open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (Dir >= 0 && fstat(Dir, &st) == 0) Users.Reset(st.st_uid, st.st_gid);
    }

    std::string FileOf(const std::string &name) const {
        return name + Platform::SpyFormat::ScreenSuffix;
    }

    // The process that holds the lock on the file, else 0.
    static uint32_t LockHolder(int fd) {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
            return uint32_t(probe.l_pid);
        return 0;
    }

    enum class Kind { Missing, Door, Foreign };

    // What the name is now: no file, a door's screen, or someone else's file
    // (not a regular file, or owned by a user who is none of the doors').
    Kind KindOf(const std::string &name) {
        struct stat st;
        if (fstatat(Dir, FileOf(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::Missing;
        return S_ISREG(st.st_mode) && Users.Contains(st.st_uid) ? Kind::Door : Kind::Foreign;
    }

    // Reads the node's file again; tells the pages when anything changed.
    // False when the name holds no door's screen any more.
    bool Refresh(const std::string &name, Node &node) {
        struct stat st;
        if (node.Fd < 0) {
            node.Fd = openat(Dir, FileOf(name).c_str(),
                             O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
            if (node.Fd < 0) return false;
            node.BusyRetryMs = 0;
        }
        // Checked on the open file, so a name swapped meanwhile cannot slip
        // someone else's file in.
        if (fstat(node.Fd, &st) != 0 || !S_ISREG(st.st_mode) || !Users.Contains(st.st_uid))
            return false;
        node.Inode = st.st_ino;
        std::string note;
        Platform::SpyFormat::Screen screen;
        Platform::SpyFormat::ReadResult read = Platform::SpyFormat::ReadResult::Failed;
        for (int tries = 0; tries < 3; tries++) {
            read = Platform::SpyFormat::ReadScreen(node.Fd, screen);
            if (read != Platform::SpyFormat::ReadResult::Busy) break;
        }
        uint32_t holder = LockHolder(node.Fd);
        if (read == Platform::SpyFormat::ReadResult::Failed) note = strerror(errno);
        if (read == Platform::SpyFormat::ReadResult::NotAScreen) note = "not a published screen";
        // A door's screen renamed or linked to another name is not shown
        // under it: its caller is not this node's.
        if (read == Platform::SpyFormat::ReadResult::Whole && screen.NameLength &&
            std::string(screen.Name, screen.NameLength) != name) {
            read = Platform::SpyFormat::ReadResult::NotAScreen;
            note = "published as " + std::string(screen.Name, screen.NameLength) +
                   ", not under this name (renamed or linked here)";
            node.HaveScreen = false;
        }
        bool busy = read == Platform::SpyFormat::ReadResult::Busy;
        if (busy && holder) {
            // The door is writing: look again in a moment (later each time it
            // is still writing), showing what was shown until a whole screen
            // is there.
            node.BusyRetryMs = std::clamp(node.BusyRetryMs * 2, FirstBusyRetryMs, LastBusyRetryMs);
            node.Dirty = true;
            node.NotBeforeMs = SteadyMs() + node.BusyRetryMs;
            if (!node.State.empty()) return true;
            note = "the door is writing its screen";
        } else {
            node.BusyRetryMs = 0;
        }
        bool whole = read == Platform::SpyFormat::ReadResult::Whole;
        // A door killed while it wrote leaves the file half written for good.
        if (busy && !holder)
            note = node.HaveScreen ? "" : "the door ended while it wrote its screen";
        // Live only while the door that published the screen holds its lock:
        // a lock held by anyone else proves nothing.
        uint32_t pid = whole ? screen.Pid : node.HaveScreen ? node.Screen.Pid : 0;
        bool live = holder != 0 && holder == pid;
        std::string state = live                               ? "live"
                            : whole || busy || node.HaveScreen ? "idle"
                                                               : "unreadable";
        bool changed =
            state != node.State || holder != node.Pid || note != node.Note ||
            (whole &&
             (!node.HaveScreen || screen.CursorCol != node.Screen.CursorCol ||
              screen.CursorRow != node.Screen.CursorRow || screen.Started != node.Screen.Started ||
              memcmp(screen.Cells, node.Screen.Cells, sizeof screen.Cells) != 0));
        if (whole) {
            node.Screen = screen;
            node.HaveScreen = true;
        }
        if (!changed) return true;
        if (state != node.State) {
            // A live node is on since its door started; an ended one since
            // its door last wrote.
            if (live && node.Screen.Started)
                node.SinceMs = int64_t(node.Screen.Started) * 1000;
            else if (!live)
                node.SinceMs = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
            else
                node.SinceMs = WallMs();
        }
        node.State = state;
        node.Pid = live ? holder : 0;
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
            const Platform::SpyFormat::Screen &s = node.Screen;
            json += ",\"seq\":" + std::to_string(s.Sequence) +
                    ",\"col\":" + std::to_string(s.CursorCol) +
                    ",\"row\":" + std::to_string(s.CursorRow) + ",\"cells\":\"" +
                    Base64(s.Cells, sizeof s.Cells) + "\"";
        }
        PostNode(*Hubs, name, json + "}");
    }

    void PostFolderState() {
        PostFolder(*Hubs, "{\"shown\":" + std::to_string(Nodes.size()) +
                              ",\"limit\":" + std::to_string(Settings.MaxNodes) +
                              ",\"waiting\":" + std::to_string(Waiting.size()) +
                              ",\"foreign\":" + std::to_string(Foreign.size()) + "}");
    }

    void Forget(std::map<std::string, Node>::iterator it) {
        if (!it->second.State.empty())
            PostGone(*Hubs, it->first,
                     "{\"name\":" + JsonText(it->first) +
                         ",\"state\":\"gone\",\"since\":" + std::to_string(WallMs()) + "}");
        if (it->second.Fd >= 0) close(it->second.Fd);
        Nodes.erase(it);
    }

    // Something happened to the name: it becomes, stays or stops being a
    // node. reopen: the name may hold another file now.
    void Touch(const std::string &name, bool reopen) {
        auto it = Nodes.find(name);
        if (it != Nodes.end()) {
            it->second.Dirty = true;
            if (reopen && it->second.Fd >= 0) {
                close(it->second.Fd);
                it->second.Fd = -1;
            }
            return;
        }
        Waiting.erase(name);
        Foreign.erase(name);
        switch (KindOf(name)) {
        case Kind::Missing: break;
        case Kind::Foreign: Foreign.insert(name); break;
        case Kind::Door:
            if (Nodes.size() < Settings.MaxNodes)
                Nodes[name];
            else
                Waiting.insert(name);
            break;
        }
    }

    // Names that waited for room take the places that came free.
    void FillFreePlaces() {
        while (Nodes.size() < Settings.MaxNodes && !Waiting.empty()) {
            std::string name = *Waiting.begin();
            Waiting.erase(Waiting.begin());
            Touch(name, true);
        }
    }

    // The whole folder, once at the start and after inotify lost events.
    void Scan() {
        OpenFolder();
        std::set<std::string> present;
        if (Dir >= 0)
            if (DIR *d = fdopendir(dup(Dir))) {
                while (dirent *e = readdir(d)) {
                    std::string name;
                    if (NodeNameOf(e->d_name, name)) present.insert(name);
                }
                closedir(d);
            }
        for (auto &[name, node] : Nodes)
            if (!present.count(name)) node.Dirty = true; // found gone at the refresh
        std::erase_if(Waiting, [&](const std::string &n) { return !present.count(n); });
        std::erase_if(Foreign, [&](const std::string &n) { return !present.count(n); });
        for (const auto &name : present)
            Touch(name, true);
    }

    // Refreshes the dirty nodes whose last screen went out long enough ago;
    // returns the milliseconds until the next one is due (-1: none waits).
    int RefreshDue() {
        int64_t now = SteadyMs();
        int wait = -1;
        bool forgot = false;
        for (auto it = Nodes.begin(); it != Nodes.end();) {
            Node &node = it->second;
            if (node.Dirty) {
                int64_t due = std::max(node.LastPostMs + MinUpdateGapMs, node.NotBeforeMs);
                if (due <= now) {
                    node.Dirty = false;
                    if (!Refresh(it->first, node)) {
                        std::string name = it->first;
                        Forget(it++);
                        // Someone else's file under a node's name stays out.
                        if (KindOf(name) == Kind::Foreign) Foreign.insert(name);
                        forgot = true;
                        continue;
                    }
                } else if (wait < 0 || due - now < wait) {
                    wait = int(due - now);
                }
            }
            ++it;
        }
        if (forgot) {
            FillFreePlaces();
            return 0; // the newcomers are read at once
        }
        return wait;
    }
};

} // namespace

void WatchFolder(const std::string &folder, Hub &hub, const std::atomic<bool> &stop,
                 const WatchSettings &settings) {
    Watch w;
    w.Folder = folder;
    w.Hubs = &hub;
    w.Settings = settings;
    if (w.Settings.MaxNodes < 1) w.Settings.MaxNodes = 1;
    int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    int watch = -1;
    const uint32_t mask = IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                          IN_DELETE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
    // Without inotify (a folder on a file system that has none), the folder
    // is read again every second instead.
    constexpr int StopCheckMs = 250, ScanWithoutInotifyMs = 1000, LeastScanGapMs = 1000;
    bool scanDue = true;
    int64_t lastScan = -LeastScanGapMs;
    while (!stop) {
        int64_t now = SteadyMs();
        if (in >= 0 && watch < 0) {
            // Also puts the watch back after the folder was replaced.
            watch = inotify_add_watch(in, folder.c_str(), mask);
            scanDue = true;
        }
        if ((scanDue && now - lastScan >= LeastScanGapMs) ||
            (watch < 0 && now - lastScan >= ScanWithoutInotifyMs)) {
            w.Scan();
            lastScan = now;
            scanDue = false;
        }
        int wait = w.RefreshDue();
        w.PostFolderState();
        if (wait < 0 || wait > StopCheckMs) wait = StopCheckMs;
        if (scanDue) wait = std::min<int>(wait, int(LeastScanGapMs - (SteadyMs() - lastScan)));
        if (wait < 0) wait = 0;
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
                if (e->mask & IN_Q_OVERFLOW) scanDue = true;
                if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    if (e->mask & IN_IGNORED) watch = -1;
                    continue;
                }
                if (e->mask & IN_ATTRIB && e->len == 0)
                    scanDue = true; // the folder's owner or group
                if (e->len == 0) continue;
                std::string name;
                if (!NodeNameOf(e->name, name)) continue;
                // A new file under the name (moved there, or made anew).
                w.Touch(name, e->mask & (IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM));
            }
        }
    }
    if (in >= 0) close(in);
}

} // namespace Spy
