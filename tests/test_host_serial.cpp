// The host serial lines, opened as the host machine opens them, against real
// descriptors: socket pairs, ptys, loopback listeners.
#include "platform/host/host_machine.h"
#include "platform/host/host_serial.h"
#include "platform/host/host_signals.h"
#include "platform/pc/halt.h"
#include "tests/support/test_io.h"
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace Platform::Pc;
using namespace Platform::Host;
using TestSupport::NowMs;
using TestSupport::Pty;
using TestSupport::ReadFor;
using TestSupport::SocketPair;
using TestSupport::WriteAll;

namespace {

// Everything the line has received within ms.
std::string ReceiveFor(SerialDevice &line, int ms, size_t want = SIZE_MAX) {
    std::string got;
    for (int i = 0; i < ms && got.size() < want; i++) {
        while (line.DataReady() && got.size() < want)
            got.push_back(char(line.Receive()));
        if (got.size() >= want) break;
        pollfd p{line.InputFd(), POLLIN, 0};
        poll(&p, 1, 1);
    }
    return got;
}

// What the line has decoded from the bytes already there. (A line looks at
// its descriptor at most every 0.2 ms: wait that long first.)
std::string TakeReady(SerialDevice &line) {
    usleep(300);
    std::string got;
    while (line.DataReady())
        got.push_back(char(line.Receive()));
    return got;
}

std::unique_ptr<SerialDevice> Open(const std::string &setting) {
    std::string error;
    auto line = OpenHostSerial(1, setting, error);
    EXPECT_TRUE(line) << setting << ": " << error;
    return line;
}

} // namespace

TEST(HostSerialFd, CarriesEveryByteBothWaysAndLosesCarrierWhenTheCallerCloses) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    // Bytes on a port the program does not read must not wake its idle
    // waits (they would never stop waking it).
    WriteAll(pair.Caller, "?");
    EXPECT_EQ(line->InputFd(), -1);
    EXPECT_TRUE(line->Carrier());
    EXPECT_EQ(TakeReady(*line), "?");
    EXPECT_EQ(line->InputFd(), pair.Door);

    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(char(i));
    for (unsigned char c : all)
        EXPECT_TRUE(line->Send(c));
    // Collected until the flush, then handed over in whole writes.
    EXPECT_EQ(ReadFor(pair.Caller, 100), "");
    line->Flush();
    EXPECT_EQ(ReadFor(pair.Caller, 2000, all.size()), all);

    WriteAll(pair.Caller, all);
    EXPECT_EQ(ReceiveFor(*line, 2000, all.size()), all);
    EXPECT_TRUE(line->Carrier());

    // Bytes sent just before hanging up are still delivered, then carrier drops.
    WriteAll(pair.Caller, "bye");
    pair.HangUp();
    EXPECT_EQ(ReceiveFor(*line, 2000, 3), "bye");
    EXPECT_FALSE(line->Carrier());
    EXPECT_EQ(line->InputFd(), -1); // a dead line no longer wakes the idle wait
    // Sending to a closed peer neither kills the process nor waits.
    EXPECT_FALSE(line->Send('x'));
}

TEST(HostSerialFd, SendToAClosedPeerLosesCarrierWithoutSigpipe) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    pair.HangUp();
    // No read first: the failed write itself must notice the hang-up.
    for (int i = 0; i < 10; i++)
        line->Send('x');
    line->Flush();
    EXPECT_FALSE(line->Send('x'));
    EXPECT_FALSE(line->Carrier());
}

namespace {

termios ModesOf(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return t;
}

bool SameModes(const termios &a, const termios &b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
           cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

} // namespace

TEST(HostSerialTty, PtyCarriesRawBytesBothWaysKeepsSpeedAndRestoresModes) {
    Pty pty;
    // The sysop's line runs at 9600 bps in cooked mode.
    {
        int fd = open(pty.SlavePath.c_str(), O_RDWR | O_NOCTTY);
        termios t;
        tcgetattr(fd, &t);
        cfsetspeed(&t, B9600);
        tcsetattr(fd, TCSANOW, &t);
        close(fd);
    }
    termios before = ModesOf(pty.SlavePath);
    auto line = Open(pty.SlavePath);
    ASSERT_TRUE(line);
    termios during = ModesOf(pty.SlavePath);
    EXPECT_EQ(cfgetospeed(&during), speed_t(B9600));
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_oflag & OPOST, 0u);
    EXPECT_TRUE(line->Carrier()); // a pty has no DCD: up while the other side is open

