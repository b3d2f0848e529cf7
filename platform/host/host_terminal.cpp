// The sysop's terminal: the PC's text page drawn with ncursesw, and the
// sysop's keys read through it as a PC keyboard gives them.
//
// Which terminal (BRIMLET_LOCAL, and whether another door owns it) is chosen
// in local_terminal.cpp. It runs in raw mode, so Ctrl-C
// arrives as a key (the platform keyboard turns it into Ctrl-Break) and no
// flow-control key is swallowed. Every way out gives the terminal back as it
// was: Restore on a normal end, and a signal-safe restore (precomputed bytes
// and the saved termios) when the exit hooks run inside a signal handler.
//
// Where the page goes: centred on a terminal larger than 80x25, the area
// around it in the terminal's own colours. A terminal of 24 rows shows rows
// 1-24, which are what the caller sees, and leaves out row 25, the status
// bar. The status bar is also the terminal's title wherever the terminal has
// one, so its fields stay in view at any size. A terminal smaller than 80x24
// shows a notice instead. Every size change is followed while the door runs.
//
// The terminal can never stall the session: nothing waits for it to take
// output. Curses writes into a pipe of ours (it would wait, or spin, on a
// terminal that is full), and what it wrote goes on to the terminal through a
// descriptor of our own with O_NONBLOCK, as much as the terminal takes. While
// something is still waiting there, no new picture is drawn: the latest one
// is kept, and the cells that changed are drawn at a later refresh or key
// poll once the terminal has taken the rest. So a terminal nobody reads (a
// BBS that never reads the door's pty) holds at most one picture, and the
// caller's session goes on. Keys are read only when the terminal has some.
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncurses.h>
#include <term.h>

#include "platform/cp437/cp437.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_signals.h"
#include "platform/host/key_sequences.h"
#include "platform/host/terminal_palette.h"
#include "platform/pc/halt.h"

// term.h defines macros named after terminal capabilities (lines, columns,
// ...); none of them is wanted below.
#undef lines
#undef columns

