// Which terminal the sysop's local screen takes, and the claim that lets only
// one door at a time own a terminal.
//
// BRIMLET_LOCAL=auto takes stdout when it is a tty, else the controlling
// terminal, else none; but none of them when stdin, stdout or the
// controlling terminal carries the caller. A tty path takes that device.
// Either way the door first claims the terminal: an exclusive flock on a lock
// file named after the terminal's device number, in the user's runtime folder
// ($XDG_RUNTIME_DIR) or else a folder of the user's own under /tmp. A door
// that finds the terminal claimed runs headless (the snapshot still works), so
// several doors started from one terminal neither fight for its keys nor save
// each other's raw mode as "the terminal before": the one owner saves the
// modes before it changes anything and puts them back at its end. The kernel
// drops the claim when the owner's process ends, however it ends.
#include "platform/host/host_machine.h"
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace Platform::Host {

namespace {

int ClaimFd = -1; // held open (close-on-exec) for the life of the process

bool SameDevice(int a, int b) {
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev &&
           S_ISCHR(sa.st_mode) && S_ISCHR(sb.st_mode);
}

// The device number of the terminal behind fd: through /dev/tty as well as
// through the device itself.
bool TerminalDevice(int fd, dev_t &dev) {
#ifdef TIOCGDEV
    unsigned int number = 0;
    if (ioctl(fd, TIOCGDEV, &number) == 0) {
        dev = makedev(major(number), minor(number));
        return true;
    }
#endif
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    dev = st.st_rdev;
    return true;
}

// A folder only this user may write: $XDG_RUNTIME_DIR, or /tmp/brimlet-UID.
bool IsPrivateFolder(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string ClaimFolder() {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/' && IsPrivateFolder(runtime)) return runtime;
    return OwnTempFolder();
}

} // namespace

std::string OwnTempFolder() {
    std::string own = "/tmp/brimlet-" + std::to_string(geteuid());
    if (mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return "";
    return IsPrivateFolder(own) ? own : "";
}

TerminalClaim ClaimTerminal(int fd) {
    dev_t dev;
    if (!TerminalDevice(fd, dev)) return TerminalClaim::Unclaimed;
    std::string folder = ClaimFolder();
    if (folder.empty()) return TerminalClaim::Unclaimed;
    std::string path = folder + "/brimlet-tty-" + std::to_string(major(dev)) + "-" +
                       std::to_string(minor(dev)) + ".lock";
    int lock = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock < 0) return TerminalClaim::Unclaimed;
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        bool taken = errno == EWOULDBLOCK;
        close(lock);
        return taken ? TerminalClaim::Taken : TerminalClaim::Unclaimed;
    }
    if (ClaimFd >= 0) close(ClaimFd);
    ClaimFd = lock;
    return TerminalClaim::Owned;
}

bool ChooseLocalTerminal(const std::string &setting, int &in, int &out, std::string &error) {
    in = out = -1;
    if (setting == "off") return false;
    if (setting != "auto") {
        if (setting.empty() || setting[0] != '/') {
            error = "use auto, off or the path of a tty device";
            return false;
        }
        int fd = open(setting.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            error = "cannot open " + setting + ": " + strerror(errno);
            return false;
        }
        if (!isatty(fd)) {
            close(fd);
            error = setting + " is not a terminal";
            return false;
        }
        in = fd;
        out = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    } else {
        // Only a terminal that is certainly not the caller's: none of stdin,
        // stdout and the controlling terminal when any of them carries the
        // caller (a BBS that runs the door on pipes while it sits on the
        // caller's terminal itself, a serial line that is also the BBS's
        // stdout).
        // With no terminal on stdout and no controlling one there is none
        // to choose, and nothing more to look at.
        dev_t tty = 0;
        bool outTty = isatty(STDOUT_FILENO);
        bool haveTty = ControllingTerminal(tty);
        if (!outTty && !haveTty) return false;
        if (CarriesCaller(STDIN_FILENO) || CarriesCaller(STDOUT_FILENO) ||
            (haveTty && TerminalCarriesCaller(tty)))
            return false;
        if (outTty) {
            out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
            if (isatty(STDIN_FILENO) && SameDevice(STDIN_FILENO, STDOUT_FILENO)) {
                in = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
            } else {
                const char *name = ttyname(STDOUT_FILENO);
                in = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
            }
        } else if (haveTty) {
            int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) return false;
            in = fd;
            out = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        }
        // A terminal opened by name may still be the caller's device.
        if (in >= 0 && (CarriesCaller(in) || (out >= 0 && CarriesCaller(out)))) {
            close(in);
            if (out >= 0) close(out);
            in = out = -1;
            return false;
        }
    }
    if (in < 0 || out < 0 || ClaimTerminal(in) == TerminalClaim::Taken) {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        in = out = -1;
        return false;
    }
    return true;
}

bool IsLocalTerminalDevice(int fd, int terminalFd) {
    return terminalFd >= 0 && isatty(fd) && SameDevice(fd, terminalFd);
}

} // namespace Platform::Host