    // Every byte value, including CR, LF, ^C, ^S, ^Q, ^Z and DEL, unchanged.
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(char(i));
    for (unsigned char c : all)
        EXPECT_TRUE(line->Send(c));
    line->Flush();
    EXPECT_EQ(ReadFor(pty.Master, 2000, all.size()), all);
    WriteAll(pty.Master, all);
    EXPECT_EQ(ReceiveFor(*line, 2000, all.size()), all);

    line->Restore();
    EXPECT_TRUE(SameModes(ModesOf(pty.SlavePath), before));
}

TEST(HostSerialTty, CarrierDropsWhenTheOtherSideOfThePtyCloses) {
    Pty pty;
    auto line = Open(pty.SlavePath);
    ASSERT_TRUE(line);
    WriteAll(pty.Master, "last");
    EXPECT_EQ(ReceiveFor(*line, 2000, 4), "last");
    EXPECT_TRUE(line->Carrier());
    pty.HangUp();
    bool lost = false;
    for (int i = 0; i < 2000 && !lost; i++) {
        lost = !line->Carrier();
        if (!lost) usleep(1000);
    }
    EXPECT_TRUE(lost);
    EXPECT_FALSE(line->Send('x'));
}

TEST(HostSerialTcp, ConnectsToALoopbackListenerAndCarriesBytes) {
    TestSupport::LoopbackListener listener;
    ASSERT_NE(listener.Port, 0);
    std::string port = std::to_string(listener.Port);

    for (std::string host : {"127.0.0.1", "localhost"}) {
        auto line = Open("tcp:" + host + ":" + port);
        ASSERT_TRUE(line);
        int bbs = listener.Accept(10000);
        ASSERT_GE(bbs, 0);
        for (char c : std::string("Welcome\r\n"))
            line->Send(uint8_t(c));
        line->Flush();
        EXPECT_EQ(ReadFor(bbs, 2000, 9), "Welcome\r\n");
        WriteAll(bbs, "Q");
        EXPECT_EQ(ReceiveFor(*line, 2000, 1), "Q");
        EXPECT_TRUE(line->Carrier());
        close(bbs);
        bool lost = false;
        for (int i = 0; i < 2000 && !lost; i++) {
            lost = !line->Carrier();
            if (!lost) usleep(1000);
        }
        EXPECT_TRUE(lost);
    }
}

namespace {
constexpr char IAC = char(255), WILL = char(251), WONT = char(252), DO = char(253),
               DONT = char(254), SB = char(250), SE = char(240), NOP = char(241);
std::string Cmd(char verb, int option) {
    return std::string{IAC, verb, char(option)};
}
} // namespace

