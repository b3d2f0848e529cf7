// The drop files a BBS may leave: DORINFO1.DEF, DORINFO<n>.DEF (named after
// the node), DOOR32.SYS and DOOR.SYS. Each kind is a table from line number
// to field; one read of the file fills one DropRecord from it, so the
// driver's names, the status bar and the port come out the same whichever
// file the BBS wrote. Lines may end in CR LF, CR or LF; a Ctrl-Z still ends
// the file; missing lines read as empty.
#include "door/door_io.h"
#include "platform/dos/dosfile.h"
#include <cstdio>
#include <memory>
#include <vector>

namespace DoorIO {

namespace {

// What a line of a drop file holds. Plain fields are copied as they are;
// the others are taken apart when the whole file has been read.
enum class Field : uint8_t {
    BbsName,
    SysopFirstName,
    SysopLastName,
    SysopFullName, // first word, then the rest
    PortLine,      // DORINFO line 4: "COM" and the port
    DoorSysPort,   // DOOR.SYS line 1: "COM1:", "COM0:" local
    CommType,      // DOOR32.SYS: 0 local, 1 serial, 2 telnet
    CommHandle,    // DOOR32.SYS: the serial port's number or the caller's socket
    SpeedLine,
    Line6,
    CallerFirstName,
    CallerLastName,
    CallerFullName,
    CallerAlias, // the caller's name when the full name is empty
    CallerCity,
    Graphics,
    Security,
    TimeLeft,
};

struct LineField {
    uint8_t Line;
    Field What;
};

constexpr LineField DorinfoTable[] = {
    {1, Field::BbsName},         {2, Field::SysopFirstName}, {3, Field::SysopLastName},
    {4, Field::PortLine},        {5, Field::SpeedLine},      {6, Field::Line6},
    {7, Field::CallerFirstName}, {8, Field::CallerLastName}, {9, Field::CallerCity},
    {10, Field::Graphics},       {11, Field::Security},      {12, Field::TimeLeft},
};

constexpr LineField Door32Table[] = {
    {1, Field::CommType}, {2, Field::CommHandle},     {3, Field::SpeedLine},
    {4, Field::BbsName},  {6, Field::CallerFullName}, {7, Field::CallerAlias},
    {8, Field::Security}, {9, Field::TimeLeft},       {10, Field::Graphics},
};

// DOOR.SYS as the password form writes it: the short form ends at line 31,
// the long one at line 52. Without the password line (14) every later line
// moves up by one.
constexpr LineField DoorSysTable[] = {
    {1, Field::DoorSysPort}, {2, Field::SpeedLine},      {10, Field::CallerFullName},
    {11, Field::CallerCity}, {15, Field::Security},      {19, Field::TimeLeft},
    {20, Field::Graphics},   {35, Field::SysopFullName}, {36, Field::CallerAlias},
};
constexpr int DoorSysShortLines = 31;
constexpr int DoorSysLongLines = 52;
constexpr int DoorSysPasswordLine = 14;
constexpr int MaxDropLines = DoorSysLongLines;

ShortStr Upper(const ShortStr &s) {
    ShortStr u;
    for (int i = 1; i <= s.Length; i++)
        u.Append(Platform::Dos::UpCase(s.At(i)));
    return u;
}

// A whole number, blanks around it allowed (these files come from many
// programs); false for anything else.
bool WholeNumber(const ShortStr &s, long &value) {
    ShortStr t = Trimmed(s);
    if (t.Empty() || t.Length > 9) return false;
    value = 0;
    int i = 1;
    bool negative = t.At(1) == '-';
    if (negative) i++;
    if (i > t.Length) return false;
    for (; i <= t.Length; i++) {
        if (t.At(i) < '0' || t.At(i) > '9') return false;
        value = value * 10 + (t.At(i) - '0');
    }
    if (negative) value = -value;
    return true;
}

// A date as DOOR.SYS writes it: three groups of digits split by / or -.
bool LooksLikeDate(const ShortStr &s) {
    ShortStr t = Trimmed(s);
    int groups = 1, digits = 0;
    for (int i = 1; i <= t.Length; i++) {
        uint8_t c = t.At(i);
        if (c >= '0' && c <= '9') {
            digits++;
        } else if ((c == '/' || c == '-') && digits > 0) {
            groups++;
            digits = 0;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

// The first and last name from one full name: the first word, and everything
// after the blank that ends it.
void SplitName(const ShortStr &full, ShortStr &first, ShortStr &last) {
    ShortStr t = Trimmed(full);
    first = ShortStr();
    last = ShortStr();
    int i = 1;
    for (; i <= t.Length && t.At(i) != ' '; i++)
        first.Append(t.At(i));
    for (i++; i <= t.Length; i++)
        last.Append(t.At(i));
}

// The port of a "COM<n>" text: every digit from the fourth character on, so
// COM12 is port 12. A fourth character that is no digit stands alone, as
// the program always took it; a shorter text gives no port.
ShortStr PortOf(const ShortStr &text) {
    ShortStr port;
    if (text.Length < 4) return port;
    if (text.At(4) < '0' || text.At(4) > '9') {
        port.Append(text.At(4));
        return port;
    }
    for (int i = 4; i <= text.Length && text.At(i) >= '0' && text.At(i) <= '9'; i++)
        port.Append(text.At(i));
    return port;
}

ShortStr FileNameOf(const ShortStr &path) {
    ShortStr name;
    for (int i = 1; i <= path.Length; i++) {
        if (path.At(i) == '\\' || path.At(i) == '/')
            name = ShortStr();
        else
            name.Append(path.At(i));
    }
    return name;
}

// DORINFO<n>.DEF for a node other than 1: n is a number, or one letter for
// the nodes after 9 as BBSes name them (0 for node 10, A to Z for 11 to 36).
bool IsNodeDorinfo(const char *name) {
    ShortStr n = Upper(ShortStr(name));
    if (n.Length < 12 || !(n.View().substr(0, 7) == "DORINFO") ||
        !(n.View().substr(n.Length - 4) == ".DEF"))
        return false;
    ShortStr node(n.View().substr(7, n.Length - 11));
    if (node == ShortStr("1")) return false;
    if (node.Length == 1 && node.At(1) >= 'A' && node.At(1) <= 'Z') return true;
    for (int i = 1; i <= node.Length; i++)
        if (node.At(i) < '0' || node.At(i) > '9') return false;
    return true;
}

// Reads the first count lines of the open file into lines[1..count].
int ReadLines(Platform::Dos::TextFile &file, ShortStr *lines, int count) {
    file.Ends = Platform::Dos::LineEnds::AnyEnd;
    for (int n = 1; n <= count; n++) {
        int err = Platform::Dos::ReadTextLine(file, lines[n]);
        if (err != Platform::Dos::DosOk) return err;
    }
    return Platform::Dos::DosOk;
}

// The fields the table names, from the lines read. Plain fields land in the
// record at once; the rest in the parts for the kind's own finishing step.
struct Parts {
    ShortStr SysopFull, DoorSysPort, CommType, CommHandle, CallerFull, CallerAlias;
};

template <size_t N>
void ApplyTable(const LineField (&table)[N], const ShortStr *lines, int shift, DropRecord &rec,
                Parts &parts) {
    for (const LineField &row : table) {
        int line = row.Line;
        if (shift != 0 && line > DoorSysPasswordLine) line += shift;
        const ShortStr &v = lines[line];
        switch (row.What) {
        case Field::BbsName: rec.BbsName = v; break;
        case Field::SysopFirstName: rec.SysopFirstName = v; break;
        case Field::SysopLastName: rec.SysopLastName = v; break;
        case Field::SysopFullName: parts.SysopFull = v; break;
        case Field::PortLine: rec.PortLineText = v; break;
        case Field::DoorSysPort: parts.DoorSysPort = v; break;
        case Field::CommType: parts.CommType = v; break;
        case Field::CommHandle: parts.CommHandle = v; break;
        case Field::SpeedLine: rec.SpeedLine = v; break;
        case Field::Line6: rec.Line6 = v; break;
        case Field::CallerFirstName: rec.CallerFirstName = v; break;
        case Field::CallerLastName: rec.CallerLastName = v; break;
        case Field::CallerFullName: parts.CallerFull = v; break;
        case Field::CallerAlias: parts.CallerAlias = v; break;
        case Field::CallerCity: rec.CallerCity = v; break;
        case Field::Graphics: rec.Graphics = v; break;
        case Field::Security: rec.SecurityText = v; break;
        case Field::TimeLeft: rec.TimeLeftText = v; break;
        }
        if (row.What == Field::DoorSysPort || row.What == Field::CommType)
            rec.PortLine = uint8_t(line);
        if (row.What == Field::TimeLeft) rec.TimeLine = uint8_t(line);
    }
}

void TakeCallerName(const Parts &parts, DropRecord &rec) {
    SplitName(parts.CallerFull.Empty() ? parts.CallerAlias : parts.CallerFull, rec.CallerFirstName,
              rec.CallerLastName);
}

int FinishDoor32(const ShortStr &line1, const Parts &parts, DropRecord &rec, const char *shown,
                 char *why, int whySize) {
    long type = -1, handle = -1;
    bool haveHandle = WholeNumber(parts.CommHandle, handle) && handle >= 0;
    if (!WholeNumber(parts.CommType, type) || type < 0 || type > 2) {
        std::string text = line1.Str();
        snprintf(why, size_t(whySize),
                 "brimlet: %s line 1: comm type \"%s\" is not 0 (local), 1 (serial) or 2 "
                 "(telnet)",
                 shown, text.c_str());
        return DropLayoutUnknown;
    }
    if (type == 0) {
        rec.PortText = ShortStr("0");
        rec.LocalClaimOnly = true;
        if (haveHandle) rec.Descriptor = int(handle);
    } else if (type == 1) {
        // A serial line: the handle is the port's number, taken whole.
        if (haveHandle) rec.PortText = Platform::Dos::DecimalText(handle);
    } else {
        // The caller's telnet connection, as COM1. A handle that is an open
        // socket is the connection itself; the host decides.
        rec.PortText = ShortStr("1");
        if (haveHandle) rec.Descriptor = int(handle);
    }
    rec.PortLineText = ShortStr("COM") + rec.PortText;
    rec.Line6 = ShortStr("0");
    TakeCallerName(parts, rec);
    return Platform::Dos::DosOk;
}

int FinishDoorSys(const ShortStr *d, int &shift, bool &longForm, const char *shown, char *why,
                  int whySize) {
    if (!(Upper(d[1]).View().substr(0, 3) == "COM")) {
        std::string text = d[1].Str();
        snprintf(why, size_t(whySize), "brimlet: %s line 1: \"%s\" is not a port (COM0: to COM99:)",
                 shown, text.c_str());
        return DropLayoutUnknown;
    }
    // Some BBSes leave the password (line 14) out, which moves every later
    // line up by one. The date of the last call (line 17, or 16) and the
    // seconds and minutes left (lines 18 and 19, or 17 and 18) tell the two
    // layouts apart.
    bool full = LooksLikeDate(d[17]), without = LooksLikeDate(d[16]);
    if (full == without) {
        auto fits = [&](int secondsLine) {
            long s = 0, m = 0;
            return WholeNumber(d[secondsLine], s) && WholeNumber(d[secondsLine + 1], m) &&
                   s / 60 - m >= -1 && s / 60 - m <= 1;
        };
        full = fits(18);
        without = fits(17);
    }
    if (full == without) {
        snprintf(why, size_t(whySize),
                 "brimlet: %s: cannot tell whether line 14 is the password (lines 16-19 fit "
                 "%s layout)",
                 shown, full ? "either" : "neither");
        return DropLayoutUnknown;
    }
    shift = without ? -1 : 0;
    // The long form goes on after the short form's last line.
    longForm = false;
    for (int n = DoorSysShortLines + 1 + shift; n <= DoorSysLongLines + shift; n++)
        if (!d[n].Empty()) longForm = true;
    return Platform::Dos::DosOk;
}

// The folder part of a drop file's path, with its separator ("" when none).
ShortStr FolderOf(const ShortStr &path) {
    int cut = 0;
    for (int i = 1; i <= path.Length; i++)
        if (path.At(i) == '\\' || path.At(i) == '/') cut = i;
    ShortStr folder;
    for (int i = 1; i <= cut; i++)
        folder.Append(path.At(i));
    return folder;
}

// The seconds and minutes left that a DOOR.SYS beside a DOOR32.SYS gives
// (lines 18 and 19, or 17 and 18 without the password line); false when
// there is none or it does not read as one.
// Not inlined: its file buffer and lines would deepen ReadDropRecord's
// frame for every kind.
[[gnu::noinline]] bool DoorSysBeside(const ShortStr &door32, long &seconds, long &minutes) {
    ShortStr path = FolderOf(door32) + ShortStr("DOOR.SYS");
    uint8_t attributes = 0;
    if (Platform::Dos::GetFileAttributes(path, attributes) != Platform::Dos::DosOk ||
        (attributes & Platform::Dos::AttrDirectory))
        return false;
    Platform::Dos::TextFile file;
    if (Platform::Dos::OpenTextRead(file, path) != Platform::Dos::DosOk) return false;
    std::vector<ShortStr> lines(MaxDropLines + 1); // on the heap, as in ReadDropRecord
    int err = ReadLines(file, lines.data(), DoorSysLongLines);
    Platform::Dos::CloseText(file);
    if (err != Platform::Dos::DosOk) return false;
    int shift = 0;
    bool longForm = false;
    char why[256];
    if (FinishDoorSys(lines.data(), shift, longForm, "", why, sizeof why) != Platform::Dos::DosOk)
        return false;
    return WholeNumber(lines[18 + shift], seconds) && WholeNumber(lines[19 + shift], minutes);
}

// DOOR32.SYS line 9 is the time left in minutes, but some BBSes write it in
// seconds (one writes 480 for 8 minutes). Those write a DOOR.SYS beside it
// with both the seconds and the minutes left: a line 9 that is that DOOR.SYS's
// seconds (within the minute) and not its minutes is taken as seconds.
void TakeDoor32TimeLeft(const ShortStr &path, DropRecord &rec) {
    long value = 0, seconds = 0, minutes = 0;
    if (!WholeNumber(rec.TimeLeftText, value) || value <= 0) return;
    if (!DoorSysBeside(path, seconds, minutes)) return;
    bool asSeconds = value > seconds - 60 && value < seconds + 60;
    bool asMinutes = value >= minutes - 1 && value <= minutes + 1;
    if (asSeconds && !asMinutes) rec.TimeLeftText = Platform::Dos::DecimalText(value / 60);
}

} // namespace

DropKind DropKindOf(const ShortStr &path) {
    ShortStr name = Upper(FileNameOf(path));
    if (name == ShortStr("DOOR32.SYS")) return DropKind::Door32;
    if (name == ShortStr("DOOR.SYS")) return DropKind::DoorSys;
    if (name == ShortStr("DORINFO1.DEF")) return DropKind::Dorinfo;
    char text[256];
    snprintf(text, sizeof text, "%.*s", int(name.Length),
             reinterpret_cast<const char *>(name.Bytes));
    return IsNodeDorinfo(text) ? DropKind::Dorinfo : DropKind::None;
}

bool FindDropFile(const ShortStr &arg, ShortStr &path, char *why, int whySize) {
    std::string shown = arg.Str();
    bool folder = false;
    if (Platform::Dos::GetFileKind(arg, folder) != Platform::Dos::DosOk) {
        snprintf(why, size_t(whySize), "brimlet: no drop file: %s is neither a folder nor a file",
                 shown.c_str());
        return false;
    }
    if (!folder) {
        if (DropKindOf(arg) == DropKind::None) {
            snprintf(
                why, size_t(whySize),
                "brimlet: %s is not a drop file this door reads (DORINFO1.DEF, DORINFO<n>.DEF, "
                "DOOR32.SYS or DOOR.SYS)",
                shown.c_str());
            return false;
        }
        path = arg;
        return true;
    }
    // A folder: the names in their order of preference, in any case on disk.
    auto there = [&](const ShortStr &name) {
        ShortStr candidate = arg + ShortStr("\\") + name;
        bool isFolder = false;
        if (Platform::Dos::GetFileKind(candidate, isFolder) != Platform::Dos::DosOk || isFolder)
            return false;
        path = candidate;
        return true;
    };
    if (there(ShortStr("Dorinfo1.def"))) return true;
    ShortStr names[4];
    int count = 0;
    int searched = Platform::Dos::FindNames(arg, IsNodeDorinfo, names, 4, count);
    if (searched == Platform::Dos::DosOk && count > 0) {
        if (count > 1) {
            std::string list = names[0].Str() + ", " + names[1].Str() + (count > 2 ? ", ..." : "");
            snprintf(why, size_t(whySize),
                     "brimlet: %s holds %d DORINFO<n>.DEF files (%s): name the node's own as "
                     "argument 1",
                     shown.c_str(), count, list.c_str());
            return false;
        }
        return there(names[0]);
    }
    if (there(ShortStr("DOOR32.SYS")) || there(ShortStr("DOOR.SYS"))) return true;
    // A folder that could not be listed may hold a DORINFO<n>.DEF: that is
    // said, not "no drop file".
    if (searched != Platform::Dos::DosOk) {
        snprintf(why, size_t(whySize),
                 "brimlet: cannot search the drop folder %s for DORINFO<n>.DEF: DOS error %d",
                 shown.c_str(), searched);
        return false;
    }
    snprintf(
        why, size_t(whySize),
        "brimlet: no drop file in %s: tried DORINFO1.DEF, DORINFO<n>.DEF, DOOR32.SYS and DOOR.SYS "
        "(any case)",
        shown.c_str());
    return false;
}

int ReadDropRecord(const ShortStr &path, DropRecord &rec, bool &opened, char *why, int whySize) {
    rec = DropRecord{};
    rec.Path = path;
    rec.Kind = DropKindOf(path);
    // The file (and its 4 KiB buffer) and lines 1 to count (the tables name
    // no other) on the heap: on the stack they would make this the start's
    // deepest frame, whose pages stay paid for the whole session.
    auto file = std::make_unique_for_overwrite<Platform::Dos::TextFile>();
    int err = Platform::Dos::OpenTextRead(*file, path);
    opened = err == Platform::Dos::DosOk;
    if (!opened) return err;
    int count = rec.Kind == DropKind::Door32    ? 11
                : rec.Kind == DropKind::DoorSys ? DoorSysLongLines
                                                : 12;
    std::vector<ShortStr> lines(size_t(count) + 1);
    err = ReadLines(*file, lines.data(), count);
    int closeErr = Platform::Dos::CloseText(*file);
    if (err == Platform::Dos::DosOk) err = closeErr;
    if (err != Platform::Dos::DosOk) return err;

    // The file as the host names it, for a layout's complaint.
    auto shown = [&] { return Platform::Dos::HostPath(path); };
    Parts parts;
    switch (rec.Kind) {
    case DropKind::None:
    case DropKind::Dorinfo:
        // Any other name is read as DORINFO1.DEF, as the program always did.
        ApplyTable(DorinfoTable, lines.data(), 0, rec, parts);
        rec.PortText = PortOf(rec.PortLineText);
        rec.PortLine = 4;
        return Platform::Dos::DosOk;

    case DropKind::Door32:
        ApplyTable(Door32Table, lines.data(), 0, rec, parts);
        err = FinishDoor32(lines[1], parts, rec, shown().c_str(), why, whySize);
        if (err == Platform::Dos::DosOk) TakeDoor32TimeLeft(path, rec);
        return err;

    case DropKind::DoorSys: {
        int shift = 0;
        bool longForm = false;
        err = FinishDoorSys(lines.data(), shift, longForm, shown().c_str(), why, whySize);
        if (err != Platform::Dos::DosOk) return err;
        ApplyTable(DoorSysTable, lines.data(), shift, rec, parts);
        rec.DoorSysLong = longForm;
        rec.DoorSysPassword = shift == 0;
        rec.PortText = PortOf(parts.DoorSysPort);
        rec.PortLineText = ShortStr("COM") + rec.PortText;
        rec.Line6 = ShortStr("0");
        if (longForm) SplitName(parts.SysopFull, rec.SysopFirstName, rec.SysopLastName);
        TakeCallerName(parts, rec);
        return Platform::Dos::DosOk;
    }
    }
    return Platform::Dos::DosOk;
}

} // namespace DoorIO
