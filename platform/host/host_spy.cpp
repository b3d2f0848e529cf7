// The door's screen published for the sysop's spy (BRIMLET_SPY=DIR/NAME): the
// layout and the two files are described in spy/spy_format.h. Publishing is
// one small file written and renamed per display flush that changed
// something; a door whose files cannot be written keeps running unpublished.
#include "platform/host/host_machine.h"
#include "spy/spy_format.h"
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

struct SpyPublisher : DisplayDevice {
    std::string ScreenPath, TmpPath;
    int LockFd = -1;
    SpyFormat::Screen Last;

    void Present(const ScreenPicture &picture) override {
        if (LockFd < 0) return;
        Last.Sequence++;
        Last.CursorCol = picture.CursorCol;
        Last.CursorRow = picture.CursorRow;
        memcpy(Last.Cells, picture.Cells, SpyFormat::CellBytes);
        uint8_t data[SpyFormat::FileBytes];
        SpyFormat::EncodeScreen(Last, data);
        int fd = open(TmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return;
        bool ok = write(fd, data, sizeof data) == ssize_t(sizeof data);
        close(fd);
        if (ok)
            rename(TmpPath.c_str(), ScreenPath.c_str());
        else
            unlink(TmpPath.c_str());
    }

    // The last screen stays for the spy to show; closing the lock file lets
    // the lock go, which tells the spy the door has ended.
    void Restore() override {
        if (LockFd >= 0) close(LockFd);
        LockFd = -1;
    }
    ~SpyPublisher() override { Restore(); }
};

} // namespace

std::unique_ptr<DisplayDevice> OpenHostSpy(const std::string &setting, std::string &error) {
    size_t slash = setting.rfind('/');
    std::string dir = slash == std::string::npos ? "." : setting.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? setting : setting.substr(slash + 1);
    if (name.empty() || name[0] == '.') {
        error =
            "give the folder and the node's name, as DIR/NAME (the name not starting with a dot)";
        return nullptr;
    }
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        error = dir + ": " + strerror(errno);
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + ": " + strerror(ENOTDIR);
        return nullptr;
    }
    auto spy = std::make_unique<SpyPublisher>();
    std::string base = setting.substr(0, slash == std::string::npos ? 0 : slash + 1);
    spy->ScreenPath = base + name + SpyFormat::ScreenSuffix;
    spy->TmpPath = base + "." + name + SpyFormat::ScreenSuffix + ".tmp";
    std::string lockPath = base + name + SpyFormat::LockSuffix;
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = lockPath + ": " + strerror(errno);
        return nullptr;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        if (fcntl(fd, F_GETLK, &held) == 0 && held.l_type != F_UNLCK)
            error =
                "another door (process " + std::to_string(held.l_pid) + ") publishes as " + name;
        else
            error = lockPath + ": cannot be locked: " + strerror(errno);
        close(fd);
        return nullptr;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
        error = lockPath + ": " + strerror(errno);
        close(fd);
        return nullptr;
    }
    spy->LockFd = fd;
    spy->Last.Pid = uint32_t(getpid());
    return spy;
}

} // namespace Platform