TEST(HostSerialTelnet, NegotiatesCharacterModeConsumesCommandsAndDoublesFF) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door) + ",telnet");
    ASSERT_TRUE(line);
    // The door asks at once: it echoes, no go-ahead both ways, 8-bit both ways.
    std::string greeting = Cmd(WILL, 1) + Cmd(WILL, 3) + Cmd(WILL, 0) + Cmd(DO, 3) + Cmd(DO, 0);
    EXPECT_EQ(ReadFor(pair.Caller, 2000, greeting.size()), greeting);

    // A client agrees, offers window size and its own echo, asks for a
    // terminal type, and types text full of commands, split at odd places.
    std::string script = Cmd(DO, 1) + Cmd(DO, 3) + Cmd(WILL, 3) + Cmd(DO, 0) + Cmd(WILL, 0) +
                         Cmd(WILL, 31) + Cmd(WILL, 1) + Cmd(DO, 24) + "a" + IAC + IAC + "b\r" +
                         '\0' + "c\r\nd" + IAC + SB + char(31) + '\0' + char(80) + '\0' + char(24) +
                         IAC + SE + "e" + IAC + NOP + "f\r";
    std::string got;
    for (size_t i = 0; i < script.size(); i += 3) {
        WriteAll(pair.Caller, script.substr(i, 3));
        got += TakeReady(*line); // each piece read on its own
    }
    EXPECT_EQ(got, std::string("a\xFF") + "b\rc\rdef\r");
    // Only the offers it did not ask for are answered, each once.
    std::string answers = Cmd(DONT, 31) + Cmd(DONT, 1) + Cmd(WONT, 24);
    EXPECT_EQ(ReadFor(pair.Caller, 300), answers);

    // The client changes its mind about echo: answered once each way.
    WriteAll(pair.Caller, Cmd(DONT, 1) + Cmd(DONT, 1) + Cmd(DO, 1));
    EXPECT_EQ(TakeReady(*line), "");
    EXPECT_EQ(ReadFor(pair.Caller, 300), Cmd(WONT, 1) + Cmd(WILL, 1));

    // Output: FFh doubled, everything else as it is.
    for (uint8_t b : {uint8_t(0x41), uint8_t(0xFF), uint8_t(0x0D), uint8_t(0xFE)})
        line->Send(b);
    line->Flush();
    EXPECT_EQ(ReadFor(pair.Caller, 2000, 5), std::string("A\xFF\xFF\r\xFE"));
}

TEST(HostSerialTelnet, WithoutOptionsTheBytesAreUntouchedButEnterIsOneKey) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    EXPECT_EQ(ReadFor(pair.Caller, 100), ""); // no greeting
    // Enter as a telnet client sends it (CR NUL, CR LF), passed on by a BBS's
    // pump, is one CR on every line; a NUL or LF on its own stays.
    std::string raw = Cmd(DO, 1) + "\r\n\r" + '\0' + "\xE2\x95\x94" + '\0' + "\n";
    WriteAll(pair.Caller, raw);
    std::string want = Cmd(DO, 1) + "\r\r\xE2\x95\x94" + '\0' + "\n";
    EXPECT_EQ(ReceiveFor(*line, 2000, want.size()), want);
    for (unsigned char c : std::string("\xFF\xC9"))
        line->Send(c);
    line->Flush();
    EXPECT_EQ(ReadFor(pair.Caller, 2000, 2), "\xFF\xC9");
}

TEST(HostSerialUtf8, BoxDrawingRoundTripsAndUnknownCharactersBecomeQuestionMarks) {
    // Code page 437 box drawing and shades, and the same in UTF-8.
    const std::string cp437 = "\xC9\xCD\xBB\xBA\xC8\xBC\xDA\xC4\xBF\xB3\xC0\xD9\xC5\xB0\xB1\xB2"
                              "\xDB\xDC\xDF";
    const std::string utf8 = "╔═╗║╚╝┌─┐│└┘┼░▒▓█▄▀";
    for (std::string options : {",utf8", ",telnet,utf8", ",utf8,telnet"}) {
        SCOPED_TRACE(options);
        SocketPair pair;
        auto line = Open("fd:" + std::to_string(pair.Door) + options);
        ASSERT_TRUE(line);
        bool telnet = options.find("telnet") != std::string::npos;
        if (telnet) ReadFor(pair.Caller, 300, 15); // the greeting

        std::string out = "\x1B[1;33m" + cp437 + "\r\n";
        for (unsigned char c : out)
            EXPECT_TRUE(line->Send(c));
        line->Flush();
        std::string want = "\x1B[1;33m" + utf8 + "\r\n";
        EXPECT_EQ(ReadFor(pair.Caller, 2000, want.size()), want);

        // The caller types the same characters (one byte at a time, so every
        // sequence is split), then ones code page 437 lacks, and broken UTF-8.
        std::string typed = utf8 + "é€x\xE2\x95" + "y\x80z\r";
        std::string got;
        for (char c : typed) {
            WriteAll(pair.Caller, std::string(1, c));
            got += TakeReady(*line);
        }
        EXPECT_EQ(got, cp437 + "\x82?x?y?z\r");
    }
}

