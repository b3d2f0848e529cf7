#include "tests/support/door_launch.h"
#include "tests/support/test_io.h"
#include <algorithm>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace TestSupport {

std::vector<std::string> HostEnvironment(bool keepBrimlet) {
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (!keepBrimlet && entry.rfind("BRIMLET_", 0) == 0) continue;
        env.push_back(entry);
    }
    return env;
}

void SetEnvEntry(std::vector<std::string> &env, const std::string &entry) {
    // An entry replaces one of the same name (getenv takes the first).
    std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string &x) { return x.rfind(name, 0) == 0; });
    env.push_back(entry);
}

namespace {

// Writes text to a file of /proc/self (async-signal-safe).
bool WriteProc(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t length = 0;
    while (text[length])
        length++;
    bool ok = write(fd, text, length) == ssize_t(length);
    close(fd);
    return ok;
}

// Formats "0 ID 1" for a uid or gid map.
void MapLine(char *out, unsigned id) {
    char digits[16];
    int n = 0;
    do {
        digits[n++] = char('0' + id % 10);
        id /= 10;
    } while (id);
    int at = 0;
    out[at++] = '0';
    out[at++] = ' ';
    while (n)
        out[at++] = digits[--n];
    out[at++] = ' ';
    out[at++] = '1';
    out[at] = 0;
}

bool OwnUserNamespace(uid_t uid, gid_t gid) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    char line[40];
    MapLine(line, unsigned(uid));
    if (!WriteProc("/proc/self/uid_map", line)) return false;
    WriteProc("/proc/self/setgroups", "deny");
    MapLine(line, unsigned(gid));
    return WriteProc("/proc/self/gid_map", line);
}

} // namespace

bool StandInsWork() {
    static const bool works = [] {
        // Any existing file will do as the stand-in: nothing opens it.
        DoorLaunch probe;
        probe.Argv = {"/bin/true"};
        probe.StandIns = {{"/dev/console", "/dev/null"}};
        pid_t pid = LaunchDoor(probe);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return works;
}

void StandInForDevices(DoorLaunch &launch, const std::string &standIn) {
    for (const char *device :
         {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3", "/dev/console"})
        launch.StandIns.push_back({device, standIn});
}

bool WaitWhilePumping(const std::function<bool()> &done, int ms, const PumpStep &pump) {
    uint64_t deadline = NowMs() + uint64_t(ms);
    for (;;) {
        if (done()) return true;
        if (NowMs() >= deadline) return false;
        pump(20);
    }
}

int WaitExitWhilePumping(pid_t pid, int &status, int ms, const PumpStep &pump) {
    uint64_t deadline = NowMs() + uint64_t(ms);
    while (status < 0) {
        int st;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (NowMs() >= deadline) return -1;
        pump(10);
    }
    pump(50);
    return status;
}

void KillIfRunning(pid_t pid, int status) {
    if (pid <= 0 || status >= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void DefaultStopSignals() {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGQUIT, &dfl, nullptr);
}

pid_t LaunchDoor(const DoorLaunch &launch) {
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> argStore = launch.Argv;
    std::vector<std::string> envStore = launch.Env;
    std::vector<char *> argv, envp;
    for (std::string &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::pair<int, int>> fds = launch.Fds;
    int above = 3; // the first number past every fixed one
    for (const auto &f : fds)
        above = std::max(above, f.first + 1);
    std::vector<bool> keep(size_t(std::max(above, 1024)), false);
    for (const auto &f : fds)
        keep[size_t(f.first)] = true;
    const char *tty = launch.ControllingTty.empty() ? nullptr : launch.ControllingTty.c_str();
    const char *cwd = launch.Cwd.empty() ? nullptr : launch.Cwd.c_str();
    pid_t parent = getpid();
    uid_t uid = getuid();
    gid_t gid = getgid();
    std::vector<std::pair<std::string, std::string>> standIns;
    for (const auto &s : launch.StandIns)
        if (access(s.first.c_str(), F_OK) == 0) standIns.push_back(s);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;

    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    DefaultStopSignals();
    if (!launch.StandIns.empty()) {
        // A user without the right to make a mount namespace makes one in a
        // user namespace of its own, as root there.
        if (unshare(CLONE_NEWNS) != 0 && !OwnUserNamespace(uid, gid)) _exit(NoStandInsExit);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(NoStandInsExit);
        for (const auto &s : standIns)
            if (mount(s.second.c_str(), s.first.c_str(), nullptr, MS_BIND, nullptr) != 0)
                _exit(NoStandInsExit);
    }
    // The extra descriptors are moved past the fixed numbers first: with many
    // descriptors open in the test, one may already sit on a fixed number
    // (where dup2 would do nothing, close-on-exec staying set) or on another's.
    for (auto &f : fds)
        f.second = fcntl(f.second, F_DUPFD_CLOEXEC, above);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (launch.Terminal >= 0) {
        setsid();
        dup2(launch.Terminal, 0);
        dup2(launch.Terminal, 1);
        dup2(launch.Terminal, 2);
        ioctl(0, TIOCSCTTY, 0);
    } else if (tty) {
        setsid();
        int t = open(tty, O_RDWR | O_CLOEXEC);
        if (t < 0) _exit(126);
        dup2(t, 0);
        dup2(t, 1);
        dup2(null, 2);
    } else {
        if (launch.NewSession) setsid();
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
    }
    if (launch.Stdin >= 0) dup2(launch.Stdin, 0);
    if (launch.Stdout >= 0) dup2(launch.Stdout, 1);
    if (launch.Stderr >= 0) dup2(launch.Stderr, 2);
    for (const auto &f : fds) {
        dup2(f.second, f.first); // clears close-on-exec
        close(f.second);
    }
    if (launch.CloseOthers)
        for (int fd = 3; fd < 1024; fd++)
            if (!keep[size_t(fd)]) close(fd);
    if (cwd && chdir(cwd) != 0) _exit(126);
    for (int sig : launch.IgnoredSignals)
        signal(sig, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : launch.BlockedSignals)
        sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

} // namespace TestSupport
