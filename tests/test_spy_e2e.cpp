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
#include <pwd.h>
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
    // The header the page sends its key in.
    std::string KeyHeader() const { return "Authorization: Bearer " + Token + "\r\n"; }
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

// Where the first answer in got ends: after its headers and the body they
// announce (none for a HEAD); npos while it is not all in.
size_t AnswerEnd(const std::string &got, bool head) {
    size_t headers = got.find("\r\n\r\n");
    if (headers == std::string::npos) return std::string::npos;
    headers += 4;
    if (head) return headers;
    size_t length = got.find("\r\nContent-Length: ");
    if (length == std::string::npos || length > headers) {
        if (got.find("\r\nTransfer-Encoding: chunked") > headers) return std::string::npos;
        size_t last = got.find("\r\n0\r\n\r\n", headers - 2);
        return last == std::string::npos ? last : last + 7;
    }
    size_t end = headers + size_t(atol(got.c_str() + length + 18));
    return got.size() >= end ? end : std::string::npos;
}

// What the spy answers: until it closes the connection, the answer is whole
// (whole: true; the connection may stay open then), or ms pass.
std::string ReadAnswer(int fd, int ms = 5000, bool whole = false, bool head = false) {
    std::string got;
    for (uint64_t end = NowMs() + ms; NowMs() < end;) {
        if (whole && AnswerEnd(got, head) != std::string::npos) break;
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
    std::string answer = ReadAnswer(fd, ms, true, request.rfind("HEAD ", 0) == 0);
    close(fd);
    return answer;
}

std::string Get(const SpyRun &spy, const std::string &path, const std::string &extra = "") {
    return Ask(spy.Port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + spy.KeyHeader() +
                             extra + "\r\n");
}

int StatusOf(const std::string &answer) {
    return answer.rfind("HTTP/1.1 ", 0) == 0 ? atoi(answer.c_str() + 9) : 0;
}

// A whole published screen at path (mode 0644), letters in its cells.
void WriteScreen(const std::string &path, uint32_t sequence, uint32_t pid = 0) {
    Platform::SpyFormat::Screen s;
    s.Sequence = sequence;
    s.Pid = pid;
    for (size_t i = 0; i < sizeof s.Cells; i += 2) {
        s.Cells[i] = 'A' + i / 2 % 26;
        s.Cells[i + 1] = 0x17;
    }
    uint8_t data[Platform::SpyFormat::FileBytes];
    Platform::SpyFormat::EncodeScreen(s, data);
    WriteFileBytes(path, std::string(reinterpret_cast<char *>(data), sizeof data));
}

// The first burst of an event stream: up to its "synced" event.
std::string FirstEvents(const SpyRun &spy, int ms = 10000) {
    int fd = Connect(spy.Port);
    WriteAll(fd, "GET /events?token=" + spy.Token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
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

// Whether the spy closes the connection within ms (what it sends is read
// and dropped).
bool ClosedWithin(int fd, int ms) {
    uint64_t end = NowMs() + ms;
    do {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms ? 50 : 0) <= 0) continue;
        char buf[4096];
        if (read(fd, buf, sizeof buf) <= 0) return true;
    } while (NowMs() < end);
    return false;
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
        WriteAll(fd, "GET /events?token=" + spy.Token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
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

// A Unix user of its own, made for the test with useradd (the test runs as
// root) and removed at its end; programs run as it through setpriv.
struct OtherUser {
    std::string Name;
    uid_t Uid = 0;
    gid_t Gid = 0;
    bool Made = false;
    OtherUser() {
        static int made = 0;
        Name = "brimspy" + std::to_string(getpid()) + "x" + std::to_string(made++);
        // useradd waits for no lock: another test's may hold /etc/passwd.
        for (int tries = 0; tries < 50 && !Made; tries++) {
            Made = system(("useradd --system --no-create-home --shell /usr/sbin/nologin "
                           "--user-group " +
                           Name + " >/dev/null 2>&1")
                              .c_str()) == 0;
            if (!Made) usleep(100000);
        }
        if (passwd *pw = Made ? getpwnam(Name.c_str()) : nullptr) {
            Uid = pw->pw_uid;
            Gid = pw->pw_gid;
        } else {
            Made = false;
        }
    }
    ~OtherUser() {
        for (int tries = 0; tries < 50 && Made; tries++) {
            if (system(("userdel " + Name + " >/dev/null 2>&1").c_str()) == 0) break;
            usleep(100000);
        }
    }
    std::vector<std::string> As(std::vector<std::string> argv) const {
        std::vector<std::string> all = {"/usr/bin/setpriv", "--reuid=" + std::to_string(Uid),
                                        "--regid=" + std::to_string(Gid), "--clear-groups", "--"};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }
};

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
    const std::string bearer = "Authorization: Bearer " + spy.Token + "\r\n";
    const std::string oldCookie =
        "Cookie: brimlet-spy-" + std::to_string(spy.Port) + "=" + spy.Token + "\r\n";
    std::string sixteen = "token=" + spy.Token;
    for (int i = 1; i < 16; i++)
        sixteen += "&a" + std::to_string(i) + "=1";
    const struct {
        std::string Request;
        int Status;
        std::string Says;
    } cases[] = {
        // The page's own files are the same for everyone; what the doors
        // show needs the key.
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 200, "<title>"},
        {"GET /spy.js HTTP/1.1\r\n" + host + "\r\n", 200, "sessionStorage"},
        {"GET /events HTTP/1.1\r\n" + host + "\r\n", 403, "needs its key"},
        {"HEAD /events HTTP/1.1\r\n" + host + "\r\n", 403, "Forbidden"},
        {"GET /font.json HTTP/1.1\r\n" + host + "\r\n", 403, "needs its key"},
        // A wrong key is refused wherever it is brought.
        {"GET /?token=" + wrong + " HTTP/1.1\r\n" + host + "\r\n", 403, "Wrong key"},
        {"GET /index.html?token=" + wrong + " HTTP/1.1\r\n" + host + "\r\n", 403, "Wrong key"},
        {"GET /?token=" + spy.Token.substr(0, 31) + " HTTP/1.1\r\n" + host + "\r\n", 403,
         "Wrong key"},
        {"GET /?token=" + spy.Token + "0 HTTP/1.1\r\n" + host + "\r\n", 403, "Wrong key"},
        {"GET /events HTTP/1.1\r\n" + host + "Authorization: Bearer " + wrong + "\r\n\r\n", 403,
         "Wrong key"},
        // The address with the key: the page, which takes the key from it;
        // no cookie holds it.
        {"GET /?token=" + spy.Token + " HTTP/1.1\r\n" + host + "\r\n", 200, "<title>"},
        {"GET /index.html?token=" + spy.Token + " HTTP/1.1\r\n" + host + "\r\n", 200, "<title>"},
        {"GET /font.json?token=" + spy.Token + " HTTP/1.1\r\n" + host + "\r\n", 200, "\"glyphs\""},
        {"GET /font.json?" + sixteen + " HTTP/1.1\r\n" + host + "\r\n", 200, "\"glyphs\""},
        {"GET /font.json HTTP/1.1\r\n" + host + bearer + "\r\n", 200, "\"glyphs\""},
        {"HEAD /font.json HTTP/1.1\r\n" + host + bearer + "\r\n", 200, "application/json"},
        {"HEAD /events?token=" + spy.Token + " HTTP/1.1\r\n" + host + "\r\n", 200,
         "text/event-stream"},
        // The cookie an earlier spy kept the key in is no key, and the
        // browser is told to drop it.
        {"GET /events HTTP/1.1\r\n" + host + oldCookie + "\r\n", 403, "needs its key"},
        {"GET / HTTP/1.1\r\n" + host + oldCookie + "\r\n", 200,
         "Set-Cookie: brimlet-spy-" + std::to_string(spy.Port) + "=; Path=/; Max-Age=0"},
        // The right key for another host name is no good either.
        {"GET /font.json HTTP/1.1\r\nHost: evil.example.com\r\n" + bearer + "\r\n", 403,
         "host name"},
    };
    for (const auto &c : cases) {
        std::string answer = Ask(spy.Port, c.Request);
        EXPECT_EQ(StatusOf(answer), c.Status) << c.Request << answer;
        EXPECT_NE(answer.find(c.Says), std::string::npos) << c.Request << answer;
        // The key never comes back in an answer, so nothing can keep it.
        EXPECT_EQ(answer.find(spy.Token), std::string::npos) << c.Request << answer;
        // A HEAD gets the headers alone: no stream, no body.
        if (c.Request.rfind("HEAD ", 0) == 0) {
            int fd = Connect(spy.Port);
            WriteAll(fd, c.Request);
            std::string got = ReadAnswer(fd, 1000, true, true);
            got += ReadFor(fd, 300);
            close(fd);
            EXPECT_EQ(got.size(), got.find("\r\n\r\n") + 4) << c.Request << got;
        }
    }
    // An event stream with the key in its address.
    EXPECT_NE(FirstEvents(spy).find("event: hello"), std::string::npos);
    EXPECT_EQ(spy.Stderr, "");
}

TEST(SpyServerE2E, GiantHeadersAndBodiesAreRefusedWithoutGrowing) {
    TempDir dir("brimlet-spy");
    SpyRun spy({"--port", "0", "--url-file", dir / "url", dir.Path});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    long before = spy.RssKb();
    const std::string start = "GET /font.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + spy.KeyHeader();
    std::string manyLines = start, oneLine = start + "X-Long: " + std::string(200000, 'a') + "\r\n";
    for (int i = 0; i < 2000; i++)
        manyLines += "X-Filler-" + std::to_string(i) + ": " + std::string(8000, 'b') + "\r\n";
    std::string body(20 << 20, 'c');
    std::string manyArguments = "token=" + spy.Token;
    for (int i = 1; i < 500; i++)
        manyArguments += "&a" + std::to_string(i) + "=" + std::to_string(i);
    const struct {
        const char *What;
        std::string Request;
        int Status;
    } cases[] = {
        {"16 MB of header lines", manyLines + "\r\n", 431},
        {"one header line of 200 KB", oneLine + "\r\n", 431},
        {"a path of 100 KB", "GET /" + std::string(100000, 'p') + " HTTP/1.1\r\n\r\n", 414},
        {"500 query arguments", "GET /font.json?" + manyArguments + " HTTP/1.1\r\n\r\n", 414},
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

TEST(SpyServerE2E, AConnectionStaysOpenWhereTheClientAsks) {
    TempDir dir("brimlet-spy");
    SpyRun spy({"--port", "0", "--url-file", dir / "url", dir.Path});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    const struct {
        const char *Version;
        const char *Connection;
        bool Kept;
    } cases[] = {
        {"HTTP/1.1", "", true},
        {"HTTP/1.1", "Connection: close\r\n", false},
        {"HTTP/1.0", "", false},
        {"HTTP/1.0", "Connection: keep-alive\r\n", true},
    };
    for (const auto &c : cases)
        for (const char *path : {"/font.json", "/", "/nowhere"}) {
            const std::string request = "GET " + std::string(path) + " " + c.Version +
                                        "\r\nHost: 127.0.0.1\r\n" + spy.KeyHeader() + c.Connection +
                                        "\r\n";
            int fd = Connect(spy.Port);
            std::string first, second;
            WriteAll(fd, request);
            first = ReadAnswer(fd, 5000, true);
            // A second request on the same connection, answered or not.
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0)
                second = ReadAnswer(fd, 3000, true);
            close(fd);
            const std::string what = std::string(c.Version) + " " + c.Connection + path;
            EXPECT_GT(StatusOf(first), 0) << what << first;
            EXPECT_EQ(first.find("Connection: close") == std::string::npos, c.Kept)
                << what << first;
            EXPECT_EQ(StatusOf(second), c.Kept ? StatusOf(first) : 0) << what << second;
        }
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
    // The slow ones, which bring no key, are cut off: a connection without
    // it has two seconds for its request.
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
    // Connections that have not brought the key: one address may hold 64;
    // a 65th closes the oldest of them, so the newcomer (who may be the
    // sysop) is served. It is made once the spy has taken all 64 in.
    const int before = spy.OpenDescriptors();
    const uint64_t t0 = NowMs();
    std::vector<int> held;
    for (int i = 0; i < 64; i++) {
        held.push_back(Connect(spy.Port, 7));
        ASSERT_GE(held.back(), 0) << "connection " << i << ": " << strerror(errno);
    }
    ASSERT_TRUE(WaitUntil([&] { return spy.OpenDescriptors() >= before + 64; }))
        << spy.OpenDescriptors() - before << " of 64 connections taken in";
    int extra = Connect(spy.Port, 7);
    ASSERT_GE(extra, 0);
    const std::string keyed =
        "GET /font.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + spy.KeyHeader() + "\r\n";
    WriteAll(extra, keyed);
    EXPECT_EQ(StatusOf(ReadAnswer(extra, 3000, true)), 200) << "a 65th connection was not served";
    EXPECT_TRUE(ClosedWithin(held[0], 1000)) << "the oldest without the key is still open";
    // Those that bring no request are closed within two seconds of their
    // start; the one that brought the key stays, idle as long, and serves
    // its next request.
    for (size_t i = 1; i < held.size(); i++)
        EXPECT_TRUE(ClosedWithin(held[i], 5000)) << "connection " << i << " is still open";
    EXPECT_LT(NowMs() - t0, 3500u);
    usleep(useconds_t(std::max<int64_t>(0, int64_t(t0 + 2500) - int64_t(NowMs()))) * 1000);
    WriteAll(extra, keyed);
    EXPECT_EQ(StatusOf(ReadAnswer(extra, 3000, true)), 200) << "a connection with the key was cut";
    close(extra);
    for (int fd : held)
        close(fd);

    // The other end on this machine: its user's connections count together,
    // from whatever addresses. 300 from five addresses, 60 from each, all
    // of this test's user: the oldest 236 are closed at once, the newest 64
    // stay (until their two seconds are up).
    std::vector<int> many;
    for (int i = 0; i < 300; i++) {
        many.push_back(Connect(spy.Port, 20 + i / 60));
        ASSERT_GE(many.back(), 0) << "connection " << i << ": " << strerror(errno);
    }
    EXPECT_TRUE(ClosedWithin(many[235], 1000)) << "the 236th oldest is still open";
    int closedEarly = 0, openLate = 0;
    for (int i = 0; i < 300; i++) {
        bool closed = ClosedWithin(many[size_t(i)], i < 236 ? 200 : 0);
        closedEarly += i < 236 && closed;
        openLate += i >= 236 && !closed;
    }
    EXPECT_EQ(closedEarly, 236);
    EXPECT_EQ(openLate, 64);
    for (int fd : many)
        close(fd);

    // Three pages watch; a fourth is told why not. A HEAD of the stream (how
    // a refused page asks why) takes no place, and tells.
    const std::string head =
        "HEAD /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + spy.KeyHeader() + "\r\n";
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(StatusOf(Ask(spy.Port, head)), 200);
    std::vector<int> streams;
    for (int i = 0; i < 3; i++) {
        int fd = Connect(spy.Port);
        WriteAll(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n" + spy.KeyHeader() + "\r\n");
        std::string got = ReadFor(fd, 10000, 12);
        EXPECT_EQ(StatusOf(got), 200) << got;
        streams.push_back(fd);
    }
    std::string fourth = Get(spy, "/events");
    EXPECT_EQ(StatusOf(fourth), 503) << fourth;
    EXPECT_NE(fourth.find("--pages 3"), std::string::npos) << fourth;
    EXPECT_EQ(StatusOf(Ask(spy.Port, head)), 503);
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

TEST(SpyServerE2E, AnotherUserHoldingHundredsOfConnectionsDoesNotLockTheSysopOut) {
    if (geteuid() != 0) {
        printf("skipped: needs root to make another user\n");
        GTEST_SKIP() << "needs root to make another user";
    }
    RaiseOwnDescriptorLimit(4096);
    OtherUser other;
    ASSERT_TRUE(other.Made) << "useradd failed";
    TempDir dir("brimlet-spy");
    SpyRun spy({"--port", "0", "--url-file", dir / "url", dir.Path});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    // The other user holds 500 connections from 127.0.0.1, the sysop's own
    // address, and opens a new one for each the spy closes.
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    DoorLaunch launch;
    launch.Argv = other.As({BRIMLET_CONNECTION_HOLDER, std::to_string(spy.Port), "500"});
    launch.Env = HostEnvironment();
    launch.Stdin = in[0];
    launch.Stdout = out[1];
    pid_t holder = LaunchDoor(launch);
    close(in[0]);
    close(out[1]);
    std::string said;
    for (uint64_t end = NowMs() + 20000; NowMs() < end && said.find('\n') == std::string::npos;)
        said += ReadFor(out[0], 50);
    bool holding = said.find("holding 500") != std::string::npos;
    // Meanwhile the sysop's page loads, again and again, each time at once.
    std::vector<uint64_t> loads;
    for (int i = 0; holding && i < 5; i++) {
        uint64_t t0 = NowMs();
        bool ok = StatusOf(Get(spy, "/")) == 200 && StatusOf(Get(spy, "/spy.js")) == 200 &&
                  StatusOf(Get(spy, "/font.json")) == 200 &&
                  FirstEvents(spy, 5000).find("event: synced") != std::string::npos;
        loads.push_back(ok ? NowMs() - t0 : 99999);
    }
    // A connection of the sysop's that waits half a second before its
    // request (as a browser opens one ahead of need) is not closed for the
    // other user's many newer ones: they are counted by user.
    int early = holding ? Connect(spy.Port) : -1;
    std::string late;
    if (early >= 0) {
        usleep(500000);
        const std::string request =
            "GET /font.json HTTP/1.1\r\nHost: 127.0.0.1\r\n" + spy.KeyHeader() + "\r\n";
        if (send(early, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size()))
            late = ReadAnswer(early, 5000, true);
        close(early);
    }
    close(in[1]); // the holder lets go
    for (uint64_t end = NowMs() + 10000; NowMs() < end && said.find("closed") == std::string::npos;)
        said += ReadFor(out[0], 50);
    int status = 0;
    waitpid(holder, &status, 0);
    close(out[0]);
    ASSERT_TRUE(holding) << said;
    for (size_t i = 0; i < loads.size(); i++)
        EXPECT_LT(loads[i], 3000u) << "load " << i << " (99999: it failed)";
    EXPECT_EQ(StatusOf(late), 200) << "the sysop's early connection was closed: " << late;
    // The spy closed what the other user held: it could not keep them.
    size_t closed = said.find("closed ");
    ASSERT_NE(closed, std::string::npos) << said;
    EXPECT_GE(atol(said.c_str() + closed + 7), 436) << said;
    EXPECT_EQ(spy.Wait(0), -1) << "the spy ended";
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
    EXPECT_EQ(StatusOf(ReadAnswer(fd, 5000, true)), 200);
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
    EXPECT_EQ(symlink((f + "/node1.screen").c_str(), (f + "/link.screen").c_str()), 0);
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
    Platform::SpyFormat::Screen screen;
    std::string bytes = ReadFileBytes(path);
    ASSERT_TRUE(Platform::SpyFormat::DecodeScreen(reinterpret_cast<const uint8_t *>(bytes.data()),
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

// A folder of screens others may write, as another user would attack it: a
// door run by its own user is never stopped by what is under its name, never
// writes through a link there, and says in its log what it did.
TEST(SpyFolderE2E, NothingAnotherUserPlantsStopsADoor) {
    if (geteuid() != 0) {
        printf("skipped: needs root to make the door's user and another user\n");
        GTEST_SKIP() << "needs root to make the door's user and another user";
    }
    OtherUser doorUser, other;
    ASSERT_TRUE(doorUser.Made && other.Made) << "useradd failed";
    const struct {
        const char *What;
        mode_t FolderMode;
        std::function<void(const std::string &, const std::string &)>
            Plant; // (path, a file of the door's user)
        const char *Says;
    } cases[] = {
        {"a directory", 01777,
         [](const std::string &p, const std::string &) { mkdir(p.c_str(), 0777); },
         "publishing on a fresh file"},
        {"a directory, in a folder without the sticky bit", 0777,
         [](const std::string &p, const std::string &) { mkdir(p.c_str(), 0777); },
         "publishing on a fresh file"},
        {"a link to the door's user's own file", 01777,
         [](const std::string &p, const std::string &own) {
             EXPECT_EQ(symlink(own.c_str(), p.c_str()), 0);
         },
         "publishing on a fresh file"},
        {"a link to nowhere", 01777,
         [](const std::string &p, const std::string &) {
             EXPECT_EQ(symlink("/nowhere/at/all", p.c_str()), 0);
         },
         "publishing on a fresh file"},
        {"a FIFO", 01777,
         [](const std::string &p, const std::string &) { mkfifo(p.c_str(), 0666); },
         "publishing on a fresh file"},
        {"another user's file, writable by all", 01777,
         [](const std::string &p, const std::string &) {
             WriteScreen(p, 2);
             chmod(p.c_str(), 0666);
         },
         "publishing on a fresh file"},
        // Nowhere to publish at all: the door goes on without.
        {"a directory, in a folder the door may not write", 0755,
         [](const std::string &p, const std::string &) { mkdir(p.c_str(), 0777); },
         "not publishing the screen"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        DoorRun door;
        chmod(door.Root.c_str(), 0755);
        door.WriteDropFile({});
        ASSERT_EQ(chown(door.WallDir.c_str(), doorUser.Uid, doorUser.Gid), 0);
        ASSERT_EQ(chown(door.Root.c_str(), doorUser.Uid, doorUser.Gid), 0); // its snapshot
        const std::string own = door.Root + "/own-file";
        WriteFileBytes(own, "the door user's own\n");
        ASSERT_EQ(chown(own.c_str(), doorUser.Uid, doorUser.Gid), 0);
        const std::string spyDir = door.Root + "/spy";
        mkdir(spyDir.c_str(), 0755);
        chmod(spyDir.c_str(), c.FolderMode);
        const std::string path = spyDir + "/node1.screen";
        c.Plant(path, own);
        EXPECT_EQ(lchown(path.c_str(), other.Uid, other.Gid), 0);
        DoorRunOptions options;
        options.Wrapper = doorUser.As({});
        options.ExtraEnv = {"BRIMLET_SPY=" + spyDir + "/node1"};
        door.Start(options);
        ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
        EXPECT_NE(door.Diagnostics().find(c.Says), std::string::npos) << door.Diagnostics();
        // A folder others may write is named in the log; one they may not is not.
        EXPECT_EQ(door.Diagnostics().find(spyDir + "/: any user may write this folder") !=
                      std::string::npos,
                  (c.FolderMode & S_IWOTH) != 0)
            << door.Diagnostics();
        EXPECT_EQ(ReadFileBytes(own), "the door user's own\n") << "written through the link";
        door.Send("q");
        EXPECT_EQ(door.WaitExit(std::chrono::milliseconds(30000)), 0) << door.Diagnostics();
    }
}

// A door's screen renamed to another node's name, by another user in a
// folder any user may write: the spy shows no caller under the wrong name.
TEST(SpyFolderE2E, ARenamedScreenIsNotShownUnderItsNewName) {
    if (geteuid() != 0) {
        printf("skipped: needs root to make another user\n");
        GTEST_SKIP() << "needs root to make another user";
    }
    OtherUser other;
    ASSERT_TRUE(other.Made) << "useradd failed";
    DoorRun door;
    door.WriteDropFile({});
    const std::string spyDir = door.Root + "/spy";
    mkdir(spyDir.c_str(), 0777);
    chmod(spyDir.c_str(), 0777);
    chmod(door.Root.c_str(), 0755);
    DoorRunOptions options;
    options.ExtraEnv = {"BRIMLET_SPY=" + spyDir + "/node1"};
    door.Start(options);
    ASSERT_TRUE(WaitMenu(door)) << door.Diagnostics();
    TempDir dir("brimlet-spy");
    SpyRun spy({"--port", "0", "--url-file", dir / "url", spyDir});
    ASSERT_NE(spy.Port, 0) << spy.Stdout;
    spy.Stderr += ReadFor(spy.Err, 300);
    EXPECT_NE(spy.Stderr.find(spyDir + ": any user may write this folder"), std::string::npos)
        << spy.Stderr;
    std::string events;
    EXPECT_TRUE(WaitUntil([&] {
        events = FirstEvents(spy);
        return events.find("\"name\":\"node1\",\"state\":\"live\"") != std::string::npos;
    })) << events;
    // The other user renames it, and links it (where the kernel lets them).
    const std::string as = [&] {
        std::string words;
        for (const auto &w : other.As({}))
            words += w + " ";
        return words;
    }();
    ASSERT_EQ(
        system((as + "/bin/mv " + spyDir + "/node1.screen " + spyDir + "/node2.screen").c_str()),
        0);
    EXPECT_TRUE(WaitUntil([&] {
        events = FirstEvents(spy);
        return events.find("\"name\":\"node2\",\"state\":\"unreadable\"") != std::string::npos;
    })) << events;
    EXPECT_NE(events.find("published as node1, not under this name"), std::string::npos) << events;
    EXPECT_EQ(events.find("\"cells\""), std::string::npos) << "a screen shown: " << events;
    EXPECT_EQ(events.find("\"name\":\"node1\""), std::string::npos) << events;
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

TEST(SpyServerE2E, TheAddressFileIsAlwaysANewFileOfTheSpysOwn) {
    TempDir dir("brimlet-spy");
    // A folder any user may write, as /tmp is.
    const std::string shared = dir / "shared";
    mkdir(shared.c_str(), 0777);
    chmod(shared.c_str(), 01777);
    const bool root = geteuid() == 0;
    const struct {
        const char *What;
        std::function<void(const std::string &)> Plant;
        const char *Refused; // empty: written
    } cases[] = {
        {"nothing", [](const std::string &) {}, ""},
        {"an earlier address file, linked elsewhere too",
         [&](const std::string &p) {
             WriteFileBytes(p, "old\n");
             chmod(p.c_str(), 0600);
             EXPECT_EQ(link(p.c_str(), (shared + "/hard").c_str()), 0);
         },
         ""},
        {"a directory", [](const std::string &p) { mkdir(p.c_str(), 0777); }, "not a regular file"},
        {"another user's file",
         [&](const std::string &p) {
             WriteFileBytes(p, "old\n");
             chmod(p.c_str(), 0666);
             if (root) {
                 EXPECT_EQ(chown(p.c_str(), 54321, 54321), 0);
             }
         },
         root ? "another user's file, left as it is" : ""},
    };
    for (const auto &c : cases) {
        const std::string url = shared + "/spy.url";
        c.Plant(url);
        SpyRun spy({"--port", "0", "--url-file", url, dir.Path});
        ASSERT_NE(spy.Port, 0) << c.What << spy.Stdout;
        spy.Stderr += ReadFor(spy.Err, 300);
        struct stat st;
        ASSERT_EQ(lstat(url.c_str(), &st), 0) << c.What;
        if (*c.Refused) {
            EXPECT_NE(spy.Stderr.find(url + ": " + c.Refused), std::string::npos)
                << c.What << ": " << spy.Stderr;
            EXPECT_EQ(S_ISREG(st.st_mode) ? ReadFileBytes(url) : "",
                      S_ISREG(st.st_mode) ? "old\n" : "")
                << c.What;
        } else {
            EXPECT_EQ(spy.Stderr, "") << c.What;
            EXPECT_EQ(ReadFileBytes(url), spy.Url + "\n") << c.What;
            EXPECT_EQ(st.st_uid, geteuid()) << c.What;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.What;
            EXPECT_EQ(st.st_nlink, 1u) << c.What << ": written into a file linked elsewhere";
        }
        // A link to the earlier file keeps what it had: the new one is new.
        if (access((shared + "/hard").c_str(), F_OK) == 0) {
            EXPECT_EQ(ReadFileBytes(shared + "/hard"), "old\n") << c.What;
        }
        // Nothing of the spy's is left beside it.
        std::vector<std::string> names;
        if (DIR *d = opendir(shared.c_str())) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] == '.' && strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                    names.push_back(e->d_name);
            closedir(d);
        }
        EXPECT_EQ(names, std::vector<std::string>{}) << c.What;
        unlink((shared + "/hard").c_str());
        if (unlink(url.c_str()) != 0) rmdir(url.c_str());
    }
}
