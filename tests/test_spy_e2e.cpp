// The built spy on a machine with other users, tried as an attacker would:
// giant headers and bodies, slow and idle connections by the thousand, too
// many pages, a second spy on the port, requests without the key, files
// planted in the folder by another user, ten thousand files, screens held
// half written. Each runs the real brimlet-spy on loopback (or a Unix
// socket) and talks to it over real sockets.
#include "platform/spyformat/spy_format.h"
#include "tests/support/door_launch.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_io.h"
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace TestSupport;

namespace {

// One brimlet-spy, stopped with SIGTERM at the end.
struct SpyRun {
    pid_t Pid = -1;
    int Out = -1, Err = -1;
    std::string Stdout, Stderr, Url, Token;
    int Port = 0;

    explicit SpyRun(const std::vector<std::string> &args, bool waitForUrl = true) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        DoorLaunch launch;
        launch.Argv = {BRIMLET_SPY_BINARY};
        launch.Argv.insert(launch.Argv.end(), args.begin(), args.end());
        launch.Env = HostEnvironment();
        launch.Stdout = out[1];
        launch.Stderr = err[1];
        Pid = LaunchDoor(launch);
        close(out[1]);
        close(err[1]);
        Out = out[0];
        Err = err[0];
        if (!waitForUrl) return;
        for (uint64_t end = NowMs() + 10000;
             NowMs() < end && Stdout.find('\n') == std::string::npos;)
            Stdout += ReadFor(Out, 50);
        size_t at = Stdout.find("http://");
        if (at == std::string::npos) return;
        Url = Stdout.substr(at, Stdout.find('\n', at) - at);
        size_t colon = Url.rfind(':'), token = Url.find("?token=");
        Port = atoi(Url.c_str() + colon + 1);
        if (token != std::string::npos) Token = Url.substr(token + 7);
    }
    ~SpyRun() {
        if (Pid > 0) {
            kill(Pid, SIGTERM);
            Wait();
        }
        close(Out);
        close(Err);
    }
    // The exit status once it ended (-1 when it did not within ms).
    int Wait(int ms = 10000) {
        for (uint64_t end = NowMs() + ms; NowMs() < end;) {
            int status;
            if (waitpid(Pid, &status, WNOHANG) == Pid) {
                Pid = -1;
                Stderr += ReadFor(Err, 50);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
    // Kilobytes of memory the spy holds.
    long RssKb() const {
        std::string status = ReadFileBytes("/proc/" + std::to_string(Pid) + "/status");
        size_t at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
    }
    // Processor time the spy has used, in milliseconds.
    double CpuMs() const {
        std::string stat = ReadFileBytes("/proc/" + std::to_string(Pid) + "/stat");
        std::string rest = stat.substr(stat.rfind(')') + 2);
        unsigned long utime = 0, stime = 0;
        sscanf(rest.c_str(), "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        return double(utime + stime) * 1000.0 / double(sysconf(_SC_CLK_TCK));
    }
    int OpenDescriptors() const {
        int n = 0;
        if (DIR *d = opendir(("/proc/" + std::to_string(Pid) + "/fd").c_str())) {
            while (readdir(d))
                n++;
            closedir(d);
        }
        return n - 2;
    }
    std::string Cookie() const { return "brimlet-spy-" + std::to_string(Port) + "=" + Token; }
};

// A TCP connection to the spy from the loopback address 127.0.0.from.
int Connect(int port, int from = 1) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(0x7F000000u | uint32_t(from));
    if (from != 1) bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Everything the spy answers until it closes the connection (or ms pass).
std::string ReadAnswer(int fd, int ms = 5000) {
    std::string got;
    for (uint64_t end = NowMs() + ms; NowMs() < end;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    return got;
}

// Sends request (as much of it as the spy takes) and returns its answer.
std::string Ask(int port, const std::string &request, int ms = 5000) {
    int fd = Connect(port);
    if (fd < 0) return "";
    size_t at = 0;
    while (at < request.size()) {
        ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break; // the spy closed it: read its answer
        at += size_t(n);
    }
    std::string answer = ReadAnswer(fd, ms);
    close(fd);
    return answer;
}

std::string Get(const SpyRun &spy, const std::string &path, const std::string &extra = "") {
    return Ask(spy.Port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + spy.Cookie() +
                             "\r\n" + extra + "\r\n");
}

int StatusOf(const std::string &answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? atoi(answer.c_str() + 9) : 0;
}

// A whole published screen at path (mode 0644), letters in its cells.
void WriteScreen(const std::string &path, uint32_t sequence, uint32_t pid = 0) {
    SpyFormat::Screen s;
    s.Sequence = sequence;
    s.Pid = pid;
    for (size_t i = 0; i < sizeof s.Cells; i += 2) {
        s.Cells[i] = 'A' + i / 2 % 26;
        s.Cells[i + 1] = 0x17;
    }
    uint8_t data[SpyFormat::FileBytes];
    SpyFormat::EncodeScreen(s, data);
    WriteFileBytes(path, std::string(reinterpret_cast<char *>(data), sizeof data));
}

// The first burst of an event stream: up to its "synced" event.
std::string FirstEvents(const SpyRun &spy, int ms = 10000) {
    int fd = Connect(spy.Port);
    WriteAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + spy.Cookie() + "\r\n\r\n");
    std::string got;
    for (uint64_t end = NowMs() + ms;
         NowMs() < end && got.find("event: synced") == std::string::npos;)
        got += ReadFor(fd, 50);
    close(fd);
    size_t end = got.find("event: synced");
    return end == std::string::npos ? got : got.substr(0, end + 13); // up to "event: synced"
}

void RaiseOwnDescriptorLimit(rlim_t want) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < want) {
        lim.rlim_cur = std::min(want, lim.rlim_max);
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool WaitUntil(const std::function<bool()> &test, int ms = 10000) {
    for (uint64_t end = NowMs() + ms; NowMs() < end; usleep(20000))
        if (test()) return true;
    return test();
}

// Whether a page gets an event stream within ms: asked again while the spy
// answers 503 (its places are taken); a stream it serves is read up to its
// "synced" event in all the time left, so that a slow spy is never left
// holding a place for a page the test gave up on.
bool StreamServedWithin(const SpyRun &spy, int ms) {
    for (uint64_t end = NowMs() + ms; NowMs() < end; usleep(50000)) {
        int fd = Connect(spy.Port);
        if (fd < 0) continue;
        WriteAll(fd,
                 "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + spy.Cookie() + "\r\n\r\n");
        std::string got;
        while (NowMs() < end && got.find("\r\n") == std::string::npos)
            got += ReadFor(fd, 50);
        while (StatusOf(got) == 200 && NowMs() < end &&
               got.find("event: synced") == std::string::npos)
            got += ReadFor(fd, 50);
        close(fd);
        if (got.find("event: synced") != std::string::npos) return true;
    }
    return false;
}

} // namespace

TEST(SpyServerE2E, OnlyTheBearerOfTheKeyWatches) {
    TempDir dir("brimlet-spy");
    mkdir((dir / "f").c_str(), 0755);
    SpyRun spy({"--port", "0", "--url-file", dir / "url", dir / "f"});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    ASSERT_EQ(spy.Token.size(), 32u) << spy.Url;
    EXPECT_EQ(spy.Url, "http://127.0.0.1:" + std::to_string(spy.Port) + "/?token=" + spy.Token);
    // The address file: for this user's eyes only.
    EXPECT_EQ(ReadFileBytes(dir / "url"), spy.Url + "\n");
    struct stat st;
    ASSERT_EQ(stat((dir / "url").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string host = "Host: 127.0.0.1\r\n";
    const std::string wrong(spy.Token.size(), spy.Token[0] == 'a' ? 'b' : 'a');
    const struct {
        std::string Request;
        int Status;
        std::string Says;
    } cases[] = {
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 403, "needs its key"},
        {"GET /events HTTP/1.1\r\n" + host + "\r\n", 403, "needs its key"},
        {"GET /font.json HTTP/1.1\r\n" + host + "\r\n", 403, "needs its key"},
        {"GET /?token=" + wrong + " HTTP/1.1\r\n" + host + "\r\n", 403, "Wrong key"},
        {"GET /?token=" + spy.Token.substr(0, 31) + " HTTP/1.1\r\n" + host + "\r\n", 403,
         "Wrong key"},
        {"GET /?token=" + spy.Token + "0 HTTP/1.1\r\n" + host + "\r\n", 403, "Wrong key"},
        {"GET /events HTTP/1.1\r\n" + host + "Cookie: brimlet-spy-" + std::to_string(spy.Port) +
             "=" + wrong + "\r\n\r\n",
         403, "Wrong key"},
        // The key in the address: it goes into the page's cookie.
        {"GET /?token=" + spy.Token + " HTTP/1.1\r\n" + host + "\r\n", 303,
         "Set-Cookie: " + spy.Cookie() + "; Path=/; HttpOnly; SameSite=Strict"},
        {"GET /font.json?token=" + spy.Token + " HTTP/1.1\r\n" + host + "\r\n", 200, "\"glyphs\""},
        {"GET / HTTP/1.1\r\n" + host + "Cookie: " + spy.Cookie() + "\r\n\r\n", 200, "<title>"},
        // The right key for another host name is no good either.
        {"GET / HTTP/1.1\r\nHost: evil.example.com\r\nCookie: " + spy.Cookie() + "\r\n\r\n", 403,
         "host name"},
    };
    for (const auto &c : cases) {
        std::string answer = Ask(spy.Port, c.Request);
        EXPECT_EQ(StatusOf(answer), c.Status) << c.Request << answer;
        EXPECT_NE(answer.find(c.Says), std::string::npos) << c.Request << answer;
    }
    // An event stream with the cookie.
    EXPECT_NE(FirstEvents(spy).find("event: hello"), std::string::npos);
    EXPECT_EQ(spy.Stderr, "");
}

TEST(SpyServerE2E, GiantHeadersAndBodiesAreRefusedWithoutGrowing) {
    TempDir dir("brimlet-spy");
    SpyRun spy({"--port", "0", "--url-file", dir / "url", dir.Path});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    long before = spy.RssKb();
    const std::string start =
        "GET /font.json HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + spy.Cookie() + "\r\n";
    std::string manyLines = start, oneLine = start + "X-Long: " + std::string(200000, 'a') + "\r\n";
    for (int i = 0; i < 2000; i++)
        manyLines += "X-Filler-" + std::to_string(i) + ": " + std::string(8000, 'b') + "\r\n";
    std::string body(20 << 20, 'c');
    const struct {
        const char *What;
        std::string Request;
        int Status;
    } cases[] = {
        {"16 MB of header lines", manyLines + "\r\n", 431},
        {"one header line of 200 KB", oneLine + "\r\n", 431},
        {"a path of 100 KB", "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\n\r\n", 414},
        {"a GET with a 20 MB body",
         start + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body, 413},
        {"a chunked body", start + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + body, 413},
        {"a POST", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 405},
        {"a PUT", "PUT /font.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
    };
    for (const auto &c : cases)
        EXPECT_EQ(StatusOf(Ask(spy.Port, c.Request)), c.Status) << c.What;
    // Many of them at once.
    std::vector<std::thread> attackers;
    for (int i = 0; i < 8; i++)
        attackers.emplace_back([&] { Ask(spy.Port, manyLines + "\r\n"); });
    for (auto &t : attackers)
        t.join();
    EXPECT_LT(spy.RssKb(), before + 20 * 1024) << "from " << before << " KB";
    EXPECT_EQ(StatusOf(Get(spy, "/font.json")), 200);
}

TEST(SpyServerE2E, TheQuietAndTheSlowDoNotKeepThePageFromTheSysop) {
    RaiseOwnDescriptorLimit(4096);
    TempDir dir("brimlet-spy");
    SpyRun spy({"--port", "0", "--url-file", dir / "url", dir.Path});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    // 1,000 connections that say nothing, 50 from each of 20 addresses.
    std::vector<int> idle;
    for (int i = 0; i < 1000; i++) {
        int fd = Connect(spy.Port, 10 + i / 50);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
        idle.push_back(fd);
    }
    // 40 that send their request a byte every 200 ms, from 4 more addresses.
    std::atomic<bool> stop{false};
    std::atomic<int> cut{0};
    std::vector<std::thread> slow;
    for (int i = 0; i < 4; i++)
        slow.emplace_back([&, i] {
            std::vector<int> fds;
            for (int j = 0; j < 10; j++)
                fds.push_back(Connect(spy.Port, 40 + i));
            const std::string request =
                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(1000, 's');
            for (size_t at = 0; !stop && at < request.size(); at++) {
                for (int &fd : fds)
                    if (fd >= 0 && send(fd, &request[at], 1, MSG_NOSIGNAL) != 1) {
                        close(fd);
                        fd = -1;
                        cut++;
                    }
                usleep(200000);
            }
            for (int fd : fds)
                if (fd >= 0) close(fd);
        });
    usleep(500000);
    // Meanwhile the sysop's page loads, again and again.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(StatusOf(Get(spy, "/")), 200);
        EXPECT_EQ(StatusOf(Get(spy, "/font.json")), 200);
        EXPECT_NE(FirstEvents(spy, 5000).find("event: synced"), std::string::npos);
    }
    // The slow ones are cut off when their request is overdue (10 s).
    EXPECT_TRUE(WaitUntil([&] { return cut == 40; }, 20000)) << cut << " of 40 slow ones cut off";
    stop = true;
    for (auto &t : slow)
        t.join();
    for (int fd : idle)
        close(fd);
}

TEST(SpyServerE2E, ConnectionsPerAddressAndEventStreamsAreCapped) {
    TempDir dir("brimlet-spy");
    SpyRun spy({"--port", "0", "--pages", "3", "--url-file", dir / "url", dir.Path});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    // One address may hold 64 connections; the 65th is closed at once. It
    // is made once the spy has taken all 64 in.
    const int before = spy.OpenDescriptors();
    std::vector<int> held;
    for (int i = 0; i < 64; i++) {
        held.push_back(Connect(spy.Port, 7));
        ASSERT_GE(held.back(), 0) << "connection " << i << ": " << strerror(errno);
    }
    ASSERT_TRUE(WaitUntil([&] { return spy.OpenDescriptors() >= before + 64; }))
        << spy.OpenDescriptors() - before << " of 64 connections taken in";
    int extra = Connect(spy.Port, 7);
    ASSERT_GE(extra, 0);
    WriteAll(extra, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(ReadAnswer(extra, 3000), "") << "a 65th connection from one address was served";
    close(extra);
    EXPECT_EQ(StatusOf(Get(spy, "/font.json")), 200) << "another address is served";
    for (int fd : held)
        close(fd);

    // Three pages watch; a fourth is told why not.
    std::vector<int> streams;
    for (int i = 0; i < 3; i++) {
        int fd = Connect(spy.Port);
        WriteAll(fd,
                 "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + spy.Cookie() + "\r\n\r\n");
        std::string got = ReadFor(fd, 10000, 12);
        EXPECT_EQ(StatusOf(got), 200) << got;
        streams.push_back(fd);
    }
    std::string fourth = Get(spy, "/events");
    EXPECT_EQ(StatusOf(fourth), 503) << fourth;
    EXPECT_NE(fourth.find("--pages 3"), std::string::npos) << fourth;
    // The page and the font are still served.
    EXPECT_EQ(StatusOf(Get(spy, "/")), 200);
    // A page closes: once the spy has news for the streams, its place is free.
    close(streams.back());
    streams.pop_back();
    WriteScreen(dir / "node1.screen", 2);
    EXPECT_TRUE(StreamServedWithin(spy, 20000));
    for (int fd : streams)
        close(fd);
}

TEST(SpyServerE2E, ThePortAndTheSocketAreTakenByOneSpyOnly) {
    TempDir dir("brimlet-spy");
    SpyRun first({"--port", "0", "--url-file", dir / "url1", dir.Path});
    ASSERT_NE(first.Port, 0) << first.Stdout;
    SpyRun second({"--port", std::to_string(first.Port), "--url-file", dir / "url2", dir.Path},
                  false);
    EXPECT_EQ(second.Wait(), 2);
    EXPECT_NE(second.Stderr.find("port " + std::to_string(first.Port) + ": in use"),
              std::string::npos)
        << second.Stderr;

    // A Unix socket: only its owner and group may open it, no key is asked.
    const std::string path = dir / "spy.sock";
    SpyRun onSocket({"--socket", path, dir.Path}, false);
    ASSERT_TRUE(WaitUntil([&] {
        onSocket.Stdout += ReadFor(onSocket.Out, 20);
        return onSocket.Stdout.find('\n') != std::string::npos;
    }));
    EXPECT_NE(onSocket.Stdout.find("on the Unix socket " + path), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    WriteAll(fd, "GET /font.json HTTP/1.1\r\nHost: localhost:8037\r\n\r\n");
    EXPECT_EQ(StatusOf(ReadAnswer(fd)), 200);
    close(fd);
    SpyRun twin({"--socket", path, dir.Path}, false);
    EXPECT_EQ(twin.Wait(), 2);
    EXPECT_NE(twin.Stderr.find(path + ": in use"), std::string::npos) << twin.Stderr;
}

TEST(SpyServerE2E, TheStartStopsAtOnceOnWhatCannotWork) {
    TempDir dir("brimlet-spy");
    const struct {
        std::vector<std::string> Args;
        const char *Says;
    } cases[] = {
        {{"--font", "/dev/zero", dir.Path}, "/dev/zero: larger than 1024 KiB, not a console font"},
        {{"--font", dir / "missing.psf", dir.Path}, "missing.psf: No such file or directory"},
        {{"--listen", "192.0.2.1", dir.Path}, "not an address of this machine"},
        {{dir / "missing"}, "No such file or directory"},
        {{"--version"}, "brimlet-spy "},
    };
    for (const auto &c : cases) {
        uint64_t t0 = NowMs();
        SpyRun spy(c.Args, false);
        int code = spy.Wait(5000);
        spy.Stdout += ReadFor(spy.Out, 50);
        EXPECT_EQ(code, c.Args[0] == "--version" ? 0 : 2) << c.Says;
        EXPECT_NE((spy.Stderr + spy.Stdout).find(c.Says), std::string::npos) << spy.Stderr;
        EXPECT_LT(NowMs() - t0, 5000u);
    }
    // Every address: the printed one is the loopback's, which always answers.
    SpyRun any({"--listen", "0.0.0.0", "--port", "0", "--url-file", dir / "url", dir.Path});
    ASSERT_NE(any.Port, 0) << any.Stdout;
    EXPECT_EQ(any.Url.rfind("http://127.0.0.1:", 0), 0u) << any.Url;
    EXPECT_EQ(StatusOf(Get(any, "/font.json")), 200);
}

TEST(SpyFolderE2E, FilesOfOtherUsersAndTooManyFilesDoNotReachThePage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    TempDir dir("brimlet-spy");
    const std::string f = dir / "f";
    mkdir(f.c_str(), 0770);
    // The doors' users: the folder's owner (root) and its group's members.
    WriteScreen(f + "/node1.screen", 2);
    WriteScreen(f + "/planted.screen", 2);
    ASSERT_EQ(chown((f + "/planted.screen").c_str(), 54321, 54321), 0);
    symlink((f + "/node1.screen").c_str(), (f + "/link.screen").c_str());
    mkfifo((f + "/fifo.screen").c_str(), 0644);
    SpyRun spy({"--port", "0", "--url-file", dir / "url", f});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    std::string events = FirstEvents(spy);
    EXPECT_NE(events.find("\"name\":\"node1\""), std::string::npos) << events;
    for (const char *name : {"planted", "link", "fifo"})
        EXPECT_EQ(events.find("\"name\":\"" + std::string(name) + "\""), std::string::npos) << name;
    EXPECT_NE(events.find("\"foreign\":3"), std::string::npos) << events;
    // A file turned over to another user stops being a node.
    ASSERT_EQ(chown((f + "/node1.screen").c_str(), 54321, 54321), 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return FirstEvents(spy).find("\"name\":\"node1\"") == std::string::npos; }));

    // 10,000 screens: the page gets --nodes of them and is told of the rest;
    // the spy holds a descriptor for the shown ones only.
    for (int i = 0; i < 10000; i++)
        WriteScreen(f + "/n" + std::to_string(i) + ".screen", 2);
    std::string burst;
    EXPECT_TRUE(WaitUntil(
        [&] {
            burst = FirstEvents(spy);
            return burst.find("\"shown\":100,\"limit\":100,\"waiting\":9900") != std::string::npos;
        },
        30000))
        << burst.substr(0, 300);
    EXPECT_LT(burst.size(), 1000000u);
    EXPECT_LT(spy.OpenDescriptors(), 200);
    // All removed: nothing of them stays for the next page.
    for (int i = 0; i < 10000; i++)
        unlink((f + "/n" + std::to_string(i) + ".screen").c_str());
    EXPECT_TRUE(WaitUntil(
        [&] {
            burst = FirstEvents(spy);
            return burst.find("\"shown\":0,\"limit\":100,\"waiting\":0") != std::string::npos;
        },
        30000))
        << burst.substr(0, 300);
    EXPECT_EQ(burst.find("gone"), std::string::npos);
    EXPECT_LT(burst.size(), 2000u);
}

TEST(SpyFolderE2E, ScreensHeldHalfWrittenCostTheSpyLittle) {
    TempDir dir("brimlet-spy");
    // 1,000 screens with odd sequence numbers, each locked by a process
    // that is not the one in its header.
    for (int i = 0; i < 1000; i++)
        WriteScreen(dir / ("odd" + std::to_string(i) + ".screen"), 7, 1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        std::vector<int> fds;
        for (int i = 0; i < 1000; i++) {
            int fd = open((dir / ("odd" + std::to_string(i) + ".screen")).c_str(), O_RDWR);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            fcntl(fd, F_SETLK, &lock);
            fds.push_back(fd);
        }
        ssize_t r = write(ready[1], "x", 1);
        (void)r;
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    SpyRun spy({"--port", "0", "--nodes", "1000", "--url-file", dir / "url", dir.Path});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    std::string events = FirstEvents(spy);
    EXPECT_TRUE(WaitUntil([&] {
        events = FirstEvents(spy);
        return events.find("\"shown\":1000") != std::string::npos;
    }));
    EXPECT_EQ(events.find("\"state\":\"live\""), std::string::npos)
        << "a lock of another process made a node live";
    // Once it has seen them, the spy looks at them less and less often: a
    // busy loop would take most of a core.
    usleep(3000000);
    double cpu0 = spy.CpuMs();
    uint64_t t0 = NowMs();
    usleep(3000000);
    double share = (spy.CpuMs() - cpu0) / double(NowMs() - t0);
    EXPECT_LT(share, 0.1) << share * 100 << " % of a core";
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

TEST(SpyFolderE2E, APlantedNameNeverStopsTheDoor) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    DoorRun door;
    door.WriteDropFile({});
    const std::string spyDir = door.Root + "/spy";
    mkdir(spyDir.c_str(), 02770);
    ASSERT_EQ(chown(spyDir.c_str(), 0, 4242), 0);
    ASSERT_EQ(chmod(spyDir.c_str(), 02770), 0);
    // Another user's file, readable and writable by all, under the node's name.
    const std::string path = spyDir + "/node1.screen";
    WriteScreen(path, 2);
    chmod(path.c_str(), 0666);
    ASSERT_EQ(chown(path.c_str(), 54321, 54321), 0);
    DoorRunOptions options;
    options.ExtraEnv = {"BRIMLET_SPY=" + spyDir + "/node1"};
    door.Start(options);
    ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
    EXPECT_NE(
        door.Diagnostics().find("the file is another user's; publishing on a fresh file, " + path),
        std::string::npos)
        << door.Diagnostics();
    // The name is the door's own file now: 0640, in the folder's group.
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, 4242u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    SpyFormat::Screen screen;
    std::string bytes = ReadFileBytes(path);
    ASSERT_TRUE(SpyFormat::DecodeScreen(reinterpret_cast<const uint8_t *>(bytes.data()),
                                        bytes.size(), screen));
    EXPECT_EQ(pid_t(screen.Pid), door.Pid());
    // Nothing else is left in the folder.
    std::vector<std::string> names;
    if (DIR *d = opendir(spyDir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"node1.screen"});
    door.Send("q");
    EXPECT_EQ(door.WaitExit(std::chrono::milliseconds(30000)), 0);
}

TEST(SpyServerE2E, ASpyStartedAgainKeepsItsKeyOnlyFromItsOwnFile) {
    TempDir dir("brimlet-spy");
    const std::string url = dir / "url";
    std::string token;
    int port = 0;
    {
        SpyRun first({"--port", "0", "--url-file", url, dir.Path});
        ASSERT_NE(first.Port, 0) << first.Stdout;
        port = first.Port;
        token = first.Token;
    }
    EXPECT_NE(ReadFileBytes(url).find(token), std::string::npos) << "the address file stays";
    const std::string p = std::to_string(port);
    // Started again on the same port: the same key, so open pages reconnect.
    {
        SpyRun again({"--port", p, "--url-file", url, dir.Path});
        EXPECT_EQ(again.Token, token) << again.Stdout;
    }
    // A file others could read, or a link, gives no key: a new one is made.
    chmod(url.c_str(), 0644);
    {
        SpyRun loose({"--port", p, "--url-file", url, dir.Path});
        ASSERT_EQ(loose.Token.size(), 32u) << loose.Stdout;
        EXPECT_NE(loose.Token, token);
        token = loose.Token;
    }
    const std::string elsewhere = dir / "elsewhere";
    rename(url.c_str(), elsewhere.c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), url.c_str()), 0);
    {
        SpyRun linked({"--port", p, "--url-file", url, dir.Path});
        EXPECT_NE(linked.Token, token) << linked.Stdout;
        linked.Stderr += ReadFor(linked.Err, 1000, 1);
        EXPECT_NE(linked.Stderr.find(url + ": "), std::string::npos)
            << "the link is not written through";
    }
    EXPECT_NE(ReadFileBytes(elsewhere).find(token), std::string::npos);
}
