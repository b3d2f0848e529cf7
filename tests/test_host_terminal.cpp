// The sysop's terminal on a pty of the test's own: a child process wires the
// host terminal devices to the pty and shows a known picture; the test reads
// what reaches the pty through a reference terminal emulator (libvterm),
// types keys into it and looks at the tty settings after every way out.
#include "platform/cp437/cp437.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_signals.h"
#include "platform/host/terminal_palette.h"
#include "platform/pc/bios_data_area.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/devices.h"
#include "platform/pc/halt.h"
#include "platform/pc/idle_wait.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/memory.h"
#include "platform/pc/speaker.h"
#include "tests/support/door_launch.h"
#include "tests/support/door_run.h"
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>
#include <vterm.h>

using namespace Platform::Pc;
using namespace Platform::Cp437;
using namespace Platform::Host;

namespace {

// ---- the child: host terminal devices on the pty --------------------------

void FinishTerminal() {
    Machine &m = CurrentMachine();
    if (m.Keyboard) m.Keyboard->Restore();
    if (m.Display) m.Display->Restore();
}

// Rows 1-4: every byte in grey on black; rows 6-9: every attribute; the
// bottom right cell a yellow full block on blue; the cursor at column 10,
// row 12.
struct KnownPicture {
    uint8_t Cells[4000];
    KnownPicture();
};

KnownPicture::KnownPicture() {
    uint8_t *cells = Cells;
    for (int i = 0; i < 2000; i++) {
        cells[i * 2] = ' ';
        cells[i * 2 + 1] = 0x07;
    }
    for (int i = 0; i < 256; i++)
        cells[i * 2] = uint8_t(i);
    for (int i = 0; i < 256; i++) {
        cells[(400 + i) * 2] = uint8_t('A' + i % 26);
        cells[(400 + i) * 2 + 1] = uint8_t(i);
    }
    cells[1999 * 2] = 0xDB;
    cells[1999 * 2 + 1] = 0x1E;
}

void DrawKnownPicture() {
    KnownPicture picture;
    for (uint16_t i = 0; i < sizeof picture.Cells; i++)
        WriteMemoryByte(ColourTextSegment, i, picture.Cells[i]);
    WriteMemoryByte(BiosDataSegment, BdaCursorCol, 9);
    WriteMemoryByte(BiosDataSegment, BdaCursorRow, 11);
}

enum class KeyPath { Device, Platform };
KeyPath ChildKeys = KeyPath::Device;
bool ChildStdoutTaken = false;
bool ChildBreakCheck = true;

void SendRecord(int report, const KeyEvent &k) {
    uint8_t rec[3] = {k.Ascii, k.Scan, uint8_t(k.Break ? 1 : 0)};
    ssize_t r = write(report, rec, 3);
    (void)r;
}

// Shows the picture, reports 'S' (screen) or 'H' (headless), then reports
// every key as (ascii, scan, break); 'q' ends through Halt(0).
[[noreturn]] void ChildShowAndEcho(int report) {
    Machine &m = CurrentMachine();
    m.TestMode = false;
    m.Clock = OpenHostClock();
    InstallHostSignals();
    AddExitHook(FinishTerminal);
    OpenHostTerminal(m, ChildStdoutTaken);
    DrawKnownPicture();
    FlushDisplay();
    ssize_t r = write(report, m.Display ? "S" : "H", 1);
    (void)r;
    if (ChildKeys == KeyPath::Platform) {
        // Through the platform keyboard, as the door reads keys.
        BreakCheck = ChildBreakCheck;
        for (;;) {
            uint8_t b = ReadKey();
            if (b == 'q') Halt(0);
            SendRecord(report, KeyEvent{b, 0, false});
        }
    }
    for (;;) {
        KeyEvent k;
        if (m.Keyboard->PollKey(k)) {
            if (k.Ascii == 'q' && !k.Break) Halt(0);
            if (k.Ascii == '\x1c') { // Ctrl-\: one cell changes, and the bell rings
                WriteMemoryByte(ColourTextSegment, (12 * 80 + 39) * 2, 'X');
                WriteMemoryByte(ColourTextSegment, (12 * 80 + 39) * 2 + 1, 0x4F);
                RingBell();
                FlushDisplay();
            }
            SendRecord(report, k);
        } else {
            FlushDisplay();
            WaitForInput(20);
        }
    }
}

// ---- the test's side: the pty, the reference terminal, the reports -------

struct PtyRun {
    int Master = -1, Slave = -1, Report = -1;
    pid_t Pid = -1;
    termios Before{};
    VTerm *Vt = nullptr;
    VTermScreen *Screen = nullptr;
    int Cols = 0, Rows = 0;
    std::string Output; // what the child wrote to the terminal since the last ClearOutput