namespace Platform::Host {

namespace {
constexpr int Cols = 80, Rows = 25;
// The smallest terminal the page is shown on: all but the status bar.
constexpr int MinRows = Rows - 1;
// How long the end waits for a terminal to take the last bytes.
constexpr int EndWaitMs = 500;
// The pipe curses writes into holds more than a whole picture, so curses
// never waits on it.
constexpr int CursesPipeSize = 1 << 20, CursesPipeLeast = 256 * 1024;

enum class Colours { None, Eight, Sixteen, Palette256 };

struct TerminalState {
    bool Open = false;
    bool Restored = false;
    bool Gone = false; // the terminal failed a write (hung up): nothing more is shown
    // InFd reads the keys; OutFd is the terminal, non-blocking and our own.
    int InFd = -1, OutFd = -1;
    // Curses writes into a pipe: CursesFd, the descriptor number it was
    // started on, is the pipe's write end; PipeIn its read end.
    int CursesFd = -1, PipeIn = -1;
    // Bytes for the terminal it has not taken yet, in order.
    std::string Pending;
    // A picture was given while the terminal had not taken the last one.
    bool Behind = false;
    FILE *In = nullptr;
    FILE *Out = nullptr;
    SCREEN *Screen = nullptr;
    termios Saved{};
    bool HaveSaved = false;
    // What a signal handler writes to leave the screen mode: reset
    // attributes, cursor to the last line, cursor visible, keypad off,
    // leave the alternate screen.
    char RestoreBytes[256] = {};
    Colours Mode = Colours::None;
    // The picture last given and the one on the terminal.
    uint8_t Latest[Rows * Cols * 2] = {};
    uint8_t CursorCol = 0, CursorRow = 0;
    bool HaveLatest = false;
    uint8_t Shown[Rows * Cols * 2] = {};
    bool ShownValid = false;
    bool TooSmall = false;
    int Width = 0, Height = 0;
    // Where the page is on the terminal: its top left cell (0-based) and how
    // many of its rows fit (24 or 25).
    int Top = 0, Left = 0, ShownRows = Rows;
    // The title: how to start and end one (empty start: the terminal has no
    // title), how to put the sysop's own back at exit, and what it says now.
    std::string TitleStart, TitleEnd, TitleRestore;
    std::string Title;
};

// The sysop's one terminal: the signal handlers put it right from here at exit.
TerminalState Term;
volatile sig_atomic_t RestoreLength = 0; // of Term.RestoreBytes
volatile sig_atomic_t ResizePending = 0;

void OnResize(int) {
    ResizePending = 1;
}

// PC colour number (0-15) to the terminal's colour for each mode. The
// 256-colour palette holds the PC's own shades (terminal_palette.h).
constexpr short AnsiOrder[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

short TerminalColour(int pc) {
    switch (Term.Mode) {
    case Colours::Palette256: return Palette256[pc];
    case Colours::Sixteen: return short(AnsiOrder[pc & 7] + (pc & 8));
    default: return AnsiOrder[pc & 7];
    }
}

// One colour pair per (foreground, background), numbered from 1: pair 0 is
// the terminal's own default colours, which need not be the PC's. A terminal
// with only 63 pairs for 64 combinations lacks light grey on light grey,
// which DrawCell shows as a blank.
constexpr int MissingPair = 7 * 8 + 7;
// Found once when curses starts, for the one terminal.
bool AllPairs = true;

short PairNumber(int fg, int bg) {
    return short(fg * 8 + bg + 1);
}

void SetUpColours() {
    Term.Mode = Colours::None;
    if (!has_colors() || start_color() == ERR) return;
    // Pair 0 stays the terminal's own colours: the area around the page and
    // the notice are drawn with it.
    use_default_colors();
    if (COLORS >= 256 && COLOR_PAIRS > 128)
        Term.Mode = Colours::Palette256;
    else if (COLORS >= 16 && COLOR_PAIRS > 128)
        Term.Mode = Colours::Sixteen;
    else if (COLORS >= 8 && COLOR_PAIRS >= 64)
        Term.Mode = Colours::Eight;
    else
        return;
    int fgCount = Term.Mode == Colours::Eight ? 8 : 16;
    AllPairs = COLOR_PAIRS > fgCount * 8;
    for (int fg = 0; fg < fgCount; fg++)
        for (int bg = 0; bg < 8; bg++) {
            if (!AllPairs && fg * 8 + bg == MissingPair) continue;
            init_pair(PairNumber(fg, bg), TerminalColour(fg), TerminalColour(bg));
        }
}

void DrawCell(int index) {
    uint8_t ch = Term.Latest[index * 2], attr = Term.Latest[index * 2 + 1];
    int fg = attr & 0x0F, bg = (attr >> 4) & 0x07;
    attr_t a = (attr & 0x80) ? A_BLINK : A_NORMAL;
    short pair = 0;
    switch (Term.Mode) {
    case Colours::Palette256:
    case Colours::Sixteen: pair = PairNumber(fg, bg); break;
    case Colours::Eight:
        if (!AllPairs && (fg & 7) * 8 + bg == MissingPair) {
            pair = PairNumber(0, bg);
            ch = ' ';
        } else {
            pair = PairNumber(fg & 7, bg);
        }
        if (fg & 8) a |= A_BOLD;
        break;
    case Colours::None:
        if (fg & 8) a |= A_BOLD;
        if (bg != 0 && (fg & 7) == 0) a |= A_REVERSE;
        break;
    }
    wchar_t glyph[2] = {wchar_t(Cp437::Cp437ToUnicode(ch)), 0};
    cchar_t cell;
    setcchar(&cell, glyph, a, pair, nullptr);
    mvwadd_wch(stdscr, Term.Top + index / Cols, Term.Left + index % Cols, &cell);
}

void ShowTooSmallNotice() {
    wattrset(stdscr, A_NORMAL);
    wbkgdset(stdscr, ' ');
    werase(stdscr);
    char size[64];
    snprintf(size, sizeof size, "This terminal is %dx%d.", Term.Width, Term.Height);
    char needs[64];
    snprintf(needs, sizeof needs, "The local screen needs %dx%d.", Cols, MinRows);
    const char *text[3] = {needs, size, "Enlarge it to see the screen."};
    int top = Term.Height > 3 ? (Term.Height - 3) / 2 : 0;
    for (int i = 0; i < 3 && top + i < Term.Height; i++) {
        int len = int(strlen(text[i]));
        int left = Term.Width > len ? (Term.Width - len) / 2 : 0;
        mvwaddnstr(stdscr, top + i, left, text[i], Term.Width - left);
    }
    curs_set(0);
    wrefresh(stdscr);
}

void StripPadding(const char *cap, std::string &out) {
    if (!cap || cap == reinterpret_cast<const char *>(-1)) return;
    for (const char *p = cap; *p; p++) {
        if (p[0] == '$' && p[1] == '<') {
            const char *end = strchr(p, '>');
            if (end) {
                p = end;
                continue;
            }
        }
        out.push_back(*p);
    }
}

// Precomputes the bytes a signal handler writes (it may not call the library).
void PrepareRestoreBytes() {
    // CAN first: the signal may have cut an escape sequence short.
    std::string s = "\030";
    StripPadding(tigetstr(const_cast<char *>("sgr0")), s);
    const char *cup = tigetstr(const_cast<char *>("cup"));
    if (cup && cup != reinterpret_cast<const char *>(-1) && Term.Height > 0)
        StripPadding(tiparm(cup, Term.Height - 1, 0), s);
    StripPadding(tigetstr(const_cast<char *>("cnorm")), s);
    StripPadding(tigetstr(const_cast<char *>("rmkx")), s);
    StripPadding(tigetstr(const_cast<char *>("rmcup")), s);
    s += Term.TitleRestore;
    s += "\r\n";
    if (s.size() > sizeof Term.RestoreBytes) return;
    RestoreLength = 0; // a signal meanwhile writes nothing rather than half
    std::atomic_signal_fence(std::memory_order_seq_cst);
    memcpy(Term.RestoreBytes, s.data(), s.size());
    std::atomic_signal_fence(std::memory_order_seq_cst);
    RestoreLength = sig_atomic_t(s.size());
}

// Moves what curses has written from its pipe to the pending bytes.
void CollectCursesOutput() {
    if (Term.PipeIn < 0) return;
    char buffer[16384];
    for (;;) {
        ssize_t n = read(Term.PipeIn, buffer, sizeof buffer);
        if (n > 0) {
            Term.Pending.append(buffer, size_t(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

// Gives the terminal what it takes now, without waiting. True when it has
// taken everything.
bool SendPending() {
    CollectCursesOutput();
    size_t sent = 0;
    while (sent < Term.Pending.size() && !Term.Gone) {
        ssize_t n = write(Term.OutFd, Term.Pending.data() + sent, Term.Pending.size() - sent);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            Term.Gone = true; // EIO and the like: the terminal is not there any more
        }
    }
    Term.Pending.erase(0, sent);
    if (Term.Gone) Term.Pending.clear();
    return Term.Pending.empty() && !Term.Gone;
}

// At the end: what is pending, waiting at most ms in all for the terminal to
// take it. True when it took everything.
bool SendPendingWithin(int ms) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (!SendPending() && !Term.Gone) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long spent = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (spent >= ms) return false;
        pollfd p{Term.OutFd, POLLOUT, 0};
        if (poll(&p, 1, int(ms - spent)) < 0 && errno != EINTR) return false;
    }
    return !Term.Gone;
}

void ReadSize() {
    winsize ws{};
    if (ioctl(Term.OutFd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        Term.Width = ws.ws_col;
        Term.Height = ws.ws_row;
    } else {
        Term.Width = COLS;
        Term.Height = LINES;
    }
}

// Places the page on a terminal of the size just read: centred, all 25 rows
// where they fit, else rows 1-24 from the top.
void PlacePage() {
    Term.TooSmall = Term.Width < Cols || Term.Height < MinRows;
    Term.ShownRows = Term.Height >= Rows ? Rows : MinRows;
    Term.Left = Term.Width > Cols ? (Term.Width - Cols) / 2 : 0;
    Term.Top = Term.Height > Term.ShownRows ? (Term.Height - Term.ShownRows) / 2 : 0;
}

bool HaveCapability(const char *cap) {
    return cap && cap != reinterpret_cast<const char *>(-1);
}

// How this terminal takes a title: with the status-line strings of its
// entry, or with xterm's title sequence where the entry says the terminal
// knows it (the XT flag) or the terminal is screen or tmux, which take it
// under any of their names. Where the title is an xterm-style one, the
// sysop's own is pushed on the terminal's title stack now and popped at the
// end; a terminal without that stack ignores both.
void SetUpTitle(const char *type) {
    const char *tsl = tigetstr(const_cast<char *>("tsl"));
    const char *fsl = tigetstr(const_cast<char *>("fsl"));
    bool xtermTitle = tigetflag(const_cast<char *>("XT")) > 0 || strncmp(type, "screen", 6) == 0 ||
                      strncmp(type, "tmux", 4) == 0;
    if (tigetflag(const_cast<char *>("hs")) > 0 && HaveCapability(tsl) && HaveCapability(fsl)) {
        StripPadding(tsl, Term.TitleStart);
        StripPadding(fsl, Term.TitleEnd);
    } else if (xtermTitle) {
        Term.TitleStart = "\033]2;";
        Term.TitleEnd = "\a";
    }
    if (Term.TitleStart.empty()) return;
    if (xtermTitle || Term.TitleStart.rfind("\033]", 0) == 0) {
        Term.Pending += "\033[22;0t";
        Term.TitleRestore = "\033[23;0t";
    } else {
        StripPadding(tigetstr(const_cast<char *>("dsl")), Term.TitleRestore);
    }
}

// The status bar as a title: its fields (the text between the separators)
// without their blanks around, joined by " | ". Every byte goes as its PC
// glyph, so no byte of a name can end the title sequence or start another.
std::string StatusTitle() {
    std::string title, field;
    auto endField = [&] {
        size_t first = field.find_first_not_of(' '), last = field.find_last_not_of(' ');
        if (first != std::string::npos) {
            if (!title.empty()) title += " | ";
            title += field.substr(first, last - first + 1);
        }
        field.clear();
    };
    const uint8_t *row = Term.Latest + (Rows - 1) * Cols * 2;
    for (int col = 0; col < Cols; col++) {
        uint8_t ch = row[col * 2];
        if (ch == 0xB3) {
            endField();
        } else if (ch == 0x00 || ch == 0xFF) {
            field += ' ';
        } else {
            char utf8[4];
            field.append(utf8, size_t(Cp437::Cp437ToUtf8(ch, utf8)));
        }
    }
    endField();
    return title;
}

// Sends the title when the status bar has changed. Curses has flushed its
// output into the pipe by now, and that is taken first, so the sequence
// cannot land inside one of its own.
void UpdateTitle() {
    if (Term.TitleStart.empty() || !Term.HaveLatest) return;
    std::string title = StatusTitle();
    if (title == Term.Title) return;
    Term.Title = title;
    CollectCursesOutput();
    Term.Pending += Term.TitleStart + title + Term.TitleEnd;
}

// Draws every cell that differs from what the terminal shows, puts the
// cursor where the BIOS has it and sends the changes.
void DrawPicture() {
    if (!Term.HaveLatest) return;
    for (int i = 0; i < Term.ShownRows * Cols; i++) {
        if (Term.ShownValid && Term.Shown[i * 2] == Term.Latest[i * 2] &&
            Term.Shown[i * 2 + 1] == Term.Latest[i * 2 + 1])
            continue;
        DrawCell(i);
    }
    // Rows left out are redrawn in full once they fit again (ShownValid).
    memcpy(Term.Shown, Term.Latest, sizeof Term.Shown);
    Term.ShownValid = true;
    if (Term.CursorCol >= 1 && Term.CursorCol <= Cols && Term.CursorRow >= 1 &&
        Term.CursorRow <= Term.ShownRows) {
        wmove(stdscr, Term.Top + Term.CursorRow - 1, Term.Left + Term.CursorCol - 1);
        curs_set(1);
    } else {
        curs_set(0);
    }
    wrefresh(stdscr);
}

// Takes the terminal's size as it is now: the notice while it is too small,
// else the terminal cleared to its own colours and the whole page drawn
// again at its new place.
void FollowSize() {
    ReadSize();
    resize_term(Term.Height, Term.Width);
    PlacePage();
    PrepareRestoreBytes();
    Term.ShownValid = false;
    if (Term.TooSmall) {
        ShowTooSmallNotice();
        return;
    }
    wattrset(stdscr, A_NORMAL);
    wbkgdset(stdscr, ' ');
    werase(stdscr);
    clearok(stdscr, TRUE);
    if (Term.HaveLatest)
        DrawPicture();
    else
        wrefresh(stdscr);
}

void TakeResize() {
    if (!ResizePending || !SendPending()) return;
    ResizePending = 0;
    FollowSize();
    UpdateTitle();
    SendPending();
}

bool Usable() {
    return Term.Open && !Term.Restored && !Term.Gone && !ExitingOnSignal();
}

// The latest picture on the terminal, when it has taken all before: else it
// waits for a later call.
void ShowLatest() {
    if (!SendPending()) {
        Term.Behind = true;
        return;
    }
    Term.Behind = false;
    TakeResize();
    if (!Term.TooSmall) DrawPicture();
    UpdateTitle();
    SendPending();
}

void RestoreTerminal() {
    if (!Term.Open || Term.Restored) return;
    Term.Restored = true;
    if (ExitingOnSignal()) {
        // Only async-signal-safe calls here: the signal may have come in the
        // middle of a library call.
        if (RestoreLength > 0) {
            ssize_t r = write(Term.OutFd, Term.RestoreBytes, size_t(RestoreLength));
            (void)r;
        }
        if (Term.HaveSaved) tcsetattr(Term.InFd, TCSANOW, &Term.Saved);
    } else {
        endwin();
        CollectCursesOutput();
        Term.Pending += Term.TitleRestore;
        // A terminal that takes nothing loses the last screen's bytes, not
        // the door's exit.
        bool taken = SendPendingWithin(EndWaitMs);
        if (Term.HaveSaved) tcsetattr(Term.InFd, taken ? TCSADRAIN : TCSANOW, &Term.Saved);
    }
    // The stop line on stderr says it again, so a stderr on this very
    // terminal needs no second copy.
    bool onStderr = !Pc::StopLine().empty() && IsLocalTerminalDevice(STDERR_FILENO, Term.OutFd);
    if (!ExitingOnSignal() && !Pc::ExitNotice().empty() && !onStderr) {
        std::string line;
        char utf8[4];
        for (char c : Pc::ExitNotice())
            line.append(utf8, size_t(Cp437::Cp437ToUtf8(uint8_t(c), utf8)));
        line += "\r\n";
        Term.Pending += line;
        SendPendingWithin(EndWaitMs);
    }
}

struct TerminalDisplay : Pc::DisplayDevice {
    void Present(const Pc::ScreenPicture &picture) override {
        if (!Usable()) return;
        memcpy(Term.Latest, picture.Cells, sizeof Term.Latest);
        Term.CursorCol = picture.CursorCol;
        Term.CursorRow = picture.CursorRow;
        Term.HaveLatest = true;
        ShowLatest();
    }
    void Bell() override {
        // A bell for a terminal that is behind is left out.
        if (!Usable() || !SendPending()) return;
        beep();
        SendPending();
    }
    void Restore() override { RestoreTerminal(); }
};

struct ScanOf {
    int Code;
    uint8_t Scan;
};
constexpr ScanOf ExtendedKeys[] = {
    {KEY_UP, 0x48},    {KEY_DOWN, 0x50},   {KEY_LEFT, 0x4B},  {KEY_RIGHT, 0x4D}, {KEY_PPAGE, 0x49},
    {KEY_NPAGE, 0x51}, {KEY_HOME, 0x47},   {KEY_END, 0x4F},   {KEY_IC, 0x52},    {KEY_DC, 0x53},
    {KEY_FIND, 0x47},  {KEY_SELECT, 0x4F}, {KEY_A1, 0x47},    {KEY_A3, 0x49},    {KEY_C1, 0x4F},
    {KEY_C3, 0x51},    {KEY_F(1), 0x3B},   {KEY_F(2), 0x3C},  {KEY_F(3), 0x3D},  {KEY_F(4), 0x3E},
    {KEY_F(5), 0x3F},  {KEY_F(6), 0x40},   {KEY_F(7), 0x41},  {KEY_F(8), 0x42},  {KEY_F(9), 0x43},
    {KEY_F(10), 0x44}, {KEY_F(11), 0x85},  {KEY_F(12), 0x86},
};

// The shifted, Ctrl and Alt keys as xterm-style terminals report them: the
// key's own sequence with a modifier parameter (ESC [ 1 ; m P for Shift+F1,
// ESC [ 15 ; m ~ for F5, ESC [ 1 ; m H for Home ...), m - 1 holding Shift
// (1), Alt (2) and Ctrl (4). Each becomes the scan code a PC's BIOS gives
// for it: Alt before Ctrl before Shift when several are held, and the plain
// key's code where the PC has none of its own (Shift with a cursor key).
struct ModifiedKey {
    const char *Prefix, *Final; // ESC [ Prefix ; m Final
    uint8_t Plain, Shift, Ctrl, Alt;
};
constexpr ModifiedKey ModifiedKeys[] = {
    {"1", "P", 0x3B, 0x54, 0x5E, 0x68},  {"1", "Q", 0x3C, 0x55, 0x5F, 0x69},
    {"1", "R", 0x3D, 0x56, 0x60, 0x6A},  {"1", "S", 0x3E, 0x57, 0x61, 0x6B},
    {"15", "~", 0x3F, 0x58, 0x62, 0x6C}, {"17", "~", 0x40, 0x59, 0x63, 0x6D},
    {"18", "~", 0x41, 0x5A, 0x64, 0x6E}, {"19", "~", 0x42, 0x5B, 0x65, 0x6F},
    {"20", "~", 0x43, 0x5C, 0x66, 0x70}, {"21", "~", 0x44, 0x5D, 0x67, 0x71},
    {"23", "~", 0x85, 0x87, 0x89, 0x8B}, {"24", "~", 0x86, 0x88, 0x8A, 0x8C},
    {"1", "A", 0x48, 0x48, 0x8D, 0x98},  {"1", "B", 0x50, 0x50, 0x91, 0xA0},
    {"1", "D", 0x4B, 0x4B, 0x73, 0x9B},  {"1", "C", 0x4D, 0x4D, 0x74, 0x9D},
    {"1", "H", 0x47, 0x47, 0x77, 0x97},  {"1", "F", 0x4F, 0x4F, 0x75, 0x9F},
    {"2", "~", 0x52, 0x52, 0x92, 0xA2},  {"3", "~", 0x53, 0x53, 0x93, 0xA3},
    {"5", "~", 0x49, 0x49, 0x84, 0x99},  {"6", "~", 0x51, 0x51, 0x76, 0xA1},
};
constexpr int ModifierCount = 7; // m = 2 .. 8
constexpr int ModifiedKeyCount = int(sizeof ModifiedKeys / sizeof ModifiedKeys[0]) * ModifierCount;

uint8_t ModifiedScan(const ModifiedKey &k, int m) {
    int held = m - 1;
    if (held & 2) return k.Alt;
    if (held & 4) return k.Ctrl;
    return k.Shift;
}

// The ncurses code each modified sequence reads as, and its scan code; filled
// when curses starts (a code the terminal's entry already gives, else one of
// our own well past KEY_MAX, where the library numbers the extended keys of
// the entry).
// One table for the one terminal.
ScanOf ModifiedCodes[ModifiedKeyCount];
int ModifiedCodesKnown = 0;

void DefineModifiedKeys() {
    ModifiedCodesKnown = 0;
    int next = KEY_MAX + 1024;
    for (const ModifiedKey &k : ModifiedKeys)
        for (int m = 2; m <= 8; m++) {
            char sequence[16];
            snprintf(sequence, sizeof sequence, "\033[%s;%d%s", k.Prefix, m, k.Final);
            int code = key_defined(sequence);
            if (code <= 0) {
                while (has_key(next))
                    next++;
                code = next++;
                define_key(sequence, code);
            }
            ModifiedCodes[ModifiedCodesKnown++] = ScanOf{code, ModifiedScan(k, m)};
        }
}

// The ncurses code of a PC key, by its scan code: the first of
// ExtendedKeys that gives it.
int CodeOfScan(uint8_t scan) {
    for (const ScanOf &s : ExtendedKeys)
        if (s.Scan == scan) return s.Code;
    return 0;
}

// Turns what the library read into a PC key; false for what a PC keyboard
// has no key for.
bool ToPcKey(int kind, wint_t ch, Pc::KeyEvent &key) {
    if (kind == KEY_CODE_YES) {
        if (ch == KEY_BACKSPACE) {
            key = Pc::KeyEvent{0x08, 0x0E, false};
            return true;
        }
        if (ch == KEY_ENTER) {
            key = Pc::KeyEvent{0x0D, 0x1C, false};
            return true;
        }
        for (const ScanOf &s : ExtendedKeys)
            if (s.Code == int(ch)) {
                key = Pc::KeyEvent{0, s.Scan, false};
                return true;
            }
        for (int i = 0; i < ModifiedCodesKnown; i++)
            if (ModifiedCodes[i].Code == int(ch)) {
                key = Pc::KeyEvent{0, ModifiedCodes[i].Scan, false};
                return true;
            }
        return false;
    }
    switch (ch) {
    case 0x03: key = Pc::KeyEvent{0x03, 0x2E, true}; return true;
    case 0x7F:
    case 0x08: key = Pc::KeyEvent{0x08, 0x0E, false}; return true;
    case 0x0D: key = Pc::KeyEvent{0x0D, 0x1C, false}; return true;
    case 0x1B: key = Pc::KeyEvent{0x1B, 0x01, false}; return true;
    case 0x09: key = Pc::KeyEvent{0x09, 0x0F, false}; return true;
    default: break;
    }
    int b = Cp437::UnicodeToCp437(uint32_t(ch));
    if (b < 0) return false;
    key = Pc::KeyEvent{uint8_t(b), 0, false};
    return true;
}

struct TerminalKeyboard : Pc::KeyboardDevice {
    bool PollKey(Pc::KeyEvent &key) override {
        if (!Usable()) return false;
        if (Term.Behind)
            ShowLatest();
        else
            TakeResize();
        for (;;) {
            wint_t ch = 0;
            int kind = wget_wch(stdscr, &ch);
            if (kind == ERR) return false;
            if (ToPcKey(kind, ch, key)) return true;
        }
    }
    int InputFd() const override { return Usable() ? Term.InFd : -1; }
    void Restore() override { RestoreTerminal(); }
};

struct NoKeyboard : Pc::KeyboardDevice {
    bool PollKey(Pc::KeyEvent &) override { return false; }
};

void CloseTerminal() {
    if (Term.In) fclose(Term.In);
    if (Term.Out) fclose(Term.Out);
    if (Term.PipeIn >= 0) close(Term.PipeIn);
    if (Term.OutFd >= 0 && Term.OutFd != Term.CursesFd) close(Term.OutFd);
    Term = TerminalState{};
    RestoreLength = 0;
}

// Glyphs go out as UTF-8 whatever the locale says: the terminals a sysop
// uses today take UTF-8, and code page 437 has no other common encoding.
void UseUtf8Locale() {
    setlocale(LC_CTYPE, "");
    const char *codeset = nl_langinfo(CODESET);
    if (codeset && strcmp(codeset, "UTF-8") == 0) return;
    if (!setlocale(LC_CTYPE, "C.UTF-8")) setlocale(LC_CTYPE, "en_US.UTF-8");
}

// The terminal behind out opened afresh, non-blocking: a description of
// our own, so the flag does not reach the door's stdout or stderr on the
// same terminal.
int OpenNonBlocking(int out) {
    std::string path = "/proc/self/fd/" + std::to_string(out);
    int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const char *name = ttyname(out);
        if (name) fd = open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd >= 0 && !IsLocalTerminalDevice(fd, out)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

// From here on curses writes into a pipe of ours instead of the terminal:
// the pipe's write end takes over the descriptor number curses was started
// on (its tty modes are set by then).
bool DivertCursesOutput() {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    fcntl(pipeFds[1], F_SETPIPE_SZ, CursesPipeSize);
    if (fcntl(pipeFds[1], F_GETPIPE_SZ) < CursesPipeLeast ||
        fcntl(pipeFds[0], F_SETFL, O_NONBLOCK) != 0 ||
        dup3(pipeFds[1], Term.CursesFd, O_CLOEXEC) < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return false;
    }
    close(pipeFds[1]);
    Term.PipeIn = pipeFds[0];
    return true;
}

bool StartCurses(int in, int out) {
    Term.InFd = in;
    Term.CursesFd = out;
    Term.OutFd = OpenNonBlocking(out);
    if (Term.OutFd < 0) return false;
    Term.HaveSaved = tcgetattr(in, &Term.Saved) == 0;
    Term.In = fdopen(in, "r");
    Term.Out = fdopen(out, "w");
    if (!Term.In || !Term.Out) return false;
    const char *type = getenv("TERM");
    if (!type || !*type) return false;
    UseUtf8Locale();
    struct sigaction sa = {};
    sa.sa_handler = OnResize;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, nullptr);
    // Curses reads the terminal's modes here and writes nothing yet.
    Term.Screen = newterm(type, Term.Out, Term.In);
    if (!Term.Screen) return false;
    // From here on a signal finds the tty settings to put back.
    Term.Open = true;
    raw();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    // The tty modes are set (curses sets them on the descriptor it writes
    // to); from here on curses writes only into the pipe, its first bytes
    // (the keypad's and the meta key's strings) included.
    if (!DivertCursesOutput()) {
        RestoreTerminal();
        delscreen(Term.Screen);
        Term.Screen = nullptr;
        return false;
    }
    const char *cup = tigetstr(const_cast<char *>("cup"));
    if (!cup || cup == reinterpret_cast<const char *>(-1)) {
        // A terminal that cannot place the cursor cannot show the screen.
        RestoreTerminal();
        delscreen(Term.Screen);
        Term.Screen = nullptr;
        return false;
    }
    keypad(stdscr, TRUE);
    meta(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    set_escdelay(50);
    // The sequences terminals send whatever their terminfo entry says, added
    // where the entry has nothing for them.
    for (const KeySequence &s : TerminalKeySequences)
        if (key_defined(s.Bytes) == 0) define_key(s.Bytes, CodeOfScan(s.Scan));
    DefineModifiedKeys();
    SetUpColours();
    SetUpTitle(type);
    FollowSize();
    SendPending();
    return true;
}
} // namespace

void OpenHostTerminal(Pc::Machine &m, int in, int out) {
    m.Display.reset();
    m.Keyboard = std::make_unique<NoKeyboard>();
    if (in < 0 || out < 0) return;
    if (!StartCurses(in, out)) {
        if (!Term.In && in >= 0) close(in);
        if (!Term.Out && out >= 0) close(out);
        CloseTerminal();
        Pc::WriteStopLine(std::string("brimlet: the terminal (TERM=") +
                          (getenv("TERM") ? getenv("TERM") : "") +
                          ") cannot show the local screen");
        return;
    }
    m.Display = std::make_unique<TerminalDisplay>();
    m.Keyboard = std::make_unique<TerminalKeyboard>();
}

void OpenHostTerminal(Pc::Machine &m, bool stdoutTakenByPort) {
    int in = -1, out = -1;
    std::string error;
    if (stdoutTakenByPort) {
        NoteCallerLine(STDIN_FILENO);
        NoteCallerLine(STDOUT_FILENO);
    }
    NoteCallerKnown();
    ChooseLocalTerminal("auto", in, out, error);
    OpenHostTerminal(m, in, out);
}

} // namespace Platform::Host
