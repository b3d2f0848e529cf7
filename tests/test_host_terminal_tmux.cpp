// The door in a real terminal emulator: a tmux pane of the sizes sysops have
// (80x24, 80x25, 132x43, 79x24), resized while the door runs. After every
// step the pane is read back with capture-pane and compared cell by cell
// (glyph, colours, blink) with the door's own snapshot of its local screen;
// the cursor and the title come from tmux itself. Each test has a tmux
// server of its own (-S, a socket in its own folder), so tests running at
// once never meet.
#include "platform/cp437/cp437.h"
#include "platform/host/terminal_palette.h"
#include "tests/support/door_launch.h"
#include "tests/support/door_run.h"
#include "tests/support/door_text.h"
#include "tests/support/test_io.h"
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <vterm.h>

extern char **environ;

using namespace TestSupport;

namespace {

// The door's 256-colour shades of the 16 PC colours.
using Platform::Host::Palette256;

// A tmux server of the test's own, with one session "door" whose only pane
// runs the door from a shell. The shell stays a minute after the door ends,
// so what the sysop's terminal shows then can be read; then the server ends
// by itself, even when a test died before it could kill it.
class Tmux {
  public:
    Tmux() {
        char dir[] = "/tmp/brimlet-tmux-XXXXXX";
        if (mkdtemp(dir)) Dir = dir;
        // The server's socket lives in the test's own folder, not in tmux's
        // shared one, and goes with the folder.
        Socket = Dir + "/socket";
        Config = Dir + "/tmux.conf";
        WriteFileBytes(Config, "set -g default-terminal tmux-256color\n"
                               "set -g status off\n");
    }
    ~Tmux() {
        Run({"kill-server"});
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    Tmux(const Tmux &) = delete;
    Tmux &operator=(const Tmux &) = delete;

    // Runs one tmux command line on this server: its standard output, and
    // in *ok whether it succeeded. The environment is the test's without
    // any BRIMLET_ setting (the pane's command decides them) or TMUX.
    std::string Run(const std::vector<std::string> &args, bool *ok = nullptr) const {
        TestSupport::DoorLaunch launch;
        launch.Argv = {"/usr/bin/tmux", "-S", Socket, "-f", Config};
        launch.Argv.insert(launch.Argv.end(), args.begin(), args.end());
        for (const std::string &entry : TestSupport::HostEnvironment())
            if (entry.rfind("TMUX=", 0) != 0) launch.Env.push_back(entry);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return {};
        launch.Stdout = out[1];
        pid_t pid = TestSupport::LaunchDoor(launch);
        close(out[1]);
        std::string text;
        char buf[16384];
        for (;;) {
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) {
                text.append(buf, size_t(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        close(out[0]);
        int status = -1;
        if (pid > 0) waitpid(pid, &status, 0);
        if (ok) *ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return text;
    }

    // Starts the session at cols x rows with the door of run in its pane, as a
    // sysop starts it from a shell whose title is "sysop-title". The shell
    // keeps the door's exit code for ExitCode.
    bool StartDoor(const DoorRun &run, int cols, int rows, const std::string &extraEnv = "") {
        std::string command = "printf '\\033]2;sysop-title\\007'; env BRIMLET_SPEAKER=off "
                              "BRIMLET_SNAPSHOT='" +
                              run.SnapshotPath + "' " + extraEnv + " '" BRIMLET_BINARY "' '" +
                              run.DropDir + "' '" + run.WallDir + "'; echo $? >'" + Dir +
                              "/code.new'; mv '" + Dir + "/code.new' '" + Dir +
                              "/code'; exec sleep 60";
        bool ok = false;
        Run({"new-session", "-d", "-s", "door", "-x", std::to_string(cols), "-y",
             std::to_string(rows), command},
            &ok);
        return ok;
    }

    // The door's exit code once it has ended, or -1 when it has not within
    // timeout.
    int ExitCode(Millis timeout = 20000ms) const {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::string code = ReadFileBytes(Dir + "/code");
            if (!code.empty()) return atoi(code.c_str());
            if (std::chrono::steady_clock::now() >= end) return -1;
            std::this_thread::sleep_for(20ms);
        }
    }

    bool Resize(int cols, int rows) const {
        bool ok = false;
        Run({"resize-window", "-t", "door", "-x", std::to_string(cols), "-y", std::to_string(rows)},
            &ok);
        return ok;
    }

    void Keys(const std::string &keys) const { Run({"send-keys", "-t", "door", "-l", keys}); }

    std::string Socket, Dir, Config;
};

// What the pane shows at one moment, read back through a reference terminal
// (libvterm) from capture-pane's cells and colours.
struct PaneView {
    int Cols = 0, Rows = 0;
    int CursorX = -1, CursorY = -1;
    bool CursorOn = false;
    std::string Title;
    std::vector<VTermScreenCell> Cells;

    const VTermScreenCell &Cell(int row, int col) const { return Cells[size_t(row * Cols + col)]; }
    static uint32_t Glyph(const VTermScreenCell &c) { return c.chars[0] == 0 ? ' ' : c.chars[0]; }
    std::string Text() const {
        std::string s;
        for (int r = 0; r < Rows; r++) {
            // ASCII as it is, the rest as '?': enough to read a failure.
            for (int c = 0; c < Cols; c++) {
                uint32_t g = Glyph(Cell(r, c));
                s.push_back(g < 0x80 ? char(g) : '?');
            }
            s += "\n";
        }
        return s;
    }
    bool Shows(const std::string &text) const { return Text().find(text) != std::string::npos; }
};

PaneView Capture(const Tmux &tmux) {
    PaneView view;
    bool ok = false;
    std::string out = tmux.Run({"capture-pane", "-p", "-e", "-N", "-t", "door", ";", "display",
                                "-p", "-t", "door",
                                "#{pane_width}|#{pane_height}|#{cursor_x}|#{cursor_y}|"
                                "#{cursor_flag}|#{pane_title}"},
                               &ok);
    if (!ok) return view;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    if (lines.empty()) return view;
    // Five numbers, then the title.
    std::string info = lines.back();
    lines.pop_back();
    int field[5];
    for (int &f : field) {
        size_t bar = info.find('|');
        if (bar == std::string::npos) return view;
        f = bar == 0 ? -1 : atoi(info.substr(0, bar).c_str());
        info.erase(0, bar + 1);
    }
    view.Title = info;
    view.CursorX = field[2];
    view.CursorY = field[3];
    view.CursorOn = field[4] == 1;
    view.Cols = field[0];
    view.Rows = field[1];
    if (view.Cols <= 0 || view.Rows <= 0 || int(lines.size()) < view.Rows) {
        view.Cols = view.Rows = 0;
        return view;
    }
    VTerm *vt = vterm_new(view.Rows, view.Cols);
    vterm_set_utf8(vt, 1);
    VTermScreen *screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    for (int r = 0; r < view.Rows; r++) {
        std::string bytes = lines[size_t(r)];
        if (r + 1 < view.Rows) bytes += "\r\n";
        vterm_input_write(vt, bytes.data(), bytes.size());
    }
    view.Cells.resize(size_t(view.Rows * view.Cols));
    for (int r = 0; r < view.Rows; r++)
        for (int c = 0; c < view.Cols; c++)
            vterm_screen_get_cell(screen, VTermPos{r, c}, &view.Cells[size_t(r * view.Cols + c)]);
    vterm_free(vt);
    return view;
}

int Indexed(const VTermColor &c) {
    return VTERM_COLOR_IS_INDEXED(&c) ? c.indexed.idx : -1;
}

// Where the page should be on a pane: centred, rows 1-25 where they fit,
// rows 1-24 on a pane of 24 rows.
struct Placement {
    int Top, Left, Rows;
};
Placement PlaceFor(int cols, int rows) {
    int shown = rows >= 25 ? 25 : 24;
    return Placement{(rows - shown) / 2, (cols - 80) / 2, shown};
}

// Says how the pane differs from the snapshot placed by PlaceFor (every cell
// of the page as the snapshot has it, every other cell a blank in the
// terminal's own colours), or nothing when it does not.
std::string PaneDiffers(const PaneView &view, const Screen &snap) {
    if (!snap.Valid()) return "no snapshot";
    if (view.Cols == 0) return "no capture";
    Placement at = PlaceFor(view.Cols, view.Rows);
    for (int r = 0; r < view.Rows; r++)
        for (int c = 0; c < view.Cols; c++) {
            const VTermScreenCell &cell = view.Cell(r, c);
            uint32_t glyph = PaneView::Glyph(cell);
            std::string where =
                "pane row " + std::to_string(r + 1) + " col " + std::to_string(c + 1);
            int row = r - at.Top + 1, col = c - at.Left + 1;
            if (row < 1 || row > at.Rows || col < 1 || col > 80) {
                if (glyph != ' ' || !VTERM_COLOR_IS_DEFAULT_BG(&cell.bg))
                    return where + ": outside the page, not a blank in the terminal's colours";
                continue;
            }
            uint8_t ch = snap.Char(col, row), a = snap.Attr(col, row);
            uint32_t want = Platform::Cp437::Cp437ToUnicode(ch);
            bool blank = want == ' ' || want == 0xA0;
            bool same = (blank ? glyph == ' ' || glyph == 0xA0 : glyph == want) &&
                        Indexed(cell.bg) == Palette256[(a >> 4) & 7] &&
                        (blank || Indexed(cell.fg) == Palette256[a & 15]) &&
                        cell.attrs.blink == unsigned(a >> 7);
            if (!same)
                return where + " (page row " + std::to_string(row) + " col " + std::to_string(col) +
                       "): byte " + std::to_string(ch) + " attr " + std::to_string(a) +
                       ", pane U+" + std::to_string(glyph) + " fg " +
                       std::to_string(Indexed(cell.fg)) + " bg " + std::to_string(Indexed(cell.bg));
        }
    return "";
}

// Polls the pane (and the snapshot) until done says yes or timeout passes;
// the last view and snapshot stay for the failure message.
struct Watch {
    const Tmux &Server;
    const DoorRun &Door;
    PaneView View;
    Screen Snap;
    bool Until(const std::function<bool()> &done, Millis timeout = 10000ms) {
        auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            View = Capture(Server);
            Snap = Door.Snapshot();
            if (done()) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    std::string Report() const { return View.Text() + Snap.Dump(); }
};

const std::string LocalTitle = "JOHN SMITH | Com Port 0 | Local | Vosk  1.0";

// The pane at cols x rows shows the door's page where it belongs, cell by
// cell, with the cursor at page row cursorRow, column 1 (0: anywhere).
void ExpectPageShown(Tmux &tmux, Watch &watch, int cols, int rows, const std::string &title,
                     int cursorRow, const std::function<bool(const Screen &)> &page) {
    std::string label = std::to_string(cols) + "x" + std::to_string(rows);
    SCOPED_TRACE(label);
    ASSERT_TRUE(tmux.Resize(cols, rows));
    Placement at = PlaceFor(cols, rows);
    std::string why;
    bool shown = watch.Until([&] {
        if (watch.View.Cols != cols || watch.View.Rows != rows) return false;
        if (!watch.Snap.Valid() || !page(watch.Snap)) return false;
        why = PaneDiffers(watch.View, watch.Snap);
        if (!why.empty()) return false;
        if (cursorRow > 0 && (!watch.View.CursorOn || watch.View.CursorX != at.Left ||
                              watch.View.CursorY != at.Top + cursorRow - 1)) {
            why = "cursor at " + std::to_string(watch.View.CursorX) + "," +
                  std::to_string(watch.View.CursorY);
            return false;
        }
        return watch.View.Title == title;
    });
    EXPECT_TRUE(shown) << why << "\ntitle: " << watch.View.Title << "\n" << watch.Report();
}

void ExpectNotice(Tmux &tmux, Watch &watch, int cols, int rows, const std::string &title) {
    std::string label = std::to_string(cols) + "x" + std::to_string(rows);
    SCOPED_TRACE(label);
    ASSERT_TRUE(tmux.Resize(cols, rows));
    bool shown = watch.Until([&] {
        return watch.View.Cols == cols && watch.View.Rows == rows &&
               watch.View.Shows("The local screen needs 80x24.") &&
               watch.View.Shows("This terminal is " + label + ".") &&
               watch.View.Shows("Enlarge it to see the screen.") && !watch.View.Shows("Press") &&
               watch.View.Title == title;
    });
    EXPECT_TRUE(shown) << "title: " << watch.View.Title << "\n" << watch.Report();
}

// After the door: its screen is gone and the sysop's title is back.
void ExpectSysopsTerminalBack(Watch &watch) {
    EXPECT_TRUE(watch.Until([&] {
        return watch.View.Cols > 0 && watch.View.Title == "sysop-title" &&
               !watch.View.Shows("JOHN SMITH");
    })) << "title: "
        << watch.View.Title << "\n"
        << watch.View.Text();
}

bool MenuShown(const Screen &s) {
    return s.Text(22).find("Press Q or ENTER to quit") != std::string::npos &&
           s.Text(25).find("JOHN SMITH") != std::string::npos;
}

bool ContinueShown(const Screen &s) {
    return s.Text(22).find(AnyKey) != std::string::npos;
}

} // namespace

// A local session as a sysop starts one in a terminal window of the most
// common size, then resized larger, smaller, too small and back while the
// door runs and while its page changes.
TEST(HostTerminalTmux, LocalSessionFollowsEveryResize) {
    DoorRun door;
    DropFile drop;
    drop.Port = "COM0";
    door.WriteDropFile(drop);
    Tmux tmux;
    ASSERT_TRUE(tmux.StartDoor(door, 80, 24));
    Watch watch{tmux, door, {}, {}};
    // The door waits at the menu with its cursor at row 24, column 1.
    ExpectPageShown(tmux, watch, 80, 24, LocalTitle, 24, MenuShown);
    ExpectPageShown(tmux, watch, 80, 25, LocalTitle, 24, MenuShown);
    ExpectPageShown(tmux, watch, 132, 43, LocalTitle, 24, MenuShown);
    ExpectNotice(tmux, watch, 79, 24, LocalTitle);
    ExpectPageShown(tmux, watch, 80, 24, LocalTitle, 24, MenuShown);
    ExpectNotice(tmux, watch, 132, 23, LocalTitle);
    ExpectPageShown(tmux, watch, 132, 43, LocalTitle, 24, MenuShown);
    // The page changes at that size: who wrote what, at the local keyboard.
    tmux.Keys("w");
    ExpectPageShown(tmux, watch, 132, 43, LocalTitle, 0, ContinueShown);
    ExpectPageShown(tmux, watch, 80, 24, LocalTitle, 0, ContinueShown);
    ExpectPageShown(tmux, watch, 100, 30, LocalTitle, 0, ContinueShown);
    tmux.Keys(" ");
    ExpectPageShown(tmux, watch, 80, 25, LocalTitle, 24, MenuShown);
    // Q ends the session: the door's screen is gone, the sysop's title back.
    tmux.Keys("q");
    EXPECT_EQ(tmux.ExitCode(), 0);
    ExpectSysopsTerminalBack(watch);
}

namespace {
// The caller's end of a line the door connects to (BRIMLET_COM1=tcp:...).
struct TcpCaller {
    TestSupport::LoopbackListener Listener;
    int Line = -1;
    int Port = Listener.Port;
    std::string Got;

    ~TcpCaller() {
        if (Line >= 0) close(Line);
    }
    // Takes in what has come, waiting up to ms for the first byte; false once
    // the door has closed the line.
    bool Pump(int ms) {
        if (Line < 0) {
            pollfd p{Listener.Fd, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) return true;
            Line = accept4(Listener.Fd, nullptr, nullptr, SOCK_CLOEXEC);
            return Line >= 0;
        }
        pollfd p{Line, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[8192];
        ssize_t n = read(Line, buf, sizeof buf);
        if (n <= 0) return false;
        Got.append(buf, size_t(n));
        return true;
    }
    bool WaitFor(const std::string &marker, size_t count, Millis timeout = 10000ms) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (Count(Got, marker) < count) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (!Pump(20)) return Count(Got, marker) >= count;
        }
        return true;
    }
    bool WaitClosed(Millis timeout = 20000ms) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end)
            if (!Pump(20)) return true;
        return false;
    }
    void Send(const std::string &bytes) {
        ASSERT_EQ(write(Line, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }
};
} // namespace

// What the caller receives does not depend on the sysop's terminal: a
// session whose pane is resized at every step sends the caller exactly the
// bytes a session without any terminal sends for the same keys.
TEST(HostTerminalTmux, CallersStreamIsTheSameAtEverySize) {
    std::string reference;
    {
        DoorRun door;
        door.WriteDropFile({});
        door.Start();
        ASSERT_TRUE(WaitMenu(door));
        door.Send("w");
        ASSERT_TRUE(door.WaitFor(AnyKey));
        door.Send(" ");
        ASSERT_TRUE(WaitMenu(door, 2));
        door.Send("q");
        ASSERT_EQ(door.WaitExit(20000ms), 0);
        reference = door.Received();
    }
    const std::string title = "JOHN SMITH | Com Port 1 | 38400 | Vosk  1.0";
    DoorRun door;
    door.WriteDropFile({});
    TcpCaller caller;
    ASSERT_GT(caller.Port, 0);
    Tmux tmux;
    ASSERT_TRUE(
        tmux.StartDoor(door, 80, 24, "BRIMLET_COM1=tcp:127.0.0.1:" + std::to_string(caller.Port)));
    Watch watch{tmux, door, {}, {}};
    ASSERT_TRUE(caller.WaitFor(MenuWait, 1)) << watch.Report();
    ExpectPageShown(tmux, watch, 80, 24, title, 24, MenuShown);
    ExpectPageShown(tmux, watch, 132, 43, title, 24, MenuShown);
    caller.Send("w");
    ASSERT_TRUE(caller.WaitFor(AnyKey, 1));
    ExpectNotice(tmux, watch, 79, 24, title);
    ExpectPageShown(tmux, watch, 80, 25, title, 0, ContinueShown);
    caller.Send(" ");
    ASSERT_TRUE(caller.WaitFor(MenuWait, 2));
    ExpectPageShown(tmux, watch, 132, 43, title, 24, MenuShown);
    ExpectPageShown(tmux, watch, 80, 24, title, 24, MenuShown);
    caller.Send("q");
    EXPECT_TRUE(caller.WaitClosed());
    EXPECT_EQ(tmux.ExitCode(), 0);
    ExpectSysopsTerminalBack(watch);
    EXPECT_EQ(caller.Got, reference);
}