    ~PtyRun() {
        if (Pid > 0) {
            kill(Pid, SIGKILL);
            waitpid(Pid, nullptr, 0);
        }
        if (Vt) vterm_free(Vt);
        for (int fd : {Master, Slave, Report})
            if (fd >= 0) close(fd);
    }

    // The pty (of cols x rows) and the reference terminal reading it.
    void Open(int cols, int rows) {
        Cols = cols;
        Rows = rows;
        winsize ws{};
        ws.ws_col = uint16_t(cols);
        ws.ws_row = uint16_t(rows);
        ASSERT_EQ(openpty(&Master, &Slave, nullptr, nullptr, &ws), 0);
        fcntl(Master, F_SETFD, FD_CLOEXEC);
        fcntl(Slave, F_SETFD, FD_CLOEXEC);
        ASSERT_EQ(tcgetattr(Slave, &Before), 0);
        Vt = vterm_new(rows, cols);
        vterm_set_utf8(Vt, 1);
        Screen = vterm_obtain_screen(Vt);
        vterm_screen_enable_altscreen(Screen, 1);
        vterm_screen_reset(Screen, 1);
    }

    // Open, and a child on the pty running ChildShowAndEcho.
    void Start(int cols, int rows, const char *term, bool stdioElsewhere = false) {
        Open(cols, rows);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        fflush(nullptr);
        Pid = fork();
        ASSERT_GE(Pid, 0);
        if (Pid == 0) {
            TestSupport::DefaultStopSignals();
            close(Master);
            close(p[0]);
            int slave = dup(Slave);
            login_tty(slave);
            if (stdioElsewhere) {
                int devnull = open("/dev/null", O_RDWR);
                dup2(devnull, STDIN_FILENO);
                dup2(devnull, STDOUT_FILENO);
            }
            setenv("TERM", term, 1);
            try {
                ChildShowAndEcho(p[1]);
            } catch (...) {
            }
            _exit(97);
        }
        close(p[1]);
        Report = p[0];
    }

    // Feeds whatever the child wrote to the reference terminal, for up to ms.
    void Pump(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            pollfd pf{Master, POLLIN, 0};
            if (poll(&pf, 1, left > 0 ? left : 0) <= 0) return;
            char buf[8192];
            ssize_t n = read(Master, buf, sizeof buf);
            if (n <= 0) return;
            Output.append(buf, size_t(n));
            vterm_input_write(Vt, buf, size_t(n));
        }
    }

