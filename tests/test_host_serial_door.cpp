// The built door on real lines: bad settings stop it before anything is
// drawn; a caller on a socket (fd:N), on stdio over a pty and on a pty device
// is served and ends the session by hanging up.
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

uint64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Everything readable on fd within ms (early once want bytes are there).
std::string ReadFor(int fd, int ms, size_t want = SIZE_MAX) {
    std::string got;
    uint64_t deadline = NowMs() + uint64_t(ms);
    while (got.size() < want && NowMs() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, size_t(n));
        } else if (n == 0) {
            break; // end of file
        } else {
            usleep(1000); // a pty master before its other side is opened
        }
    }
    return got;
}

struct TempDir {
    std::string Path;
    TempDir() {
        char tmpl[] = "/tmp/brimlet-serial-XXXXXX";
        Path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + Path + "'").c_str()); }
    void Write(const std::string &name, const std::string &text) const {
        FILE *f = fopen((Path + "/" + name).c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    bool Has(const std::string &name) const {
        struct stat st;
        return stat((Path + "/" + name).c_str(), &st) == 0;
    }
};

// The door as a child process: environment on top of ours, the given
// descriptors as its stdin, stdout and fd 3, stderr captured.
struct Door {
    pid_t Pid = -1;
    int Stderr = -1;
    int Status = -1;

    void Start(const std::vector<std::string> &env, const std::string &dir, int in, int out,
               int fd3) {
        int errPipe[2];
        ASSERT_EQ(pipe(errPipe), 0);
        Pid = fork();
        ASSERT_GE(Pid, 0);
        if (Pid == 0) {
            if (in >= 0) dup2(in, 0);
            if (out >= 0) dup2(out, 1);
            dup2(errPipe[1], 2);
            if (fd3 >= 0) {
                if (fd3 == 3)
                    fcntl(3, F_SETFD, 0); // keep it across exec
                else
                    dup2(fd3, 3);
            }
            for (int fd = 4; fd < 256; fd++)
                close(fd);
            for (const std::string &e : env)
                putenv(const_cast<char *>(e.c_str()));
            execl(BRIMLET_BINARY, BRIMLET_BINARY, dir.c_str(), dir.c_str(), nullptr);
            _exit(127);
        }
        close(errPipe[1]);
        Stderr = errPipe[0];
    }
    // The exit code (128 + signal when killed), or -1 if it has not ended in ms.
    int Wait(int ms) {
        uint64_t deadline = NowMs() + uint64_t(ms);
        while (Status < 0) {
            int st;
            pid_t r = waitpid(Pid, &st, WNOHANG);
            if (r == Pid) {
                Status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (NowMs() >= deadline) return -1;
            usleep(2000);
        }
        return Status;
    }
    ~Door() {
        if (Pid > 0 && Wait(0) < 0) {
            kill(Pid, SIGKILL);
            Wait(5000);
        }
        if (Stderr >= 0) close(Stderr);
    }
};

} // namespace

TEST(DoorSettings, ABadPortOrSpeakerSettingStopsTheDoorWithOneLineBeforeDrawing) {
    struct Case {
        std::string Variable, Value, Message;
    } cases[] = {
        {"BRIMLET_COM1", "COM1",
         "brimlet: BRIMLET_COM1=COM1: unknown port kind \"COM1\" (use stdio, fd:N, "
         "tcp:HOST:PORT or a tty device path)\n"},
        {"BRIMLET_COM2", "fd:77", "brimlet: BRIMLET_COM2=fd:77: descriptor 77 is not open\n"},
        {"BRIMLET_COM3", "/dev/no-such-tty",
         "brimlet: BRIMLET_COM3=/dev/no-such-tty: cannot open /dev/no-such-tty: No such file or "
         "directory\n"},
        {"BRIMLET_COM4", "stdio,telnet,fast",
         "brimlet: BRIMLET_COM4=stdio,telnet,fast: unknown option \"fast\" (options are telnet "
         "and utf8)\n"},
        {"BRIMLET_COM1", "tcp:127.0.0.1:1",
         "brimlet: BRIMLET_COM1=tcp:127.0.0.1:1: cannot connect to 127.0.0.1:1: Connection "
         "refused\n"},
        {"BRIMLET_SPEAKER", "loud",
         "brimlet: BRIMLET_SPEAKER=loud: unknown speaker setting; use auto, off or wav:PATH\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Variable + "=" + c.Value);
        TempDir dir;
        int outPipe[2];
        ASSERT_EQ(pipe(outPipe), 0);
        Door door;
        door.Start({c.Variable + "=" + c.Value, "BRIMLET_SNAPSHOT=" + dir.Path + "/screen.bin"},
                   dir.Path, -1, outPipe[1], -1);
        close(outPipe[1]);
        EXPECT_EQ(door.Wait(10000), 2);
        EXPECT_EQ(ReadFor(door.Stderr, 2000), c.Message);
        EXPECT_EQ(ReadFor(outPipe[0], 200), ""); // nothing drawn anywhere
        EXPECT_FALSE(dir.Has("screen.bin"));
        close(outPipe[0]);
    }
}
