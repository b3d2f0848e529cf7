// The bulletins: the wall outside the door, for a BBS's logon display and a
// web site, written into the folder brimlet.cfg names after every change.
//
// The panel is the door's who-wrote-what view, rows 9-20 of its screen (below
// the banner): the ten newest one-liners in the door's colours with their
// authors (and the board of an echomail entry), the long rule. It is built
// once as a grid of cells and written as brimlet.ans (ANSI colours, CP437,
// a SAUCE record), brimlet.asc (plain CP437), brimlet.txt (UTF-8) and
// brimlet.html (one page: the one-liners as a list, in the CP437 glyphs). brimlet.json holds all
// twenty entries, newest first. No byte of a field reaches any of them as a
// control byte or as markup: control bytes become "?" in the CP437 files and
// their glyphs in the Unicode ones, and HTML and JSON text is escaped.
#include "echomail/echomail.h"
#include "platform/cp437/cp437.h"
#include "platform/dos/dosfile.h"
#include "platform/pc/clock.h"
#include "wall/keeping.h"
#include "wall/panel_texts.h"
#include "wall/wall_main.h"
#include <string>

namespace WallMain {

namespace {

constexpr int PanelRows = 12; // rows 9-20 of the door's screen
constexpr int PanelColumns = 80;
constexpr int UsedColumns = 79; // the door never writes column 80 here
constexpr uint8_t TextColour = 11, AuthorColour = 7, RuleColour = 3, BoardColour = 3;

struct Cell {
    uint8_t Char = ' ', Attr = 7;
};
// The panel as a grid of cells: built for each writing of the bulletins and
// handed to each file's writer.
struct Panel {
    Cell Cells[PanelRows][PanelColumns];
};

void PutText(Panel &panel, int screenRow, int col, const ShortStr &text, uint8_t attr) {
    for (int i = 1; i <= text.Length && col + i - 1 <= UsedColumns; i++) {
        Cell &c = panel.Cells[screenRow - 9][col + i - 2];
        c.Char = text.At(i);
        c.Attr = attr;
    }
}

// The door's who-wrote-what view of the wall (ShowWall, then ShowAuthors).
Panel BuildPanel(const ShortStr (&lines)[41]) {
    Panel panel;
    for (int row = 9; row <= 18; row++) {
        int n = row - 8;
        PutText(panel, row, 3, lines[2 * n], TextColour);
        const ShortStr &author = lines[2 * n - 1];
        ShortStr shown = ShortStr(" < ") + author;
        PutText(panel, row, 56, shown, AuthorColour);
        ShortStr board = EchoMail::EntrySystem(author, lines[2 * n]);
        int room = 20 - author.Length - 1;
        if (!board.Empty() && room >= 3) {
            if (board.Length > room) board.Length = uint8_t(room);
            PutText(panel, row, 56 + shown.Length, ShortStr("@") + board, BoardColour);
        }
    }
    PutText(panel, 20, 1, LongRule(), RuleColour);
    return panel;
}

// A byte of the panel in a CP437 file: a control byte would act on the
// reader's terminal, so it shows as "?". (The Unicode files show its glyph.)
char Cp437Byte(uint8_t b) {
    return b < 32 || b == 127 ? '?' : char(b);
}

// The last column of a row that shows anything (0: none).
int RowLength(const Panel &panel, int r) {
    int last = 0;
    for (int c = 0; c < PanelColumns; c++)
        if (panel.Cells[r][c].Char != ' ') last = c + 1;
    return last;
}

std::string Utf8Of(uint8_t b) {
    char utf8[4];
    return std::string(utf8, size_t(Platform::Cp437::Cp437ToUtf8(b, utf8)));
}

std::string Sgr(uint8_t attr) {
    static const char *const Ansi = "04261537"; // PC colour to ANSI colour
    std::string s = "\x1b[0;";
    if (attr & 8) s += "1;";
    s += "3";
    s += Ansi[attr & 7];
    s += ";4";
    s += Ansi[(attr >> 4) & 7];
    s += "m";
    return s;
}

void PutLittle(std::string &s, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        s += char((v >> (8 * i)) & 0xFF);
}

void PutField(std::string &s, const std::string &text, size_t width) {
    std::string f = text.substr(0, width);
    f.resize(width, ' ');
    s += f;
}

// The SAUCE record a BBS and an ANSI viewer read: title, date, size, an
// 80-column character file of ANSI type with its number of lines, behind the
// end-of-file mark (Ctrl-Z) where DOS readers and BBSes stop. A terminal
// that is shown the whole file (cat) passes over the mark, so the record is
// wrapped in an operating system command string (ESC ] ... ESC \) that names
// no command, which terminals of today take whole and show nothing of: its
// opening after the mark (a Ctrl-Z would cancel it), its close in the last
// two bytes, which pad the font's name after its terminating NUL. The record itself is the format's
// 128 bytes, the size it gives that of the text before the mark.
std::string Sauce(uint32_t fileSize) {
    Platform::Pc::DateAndTime now = Platform::Pc::GetDateAndTime();
    char date[16];
    snprintf(date, sizeof date, "%04u%02u%02u", unsigned(now.Year) % 10000u,
             unsigned(now.Month) % 100u, unsigned(now.Day) % 100u);
    std::string s = "\x1a\x1b]"; // the end of the text, and the start of the string
    s += "SAUCE00";
    PutField(s, "Brimlet one-liners", 35);
    PutField(s, "", 20); // author
    PutField(s, "", 20); // group
    s += std::string(date, 8);
    PutLittle(s, fileSize, 4);
    s += char(1); // data type: character
    s += char(1); // file type: ANSI
    PutLittle(s, PanelColumns, 2);
    PutLittle(s, PanelRows, 2);
    PutLittle(s, 0, 2);
    PutLittle(s, 0, 2);
    s += char(0); // no comments
    s += char(0); // flags: blink as blink, no letter spacing or aspect given
    s += std::string("IBM VGA") + std::string(13, '\0'); // the font, NUL-padded
    return s + "\x1b\\";                                 // the end of the string
}

std::string AnsBulletin(const Panel &panel) {
    std::string s = "\x1b[0m";
    for (int r = 0; r < PanelRows; r++) {
        int attr = -1;
        for (int c = 0; c < RowLength(panel, r); c++) {
            const Cell &cell = panel.Cells[r][c];
            if (cell.Attr != attr) s += Sgr(cell.Attr);
            attr = cell.Attr;
            s += Cp437Byte(cell.Char);
        }
        s += "\x1b[0m\r\n";
    }
    // Inside the string, bytes that a terminal takes as its end (BEL, CAN,
    // SUB, ESC, the 8-bit ST) must not stand in the record's binary size: a
    // carriage return at the start of the next line, which changes nothing
    // shown, makes the size another.
    auto unsafe = [](uint32_t size) {
        for (int i = 0; i < 4; i++) {
            uint8_t b = uint8_t(size >> (8 * i));
            if (b == 0x07 || b == 0x18 || b == 0x1A || b == 0x1B || b == 0x9C) return true;
        }
        return false;
    };
    while (unsafe(uint32_t(s.size())))
        s += '\r';
    return s + Sauce(uint32_t(s.size()));
}

std::string PlainBulletin(const Panel &panel, bool utf8) {
    std::string s;
    for (int r = 0; r < PanelRows; r++) {
        for (int c = 0; c < RowLength(panel, r); c++) {
            uint8_t b = panel.Cells[r][c].Char;
            s += utf8 ? Utf8Of(b) : std::string(1, Cp437Byte(b));
        }
        s += utf8 ? "\n" : "\r\n";
    }
    return s;
}

std::string HtmlText(uint8_t b) {
    switch (b) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return Utf8Of(b);
    }
}

std::string HtmlField(const ShortStr &text) {
    std::string s;
    for (int i = 1; i <= text.Length; i++)
        s += HtmlText(text.At(i));
    return s;
}

// The page: a heading and the ten newest one-liners as a list, each item the
// one-liner with its author (and the board of an echomail entry), so that a
// screen reader reads each as one. On a wide screen it looks like the door's
// panel, the authors in a column of their own; on a phone's width each
// author goes under the one-liner.
std::string HtmlBulletin(const ShortStr (&lines)[41]) {
    std::string s =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Brimlet one-liners</title>\n<style>\n"
        "body { background: #000; color: #aaa; margin: 1em; font-family: \"Px437 IBM VGA "
        "8x16\", \"Perfect DOS VGA 437\", \"DejaVu Sans Mono\", monospace; font-size: 16px; "
        "line-height: 1.15; }\n"
        "h1 { font-size: 1em; font-weight: normal; color: #00aaaa; margin: 0 0 1.15em; }\n"
        "ol { list-style: none; margin: 0; padding: 0 0 0.3em; max-width: 79ch; "
        "border-bottom: 2px solid #00aaaa; }\n"
        "li { display: flex; white-space: pre-wrap; overflow-wrap: anywhere; }\n"
        ".text { color: #55ffff; flex: 0 0 53ch; margin: 0 1ch 0 2ch; }\n"
        ".by { color: #aaa; }\n"
        ".board { color: #00aaaa; }\n"
        ".said { position: absolute; width: 1px; height: 1px; overflow: hidden; "
        "clip-path: inset(50%); white-space: nowrap; }\n"
        "@media (max-width: 84ch) { li { display: block; margin-bottom: 0.6em; }\n"
        "  .text { display: block; margin: 0; } .by { display: block; padding-left: 2ch; } }\n"
        "</style>\n</head>\n<body>\n<main>\n<h1>Brimlet one-liners</h1>\n<ol id=\"wall\">\n";
    for (int n = 1; n <= 10; n++) {
        if (EntryAbsent(lines, n)) continue;
        const ShortStr &author = lines[2 * n - 1];
        ShortStr board = EchoMail::EntrySystem(author, lines[2 * n]);
        s += "<li><span class=\"text\">" + HtmlField(lines[2 * n]) +
             "</span> <span class=\"by\"><span aria-hidden=\"true\">&lt; </span>"
             "<span class=\"said\">by </span>" +
             HtmlField(author);
        if (!board.Empty()) s += "<span class=\"board\">@" + HtmlField(board) + "</span>";
        s += "</span></li>\n";
    }
    return s + "</ol>\n</main>\n</body>\n</html>\n";
}

// A JSON string of CP437 text: UTF-8, with quotes, backslashes, control
// characters and the characters of markup escaped.
std::string JsonText(const ShortStr &text) {
    std::string s = "\"";
    for (int i = 1; i <= text.Length; i++) {
        uint8_t b = text.At(i);
        char esc[8];
        if (b == '"' || b == '\\') {
            s += '\\';
            s += char(b);
        } else if (b < 32 || b == 127 || b == '<' || b == '>' || b == '&') {
            snprintf(esc, sizeof esc, "\\u%04x", unsigned(Platform::Cp437::Cp437ToUnicode(b)));
            s += esc;
        } else {
            s += Utf8Of(b);
        }
    }
    return s + "\"";
}

std::string JsonBulletin(const ShortStr (&lines)[41]) {
    std::string s = "{\n  \"entries\": [";
    bool first = true;
    for (int n = 1; n <= WallEntryCount; n++) {
        if (EntryAbsent(lines, n)) continue;
        ShortStr board = EchoMail::EntrySystem(lines[2 * n - 1], lines[2 * n]);
        s += first ? "\n" : ",\n";
        first = false;
        s += "    {\"author\": " + JsonText(lines[2 * n - 1]) +
             ", \"text\": " + JsonText(lines[2 * n]) +
             ", \"board\": " + (board.Empty() ? std::string("null") : JsonText(board)) + "}";
    }
    return s + (first ? "]\n}\n" : "\n  ]\n}\n");
}

// Replaces folder\name whole with bytes, by the shared-file rules.
int WriteWhole(const ShortStr &folder, const char *name, const std::string &bytes) {
    ShortStr path = folder + ShortStr("\\") + ShortStr(name);
    Platform::Dos::TextFile file;
    int err = Platform::Dos::BeginReplaceText(file, path);
    for (size_t at = 0; err == Platform::Dos::DosOk && at < bytes.size(); at += 255) {
        ShortStr chunk;
        for (size_t i = at; i < bytes.size() && i < at + 255; i++)
            chunk.Append(uint8_t(bytes[i]));
        err = Platform::Dos::WriteTextBytes(file, chunk);
    }
    if (err == Platform::Dos::DosOk) return Platform::Dos::FinishReplaceText(file);
    Platform::Dos::CloseText(file);
    return err;
}

} // namespace