    bool PumpUntil(const std::function<bool()> &done, int ms = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            Pump(20);
        }
        return done();
    }

    // Reads report bytes (keeping the screen fed) until count have come or
    // ms have passed.
    std::string ReadReport(size_t count, int ms = 5000) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd pf[2] = {{Report, POLLIN, 0}, {Master, POLLIN, 0}};
            if (poll(pf, 2, 20) <= 0) continue;
            if (pf[1].revents & POLLIN) Pump(0);
            if (pf[0].revents & POLLIN) {
                char c;
                if (read(Report, &c, 1) != 1) break;
                got.push_back(c);
            }
        }
        return got;
    }

    void Type(const std::string &bytes) {
        ASSERT_EQ(write(Master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    VTermScreenCell Cell(int row, int col) {
        VTermScreenCell c{};
        vterm_screen_get_cell(Screen, VTermPos{row, col}, &c);
        return c;
    }

    std::string RowText(int row) {
        std::string s;
        for (int col = 0; col < Cols; col++) {
            uint32_t ch = Cell(row, col).chars[0];
            s.push_back(ch == 0 ? ' ' : ch < 0x80 ? char(ch) : '?');
        }
        return s;
    }

    std::string ScreenText() {
        std::string s;
        for (int r = 0; r < Rows; r++)
            s += RowText(r) + "\n";
        return s;
    }

    // Waits for the child to end, feeding its last output to the screen.
    int Wait() {
        int status = 0;
        for (int i = 0; i < 500; i++) {
            Pump(10);
            pid_t r = waitpid(Pid, &status, WNOHANG);
            if (r == Pid) {
                Pid = -1;
                Pump(50);
                return status;
            }
        }
        ADD_FAILURE() << "the child did not end";
        return -1;
    }

    void ExpectSettingsRestored() {
        termios after{};
        ASSERT_EQ(tcgetattr(Slave, &after), 0);
        EXPECT_EQ(after.c_iflag, Before.c_iflag);
        EXPECT_EQ(after.c_oflag, Before.c_oflag);
        EXPECT_EQ(after.c_cflag, Before.c_cflag);
        EXPECT_EQ(after.c_lflag, Before.c_lflag);
        EXPECT_EQ(memcmp(after.c_cc, Before.c_cc, sizeof after.c_cc), 0);
    }
};

using Platform::Host::Palette256;

uint32_t Glyph(const VTermScreenCell &c) {
    return c.chars[0] == 0 ? ' ' : c.chars[0];
}

int Indexed(const VTermColor &c) {
    return VTERM_COLOR_IS_INDEXED(&c) ? c.indexed.idx : -1;
}

bool ShowsPicture(PtyRun &run) {
    return Glyph(run.Cell(0, 1)) == 0x263A;
}

// A fresh run showing the known picture (80x25 unless told).
void StartShown(PtyRun &run, const char *term = "xterm-256color", int cols = 80, int rows = 25) {
    run.Start(cols, rows, term);
    ASSERT_EQ(run.ReadReport(1), "S");
}

} // namespace

TEST(HostTerminal, PictureShowsEveryGlyphAndColour) {
    ChildKeys = KeyPath::Device;
    PtyRun run;
    StartShown(run);
    ASSERT_TRUE(run.PumpUntil([&] { return Glyph(run.Cell(24, 79)) == 0x2588; }))
        << run.ScreenText();
    for (int i = 0; i < 256; i++) {
        VTermScreenCell c = run.Cell(i / 80, i % 80);
        EXPECT_EQ(Glyph(c), Cp437ToUnicode(uint8_t(i))) << "byte " << i;
        EXPECT_EQ(Indexed(c.fg), 145) << "byte " << i;
        EXPECT_EQ(Indexed(c.bg), 16) << "byte " << i;
    }
    for (int a = 0; a < 256; a++) {
        VTermScreenCell c = run.Cell((400 + a) / 80, (400 + a) % 80);
        EXPECT_EQ(Glyph(c), uint32_t('A' + a % 26)) << "attribute " << a;
        EXPECT_EQ(Indexed(c.fg), Palette256[a & 15]) << "attribute " << a;
        EXPECT_EQ(Indexed(c.bg), Palette256[(a >> 4) & 7]) << "attribute " << a;
        EXPECT_EQ(c.attrs.blink, unsigned(a >> 7)) << "attribute " << a;
        EXPECT_EQ(c.attrs.bold, 0u) << "attribute " << a;
    }
    VTermScreenCell corner = run.Cell(24, 79);
    EXPECT_EQ(Indexed(corner.fg), 227);
    EXPECT_EQ(Indexed(corner.bg), 19);
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(run.Vt), &cursor);
    EXPECT_EQ(cursor.row, 11);
    EXPECT_EQ(cursor.col, 9);
}

// After the first picture a changed cell costs a few bytes, not a redraw;
// the bell reaches the terminal.
TEST(HostTerminal, OnlyChangedCellsAreWritten) {
    ChildKeys = KeyPath::Device;
    PtyRun run;
    StartShown(run);
    ASSERT_TRUE(run.PumpUntil([&] { return Glyph(run.Cell(24, 79)) == 0x2588; }));
    run.Pump(100);
    EXPECT_GT(run.Output.size(), 4000u); // the whole first picture
    run.Output.clear();
    run.Type("\x1c");
    EXPECT_EQ(run.ReadReport(3), std::string("\x1c\0\0", 3));
    ASSERT_TRUE(run.PumpUntil([&] { return Glyph(run.Cell(12, 39)) == 'X'; }));
    run.Pump(100);
    EXPECT_EQ(Indexed(run.Cell(12, 39).fg), Palette256[15]);
    EXPECT_EQ(Indexed(run.Cell(12, 39).bg), Palette256[4]);
    EXPECT_LT(run.Output.size(), 80u) << testing::PrintToString(run.Output);
    EXPECT_NE(run.Output.find('\a'), std::string::npos);
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(run.Vt), &cursor);
    EXPECT_EQ(cursor.row, 11); // back where the BIOS has it
    EXPECT_EQ(cursor.col, 9);
}

