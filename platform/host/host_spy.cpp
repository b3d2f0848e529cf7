// The door's screen published for the sysop's spy (BRIMLET_SPY=DIR/NAME):
// DIR/NAME.screen, rewritten in place at every display flush that changed
// something and locked for as long as the door runs
// (platform/spyformat/spy_format.h). The file is the door's own (made by
// this user, mode 0640, in the folder's group, so the spy's user reads it
// through the group and nobody else does). A name that holds someone else's
// file, or one locked by another process, never stops the door: it takes a
// fresh file and says so. A door whose file cannot be written keeps running
// unpublished.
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

namespace Platform {

namespace {

struct SpyPublisher : DisplayDevice {
    int Fd = -1;
    SpyFormat::Screen Last;

    void Present(const ScreenPicture &picture) override {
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

std::unique_ptr<DisplayDevice> OpenHostSpy(const std::string &setting, std::string &error) {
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
    const std::string path = dir + name + SpyFormat::ScreenSuffix;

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
    if (!why.empty()) {
        if (fd >= 0) close(fd);
        // A fresh file of our own, put under the name when the name can be
        // taken over (someone else's file or link there, unlocked), else
        // under a name of its own beside it (a name another door is using).
        std::string temp;
        fd = MakeFreshFile(dir, temp, error);
        if (fd < 0) return nullptr;
        bool held = why.find(" holds it") != std::string::npos;
        std::string target = path;
        if (held || rename(temp.c_str(), path.c_str()) != 0) {
            target = dir + name + "-" + std::to_string(getpid()) + SpyFormat::ScreenSuffix;
            if (rename(temp.c_str(), target.c_str()) != 0) {
                error = target + ": " + strerror(errno);
                close(fd);
                unlink(temp.c_str());
                return nullptr;
            }
        }
        ReportToSysop("brimlet: BRIMLET_SPY=" + setting + ": " + path + ": " + why +
                      "; publishing on a fresh file, " + target);
    }
    TakeFolderGroup(fd, folder);
    auto spy = std::make_unique<SpyPublisher>();
    spy->Last.Pid = uint32_t(getpid());
    spy->Last.Started = uint32_t(time(nullptr));
    // Whatever an earlier door left there is replaced by a blank screen at once.
    if (ftruncate(fd, SpyFormat::FileBytes) != 0 || !SpyFormat::WriteScreen(fd, spy->Last)) {
        error = path + ": " + strerror(errno);
        close(fd);
        return nullptr;
    }
    spy->Fd = fd;
    return spy;
}

} // namespace Platform