int WriteBulletins(const ShortStr (&lines)[41]) {
    const ShortStr &folder = Keeping.BulletinFolder;
    if (folder.Empty()) return Platform::Dos::DosOk;
    const Panel panel = BuildPanel(lines);
    // brimlet.json last: when it shows a wall, so do the others
    // (BulletinsShow).
    const struct {
        const char *Name;
        std::string Bytes;
    } files[] = {
        {"brimlet.ans", AnsBulletin(panel)},         {"brimlet.asc", PlainBulletin(panel, false)},
        {"brimlet.txt", PlainBulletin(panel, true)}, {"brimlet.html", HtmlBulletin(lines)},
        {"brimlet.json", JsonBulletin(lines)},
    };
    int firstError = Platform::Dos::DosOk;
    for (const auto &f : files) {
        int err = WriteWhole(folder, f.Name, f.Bytes);
        if (firstError == Platform::Dos::DosOk) firstError = err;
    }
    return firstError;
}

bool BulletinsShow(const ShortStr (&lines)[41]) {
    const ShortStr &folder = Keeping.BulletinFolder;
    if (folder.Empty()) return true;
    std::string want = JsonBulletin(lines), have;
    Platform::Dos::TextFile file;
    if (Platform::Dos::OpenSharedText(file, folder + ShortStr("\\brimlet.json")) !=
        Platform::Dos::DosOk)
        return false;
    uint8_t buffer[4096];
    int got = 0;
    while (have.size() <= want.size() &&
           Platform::Dos::ReadTextBytes(file, buffer, sizeof buffer, got) == Platform::Dos::DosOk &&
           got > 0)
        have.append(reinterpret_cast<const char *>(buffer), size_t(got));
    Platform::Dos::CloseText(file);
    return have == want;
}

} // namespace WallMain
