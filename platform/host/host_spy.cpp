// The door's screen published for the sysop's spy (BRIMLET_SPY=DIR/NAME):
// DIR/NAME.screen, rewritten in place at every display flush that changed
// something and locked for as long as the door runs (spy/spy_format.h). A
// door whose file cannot be written keeps running unpublished.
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
    std::string path = setting + SpyFormat::ScreenSuffix;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return nullptr;
    }
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        close(fd);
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
            error = path + ": cannot be locked: " + strerror(errno);
        close(fd);
        return nullptr;
    }
    auto spy = std::make_unique<SpyPublisher>();
    spy->Last.Pid = uint32_t(getpid());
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
