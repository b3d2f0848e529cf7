// The drop files a BBS may leave: DORINFO1.DEF, DORINFO<n>.DEF (named after
// the node), DOOR32.SYS and DOOR.SYS. Each is read as the twelve DORINFO1.DEF
// lines it stands for, so the driver's lines 7 and 8 and every field of the
// status bar come out the same whichever file the BBS wrote. Lines may end in
// CR LF, CR or LF; a Ctrl-Z still ends the file.
#include "door/door_io.h"
#include "platform/dos/dosfile.h"
#include <cstdio>

namespace DoorIO {

namespace {

constexpr int Door32Lines = 11;
constexpr int DoorSysLines = 52;

ShortStr Upper(const ShortStr &s) {
    ShortStr u;
    for (int i = 1; i <= s.Length; i++)
        u.Append(Platform::UpCase(s.At(i)));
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

// The caller's first and last name from one full name: the first word, and
// everything after the blank that ends it.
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

bool IsNodeDorinfo(const char *name) {
    ShortStr n = Upper(ShortStr(name));
    if (n.Length < 12 || !(n.View().substr(0, 7) == "DORINFO") ||
        !(n.View().substr(n.Length - 4) == ".DEF"))
        return false;
    for (int i = 8; i <= n.Length - 4; i++)
        if (n.At(i) < '0' || n.At(i) > '9') return false;
    return !(n.View().substr(7, n.Length - 11) == "1");
}

int ReadLines(const ShortStr &path, ShortStr *lines, int count) {
    Platform::TextFile file;
    int err = Platform::OpenTextRead(file, path);
    if (err != Platform::DosOk) return err;
    file.Ends = Platform::LineEnds::AnyEnd;
    for (int n = 1; n <= count; n++) {
        err = Platform::ReadTextLine(file, lines[n]);
        if (err != Platform::DosOk) {
            Platform::CloseText(file);
            return err;
        }
    }
    return Platform::CloseText(file);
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
    uint8_t attributes = 0;
    if (Platform::GetFileAttributes(arg, attributes) != Platform::DosOk) {
        snprintf(why, size_t(whySize), "brimlet: no drop file: %s is neither a folder nor a file",
                 shown.c_str());
        return false;
    }
    if (!(attributes & Platform::AttrDirectory)) {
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
        uint8_t a = 0;
        if (Platform::GetFileAttributes(candidate, a) != Platform::DosOk ||
            (a & Platform::AttrDirectory))
            return false;
        path = candidate;
        return true;
    };
    if (there(ShortStr("Dorinfo1.def"))) return true;
    ShortStr names[4];
    int count = 0;
    if (Platform::FindNames(arg, IsNodeDorinfo, names, 4, count) == Platform::DosOk && count > 0) {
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
    snprintf(
        why, size_t(whySize),
        "brimlet: no drop file in %s: tried DORINFO1.DEF, DORINFO<n>.DEF, DOOR32.SYS and DOOR.SYS "
        "(any case)",
        shown.c_str());
    return false;
}

int ReadDropLines(const ShortStr &path, ShortStr lines[13], char *why, int whySize) {
    for (int n = 1; n <= 12; n++)
        lines[n] = ShortStr();
    Drop.Kind = DropKindOf(path);
    Drop.Descriptor = -1;
    std::string shown = Platform::HostPath(path);
    switch (Drop.Kind) {
    case DropKind::None:
    case DropKind::Dorinfo:
        // Any other name read as DORINFO1.DEF, as the program always did.
        Drop.PortLine = 4;
        Drop.TimeLine = 12;
        return ReadLines(path, lines, 12);

    case DropKind::Door32: {
        ShortStr d[Door32Lines + 1];
        int err = ReadLines(path, d, Door32Lines);
        if (err != Platform::DosOk) return err;
        long type = -1, handle = -1;
        bool haveHandle = WholeNumber(d[2], handle) && handle >= 0;
        if (!WholeNumber(d[1], type) || type < 0 || type > 2) {
            std::string line1 = d[1].Str();
            snprintf(why, size_t(whySize),
                     "brimlet: %s line 1: comm type \"%s\" is not 0 (local), 1 (serial) or 2 "
                     "(telnet)",
                     shown.c_str(), line1.c_str());
            return DropLayoutUnknown;
        }
        lines[1] = d[4];
        if (type == 0) {
            lines[4] = ShortStr("COM0");
        } else if (type == 1) {
            // A serial line: the handle is the port's number.
            lines[4] = ShortStr("COM") + (haveHandle ? Platform::DecimalText(handle) : ShortStr());
        } else {
            // The caller's telnet connection: COM1, on the inherited socket.
            lines[4] = ShortStr("COM1");
            if (haveHandle) Drop.Descriptor = int(handle);
        }
        lines[5] = d[3];
        lines[6] = ShortStr("0");
        SplitName(d[6].Empty() ? d[7] : d[6], lines[7], lines[8]);
        lines[10] = d[10];
        lines[11] = d[8];
        lines[12] = d[9];
        Drop.PortLine = 1;
        Drop.TimeLine = 9;
        return Platform::DosOk;
    }

    case DropKind::DoorSys: {
        ShortStr d[DoorSysLines + 1];
        int err = ReadLines(path, d, DoorSysLines);
        if (err != Platform::DosOk) return err;
        if (!(Upper(d[1]).View().substr(0, 3) == "COM")) {
            std::string line1 = d[1].Str();
            snprintf(why, size_t(whySize),
                     "brimlet: %s line 1: \"%s\" is not a port (COM0: to COM4:)", shown.c_str(),
                     line1.c_str());
            return DropLayoutUnknown;
        }
        // Some BBSes leave the password (line 14) out, which moves every
        // later line up by one. The date of the last call (line 17, or 16)
        // and the seconds and minutes left (lines 18 and 19, or 17 and 18)
        // tell the two layouts apart.
        bool full = LooksLikeDate(d[17]), short_ = LooksLikeDate(d[16]);
        if (full == short_) {
            auto fits = [&](int secondsLine) {
                long s = 0, m = 0;
                return WholeNumber(d[secondsLine], s) && WholeNumber(d[secondsLine + 1], m) &&
                       s / 60 - m >= -1 && s / 60 - m <= 1;
            };
            full = fits(18);
            short_ = fits(17);
        }
        if (full == short_) {
            snprintf(why, size_t(whySize),
                     "brimlet: %s: cannot tell whether line 14 is the password (lines 16-19 fit "
                     "%s layout)",
                     shown.c_str(), full ? "either" : "neither");
            return DropLayoutUnknown;
        }
        int up = short_ ? 1 : 0;
        SplitName(d[35 - up], lines[2], lines[3]);
        lines[4] = d[1];
        lines[5] = d[2];
        lines[6] = ShortStr("0");
        SplitName(d[10].Empty() ? d[36 - up] : d[10], lines[7], lines[8]);
        lines[9] = d[11];
        lines[10] = d[20 - up];
        lines[11] = d[15 - up];
        lines[12] = d[19 - up];
        Drop.PortLine = 1;
        Drop.TimeLine = uint8_t(19 - up);
        return Platform::DosOk;
    }
    }
    return Platform::DosOk;
}

} // namespace DoorIO
