// The door's screen published for the sysop's spy (BRIMLET_SPY=DIR/NAME):
// DIR/NAME.screen, rewritten in place at every display flush that changed
// something and locked for as long as the door runs
// (platform/spyformat/spy_format.h). The file is the door's own (made by
// this user, mode 0640, in the folder's group, so the spy's user reads it
// through the group and nobody else does). A name that holds someone else's
// file, or one locked by another process, never stops the door: it takes a
// fresh file and says so; a name nothing can be published under (the folder
// full, not writable, or names planted at every turn) leaves the door
// running unpublished, and it says that. The name it publishes under is
// in the file, so a file renamed or linked to another name is not shown as
// that node. A folder any user may write is named in the log.
#include "platform/host/host_machine.h"
#include "platform/spyformat/spy_format.h"
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Host {

namespace {

struct SpyPublisher : Pc::DisplayDevice {
    int Fd = -1;
    SpyFormat::Screen Last;

    void Present(const Pc::ScreenPicture &picture) override {
        if (Fd < 0) return;
        Last.CursorCol = picture.CursorCol;
        Last.CursorRow = picture.CursorRow;
        memcpy(Last.Cells, picture.Cells, SpyFormat::CellBytes);
        SpyFormat::WriteScreen(Fd, Last);
    }

    // The last screen stays for the spy to show; closing the file lets the
    // lock go, which tells the spy the door has ended.
    void Restore() override {
        if (Fd >= 0) close(Fd);
        Fd = -1;
    }
    ~SpyPublisher() override { Restore(); }
};

constexpr mode_t ScreenMode = 0640;

bool Lock(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_SETLK, &lock) == 0;
}

pid_t Holder(int fd) {
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    return fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK ? held.l_pid : 0;
}

// The door's file gets the folder's group, so the spy's user (a member of
// it) can read it; a door user outside that group keeps its own group.
void TakeFolderGroup(int fd, const struct stat &folder) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_gid != folder.st_gid &&
        fchown(fd, uid_t(-1), folder.st_gid) == 0)
        fchmod(fd, ScreenMode); // a change of group may drop the mode's bits
}

// A new file of the door's own in dir, not yet under any node's name: a
// hidden name nobody can have planted (O_EXCL), locked at once.
int MakeFreshFile(const std::string &dir, std::string &tempPath, std::string &error) {
    for (int tries = 0; tries < 16; tries++) {
        uint8_t r[6];
        if (getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) continue;
        char name[32];
        snprintf(name, sizeof name, ".new-%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4],
                 r[5]);
        tempPath = dir + name + SpyFormat::ScreenSuffix;
        int fd = open(tempPath.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, ScreenMode);
        if (fd >= 0) {
            if (Lock(fd)) return fd;
            error = tempPath + ": cannot be locked: " + strerror(errno);
            close(fd);
            unlink(tempPath.c_str());
            return -1;
        }
        if (errno != EEXIST) {
            error = tempPath + ": " + strerror(errno);
            return -1;
        }
    }
    error = dir + ": no fresh file could be made";
    return -1;
}

} // namespace

std::unique_ptr<Pc::DisplayDevice> OpenHostSpy(const std::string &setting, std::string &error) {
    size_t slash = setting.rfind('/');
    std::string dir = slash == std::string::npos ? "./" : setting.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? setting : setting.substr(slash + 1);
    if (name.empty() || name[0] == '.') {
        error =
            "give the folder and the node's name, as DIR/NAME (the name not starting with a dot)";
        return nullptr;
    }
    struct stat folder;
    if (stat(dir.c_str(), &folder) != 0) {
        error = dir + ": " + strerror(errno);
        return nullptr;
    }
    if (!S_ISDIR(folder.st_mode)) {
        error = dir + ": " + strerror(ENOTDIR);
        return nullptr;
    }
    const std::string said = "brimlet: BRIMLET_SPY=" + setting + ": ";
    if (folder.st_mode & S_IWOTH)
        ReportToSysop(said + dir + ": any user may write this folder" +
                      (folder.st_mode & S_ISVTX
                           ? " and make names in it"
                           : " and rename or remove the doors' screens in it") +
                      "; give it to the doors' group with mode 2770");
    const std::string path = dir + name + SpyFormat::ScreenSuffix;
    auto spy = std::make_unique<SpyPublisher>();
    // Whatever is under the name, the door goes on: unpublished, if it must.
    auto unpublished = [&](const std::string &why) {
        ReportToSysop(said + why + "; not publishing the screen");
        return std::move(spy);
    };

    // The file an earlier door of this user left under the name is used
    // again in place, when nobody holds it.
    std::string why;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                  ScreenMode);
    struct stat st;
    if (fd < 0) {
        why = strerror(errno);
    } else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_uid != geteuid()) {
        why = "the file is another user's";
    } else if (!Lock(fd)) {
        pid_t holder = Holder(fd);
        why = holder ? "process " + std::to_string(holder) + " holds it"
                     : std::string("cannot be locked: ") + strerror(errno);
    } else {
        fchmod(fd, ScreenMode);
    }
    std::string published = name;
    if (!why.empty()) {
        if (fd >= 0) close(fd);
        // A fresh file of our own, put under the name when the name can be
        // taken over (someone else's file or link there, unlocked), else
        // under a name of its own beside it (a name another door is using,
        // or one that cannot be replaced, such as a directory).
        std::string temp, fresh;
        fd = MakeFreshFile(dir, temp, fresh);
        if (fd < 0) return unpublished(path + ": " + why + "; " + fresh);
        bool held = why.find(" holds it") != std::string::npos;
        std::string target = path;
        if (held || rename(temp.c_str(), path.c_str()) != 0) {
            published = name + "-" + std::to_string(getpid());
            target = dir + published + SpyFormat::ScreenSuffix;
            if (rename(temp.c_str(), target.c_str()) != 0) {
                std::string failed = target + ": " + strerror(errno);
                close(fd);
                unlink(temp.c_str());
                return unpublished(path + ": " + why + "; " + failed);
            }
        }
        ReportToSysop(said + path + ": " + why + "; publishing on a fresh file, " + target);
    }
    TakeFolderGroup(fd, folder);
    spy->Last.Pid = uint32_t(getpid());
    spy->Last.Started = uint32_t(time(nullptr));
    // The name it is published under goes into the file, so that the spy
    // never shows it under another.
    SpyFormat::SetName(spy->Last, published.data(), published.size());
    // Whatever an earlier door left there is replaced by a blank screen at once.
    if (ftruncate(fd, off_t(SpyFormat::FileBytes + spy->Last.NameLength)) != 0 ||
        !SpyFormat::WriteScreen(fd, spy->Last)) {
        std::string failed = path + ": " + strerror(errno);
        close(fd);
        return unpublished(failed);
    }
    spy->Fd = fd;
    return spy;
}

} // namespace Platform::Host