// A terminal whose entry has eight colours gets the bright foregrounds as
// bold, the only form it has.
TEST(HostTerminal, EightColourTerminalUsesBoldForBright) {
    ChildKeys = KeyPath::Device;
    PtyRun run;
    StartShown(run, "xterm");
    ASSERT_TRUE(run.PumpUntil([&] { return Glyph(run.Cell(24, 79)) == 0x2588; }));
    const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    for (int a = 0; a < 128; a++) {
        VTermScreenCell c = run.Cell((400 + a) / 80, (400 + a) % 80);
        int fg = a & 15, bg = a >> 4;
        if ((fg & 7) == 7 && bg == 7) continue; // the one pair such a terminal lacks
        EXPECT_EQ(Indexed(c.fg), ansi[fg & 7]) << "attribute " << a;
        EXPECT_EQ(Indexed(c.bg), ansi[bg]) << "attribute " << a;
        EXPECT_EQ(c.attrs.bold, unsigned(fg >> 3)) << "attribute " << a;
    }
}

TEST(HostTerminal, KeysArriveAsPcKeys) {
    ChildKeys = KeyPath::Device;
    PtyRun run;
    StartShown(run);
    struct Case {
        const char *Typed;
        std::vector<uint8_t> Expected; // (ascii, scan, break) records
    } cases[] = {
        {"a", {'a', 0, 0}},
        {"Z", {'Z', 0, 0}},
        {"\r", {0x0D, 0x1C, 0}},
        {"\x7f", {0x08, 0x0E, 0}},
        {"\x08", {0x08, 0x0E, 0}},
        {"\t", {0x09, 0x0F, 0}},
        {"\x1b[A", {0, 0x48, 0}},
        {"\x1bOA", {0, 0x48, 0}},
        {"\x1b[B", {0, 0x50, 0}},
        {"\x1b[D", {0, 0x4B, 0}},
        {"\x1b[C", {0, 0x4D, 0}},
        {"\x1b[5~", {0, 0x49, 0}},
        {"\x1b[6~", {0, 0x51, 0}},
        {"\x1b[H", {0, 0x47, 0}},
        {"\x1b[1~", {0, 0x47, 0}},
        {"\x1bOH", {0, 0x47, 0}},
        {"\x1b[F", {0, 0x4F, 0}},
        {"\x1b[4~", {0, 0x4F, 0}},
        {"\x1b[2~", {0, 0x52, 0}},
        {"\x1b[3~", {0, 0x53, 0}},
        {"\x1bOP", {0, 0x3B, 0}},
        {"\x1bOQ", {0, 0x3C, 0}},
        {"\x1bOR", {0, 0x3D, 0}},
        {"\x1bOS", {0, 0x3E, 0}},
        {"\x1b[15~", {0, 0x3F, 0}},
        {"\x1b[17~", {0, 0x40, 0}},
        {"\x1b[18~", {0, 0x41, 0}},
        {"\x1b[19~", {0, 0x42, 0}},
        {"\x1b[20~", {0, 0x43, 0}},
        {"\x1b[21~", {0, 0x44, 0}},
        {"\x1b[23~", {0, 0x85, 0}},
        {"\x1b[24~", {0, 0x86, 0}},
        // Shifted, Ctrl and Alt keys, xterm-style, as the PC's scan codes.
        {"\x1b[1;2P", {0, 0x54, 0}},    // Shift+F1
        {"\x1b[1;2S", {0, 0x57, 0}},    // Shift+F4: who wrote what
        {"\x1b[15;2~", {0, 0x58, 0}},   // Shift+F5
        {"\x1b[24;2~", {0, 0x88, 0}},   // Shift+F12
        {"\x1b[1;5P", {0, 0x5E, 0}},    // Ctrl+F1
        {"\x1b[15;5~", {0, 0x62, 0}},   // Ctrl+F5
        {"\x1b[23;5~", {0, 0x89, 0}},   // Ctrl+F11
        {"\x1b[1;3P", {0, 0x68, 0}},    // Alt+F1
        {"\x1b[21;3~", {0, 0x71, 0}},   // Alt+F10
        {"\x1b[24;3~", {0, 0x8C, 0}},   // Alt+F12
        {"\x1b[1;7S", {0, 0x6B, 0}},    // Ctrl+Alt+F4: Alt's
        {"\x1b[1;6Q", {0, 0x5F, 0}},    // Ctrl+Shift+F2: Ctrl's
        {"\x1b[1;5H", {0, 0x77, 0}},    // Ctrl+Home
        {"\x1b[1;5F", {0, 0x75, 0}},    // Ctrl+End
        {"\x1b[5;5~", {0, 0x84, 0}},    // Ctrl+PgUp
        {"\x1b[6;5~", {0, 0x76, 0}},    // Ctrl+PgDn
        {"\x1b[1;5D", {0, 0x73, 0}},    // Ctrl+Left
        {"\x1b[1;5C", {0, 0x74, 0}},    // Ctrl+Right
        {"\x1b[1;3A", {0, 0x98, 0}},    // Alt+Up
        {"\x1b[3;3~", {0, 0xA3, 0}},    // Alt+Del
        {"\x1b[1;2A", {0, 0x48, 0}},    // Shift+Up: the PC's Up
        {"\x1b[2;2~", {0, 0x52, 0}},    // Shift+Ins: the PC's Ins
        {"\xc3\xa9", {0x82, 0, 0}},     // é
        {"\xe2\x96\x91", {0xB0, 0, 0}}, // light shade
        {"\xe2\x98\xba", {0x01, 0, 0}}, // smiling face
        {"\xe2\x82\xac", {}},           // euro sign: none in code page 437
        {"\x03", {0x03, 0x2E, 1}},      // Ctrl-C is Ctrl-Break
        {"ab", {'a', 0, 0, 'b', 0, 0}},
    };
    for (const Case &c : cases) {
        run.Type(c.Typed);
        run.Type("!"); // marks the end of this case's keys
        std::string want(c.Expected.begin(), c.Expected.end());
        want += std::string("!\0\0", 3);
        std::string got = run.ReadReport(want.size());
        EXPECT_EQ(got, want) << "typed " << testing::PrintToString(std::string(c.Typed));
    }
    // Esc alone arrives by itself soon, without a key after it.
    auto start = std::chrono::steady_clock::now();
    run.Type("\x1b");
    EXPECT_EQ(run.ReadReport(3, 2000), std::string("\x1b\x01\0", 3));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    run.Type("q");
    int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Through the platform keyboard: Ctrl-C ends the program (255) while break
// checking is on, and is byte 03h once it is off.
TEST(HostTerminal, CtrlCAsCtrlBreak) {
    ChildKeys = KeyPath::Platform;
    {
        ChildBreakCheck = false;
        PtyRun run;
        StartShown(run);
        run.Type("\x03x\x1b[A");
        // 03h, then x, then the 0 and scan code of the up key.
        EXPECT_EQ(run.ReadReport(12), std::string("\x03\0\0x\0\0\0\0\0\x48\0\0", 12));
        run.Type("q");
        int status = run.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    {
        ChildBreakCheck = true;
        PtyRun run;
        StartShown(run);
        run.Type("\x03");
        int status = run.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;
        run.ExpectSettingsRestored();
        EXPECT_FALSE(ShowsPicture(run)) << "still on the alternate screen";
    }
    ChildKeys = KeyPath::Device;
}

TEST(HostTerminal, RestoredAfterHaltAndSignals) {
    ChildKeys = KeyPath::Device;
    {
        PtyRun run;
        StartShown(run);
        ASSERT_TRUE(run.PumpUntil([&] { return ShowsPicture(run); }));
        run.Type("q");
        int status = run.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        run.ExpectSettingsRestored();
        EXPECT_FALSE(ShowsPicture(run));
    }
    struct {
        int Signal;
        int ExitCode; // -1: ends by the signal itself
    } cases[] = {{SIGTERM, 128 + SIGTERM},
                 {SIGHUP, 128 + SIGHUP},
                 {SIGINT, 128 + SIGINT},
                 {SIGUSR1, 128 + SIGUSR1},
                 {SIGUSR2, 128 + SIGUSR2},
                 {SIGALRM, 128 + SIGALRM},
                 {SIGSEGV, -1},
                 {SIGQUIT, -1},
                 {SIGXCPU, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(strsignal(c.Signal));
        PtyRun run;
        StartShown(run);
        ASSERT_TRUE(run.PumpUntil([&] { return ShowsPicture(run); }));
        kill(run.Pid, c.Signal);
        int status = run.Wait();
        if (c.ExitCode >= 0) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.ExitCode) << status;
        } else {
            // The default action, or a sanitizer's report and exit.
            EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
                << status;
        }
        run.ExpectSettingsRestored();
        EXPECT_FALSE(ShowsPicture(run));
        // The sysop's title, pushed at the start, is popped on this way out too.
        size_t push = run.Output.find("\x1b[22;0t");
        ASSERT_NE(push, std::string::npos);
        EXPECT_NE(run.Output.find("\x1b[23;0t", push), std::string::npos);
    }
}

namespace {
// Where the known picture should be on a terminal of the run's size: every
// cell of the page that fits (25 rows, or 24 on a terminal of 24) at top,
// left in its glyph and colours, every other cell a blank in the terminal's
// own colours, and the cursor at column 10, row 12 of the page. Says what
// differs first, or nothing.
std::string PictureDiffers(PtyRun &run, int top, int left, int rows) {
    static const KnownPicture known;
    for (int r = 0; r < run.Rows; r++)
        for (int c = 0; c < run.Cols; c++) {
            VTermScreenCell cell = run.Cell(r, c);
            std::string at = "cell " + std::to_string(r) + "," + std::to_string(c);
            int pr = r - top, pc = c - left;
            if (pr < 0 || pr >= rows || pc < 0 || pc >= 80) {
                if (Glyph(cell) != ' ' || !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg))
                    return at + " is not a blank in the terminal's colours";
                continue;
            }
            uint8_t ch = known.Cells[(pr * 80 + pc) * 2], a = known.Cells[(pr * 80 + pc) * 2 + 1];
            if (Glyph(cell) != Cp437ToUnicode(ch) || Indexed(cell.bg) != Palette256[(a >> 4) & 7] ||
                Indexed(cell.fg) != Palette256[a & 15])
                return at + " is not byte " + std::to_string(ch) + " in " + std::to_string(a);
        }
    VTermPos cursor;
    vterm_state_get_cursorpos(vterm_obtain_state(run.Vt), &cursor);
    if (cursor.row != top + 11 || cursor.col != left + 9)
        return "cursor at " + std::to_string(cursor.row) + "," + std::to_string(cursor.col);
    return "";
}

void Resize(PtyRun &run, int cols, int rows) {
    winsize ws{};
    ws.ws_col = uint16_t(cols);
    ws.ws_row = uint16_t(rows);
    ASSERT_EQ(ioctl(run.Master, TIOCSWINSZ, &ws), 0); // the child gets SIGWINCH
    vterm_set_size(run.Vt, rows, cols);
    run.Cols = cols;
    run.Rows = rows;
}
} // namespace

