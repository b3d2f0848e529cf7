// brimlet-wall, the sysop's tool for the wall: list, remove, edit, restore and
// export, while nodes run. Every change goes through the door's own wall code
// (WallMain): the wall's lock, held only for the read-modify-write and never
// while the sysop is asked; the entry found again by its identity; the
// shared-file replacement; the bulletins written after it.
#include "echomail/echomail.h"
#include "platform/cp437/cp437.h"
#include "platform/dos/args.h"
#include "platform/dos/dosfile.h"
#include "platform/host/host_machine.h"
#include "platform/pc/console.h"
#include "platform/pc/firmware.h"
#include "platform/pc/halt.h"
#include "wall/keeping.h"
#include "wall/wall_main.h"
#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <editline/readline.h>
#include <langinfo.h>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef BRIMLET_VERSION
#define BRIMLET_VERSION "1.0"
#endif

using Platform::Dos::ShortStr;
using WallMain::EntryId;
using WallMain::WallEntryCount;
using WallMain::WallLines;

namespace {

const char Usage[] =
    "Usage: brimlet-wall [-y] WALL-FOLDER COMMAND [ARGUMENTS]\n"
    "Keeps the wall of one-liners in WALL-FOLDER (brimlet.his) while nodes run.\n"
    "\n"
    "  list                     the entries, numbered, newest first\n"
    "  remove N...              takes entries N... off the wall\n"
    "  remove --author NAME     takes every entry of NAME off the wall\n"
    "  edit N [--text TEXT] [--author NAME]\n"
    "                           changes entry N (asked for when not given)\n"
    "  restore                  puts back the wall as it was before the last change\n"
    "  export [FOLDER]          writes the bulletins (into FOLDER, or where\n"
    "                           brimlet.cfg says)\n"
    "  echo                     the echomail systems heard from: one-liners\n"
    "                           taken, when last, and those that never arrived\n"
    "\n"
    "  -y, --yes                make the change without asking\n"
    "  -h, --help               show this text and exit\n"
    "  --version                show the version and exit\n"
    "\n"
    "Exit codes: 0 done, 1 nothing changed (refused, declined or the entry has\n"
    "gone), 2 bad command line or setting, DOS error numbers when the wall fails.\n"
    "\n"
    "WALL-FOLDER/brimlet.cfg holds key = value lines: bulletins FOLDER (brimlet.ans,\n"
    "brimlet.asc, brimlet.txt, brimlet.json and brimlet.html are written there), and\n"
    "the guard: most-entries N (per name), least-minutes N (between two saves of\n"
    "one name), refused-words FILE.\n"
    "See brimlet-wall(1) and /usr/share/doc/brimlet/guide.md.\n";

// Widths count wall bytes, one per character once Typed has converted the text. They bind only
// what edit writes; RemoveAuthor passes 255 instead, so that a longer name already on the wall can
// still be matched.
constexpr int TextWidth = 53, AuthorWidth = 20;
// As CP437, é is 130 and passes, while a tab (9) or a box-drawing character (176 and up) is
// refused.
constexpr uint8_t LowestByte = 32, HighestByte = 165;

// How the tool speaks with the sysop, decided once in main and handed to
// every step that shows, reads or asks: whether the terminal takes UTF-8, and
// whether -y has answered every question already.
struct Terminal {
    bool Utf8 = false;
    bool Yes = false;
};

// Why the tool stops; it may quote what the sysop typed or named, which
// reaches the terminal with its control bytes made visible.
[[noreturn]] void Fail(int code, const std::string &why) {
    fprintf(stderr, "brimlet-wall: %s\n", Platform::Cp437::TerminalSafe(why).c_str());
    exit(code);
}

// A field as the terminal shows it: CP437 as UTF-8 on a UTF-8 terminal;
// elsewhere the bytes, with control bytes as "?" (80h-9Fh too, the C1
// controls of the ISO 8859 character sets). No byte of a field ever reaches
// the terminal as a control character.
std::string Shown(const Terminal &term, const ShortStr &field) {
    std::string out;
    for (int i = 1; i <= field.Length; i++) {
        uint8_t b = field.At(i);
        if (term.Utf8) {
            char utf8[4];
            out.append(utf8, size_t(Platform::Cp437::Cp437ToUtf8(b, utf8)));
        } else {
            out += b < 32 || (b >= 127 && b < 160) ? '?' : char(b);
        }
    }
    return out;
}

// Typed text to the wall's bytes: UTF-8 on a UTF-8 terminal, else bytes as
// they are. False (with why) when a character is not one the entry dialog
// takes (bytes 32-165) or the text is longer than width.
bool Typed(const Terminal &term, const std::string &text, int width, ShortStr &field,
           std::string &why) {
    field = ShortStr();
    std::vector<int> bytes;
    for (size_t i = 0; i < text.size();) {
        uint8_t c = uint8_t(text[i]);
        uint32_t cp = c;
        size_t len = 1;
        if (term.Utf8 && c >= 0x80) {
            len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
            if (len == 0 || i + len > text.size()) {
                why = "the text is not UTF-8";
                return false;
            }
            cp = c & (0x7F >> len);
            for (size_t k = 1; k < len; k++)
                cp = (cp << 6) | (uint8_t(text[i + k]) & 0x3F);
        }
        int b = term.Utf8 && cp >= 0x80 ? Platform::Cp437::UnicodeToCp437(cp) : int(cp);
        if (b < LowestByte || b > HighestByte) {
            why = "\"" + text.substr(i, len) + "\" is not a character a caller may type";
            return false;
        }
        bytes.push_back(b);
        i += len;
    }
    if (int(bytes.size()) > width) {
        why = "longer than " + std::to_string(width) + " characters";
        return false;
    }
    if (bytes.empty()) {
        why = "empty";
        return false;
    }
    for (int b : bytes)
        field.Append(uint8_t(b));
    return true;
}

std::string EntryLine(const Terminal &term, const ShortStr (&lines)[41], int n) {
    std::string line = std::to_string(n);
    line.insert(0, 2 - std::min<size_t>(2, line.size()), ' ');
    line += "  " + Shown(term, lines[2 * n - 1]);
    ShortStr board = EchoMail::EntrySystem(lines[2 * n - 1], lines[2 * n]);
    if (!board.Empty()) line += " @" + Shown(term, board);
    line += ": " + Shown(term, lines[2 * n]);
    return line;
}

// One line typed after the question, without its line end. On a terminal
// it is read with line editing (libedit: the cursor keys move in the line,
// Backspace and Delete erase, and no key's escape sequence ends up in the
// text); the question goes to stderr, so stdout keeps only the results.
// From a pipe or a file it is read as it comes. False at the end of input.
bool AskLine(const std::string &question, std::string &line) {
    line.clear();
    if (isatty(STDIN_FILENO)) {
        rl_instream = stdin;
        rl_outstream = stderr;
        char *typed = readline(question.c_str());
        if (!typed) {
            fputc('\n', stderr);
            return false;
        }
        line = typed;
        free(typed);
        return true;
    }
    fprintf(stderr, "%s", question.c_str());
    fflush(stderr);
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n')
        line += char(c);
    if (c == EOF && line.empty()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Asks on the terminal (or whatever stdin is); only "y" or "yes" says yes.
bool Confirm(const Terminal &term, const std::string &question) {
    if (term.Yes) return true;
    std::string answer;
    if (!AskLine(question + " [y/N] ", answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

void CopyWall(const ShortStr (&from)[41], ShortStr (&to)[41]) {
    for (int i = 0; i <= 40; i++)
        to[i] = from[i];
}

// Puts changed in place of the wall, with the backup of before and after, in
// one step. A backup whose last step failed leaves the change made, and
// restore still undoes it: the change is done, and the tool says so.
void Commit(const ShortStr (&before)[41], const ShortStr (&changed)[41]) {
    ShortStr backup[80];
    for (int i = 1; i <= 40; i++) {
        backup[i - 1] = before[i];
        backup[i + 39] = changed[i];
    }
    if (int err = WallMain::FinishWallChange(changed, backup, WallMain::BackupFilePath()))
        fprintf(stderr,
                "brimlet-wall: the change is made, but %s could not be cut back to it (DOS "
                "error %d); restore still undoes it\n",
                Platform::Dos::HostPath(WallMain::BackupFilePath()).c_str(), err);
}

int EntryNumber(const char *arg) {
    char *end = nullptr;
    long n = strtol(arg, &end, 10);
    // The end pointer must be at the terminator, so "3x" is refused. The range is tested while n
    // is still a long, so a huge number cannot be narrowed into a valid one.
    if (!*arg || *end || n < 1 || n > WallEntryCount)
        Fail(2, std::string("no entry number 1-20: ") + arg);
    // A well-formed number of an empty slot exits with 1, not 2. The check uses the wall loaded at
    // start, which may have changed by the time the lock is taken.
    if (WallMain::EntryAbsent(WallLines, int(n)))
        Fail(1, "entry " + std::string(arg) + " is empty");
    return int(n);
}

[[noreturn]] void Gone(const Terminal &term, const ShortStr (&shown)[41], int n) {
    WallMain::CancelWallChange();
    Fail(1, "entry " + std::to_string(n) + " (" + EntryLine(term, shown, n).substr(4) +
                ") is no longer on the wall as it was listed (taken off, edited, pushed off, "
                "or an equal entry came or went since): nothing changed");
}

int List(const Terminal &term) {
    for (int n = 1; n <= WallEntryCount; n++)
        if (!WallMain::EntryAbsent(WallLines, n))
            printf("%s\n", EntryLine(term, WallLines, n).c_str());
    return 0;
}

int Remove(const Terminal &term, const std::vector<int> &asked) {
    ShortStr shown[41];
    CopyWall(WallLines, shown);
    std::vector<int> numbers;
    for (int n : asked)
        if (std::find(numbers.begin(), numbers.end(), n) == numbers.end()) numbers.push_back(n);
    std::vector<EntryId> ids;
    for (int n : numbers) {
        ids.push_back(WallMain::IdentityOf(shown, n));
        fprintf(stderr, "%s\n", EntryLine(term, shown, n).c_str());
    }
    if (ids.empty()) Fail(1, "no entry to remove");
    if (!Confirm(term,
                 "Remove " + std::string(ids.size() == 1 ? "this entry" : "these entries") + "?"))
        Fail(1, "nothing changed");
    // Asked; now the lock, the wall as it is now, and the entries found again.
    ShortStr before[41], changed[41];
    WallMain::BeginWallChange(before);
    CopyWall(before, changed);
    std::vector<int> at;
    for (size_t k = 0; k < ids.size(); k++) {
        int now = WallMain::FindEntry(before, ids[k]);
        if (now == 0) Gone(term, shown, numbers[k]);
        at.push_back(now);
    }
    // From the bottom up, so the numbers found stay right.
    for (int n = WallEntryCount; n >= 1; n--)
        for (int a : at)
            if (a == n) WallMain::RemoveEntry(changed, n);
    Commit(before, changed);
    for (size_t k = 0; k < ids.size(); k++)
        printf("removed: %s%s\n", EntryLine(term, before, at[k]).substr(4).c_str(),
               at[k] == numbers[k]
                   ? ""
                   : (" (it was entry " + std::to_string(at[k]) + " by then)").c_str());
    return 0;
}

bool SameName(const ShortStr &a, const ShortStr &b) {
    if (a.Length != b.Length) return false;
    for (int i = 1; i <= a.Length; i++)
        if (Platform::Dos::UpCase(a.At(i)) != Platform::Dos::UpCase(b.At(i))) return false;
    return true;
}

int RemoveAuthor(const Terminal &term, const std::string &name) {
    ShortStr author;
    std::string why;
    if (!Typed(term, name, 255, author, why)) Fail(2, "the name: " + why);
    std::vector<int> numbers;
    for (int n = 1; n <= WallEntryCount; n++)
        if (SameName(WallLines[2 * n - 1], author) && !WallMain::EntryAbsent(WallLines, n))
            numbers.push_back(n);
    if (numbers.empty()) Fail(1, "no entry of " + name + " on the wall");
    return Remove(term, numbers);
}

int Edit(const Terminal &term, int n, const char *text, const char *author) {
    ShortStr shown[41];
    CopyWall(WallLines, shown);
    EntryId id = WallMain::IdentityOf(shown, n);
    fprintf(stderr, "%s\n", EntryLine(term, shown, n).c_str());
    ShortStr newText = shown[2 * n], newAuthor = shown[2 * n - 1];
    std::string why;
    if (!text && !author) {
        std::string t, a;
        if (AskLine("New one-liner (Enter keeps it): ", t))
            AskLine("New author (Enter keeps it): ", a);
        if (!t.empty() && !Typed(term, t, TextWidth, newText, why))
            Fail(1, "the one-liner: " + why);
        if (!a.empty() && !Typed(term, a, AuthorWidth, newAuthor, why))
            Fail(1, "the author: " + why);
    }
    if (text && !Typed(term, text, TextWidth, newText, why)) Fail(2, "the one-liner: " + why);
    if (author && !Typed(term, author, AuthorWidth, newAuthor, why)) Fail(2, "the author: " + why);
    if (newText == shown[2 * n] && newAuthor == shown[2 * n - 1]) Fail(1, "nothing changed");
    std::string to = Shown(term, newAuthor) + ": " + Shown(term, newText);
    if (!Confirm(term, "Change it to " + to + "?")) Fail(1, "nothing changed");
    ShortStr before[41], changed[41];
    WallMain::BeginWallChange(before);
    int now = WallMain::FindEntry(before, id);
    if (now == 0) Gone(term, shown, n);
    CopyWall(before, changed);
    changed[2 * now - 1] = newAuthor;
    changed[2 * now] = newText;
    Commit(before, changed);
    printf("entry %d is now %s\n", now, to.c_str());
    return 0;
}

int Restore(const Terminal &term) {
    if (!Confirm(term, "Put back the wall as it was before the last change?"))
        Fail(1, "nothing changed");
    ShortStr current[41], before[41], after[41], restored[41];
    WallMain::BeginWallChange(current);
    if (!WallMain::ReadBackup(current, before, after)) {
        WallMain::CancelWallChange();
        Fail(1, "there is no change to undo (no brimlet.bak in the wall folder)");
    }
    WallMain::RestoredWall(current, before, after, restored);
    Commit(current, restored);
    printf("the wall is back as it was before the last change\n");
    return 0;
}

int Export(const char *folder) {
    if (folder) WallMain::Keeping.BulletinFolder = ShortStr(folder);
    if (WallMain::Keeping.BulletinFolder.Empty())
        Fail(2, "no folder for the bulletins: name one, or set bulletins = FOLDER in brimlet.cfg");
    int err = WallMain::ExportBulletins();
    if (err != 0)
        Fail(err, "the bulletins could not all be written into " +
                      Platform::Dos::HostPath(WallMain::Keeping.BulletinFolder) + " (DOS error " +
                      std::to_string(err) + ")");
    printf("bulletins written into %s\n",
           Platform::Cp437::TerminalSafe(Platform::Dos::HostPath(WallMain::Keeping.BulletinFolder))
               .c_str());
    return 0;
}

std::string Hex(uint32_t v) {
    char text[16];
    snprintf(text, sizeof text, "%08x", v);
    return text;
}

std::string DayText(int64_t day) {
    if (day <= 0) return "-";
    time_t t = time_t(day * 86400);
    tm civil{};
    gmtime_r(&t, &civil);
    char text[16];
    strftime(text, sizeof text, "%Y-%m-%d", &civil);
    return text;
}

// What this board knows of the echo: the serials of every system heard from,
// so two boards' views side by side show what one of them missed.
int Echo(const Terminal &term) {
    EchoMail::EchoView v = EchoMail::ViewEcho();
    if (!v.On) {
        printf("echomail is off: there is no brimlet.ftn in the wall folder\n");
        return 0;
    }
    if (!v.Problem.Empty()) Fail(2, v.Problem.Str());
    printf("this system: %s, area %s\n", Shown(term, v.Address).c_str(),
           Platform::Cp437::TerminalSafe(Platform::Dos::HostPath(v.Area)).c_str());
    printf("last serial given: %s; %d saved %s not yet in the area; %d MSGIDs remembered\n",
           v.Serial ? Hex(v.Serial).c_str() : "none", v.Waiting,
           v.Waiting == 1 ? "entry" : "entries", v.Remembered);
    if (v.Systems.empty()) {
        printf("no one-liner taken yet from a system that numbers its serials one by one\n");
        return 0;
    }
    printf("%-24s %7s  %-10s  %-8s  %s\n", "system", "taken", "last", "serial", "never arrived");
    for (const EchoMail::SystemSeen &s : v.Systems) {
        std::string lost = std::to_string(s.Lost);
        for (size_t i = 0; i < s.Missing.size(); i++)
            lost += (i ? " " : ": ") + Hex(s.Missing[i]);
        if (s.Lost > s.Missing.size()) lost += " (and older ones)";
        printf("%-24s %7u  %-10s  %-8s  %s\n", Shown(term, s.Address).c_str(), s.Count,
               DayText(s.LastDay).c_str(), Hex(s.High).c_str(), lost.c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    Terminal term;
    std::vector<const char *> args;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(Usage, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("brimlet-wall %s\n", BRIMLET_VERSION);
            return 0;
        }
        if (strcmp(argv[i], "-y") == 0 || strcmp(argv[i], "--yes") == 0)
            term.Yes = true;
        else
            args.push_back(argv[i]);
    }
    if (args.size() < 2 || args[0][0] == '\0') {
        fputs(Usage, stderr);
        return 2;
    }
    std::string command = args[1];
    setlocale(LC_CTYPE, "");
    term.Utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

    // The door's machine, with nothing wired: no serial line, no terminal, no
    // sound. The wall folder is its second argument, as for the door.
    for (const char *name : {"BRIMLET_COM1", "BRIMLET_COM2", "BRIMLET_COM3", "BRIMLET_COM4",
                             "BRIMLET_SNAPSHOT", "BRIMLET_SPY"})
        unsetenv(name);
    setenv("BRIMLET_LOCAL", "off", 1);
    setenv("BRIMLET_SPEAKER", "off", 1);
    const char *machineArgs[] = {"brimlet-wall", "", args[0]};
    Platform::Host::StartHostMachine(3, machineArgs);
    Platform::Pc::StartFirmware();
    Platform::Pc::StartConsole();
    WallMain::CheckSettingsFiles();
    // A look that creates nothing (the tool often runs as root): no lock file,
    // no seed, no echomail taken. A change takes what arrived under its lock;
    // the echo view, of what was taken, takes it first, as the door's load does.
    if (command == "echo")
        WallMain::LoadWall();
    else
        WallMain::LookAtWall();

    std::vector<const char *> rest(args.begin() + 2, args.end());
    if (command == "list" && rest.empty()) return List(term);
    if (command == "remove" && rest.size() == 2 && strcmp(rest[0], "--author") == 0)
        return RemoveAuthor(term, rest[1]);
    if (command == "remove" && !rest.empty()) {
        std::vector<int> numbers;
        for (const char *a : rest)
            numbers.push_back(EntryNumber(a));
        return Remove(term, numbers);
    }
    if (command == "edit" && !rest.empty()) {
        int n = EntryNumber(rest[0]);
        const char *text = nullptr, *author = nullptr;
        for (size_t i = 1; i < rest.size(); i++) {
            if (strcmp(rest[i], "--text") == 0 && i + 1 < rest.size())
                text = rest[++i];
            else if (strcmp(rest[i], "--author") == 0 && i + 1 < rest.size())
                author = rest[++i];
            else
                Fail(2, std::string("edit: unknown argument ") + rest[i]);
        }
        return Edit(term, n, text, author);
    }
    if (command == "restore" && rest.empty()) return Restore(term);
    if (command == "export" && rest.size() <= 1) return Export(rest.empty() ? nullptr : rest[0]);
    if (command == "echo" && rest.empty()) return Echo(term);
    fprintf(stderr, "brimlet-wall: unknown command or arguments: %s\n",
            Platform::Cp437::TerminalSafe(command).c_str());
    fputs(Usage, stderr);
    return 2;
}