TEST(HostSerialFd, ACallerWhoStopsReadingCostsOneTimeOutThenBytesDropUntilTheLineDrains) {
    SocketPair pair;
    int small = 4096;
    setsockopt(pair.Door, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(pair.Caller, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto line = Open("fd:" + std::to_string(pair.Door));
    ASSERT_TRUE(line);
    // Far more than the socket holds. Waiting a second on every byte would take
    // hours; the whole burst must be over in a few seconds. Every flush comes
    // after a wait for the caller (as the door's would), and the first one that
    // gets nothing through for a second stalls the line.
    timespec start, end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int accepted = 0, dropped = 0;
    for (int i = 0; i < 200000; i++) {
        (line->Send('x') ? accepted : dropped)++;
        if (i % 1000 == 999) line->Flush();
        clock_gettime(CLOCK_MONOTONIC, &end);
        if (end.tv_sec - start.tv_sec > 20) break;
    }
    EXPECT_LT(end.tv_sec - start.tv_sec, 20);
    EXPECT_GT(dropped, 190000);
    EXPECT_TRUE(line->Carrier()); // a slow caller is still a caller

    // The caller reads again: what got through came whole and in order, and
    // once the line has drained, bytes flow again.
    std::string backlog = ReadFor(pair.Caller, 500);
    EXPECT_GT(backlog.size(), 0u);
    EXPECT_LE(backlog.size(), size_t(accepted));
    EXPECT_EQ(backlog, std::string(backlog.size(), 'x'));
    EXPECT_TRUE(line->Send('y'));
    line->Flush();
    EXPECT_EQ(ReadFor(pair.Caller, 2000, 1), "y");
}

// Every send() on a packet socket is one record, so the records the caller
// reads count the line's writes: collected bytes go out whole and in order.
TEST(HostSerialFd, CollectedBytesGoOutInWholeWritesInOrder) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    auto line = Open("fd:" + std::to_string(sv[0]));
    ASSERT_TRUE(line);
    std::string text;
    for (int i = 0; i < 40000; i++)
        text.push_back(char('a' + i % 26));
    for (unsigned char c : text)
        EXPECT_TRUE(line->Send(c));
    line->Flush();
    line->Flush(); // nothing left: no empty write
    std::vector<size_t> records;
    std::string got;
    for (;;) {
        pollfd p{sv[1], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) break;
        char buf[65536];
        ssize_t n = recv(sv[1], buf, sizeof buf, 0);
        if (n <= 0) break;
        records.push_back(size_t(n));
        got.append(buf, size_t(n));
    }
    EXPECT_EQ(got, text);
    // 40,000 bytes in a few writes of up to 16 KiB, not 40,000 writes.
    EXPECT_LE(records.size(), 4u);
    close(sv[0]);
    close(sv[1]);
}

namespace {
// A child that starts the host machine with COM1 on fd, sends text without a
// flush and ends: by Halt, or by SIGTERM while it waits. Its exit status.
int SendThenEnd(int fd, const std::string &text, bool bySignal) {
    pid_t pid = fork();
    if (pid == 0) {
        setsid(); // headless
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(fd, 3);
        setenv("BRIMLET_COM1", "fd:3", 1);
        setenv("BRIMLET_SPEAKER", "off", 1);
        const char *argv[] = {"brimlet", nullptr};
        StartHostMachine(1, argv);
        SerialDevice &port = *CurrentMachine().Serial[0];
        for (unsigned char c : text)
            port.Send(c);
        if (!bySignal) Halt(0);
        kill(getpid(), SIGTERM);
        for (;;)
            pause();
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
} // namespace

TEST(HostSerialFd, CollectedBytesAreFlushedAtHaltAndOnSigterm) {
    for (bool bySignal : {false, true}) {
        SCOPED_TRACE(bySignal ? "SIGTERM" : "Halt");
        SocketPair pair;
        std::string text = "last words\r\n";
        EXPECT_EQ(SendThenEnd(pair.Door, text, bySignal), bySignal ? 128 + SIGTERM : 0);
        EXPECT_EQ(ReadFor(pair.Caller, 2000, text.size()), text);
    }
}

TEST(HostSerialSettings, EveryBadSettingSaysWhatIsWrong) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // A port nobody listens on: bind, then close without listening.
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(probe, reinterpret_cast<sockaddr *>(&addr), &len);
    std::string closedPort = std::to_string(ntohs(addr.sin_port));
    close(probe);

    struct Case {
        std::string Setting, Message;
    } cases[] = {
        {"", "empty setting (use stdio, fd:N, tcp:HOST:PORT or a tty device path)"},
        {"COM1",
         "unknown port kind \"COM1\" (use stdio, fd:N, tcp:HOST:PORT or a tty device path)"},
        {"stdio,fast", "unknown option \"fast\" (options are telnet, utf8 and detect)"},
        {"fd:3,telnet,", "unknown option \"\" (options are telnet, utf8 and detect)"},
        {"fd:3,utf8,detect",
         "utf8 and detect exclude each other (detect finds out whether the terminal is UTF-8)"},
        {"fd:", "fd: needs a descriptor number, as in fd:3"},
        {"fd:-1", "fd: needs a descriptor number, as in fd:3"},
        {"fd:3x", "fd: needs a descriptor number, as in fd:3"},
        {"fd:99999", "descriptor 99999 is not open"},
        {"fd:" + std::to_string(pipeFds[0]),
         "descriptor " + std::to_string(pipeFds[0]) + " is not open for both reading and writing"},
        {"tcp:", "tcp: needs HOST:PORT, as in tcp:127.0.0.1:5000"},
        {"tcp:127.0.0.1", "tcp: needs HOST:PORT, as in tcp:127.0.0.1:5000"},
        {"tcp:127.0.0.1:0",
         "tcp: needs HOST:PORT with a port from 1 to 65535, as in tcp:127.0.0.1:5000"},
        {"tcp::23", "tcp: needs HOST:PORT, as in tcp:127.0.0.1:5000"},
        {"tcp:127.0.0.1:" + closedPort,
         "cannot connect to 127.0.0.1:" + closedPort + ": Connection refused"},
        {"tcp:no-such-host.invalid:23", "cannot find host no-such-host.invalid: "},
        {"/dev/no-such-tty", "cannot open /dev/no-such-tty: No such file or directory"},
        {"/dev/null", "/dev/null is not a terminal device"},
    };
    for (const Case &c : cases) {
        std::string error;
        auto line = OpenHostSerial(1, c.Setting, error);
        EXPECT_FALSE(line) << c.Setting;
        // The host name look-up's own wording varies; the rest is exact.
        if (c.Message.back() == ' ')
            EXPECT_EQ(error.rfind(c.Message, 0), 0u) << error;
        else
            EXPECT_EQ(error, c.Message) << c.Setting;
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
}

namespace {

// The door's side of a stdio line in a child process whose stdin and stdout
// are the pty's other side (its controlling terminal, as a BBS sets it up):
// echoes what arrives until carrier drops, then restores the line and exits
// 0. Exit 3 if it could not start, 4 if carrier never dropped.
[[noreturn]] void RunStdioEchoChild(const std::string &slavePath, int master) {
    close(master); // the BBS's end stays with the BBS
    setsid();
    int fd = open(slavePath.c_str(), O_RDWR); // becomes the controlling terminal
    if (fd < 0) _exit(3);
    dup2(fd, 0);
    dup2(fd, 1);
    if (fd > 1) close(fd);
    InstallHostSignals();
    TreatHangupAsCarrierLoss();
    std::string error;
    auto line = OpenHostSerial(1, "stdio", error);
    if (!line) _exit(3);
    line->Send('R');
    for (int i = 0; i < 10000; i++) { // 10 s at most
        while (line->DataReady())
            line->Send(line->Receive());
        line->Flush();
        if (!line->Carrier()) {
            line->Restore();
            _exit(0);
        }
        pollfd p{line->InputFd(), POLLIN, 0};
        poll(&p, 1, 1);
    }
    _exit(4);
}

int WaitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

TEST(HostSerialStdio, RawOverAPtyAndAHangUpIsCarrierLossNotDeath) {
    for (bool closeMaster : {false, true}) {
        SCOPED_TRACE(closeMaster ? "the BBS closes the pty" : "the BBS sends SIGHUP");
        Pty pty;
        termios before;
        {
            int fd = open(pty.SlavePath.c_str(), O_RDWR | O_NOCTTY);
            tcgetattr(fd, &before);
            close(fd);
        }
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) RunStdioEchoChild(pty.SlavePath, pty.Master);
        EXPECT_EQ(ReadFor(pty.Master, 5000, 1), "R");
        // Raw: ^C and CR come through as bytes, not as a signal or a newline.
        WriteAll(pty.Master, "hi\x03\r");
        EXPECT_EQ(ReadFor(pty.Master, 5000, 4), "hi\x03\r");
        if (closeMaster) {
            pty.HangUp();
        } else {
            kill(pid, SIGHUP);
        }
        EXPECT_EQ(WaitExit(pid), 0);
        if (!closeMaster) {
            termios after;
            ASSERT_EQ(tcgetattr(pty.Master, &after), 0);
            EXPECT_TRUE(SameModes(after, before));
        }
    }
}

TEST(HostSerialTty, ACallerWhoStopsReadingAPtyDoesNotStallTheDoor) {
    Pty pty;
    auto line = Open(pty.SlavePath);
    ASSERT_TRUE(line);
    uint64_t start = NowMs();
    int accepted = 0, dropped = 0;
    for (int i = 0; i < 200000 && NowMs() - start < 20000; i++) {
        (line->Send('x') ? accepted : dropped)++;
        if (i % 1000 == 999) line->Flush();
    }
    EXPECT_LT(NowMs() - start, 20000u);
    EXPECT_GT(dropped, 100000);
    EXPECT_TRUE(line->Carrier());
    // Reading again drains the line, and bytes flow again.
    std::string backlog = ReadFor(pty.Master, 1000);
    EXPECT_GT(backlog.size(), 0u);
    EXPECT_LE(backlog.size(), size_t(accepted));
    EXPECT_EQ(backlog, std::string(backlog.size(), 'x'));
    EXPECT_TRUE(line->Send('y'));
    line->Flush();
    EXPECT_EQ(ReadFor(pty.Master, 2000, 1), "y");
}

// Every TCP line sends at once: a connection the door makes, and one it is
// handed (as a descriptor, or on stdin and stdout).
TEST(HostSerialTcp, EverySocketLineSetsNoDelay) {
    auto noDelay = [](int fd) {
        int on = 0;
        socklen_t size = sizeof on;
        EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size), 0);
        return on != 0;
    };
    TestSupport::LoopbackListener listener;
    ASSERT_NE(listener.Port, 0);
    {
        auto line = Open("tcp:127.0.0.1:" + std::to_string(listener.Port));
        ASSERT_TRUE(line);
        int in = -1, out = -1;
        ASSERT_TRUE(HostLineFds(*line, in, out));
        EXPECT_TRUE(noDelay(in));
        int accepted = listener.Accept(2000);
        ASSERT_GE(accepted, 0);
        close(accepted);
    }
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(listener.Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    int handed = listener.Accept(2000);
    ASSERT_GE(handed, 0);
    EXPECT_FALSE(noDelay(handed));
    {
        auto line = Open("fd:" + std::to_string(handed) + ",telnet");
        ASSERT_TRUE(line);
        EXPECT_TRUE(noDelay(handed));
    }
    close(handed);
    close(client);
}

// ,detect: the test plays the caller's terminal. Its answer (and what the
// caller typed around it) is on the line before the door first uses it.
TEST(HostSerialDetect, TheColumnOfTheAnswerTellsUtf8FromCodePage437) {
    const std::string probe = "\r\xE2\xA0\xA4\x1b[6n", blank = "\r   \r";
    const struct {
        const char *What;
        std::string Answer;
        bool Utf8;
    } cases[] = {
        {"UTF-8: one cell", "\x1b[7;2R", true},
        {"UTF-8, wide: two cells", "\x1b[7;3R", true},
        {"code page 437: three glyphs", "\x1b[12;4R", false},
        {"an answer that says nothing sensible", "\x1b[7;0R", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.What);
        SocketPair pair;
        auto line = Open("fd:" + std::to_string(pair.Door) + ",detect");
        ASSERT_TRUE(line);
        EXPECT_EQ(ReadFor(pair.Caller, 100), ""); // nothing before the first use
        // The caller types a, e acute (in its terminal's character set) and
        // b around the answer.
        std::string typed = c.Utf8 ? "a\xC3\xA9" : "a\x82";
        WriteAll(pair.Caller, typed + c.Answer + "b");
        EXPECT_TRUE(line->Send(0xC4));
        // The blank waits for the program's next flush: it goes out with the
        // first screen, never in a segment of its own.
        EXPECT_EQ(ReadFor(pair.Caller, 50), probe);
        line->Flush();
        std::string line437 = c.Utf8 ? "\xE2\x94\x80" : "\xC4";
        EXPECT_EQ(ReadFor(pair.Caller, 2000, blank.size() + line437.size()), blank + line437);
        // The typed keys stay, decoded as the answer says, the answer does
        // not; typed UTF-8 follows the finding.
        WriteAll(pair.Caller, "\xC3\xA9");
        EXPECT_EQ(ReceiveFor(*line, 2000, c.Utf8 ? 4 : 5), c.Utf8 ? "a\x82"
                                                                    "b\x82"
                                                                  : "a\x82"
                                                                    "b\xC3\xA9");
    }
}

TEST(HostSerialDetect, ATerminalThatDoesNotAnswerIsCodePage437) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door) + ",telnet,detect");
    ASSERT_TRUE(line);
    ReadFor(pair.Caller, 100); // the telnet greeting
    WriteAll(pair.Caller, "k");
    uint64_t asked = NowMs();
    EXPECT_TRUE(line->DataReady()); // the first use asks, waits, gives up
    EXPECT_GE(NowMs() - asked, uint64_t(DetectTimeoutMs));
    EXPECT_EQ(ReceiveFor(*line, 2000, 1), "k");
    EXPECT_TRUE(line->Send(0xC4));
    line->Flush();
    EXPECT_EQ(ReadFor(pair.Caller, 2000, 14), "\r\xE2\xA0\xA4\x1b[6n\r   \r\xC4");
    // An answer that comes too late is a key sequence, taken out like any other.
    WriteAll(pair.Caller, "\x1b[3;4Rz");
    EXPECT_EQ(ReceiveFor(*line, 2000, 1), "z");
}