// Every size in turn on one run: the page centred where it fits, rows 1-24
// on a terminal of 24 rows, the notice below 80x24, each redrawn in full
// after the change, larger or smaller.
TEST(HostTerminal, PagePlacedForEverySize) {
    ChildKeys = KeyPath::Device;
    struct Size {
        int Cols, Rows;
        int Top, Left, PageRows; // PageRows 0: the notice
    } sizes[] = {
        {60, 20, 0, 0, 0},    {80, 24, 0, 0, 24}, {132, 43, 9, 26, 25},
        {79, 24, 0, 0, 0},    {80, 25, 0, 0, 25}, {81, 27, 1, 0, 25},
        {132, 24, 0, 26, 24}, {80, 23, 0, 0, 0},  {100, 30, 2, 10, 25},
    };
    PtyRun run;
    StartShown(run, "xterm-256color", sizes[0].Cols, sizes[0].Rows);
    bool first = true;
    for (const Size &size : sizes) {
        std::string label = std::to_string(size.Cols) + "x" + std::to_string(size.Rows);
        SCOPED_TRACE(label);
        if (!first) Resize(run, size.Cols, size.Rows);
        first = false;
        if (size.PageRows == 0) {
            EXPECT_TRUE(run.PumpUntil([&] {
                std::string text = run.ScreenText();
                return text.find("The local screen needs 80x24.") != std::string::npos &&
                       text.find("This terminal is " + label + ".") != std::string::npos;
            })) << run.ScreenText();
            EXPECT_FALSE(ShowsPicture(run));
            continue;
        }
        std::string why;
        EXPECT_TRUE(run.PumpUntil([&] {
            why = PictureDiffers(run, size.Top, size.Left, size.PageRows);
            return why.empty();
        })) << why
            << "\n"
            << run.ScreenText();
    }
    run.Type("q");
    int status = run.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    run.ExpectSettingsRestored();
}

