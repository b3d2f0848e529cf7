// The local terminal emulator: a byte-level state machine that interprets the
// door's output stream (plain text, ANSI CSI sequences with SGR colours, the
// AVATAR ^Y and ^V commands, ANSI music) onto the console's text window.
//
// All positions are window-relative, 1-based and 8-bit; sums wrap modulo 256.
// A target outside the window is never clamped: the console's MoveCursor
// ignores it, so the cursor stays. Rectangles are handed to the screen
// primitives, which clip their far corner to the window, so nothing here ever
// reaches a row outside the window (the status bar).
#include "emu/ansi_emu.h"
#include "music/music_play.h"
#include "platform/pc/console.h"
#include "screen/screen_io.h"
#include <array>
#include <cstring>

namespace AnsiEmu {

using Platform::Dos::ShortStr;

// The emulator's parser state: kept between calls, so a sequence may arrive
// split over any number of them, at namespace scope as each module keeps its state.
EmuState Emu;

namespace {

// A fixed set of byte values, one flag per value.
struct ByteSet {
    bool Has[256];
    constexpr bool Contains(uint8_t b) const { return Has[b]; }
};

constexpr ByteSet MakeByteSet(const char *members, bool withDigits, bool withSpace) {
    ByteSet s{};
    for (const char *p = members; *p; p++)
        s.Has[uint8_t(*p)] = true;
    if (withDigits)
        for (char c = '0'; c <= '9'; c++)
            s.Has[uint8_t(c)] = true;
    if (withSpace) s.Has[uint8_t(' ')] = true;
    return s;
}

constexpr uint8_t Esc = 0x1B;
constexpr uint8_t Tab = 0x09;
constexpr uint8_t FormFeed = 0x0C;
constexpr uint8_t CtrlN = 0x0E;
constexpr uint8_t CtrlV = 0x16;
constexpr uint8_t CtrlY = 0x19;
constexpr uint8_t Cr = 0x0D;
constexpr uint8_t Lf = 0x0A;

// The final bytes of the CSI commands (ESC [ parameters final), by their
// usual mnemonics. docs/sequences.md says what each does here.
namespace Csi {
constexpr char Separator = ';'; // between parameters
constexpr char ICH = '@';       // insert characters
constexpr char CUU = 'A';       // cursor up
constexpr char CUD = 'B';       // cursor down
constexpr char CUF = 'C';       // cursor forward
constexpr char CUB = 'D';       // cursor back
constexpr char CUP = 'H';       // cursor position
constexpr char ED = 'J';        // erase in display
constexpr char EL = 'K';        // erase in line
constexpr char IL = 'L';        // insert lines
constexpr char DL = 'M';        // delete lines; ESC[M and ESC[0M start ANSI music
constexpr char DCH = 'P';       // delete characters
constexpr char HVP = 'f';       // horizontal and vertical position, as CUP
constexpr char SGR = 'm';       // select graphic rendition (colours)
constexpr char SCP = 's';       // save cursor position
constexpr char RCP = 'u';       // restore cursor position
constexpr char Finals[] = {Separator, ICH, CUU, CUD, CUF, CUB, CUP, ED,  EL,
                           IL,        DL,  DCH, HVP, SGR, SCP, RCP, '\0'};
} // namespace Csi

// The SGR codes this screen knows.
namespace Sgr {
constexpr uint8_t Reset = 0;
constexpr uint8_t Bold = 1;      // bright foreground
constexpr uint8_t Underline = 4; // shown as a blue foreground
constexpr uint8_t Blink = 5;
constexpr uint8_t Reverse = 7; // foreground and background exchanged, once
constexpr uint8_t Conceal = 8; // black on black
constexpr uint8_t FirstForeground = 30, LastForeground = 37;
constexpr uint8_t FirstBackground = 40, LastBackground = 47;
} // namespace Sgr

// The AVATAR commands after ^V, by name.
namespace Avt {
constexpr uint8_t SetAttribute = 0x01;   // ^V^A attr
constexpr uint8_t BlinkOn = 0x02;        // ^V^B
constexpr uint8_t CursorUp = 0x03;       // ^V^C
constexpr uint8_t CursorDown = 0x04;     // ^V^D
constexpr uint8_t CursorRight = 0x05;    // ^V^E
constexpr uint8_t CursorLeft = 0x06;     // ^V^F
constexpr uint8_t ClearToEol = 0x07;     // ^V^G
constexpr uint8_t Position = 0x08;       // ^V^H row col
constexpr uint8_t InsertOn = 0x09;       // ^V^I
constexpr uint8_t ScrollAreaUp = 0x0A;   // ^V^J lines top left bottom right
constexpr uint8_t ScrollAreaDown = 0x0B; // ^V^K lines top left bottom right
constexpr uint8_t ClearArea = 0x0C;      // ^V^L attr lines columns
constexpr uint8_t FillArea = 0x0D;       // ^V^M attr char lines columns
constexpr uint8_t DeleteChar = 0x0E;     // ^V^N
constexpr uint8_t RepeatPattern = 0x19;  // ^V^Y length pattern count
} // namespace Avt

// The bytes that end or continue a CSI sequence.
constexpr ByteSet CsiFinalSet = MakeByteSet(Csi::Finals, false, false);
// The bytes that are not simply printed in state Text: HT, FF, ^V, ^Y, ESC.
constexpr ByteSet TextControls = MakeByteSet("\x09\x0c\x16\x19\x1b", false, false);
// The bytes that end a run of glyphs in state Text, as bits (1 << b): those
// above (the console adds its own controls, BEL, BS, LF and CR).
constexpr uint32_t RunStops = 1u << Tab | 1u << FormFeed | 1u << CtrlV | 1u << CtrlY | 1u << Esc;
// The bytes collected as music text, tested after upper-casing.
constexpr ByteSet MusicAlphabet = MakeByteSet("#+-.<>ABCDEFGLNOPST", true, true);

constexpr uint8_t StartAttr = 0x03; // cyan on black
constexpr uint8_t CsiParamLimit = 10;
constexpr uint8_t AvtParamLimit = 200;
constexpr uint8_t MusicPiece = 121; // the longest piece handed to the player

// AVATAR multi-byte commands, by AvtKind.
enum AvtKindNo : uint16_t {
    AvtScrollUp = 1,
    AvtScrollDown = 2,
    AvtClearArea = 3,
    AvtFillArea = 4,
    AvtPatternLength = 5,
    AvtPattern = 6,
    // A ^V^Y pattern too long for Params (length byte 198 or more): its bytes
    // are counted off, in two stretches because up to 257 of them follow the
    // length byte, and nothing is drawn. The stream stays in step with what a
    // terminal would take as the command.
    AvtLongPattern = 7,
    AvtLongPatternEnd = 8,
};
// The longest length byte whose pattern and count fit Params: the pattern
// fills Params[2] to Params[N + 2], the count lands at Params[N + 3] <= 200.
constexpr uint8_t LongestPatternLength = 197;

inline uint8_t Col() {
    return Platform::Pc::CursorCol();
}
inline uint8_t Row() {
    return Platform::Pc::CursorRow();
}
inline void MoveTo(unsigned col, unsigned row) {
    Platform::Pc::MoveCursor(uint8_t(col), uint8_t(row));
}

// Parameter 1 of a CSI command where 0 (or none) counts as 1.
inline uint8_t CountParam() {
    return Emu.Params[1] == 0 ? 1 : Emu.Params[1];
}

void PlayCollectedMusic() {
    MusicPlay::PlayMusic(Emu.MusicBuf);
    Emu.MusicBuf.Length = 0;
}

// Kept out of line so that printing without insert mode needs no stack frame.
[[gnu::noinline]] void InsertShift(uint8_t b) {
    ScreenIO::InsertChar(Col(), Row(), b);
}

// One byte through the console's text output, shifted in first in insert mode.
void PrintByte(uint8_t b) {
    if (Emu.InsertMode) InsertShift(b);
    Platform::Pc::WriteByte(b);
}

void FormFeedReset() {
    Emu.State = Text;
    Emu.EmuAttr = StartAttr;
    Platform::Pc::CurrentAttr = StartAttr;
    Platform::Pc::ClearWindow();
    Emu.InsertMode = false;
}

// ESC [: a CSI sequence starts with its parameters at 0.
inline void StartCsi() {
    Emu.State = CsiParams;
    Emu.ParamCount = 1;
    std::memset(Emu.Params + 1, 0, CsiParamLimit);
}

void CsiDigit(uint8_t digit) {
    uint8_t &p = Emu.Params[Emu.ParamCount];
    p = uint8_t(p * 10 + (digit - '0'));
}

// ANSI colour order to PC colour order: bits 0 and 2 exchange.
constexpr uint8_t PcColour(uint8_t ansi) {
    return uint8_t((ansi & 2) | ((ansi & 1) << 2) | ((ansi & 4) >> 2));
}

// What each SGR code does to the attribute: the bits it keeps and the bits it
// sets. Codes this screen does not know keep everything (the last entry
// stands for every code from 48 up). Reverse is no such change and has its
// own step.
struct SgrStep {
    uint8_t Keep, Set;
};
constexpr uint8_t SgrCodes = 48;
constexpr auto SgrSteps = [] {
    std::array<SgrStep, SgrCodes + 1> t{};
    for (auto &e : t)
        e = {0xFF, 0x00};
    t[Sgr::Reset] = {0x00, 0x07};
    t[Sgr::Bold] = {0xFF, 0x08};
    t[Sgr::Underline] = {uint8_t(~0x07), 0x01};
    t[Sgr::Blink] = {0xFF, 0x80};
    t[Sgr::Conceal] = {0x88, 0x00};
    for (uint8_t c = 0; c <= Sgr::LastForeground - Sgr::FirstForeground; c++)
        t[Sgr::FirstForeground + c] = {uint8_t(~0x07), PcColour(c)};
    for (uint8_t c = 0; c <= Sgr::LastBackground - Sgr::FirstBackground; c++)
        t[Sgr::FirstBackground + c] = {uint8_t(~0x70), uint8_t(PcColour(c) << 4)};
    return t;
}();

// One SGR code onto the emulator's attribute; codes it does not know change
// nothing. A table step rather than a test per code: the codes of a colour
// stream follow no pattern a branch could learn.
inline uint8_t SgrApplied(uint8_t a, uint8_t code) {
    if (code == Sgr::Reverse) {
        uint8_t fg = a & 0x07, bg = (a >> 4) & 0x07;
        return uint8_t((a & 0x88) | (fg << 4) | bg);
    }
    const SgrStep &step = SgrSteps[code < SgrCodes ? code : SgrCodes];
    return uint8_t((a & step.Keep) | step.Set);
}

// SGR (ESC[...m): every parameter in turn, then the console draws in the result.
inline void SelectGraphicRendition() {
    for (unsigned i = 1; i <= Emu.ParamCount; i++)
        Emu.EmuAttr = SgrApplied(Emu.EmuAttr, Emu.Params[i]);
    Platform::Pc::CurrentAttr = Emu.EmuAttr;
}

// ED, erase in display (ESC[nJ), by parameter 1 with no default.
void EraseInScreen() {
    uint8_t col = Col(), row = Row();
    switch (Emu.Params[1]) {
    case 0:
        Platform::Pc::ClearToLineEnd();
        ScreenIO::FillArea(1, uint8_t(row + 1), ScreenIO::ScreenColumns, ScreenIO::ScreenRows, ' ');
        break;
    case 1:
        ScreenIO::FillArea(1, 1, ScreenIO::ScreenColumns, uint8_t(row - 1), ' ');
        ScreenIO::FillArea(1, row, uint8_t(col - 1), row, ' ');
        break;
    case 2:
        Platform::Pc::CurrentAttr = Emu.EmuAttr;
        Platform::Pc::ClearWindow();
        break;
    default: break;
    }
}

// EL, erase in line (ESC[nK), by parameter 1 with no default.
void EraseInLine() {
    uint8_t col = Col(), row = Row();
    switch (Emu.Params[1]) {
    case 0: Platform::Pc::ClearToLineEnd(); break;
    case 1: ScreenIO::FillArea(1, row, uint8_t(col - 1), row, ' '); break;
    case 2: ScreenIO::FillArea(1, row, ScreenIO::ScreenColumns, row, ' '); break;
    default: break;
    }
}

// ";": the next parameter; after the tenth the digits keep adding to it.
inline void CsiSeparator() {
    if (Emu.ParamCount < CsiParamLimit) Emu.ParamCount++;
}

// The CSI commands but the cursor's moves, saves and restores.
[[gnu::noinline]] void CsiOther(uint8_t b) {
    switch (b) {
    case Csi::CUP:
    case Csi::HVP: {
        uint8_t row = Emu.Params[1] == 0 ? 1 : Emu.Params[1];
        uint8_t col = Emu.Params[2] == 0 ? 1 : Emu.Params[2];
        MoveTo(col, row);
        break;
    }
    case Csi::ED: EraseInScreen(); break;
    case Csi::EL: EraseInLine(); break;
    case Csi::IL:
        ScreenIO::ScrollDown(1, Row(), ScreenIO::ScreenColumns, ScreenIO::ScreenRows, CountParam());
        break;
    case Csi::DL:
        // ESC[M and ESC[0M are the ANSI music introducer, not a line delete.
        if (Emu.ParamCount == 1 && Emu.Params[1] == 0) {
            Emu.MusicBuf.Length = 0;
            Emu.State = MusicStart;
        } else {
            ScreenIO::ScrollUp(1, uint8_t(Row() + 1), ScreenIO::ScreenColumns, ScreenIO::ScreenRows,
                               CountParam());
        }
        break;
    case Csi::DCH: {
        uint8_t n = CountParam(), col = Col(), row = Row();
        for (unsigned i = 0; i < n; i++)
            ScreenIO::DeleteChar(col, row);
        break;
    }
    case Csi::ICH: {
        uint8_t n = CountParam(), col = Col(), row = Row();
        for (unsigned i = 0; i < n; i++)
            ScreenIO::InsertChar(col, row, ' ');
        break;
    }
    case Csi::SGR: SelectGraphicRendition(); break;
    default: break;
    }
}

[[gnu::always_inline]] inline void CsiFinal(uint8_t b) {
    if (b == Csi::Separator) {
        CsiSeparator();
        return;
    }
    Emu.State = Text;
    // Compares rather than a jump table: a table's entry must be read
    // before the jump is known.
    if (b == Csi::CUF) {
        MoveTo(uint8_t(Col() + CountParam()), Row());
    } else if (b == Csi::CUB) {
        uint8_t n = CountParam(), col = Col();
        if (n < col) MoveTo(col - n, Row());
    } else if (b == Csi::CUU) {
        uint8_t n = CountParam(), row = Row();
        if (n < row) MoveTo(Col(), row - n);
    } else if (b == Csi::CUD) {
        MoveTo(Col(), uint8_t(Row() + CountParam()));
    } else if (b == Csi::SCP) {
        Emu.SavedCol = Col();
        Emu.SavedRow = Row();
    } else if (b == Csi::RCP) {
        MoveTo(Emu.SavedCol, Emu.SavedRow);
    } else {
        CsiOther(b);
    }
}

void MusicByte(uint8_t c) {
    if (c == Esc) {
        Emu.State = Escape;
    } else if (c == CtrlN) {
        Emu.State = Text;
    } else if (c == Cr) {
        if (!Emu.MusicBuf.Empty()) PlayCollectedMusic();
    } else if (c == Lf) {
        // ignored
    } else if (MusicAlphabet.Contains(c)) {
        if (Emu.MusicBuf.Length >= MusicPiece) PlayCollectedMusic();
        Emu.MusicBuf.Append(c);
    } else {
        Emu.State = Text;
    }
    if (Emu.State != MusicStart && Emu.State != Music && !Emu.MusicBuf.Empty())
        PlayCollectedMusic();
}

// The start of a multi-byte AVATAR command: its bytes go to Params from 1 on.
void StartAvtParams(uint16_t kind, uint8_t left) {
    Emu.State = AvtParams;
    Emu.ParamCount = 1;
    Emu.AvtKind = kind;
    Emu.AvtLeft = left;
}

void AvtCommandByte(uint8_t b) {
    // Every command but insert mode on, repeat pattern and an ignored byte
    // ends insert mode; ^V^A and ^V^H do so on their last byte.
    switch (b) {
    case Avt::SetAttribute: Emu.State = AvtAttr; return;
    case Avt::BlinkOn:
        Emu.EmuAttr |= 0x80;
        Platform::Pc::CurrentAttr = Emu.EmuAttr;
        break;
    case Avt::CursorUp: {
        uint8_t row = Row();
        if (row > 1) MoveTo(Col(), row - 1);
        break;
    }
    case Avt::CursorDown: MoveTo(Col(), uint8_t(Row() + 1)); break;
    case Avt::CursorRight: MoveTo(uint8_t(Col() + 1), Row()); break;
    case Avt::CursorLeft: {
        uint8_t col = Col();
        if (col > 1) MoveTo(col - 1, Row());
        break;
    }
    case Avt::ClearToEol: Platform::Pc::ClearToLineEnd(); break;
    case Avt::Position: Emu.State = AvtRow; return;
    case Avt::InsertOn:
        Emu.InsertMode = true;
        Emu.State = Text;
        return;
    case Avt::ScrollAreaUp: StartAvtParams(AvtScrollUp, 5); break;
    case Avt::ScrollAreaDown: StartAvtParams(AvtScrollDown, 5); break;
    case Avt::ClearArea: StartAvtParams(AvtClearArea, 3); break;
    case Avt::FillArea: StartAvtParams(AvtFillArea, 4); break;
    case Avt::DeleteChar: ScreenIO::DeleteChar(Col(), Row()); break;
    case Avt::RepeatPattern: StartAvtParams(AvtPatternLength, 1); return;
    default: return; // dropped; the next byte is again a command byte
    }
    Emu.InsertMode = false;
    if (Emu.State == AvtCommand) Emu.State = Text;
}

// The pattern of a ^V^Y command, Params[2] to Params[N + 2], count times
// through the console's text output (no insert shift, no interpretation).
void WritePattern(uint8_t count) {
    uint8_t last = uint8_t(Emu.Params[1] + 2);
    Emu.PatternRepeats = count;
    while (Emu.PatternRepeats > 0) {
        for (unsigned i = 2; i <= last; i++)
            Platform::Pc::WriteByte(Emu.Params[i]);
        Emu.PatternRepeats--;
    }
}

void AvtParamByte(uint8_t b) {
    Emu.Params[Emu.ParamCount] = b;
    if (Emu.ParamCount < AvtParamLimit) Emu.ParamCount++;
    Emu.AvtLeft--;
    if (Emu.AvtLeft > 0) return;
    const uint8_t *p = Emu.Params;
    switch (Emu.AvtKind) {
    case AvtScrollUp: ScreenIO::ScrollUp(p[3], p[2], p[5], p[4], p[1]); break;
    case AvtScrollDown: ScreenIO::ScrollDown(p[3], p[2], p[5], p[4], p[1]); break;
    case AvtClearArea: {
        uint8_t col = Col(), row = Row();
        Platform::Pc::CurrentAttr = p[1];
        ScreenIO::FillArea(col, row, uint8_t(col + p[3]), uint8_t(row + p[2]), ' ');
        break;
    }
    case AvtFillArea: {
        uint8_t col = Col(), row = Row();
        Platform::Pc::CurrentAttr = p[1];
        ScreenIO::FillArea(col, row, uint8_t(col + p[4]), uint8_t(row + p[3]), p[2]);
        break;
    }
    case AvtPatternLength:
        if (p[1] <= LongestPatternLength) {
            Emu.AvtKind = AvtPattern;
            Emu.AvtLeft = uint8_t(p[1] + 2);
        } else {
            // N + 2 bytes follow; all but the last two in the first stretch.
            Emu.AvtKind = AvtLongPattern;
            Emu.AvtLeft = p[1];
        }
        return;
    case AvtPattern: WritePattern(b); break; // b, the count, is Params[ParamCount - 1]
    case AvtLongPattern:
        Emu.AvtKind = AvtLongPatternEnd;
        Emu.AvtLeft = 2;
        return;
    case AvtLongPatternEnd: break;
    default: break;
    }
    Emu.State = Text;
}

void TextByte(uint8_t b) {
    switch (b) {
    case Tab: { // HT: tab stops at columns 8, 16, ..., 72
        uint8_t col = Col();
        if (col >= 72)
            Platform::Pc::WriteNewLine();
        else
            MoveTo((col / 8 + 1) * 8, Row());
        break;
    }
    case Esc: Emu.State = Escape; break;
    case FormFeed: FormFeedReset(); break;
    case CtrlY: Emu.State = RepeatChar; break;
    case CtrlV: Emu.State = AvtCommand; break;
    default: PrintByte(b); break;
    }
}

void EscapeByte(uint8_t b) {
    switch (b) {
    case Esc: PrintByte(Esc); break;
    case '[': StartCsi(); break;
    case FormFeed: FormFeedReset(); break;
    case CtrlY:
        PrintByte(Esc);
        Emu.State = RepeatChar;
        break;
    case CtrlV:
        PrintByte(Esc);
        Emu.State = AvtCommand;
        break;
    default:
        PrintByte(Esc);
        PrintByte(b);
        Emu.State = Text;
        break;
    }
}

void CsiByte(uint8_t b) {
    if (b == Esc) {
        PrintByte(Esc);
        PrintByte('[');
        Emu.State = Escape;
    } else if (b >= '0' && b <= '9') {
        CsiDigit(b);
    } else if (CsiFinalSet.Contains(b)) {
        CsiFinal(b);
    } else {
        Emu.State = Text;
    }
}

[[gnu::noinline]] void StateByte(uint8_t b) {
    switch (Emu.State) {
    case Text: TextByte(b); break;
    case Escape: EscapeByte(b); break;
    case CsiParams: CsiByte(b); break;
    case RepeatChar: // ^Y char count
        Emu.Params[1] = b;
        Emu.State = RepeatCount;
        break;
    case RepeatCount:
        Emu.State = Text;
        for (unsigned i = 0; i < b; i++)
            PrintByte(Emu.Params[1]);
        break;
    case AvtCommand: AvtCommandByte(b); break;
    case AvtAttr: // the attribute of ^V^A
        Emu.EmuAttr = b;
        Platform::Pc::CurrentAttr = b;
        Emu.InsertMode = false;
        Emu.State = Text;
        break;
    case AvtRow: // the row, then the column, of ^V^H
        Emu.Params[1] = b;
        Emu.State = AvtCol;
        break;
    case AvtCol:
        Emu.InsertMode = false;
        Emu.State = Text;
        MoveTo(b, Emu.Params[1]);
        break;
    case AvtParams: AvtParamByte(b); break;
    case MusicStart:
        Emu.State = Music;
        if (b != 'F' && b != 'B') MusicByte(Platform::Dos::UpCase(b));
        break;
    case Music: MusicByte(Platform::Dos::UpCase(b)); break;
    default:
        // Not a state of the machine (only a stray write to the record could
        // put it here): start over as text.
        Emu.State = Text;
        break;
    }
}

} // namespace

void EmuReset() {
    Emu.SavedCol = 0;
    Emu.SavedRow = 0;
    Emu.State = Text;
    Emu.EmuAttr = StartAttr;
    Platform::Pc::CurrentAttr = StartAttr;
    Emu.InsertMode = false;
}

void EmuChar(uint8_t b) {
    // The commonest bytes first, without the full dispatch: plain text, the
    // start of a CSI sequence, its digits and separators, and the colour
    // command that ends most sequences.
    switch (Emu.State) {
    case Text:
        if (!TextControls.Contains(b)) {
            PrintByte(b);
            return;
        }
        if (b == Esc) {
            Emu.State = Escape;
            return;
        }
        break;
    case Escape:
        if (b == '[') {
            StartCsi();
            return;
        }
        break;
    case CsiParams:
        if (uint8_t(b - '0') <= 9) {
            CsiDigit(b);
            return;
        }
        if (b == Csi::Separator) {
            CsiSeparator();
            return;
        }
        if (b == Csi::SGR) {
            Emu.State = Text;
            SelectGraphicRendition();
            return;
        }
        break;
    default: break;
    }
    StateByte(b);
}

namespace {

// Digits and separators of a CSI sequence from p on, with the parameter being
// built kept in a register: as CsiDigit and CsiSeparator on each. Returns the
// first other byte (or end).
const uint8_t *CsiParamRun(const uint8_t *p, const uint8_t *end) {
    unsigned count = Emu.ParamCount;
    uint8_t value = Emu.Params[count];
    for (; p < end; p++) {
        uint8_t b = *p;
        if (uint8_t(b - '0') <= 9) {
            value = uint8_t(value * 10 + (b - '0'));
        } else if (b == Csi::Separator) {
            Emu.Params[count] = value;
            if (count < CsiParamLimit) count++;
            value = Emu.Params[count];
        } else {
            break;
        }
    }
    Emu.Params[count] = value;
    Emu.ParamCount = uint8_t(count);
    return p;
}

} // namespace

// Flattened: the console's cursor calls that the commands make (MoveCursor,
// CursorCol, CursorRow) and EmuChar's fast path are inlined into the loop.
[[gnu::flatten]] void EmuWrite(const uint8_t *data, size_t size) {
    const uint8_t *p = data, *end = data + size;
    while (p < end) {
        switch (Emu.State) {
        case Text: goto text;
        case CsiParams: {
            // A sequence begun in an earlier block.
            p = CsiParamRun(p, end);
            if (p == end) return;
            uint8_t b = *p;
            if (b == Csi::SGR || CsiFinalSet.Contains(b)) {
                p++;
                CsiFinal(b);
                continue;
            }
            break;
        }
        default: break;
        }
        EmuChar(*p++);
        continue;

    text:
        // A run of glyphs straight into text memory, as far as the console
        // takes it; the byte it stops at goes through EmuChar unless it
        // starts a CSI sequence.
        // A sequence straight after another needs no look at the cursor.
        if (*p != Esc && !Emu.InsertMode) {
            p = Platform::Pc::WriteGlyphs(p, end, RunStops);
            if (p == end) return;
        }
        if (*p != Esc || end - p < 2 || p[1] != '[') {
            EmuChar(*p++);
            continue;
        }
        p += 2;
        StartCsi();
        {
            // The parameters with the one being built in a register (as
            // CsiDigit and CsiSeparator), and the colour they would make
            // applied as each is closed, so that SGR needs no second pass.
            unsigned count = 1;
            uint8_t value = 0, attr = Emu.EmuAttr, b;
            for (;; p++) {
                if (p == end) {
                    Emu.Params[count] = value;
                    Emu.ParamCount = uint8_t(count);
                    return;
                }
                b = *p;
                if (uint8_t(b - '0') <= 9) {
                    value = uint8_t(value * 10 + (b - '0'));
                } else if (b == Csi::Separator) {
                    Emu.Params[count] = value;
                    // After the tenth the digits keep adding to it.
                    if (count < CsiParamLimit) {
                        attr = SgrApplied(attr, value);
                        count++;
                        value = 0;
                    }
                } else {
                    break;
                }
            }
            Emu.Params[count] = value;
            Emu.ParamCount = uint8_t(count);
            if (b == Csi::SGR) {
                p++;
                Emu.State = Text;
                Emu.EmuAttr = SgrApplied(attr, value);
                Platform::Pc::CurrentAttr = Emu.EmuAttr;
                if (p == end) return;
                goto text;
            }
            if (b == Csi::CUP) {
                p++;
                Emu.State = Text;
                MoveTo(Emu.Params[2] == 0 ? 1 : Emu.Params[2],
                       Emu.Params[1] == 0 ? 1 : Emu.Params[1]);
                if (p == end) return;
                goto text;
            }
            if (CsiFinalSet.Contains(b)) {
                p++;
                CsiFinal(b);
            }
        }
    }
}

void EmuString(const ShortStr &s) {
    EmuWrite(s.Bytes, s.Length);
}

ShortStr ColourDigit(uint8_t c) {
    static constexpr char Digits[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
    ShortStr s;
    s.Append(uint8_t(Digits[c % 8]));
    return s;
}

ShortStr BuildColourSequence(uint8_t fg, uint8_t bg) {
    using namespace std::string_view_literals;
    ShortStr s;
    s.Append(Esc);
    s.Append("[0;"sv);
    if (fg > 7) {
        s.Append("1;"sv);
        fg = uint8_t(fg - 8);
    }
    if (bg > 7) {
        s.Append("5;"sv);
        bg = uint8_t(bg - 8);
    }
    s.Append(uint8_t('3'));
    s.Append(ColourDigit(fg));
    s.Append(";4"sv);
    s.Append(ColourDigit(bg));
    s.Append(uint8_t('m'));
    return s;
}

} // namespace AnsiEmu