TEST(HostSerialUtf8, EveryPcCharacterRoundTripsAndAsciiStaysAsItIs) {
    SocketPair pair;
    auto line = Open("fd:" + std::to_string(pair.Door) + ",utf8");
    ASSERT_TRUE(line);
    std::string all;
    for (int i = 0; i < 256; i++)
        all.push_back(char(i));
    for (unsigned char c : all)
        EXPECT_TRUE(line->Send(c));
    line->Flush();
    std::string wire = ReadFor(pair.Caller, 500);
    // Bytes below 80h (ESC and the other controls of ANSI included) unchanged.
    EXPECT_EQ(wire.substr(0, 128), all.substr(0, 128));
    // 128 characters of two or three bytes each; the same text typed back
    // gives the same 256 bytes.
    EXPECT_GE(wire.size(), 128u + 256u);
    WriteAll(pair.Caller, wire);
    EXPECT_EQ(ReceiveFor(*line, 2000, all.size()), all);
}

TEST(HostSerialFd, AnInheritedTtyDescriptorIsMadeRawAndPutBack) {
    Pty pty;
    int fd = open(pty.SlavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios before = ModesOf(pty.SlavePath);
    auto line = Open("fd:" + std::to_string(fd));
    ASSERT_TRUE(line);
    EXPECT_EQ(ModesOf(pty.SlavePath).c_lflag & (ICANON | ECHO | ISIG), 0u);
    WriteAll(pty.Master, "\x03\r");
    EXPECT_EQ(ReceiveFor(*line, 2000, 2), "\x03\r");
    line->Restore();
    EXPECT_TRUE(SameModes(ModesOf(pty.SlavePath), before));
    close(fd);
}

TEST(HostSerialStdio, PipesCarryBytesAndTheirEndIsCarrierLoss) {
    int toDoor[2], fromDoor[2];
    ASSERT_EQ(pipe(toDoor), 0);
    ASSERT_EQ(pipe(fromDoor), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(toDoor[0], 0);
        dup2(fromDoor[1], 1);
        close(toDoor[1]);
        close(fromDoor[0]);
        std::string error;
        auto line = OpenHostSerial(1, "stdio", error);
        if (!line) _exit(3);
        for (int i = 0; i < 10000; i++) {
            while (line->DataReady())
                line->Send(line->Receive());
            line->Flush();
            if (!line->Carrier()) _exit(0);
            usleep(1000);
        }
        _exit(4);
    }
    close(toDoor[0]);
    close(fromDoor[1]);
    WriteAll(toDoor[1], "echo\xFF\n");
    EXPECT_EQ(ReadFor(fromDoor[0], 5000, 6), "echo\xFF\n");
    close(toDoor[1]); // the BBS's end goes away
    EXPECT_EQ(WaitExit(pid), 0);
    close(fromDoor[0]);
}

namespace {
// Descriptors of this process open on a serial device (/dev/ttyS*).
int OpenSerialDevices() {
    int count = 0;
    for (int fd = 0; fd < 1024; fd++) {
        char link[64], target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (strncmp(target, "/dev/ttyS", 9) == 0) count++;
    }
    return count;
}
} // namespace

TEST(HostSerialDefaults, NoSettingWiresNoPortAndALocalSessionOpensNoSerialDevice) {
    // A local session (or a node whose caller is on another port) must not
    // open, let alone put into raw mode, a serial line another node may own.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (const char *name : {"BRIMLET_COM1", "BRIMLET_COM2", "BRIMLET_COM3", "BRIMLET_COM4"})
            unsetenv(name);
        setenv("BRIMLET_SPEAKER", "off", 1);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        setsid(); // no controlling terminal: headless
        const char *argv[] = {"brimlet", nullptr};
        Platform::Host::StartHostMachine(1, argv);
        if (OpenSerialDevices() != 0) _exit(1);
        Platform::Pc::Machine &m = Platform::Pc::CurrentMachine();
        for (auto &port : m.Serial)
            if (port) _exit(2); // nothing is wired before the drop file says where the caller is
        std::string reason;
        Platform::Pc::CallerClaim claim;
        claim.Local = true;
        if (!Platform::Pc::WireCallerLine(claim, reason)) _exit(3);
        for (auto &port : m.Serial)
            if (port) _exit(4);
        if (OpenSerialDevices() != 0) _exit(5);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// A default serial device is taken only when the kernel found a UART behind
// it: its sysfs type is a number other than 0 (unknown). Shown in a child
// with a mount namespace of its own, whose /sys/dev/char is a small tmpfs
// holding the entry of a pty with the type each case writes; nothing is
// opened.
TEST(HostSerialDefaultDevice, OnlyAKnownUartTypeIsASerialPort) {
    Pty pty;
    struct stat st;
    ASSERT_EQ(stat(pty.SlavePath.c_str(), &st), 0);
    struct Case {
        const char *Type; // nullptr: no type file
        bool Usable;
    };
    const Case cases[] = {{"0\n", false}, {"4\n", true}, {nullptr, false}, {"", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Type ? c.Type : "no type");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0) {
                if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(125);
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", "/sys/dev/char", "tmpfs", 0, "size=64k") != 0)
                _exit(125);
            std::string entry = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                                std::to_string(minor(st.st_rdev));
            if (mkdir(entry.c_str(), 0755) != 0) _exit(124);
            if (c.Type) {
                int fd = open((entry + "/type").c_str(), O_WRONLY | O_CREAT, 0644);
                if (fd < 0 || write(fd, c.Type, strlen(c.Type)) != ssize_t(strlen(c.Type)))
                    _exit(124);
                close(fd);
            }
            std::string why;
            bool usable = Platform::Host::UsableDefaultDevice(pty.SlavePath, why);
            if (usable != c.Usable) _exit(1);
            if (!usable && why != pty.SlavePath + " is not a serial port") _exit(2);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 125) GTEST_SKIP() << "no private mount namespace here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the answer was wrong; 2: the reason was";
    }
}

} // namespace