// The status bar is the terminal's title too: its fields, once, and the
// sysop's own title back at the end. A terminal whose entry knows no title
// gets no title sequence.
TEST(HostTerminal, StatusBarIsTheTitle) {
    ChildKeys = KeyPath::Device;
    const std::string push = "\x1b[22;0t", title = "\x1b]2;\xe2\x96\x88\a", pop = "\x1b[23;0t";
    for (const char *term : {"xterm-256color", "tmux-256color", "screen", "vt100"}) {
        SCOPED_TRACE(term);
        bool hasTitle = std::string(term) != "vt100";
        PtyRun run;
        StartShown(run, term);
        ASSERT_TRUE(run.PumpUntil([&] { return ShowsPicture(run); })) << run.ScreenText();
        run.Type("\x1c"); // a changed cell, the same status bar
        ASSERT_EQ(run.ReadReport(3), std::string("\x1c\0\0", 3));
        run.Type("q");
        run.Wait();
        // tmux-256color's own status-line strings say OSC 0.
        std::string want = std::string(term) == "tmux-256color" ? "\x1b]0;\xe2\x96\x88\a" : title;
        size_t at = run.Output.find(want);
        if (!hasTitle) {
            EXPECT_EQ(run.Output.find("\x1b]"), std::string::npos);
            EXPECT_EQ(run.Output.find("\x1b[22;"), std::string::npos);
            continue;
        }
        ASSERT_NE(at, std::string::npos) << testing::PrintToString(run.Output);
        EXPECT_EQ(run.Output.find(want, at + 1), std::string::npos) << "sent twice";
        EXPECT_LT(run.Output.find(push), at);
        EXPECT_GT(run.Output.rfind(pop), at);
    }
}

// Which terminal is the sysop's: stdout when it is a tty, else the
// controlling terminal, but none of them when stdin or stdout carries the
// caller (a BBS that runs the door on pipes sits on the caller's terminal
// itself, which is the door's controlling terminal).
TEST(HostTerminal, ChoosesTheSysopsTerminal) {
    ChildKeys = KeyPath::Device;
    struct {
        bool StdoutTaken, StdioElsewhere; // stdin and stdout on /dev/null
        const char *Expected;
    } cases[] = {{false, false, "S"}, {true, true, "H"}, {true, false, "H"}, {false, true, "S"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.StdoutTaken) + std::to_string(c.StdioElsewhere));
        ChildStdoutTaken = c.StdoutTaken;
        PtyRun run;
        run.Start(80, 25, "xterm-256color", c.StdioElsewhere);
        EXPECT_EQ(run.ReadReport(1), c.Expected);
        if (std::string(c.Expected) == "S") {
            EXPECT_TRUE(run.PumpUntil([&] { return ShowsPicture(run); }));
            run.Type("q");
        } else {
            kill(run.Pid, SIGTERM); // headless: no key reaches it
        }
        run.Wait();
        run.ExpectSettingsRestored();
    }
    ChildStdoutTaken = false;
}

// No terminal at all (no controlling tty, stdout not a tty): headless, and a
// run still ends normally.
TEST(HostTerminal, HeadlessWithoutTerminal) {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        Machine &m = CurrentMachine();
        OpenHostTerminal(m, false);
        KeyEvent k;
        bool key = m.Keyboard && m.Keyboard->PollKey(k);
        ssize_t r = write(p[1], m.Display ? "S" : key ? "K" : "H", 1);
        (void)r;
        _exit(0);
    }
    close(p[1]);
    char c = 0;
    EXPECT_EQ(read(p[0], &c, 1), 1);
    EXPECT_EQ(c, 'H');
    close(p[0]);
    waitpid(pid, nullptr, 0);
}

// The door itself on a pty, as a sysop starts a local session: the terminal
// shows exactly the local screen the door keeps (its snapshot), glyphs and
// colours, and the sysop's shell gets its terminal back on a normal end and
// on SIGTERM.
namespace {
bool TerminalMatchesSnapshot(PtyRun &run, const TestSupport::Screen &snap, std::string *why) {
    if (!snap.Valid()) return false;
    for (int row = 1; row <= 25; row++)
        for (int col = 1; col <= 80; col++) {
            VTermScreenCell c = run.Cell(row - 1, col - 1);
            uint8_t ch = snap.Char(col, row), a = snap.Attr(col, row);
            uint32_t want = Cp437ToUnicode(ch);
            bool blank = want == ' ' || want == 0xA0;
            bool ok = (blank ? (Glyph(c) == ' ' || Glyph(c) == 0xA0) : Glyph(c) == want) &&
                      Indexed(c.bg) == Palette256[(a >> 4) & 7] &&
                      (blank || Indexed(c.fg) == Palette256[a & 15]) &&
                      c.attrs.blink == unsigned(a >> 7);
            if (!ok) {
                if (why)
                    *why = "row " + std::to_string(row) + " col " + std::to_string(col) +
                           ": byte " + std::to_string(ch) + " attr " + std::to_string(a) +
                           ", terminal U+" + std::to_string(Glyph(c)) + " fg " +
                           std::to_string(Indexed(c.fg)) + " bg " + std::to_string(Indexed(c.bg));
                return false;
            }
        }
    return true;
}

void StartLocalDoor(TestSupport::DoorRun &door, PtyRun &run) {
    TestSupport::DropFile drop;
    drop.Port = "COM0";
    door.WriteDropFile(drop);
    TestSupport::DoorRunOptions options;
    options.TerminalFd = run.Slave;
    options.ExtraEnv = {"TERM=xterm-256color"};
    door.Start(options);
}
} // namespace

TEST(HostTerminal, LocalSessionShowsTheDoorsScreen) {
    PtyRun run;
    run.Open(80, 25);
    TestSupport::DoorRun door;
    StartLocalDoor(door, run);
    std::string why;
    bool same = run.PumpUntil(
        [&] {
            TestSupport::Screen snap = door.Snapshot();
            return snap.Valid() && snap.Text(25).find("JOHN SMITH") != std::string::npos &&
                   TerminalMatchesSnapshot(run, snap, &why);
        },
        10000);
    EXPECT_TRUE(same) << why << "\n" << run.ScreenText() << door.Snapshot().Dump();
    run.Type("Q"); // at the local keyboard
    int code = -1;
    for (int i = 0; i < 200 && door.Running(); i++)
        run.Pump(50);
    code = door.WaitExit(std::chrono::milliseconds(10000));
    run.Pump(100);
    EXPECT_EQ(code, 0);
    run.ExpectSettingsRestored();
    EXPECT_TRUE(run.RowText(24).find("JOHN SMITH") == std::string::npos)
        << "still on the door's screen";
}

TEST(HostTerminal, LocalSessionRestoredAfterSigterm) {
    PtyRun run;
    run.Open(80, 25);
    TestSupport::DoorRun door;
    StartLocalDoor(door, run);
    ASSERT_TRUE(run.PumpUntil(
        [&] { return run.RowText(24).find("JOHN SMITH") != std::string::npos; }, 10000))
        << run.ScreenText();
    kill(door.Pid(), SIGTERM);
    int code = door.WaitExit(std::chrono::milliseconds(10000));
    run.Pump(100);
    EXPECT_EQ(code, 128 + SIGTERM);
    run.ExpectSettingsRestored();
    EXPECT_TRUE(run.RowText(24).find("JOHN SMITH") == std::string::npos);
}
