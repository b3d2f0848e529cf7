// The wall over echomail: writing saved entries into a *.msg area and taking
// the messages other systems sent from it.
//
// A stored message is a 190-byte header (from, to, subject, date, the
// addresses, the attributes; numbers little-endian) followed by the text up
// to a NUL: kludge lines starting with 01h (MSGID, CHRS, PID and others),
// the message lines, a tear line "---", an origin line " * Origin: ...
// (address)", and what the tosser adds (SEEN-BY, PATH). Lines end in CR.
#include "wall/echomail.h"
#include "platform/dos/args.h"
#include "platform/dos/cp437.h"
#include "platform/dos/dosfile.h"
#include "platform/dos/sysop_file.h"
#include "platform/pc/clock.h"
#include "platform/pc/halt.h"
#include "wall/wall_main.h"
#include <cstdint>

namespace EchoMail {

namespace {

constexpr int HeaderSize = 190;
constexpr int MaxMessageBytes = 16 * 1024; // larger is no one-liner
constexpr int MaxExamined = 50;            // messages read per import
constexpr int MaxSeen = 400;               // MSGIDs remembered
constexpr int MaxForeign = 40;             // entries remembered with their system
constexpr int WallEntries = 20;
constexpr int AuthorWidth = 20, TextWidth = 53, NameWidth = 8, MsgIdWidth = 100;
constexpr uint32_t MaxLogBytes = 64 * 1024;
constexpr int64_t Day = 86400;
constexpr int64_t MaxAgeDays = 30;
constexpr int FreshSeconds = 2; // a message this new may still be being written
enum { Skipped, Taken, NotYet };
constexpr uint16_t AttrLocal = 0x0100;
constexpr uint8_t Soh = 0x01, Esc = 0x1B, Cr = 0x0D, Lf = 0x0A;

struct FtnAddress {
    uint16_t Zone = 0, Net = 0, Node = 0, Point = 0;
    bool Valid = false;
};

// The sysop's settings from brimlet.ftn.
struct EchoSettings {
    bool On = false;
    ShortStr Area, Origin, Name, AddressText;
    FtnAddress Address;
    ShortStr Problem; // why echomail is off although the file is there
};

// What brimecho.dat holds.
struct EchoState {
    uint32_t High = 0;   // the highest message number looked at
    uint32_t Serial = 0; // the last MSGID serial this board gave
    int SeenCount = 0;   // oldest first
    ShortStr Seen[MaxSeen];
    int ForeignCount = 0; // oldest first
    ShortStr ForeignAuthor[MaxForeign], ForeignText[MaxForeign], ForeignSystem[MaxForeign];
};

// One message taken from the area, before it goes on the wall.
struct Arrival {
    uint32_t Number = 0;
    int64_t When = 0; // seconds, local time
    ShortStr Author, Text, System, MsgId, From;
};

EchoSettings Settings;
EchoState State;
Platform::FileLock EchoLock;
Platform::TextFile EchoFile;
uint8_t MessageBytes[MaxMessageBytes + 1];
uint8_t WorkBytes[MaxMessageBytes + 1];
uint32_t Candidates[MaxExamined];
int CandidateCount = 0;
long CandidatesLeft = 0; // newer than the high-water mark but beyond MaxExamined
uint32_t HighestInArea = 0;
Arrival Arrivals[MaxExamined];
int ArrivalCount = 0;

// ---- small helpers --------------------------------------------------------

ShortStr WallFolderFile(const char *name) {
    return Platform::Argument(2) + ShortStr("\\") + ShortStr(name);
}

ShortStr AreaFile(const ShortStr &name) {
    return Settings.Area + ShortStr("\\") + name;
}

ShortStr Cut(const ShortStr &s, int width) {
    ShortStr out = s;
    if (out.Length > width) out.Length = uint8_t(width);
    return out;
}

bool StartsWith(const ShortStr &s, const char *prefix) {
    ShortStr p(prefix);
    if (s.Length < p.Length) return false;
    for (int i = 1; i <= p.Length; i++)
        if (Platform::UpCase(s.At(i)) != Platform::UpCase(p.At(i))) return false;
    return true;
}

ShortStr After(const ShortStr &s, int count) {
    ShortStr out;
    for (int i = count + 1; i <= s.Length; i++)
        out.Append(s.At(i));
    return out;
}

ShortStr HexText(uint32_t v) {
    const char *digits = "0123456789abcdef";
    ShortStr out;
    for (int shift = 28; shift >= 0; shift -= 4)
        out.Append(uint8_t(digits[(v >> shift) & 15]));
    return out;
}

ShortStr TwoDigits(int v) {
    ShortStr out;
    out.Append(uint8_t('0' + (v / 10) % 10));
    out.Append(uint8_t('0' + v % 10));
    return out;
}

// Reads a decimal number from s at position i (1-based), moving i past it.
bool ReadNumber(const ShortStr &s, int &i, uint32_t &value) {
    int start = i;
    uint64_t v = 0;
    while (i <= s.Length && s.At(i) >= '0' && s.At(i) <= '9') {
        v = v * 10 + uint64_t(s.At(i) - '0');
        if (v > 0xFFFFFFFFu) return false;
        i++;
    }
    value = uint32_t(v);
    return i > start;
}

// "zone:net/node[.point][@domain]".
FtnAddress ParseAddress(const ShortStr &text) {
    FtnAddress a;
    uint32_t zone, net, node, point = 0;
    int i = 1;
    if (!ReadNumber(text, i, zone) || text.At(i++) != ':') return a;
    if (!ReadNumber(text, i, net) || text.At(i++) != '/') return a;
    if (!ReadNumber(text, i, node)) return a;
    if (text.At(i) == '.') {
        i++;
        if (!ReadNumber(text, i, point)) return a;
    }
    if (i <= text.Length && text.At(i) != '@') return a;
    if (zone == 0 || zone > 65535 || net > 65535 || node > 65535 || point > 65535) return a;
    a.Zone = uint16_t(zone);
    a.Net = uint16_t(net);
    a.Node = uint16_t(node);
    a.Point = uint16_t(point);
    a.Valid = true;
    return a;
}

ShortStr AddressText(const FtnAddress &a) {
    ShortStr s = Platform::DecimalText(a.Zone) + ShortStr(":") + Platform::DecimalText(a.Net) +
                 ShortStr("/") + Platform::DecimalText(a.Node);
    if (a.Point) s = s + ShortStr(".") + Platform::DecimalText(a.Point);
    return s;
}

bool SameAddress(const FtnAddress &a, const FtnAddress &b) {
    return a.Valid && b.Valid && a.Zone == b.Zone && a.Net == b.Net && a.Node == b.Node &&
           a.Point == b.Point;
}

// Days from 1 January 1970 to a civil date (any year, proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int64_t SecondsOf(const Platform::DateAndTime &t) {
    return DaysFromCivil(t.Year, t.Month, t.Day) * Day + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

const char *const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The header's date, "DD Mon YY  HH:MM:SS", or the SEAdog form "Www DD Mon YY HH:MM".
bool ParseMessageDate(const ShortStr &text, int64_t &when) {
    int i = 1;
    while (i <= text.Length && !(text.At(i) >= '0' && text.At(i) <= '9'))
        i++;
    uint32_t day, year, hour, minute, second = 0;
    if (!ReadNumber(text, i, day) || text.At(i++) != ' ') return false;
    int month = 0;
    for (int m = 0; m < 12; m++) {
        const char *name = MonthNames[m];
        if (Platform::UpCase(text.At(i)) == Platform::UpCase(uint8_t(name[0])) &&
            Platform::UpCase(text.At(i + 1)) == Platform::UpCase(uint8_t(name[1])) &&
            Platform::UpCase(text.At(i + 2)) == Platform::UpCase(uint8_t(name[2])))
            month = m + 1;
    }
    if (month == 0) return false;
    i += 3;
    while (text.At(i) == ' ')
        i++;
    if (!ReadNumber(text, i, year)) return false;
    while (text.At(i) == ' ')
        i++;
    if (!ReadNumber(text, i, hour) || text.At(i++) != ':' || !ReadNumber(text, i, minute))
        return false;
    if (text.At(i) == ':') {
        i++;
        if (!ReadNumber(text, i, second)) return false;
    }
    if (year < 100) year += year < 80 ? 2000 : 1900;
    if (day < 1 || day > 31 || year > 9999 || hour > 23 || minute > 59 || second > 59) return false;
    when = DaysFromCivil(int(year), month, int(day)) * Day + hour * 3600 + minute * 60 + second;
    return true;
}

ShortStr DateText(const Platform::DateAndTime &t) { // "DD Mon YY  HH:MM:SS"
    return TwoDigits(t.Day) + ShortStr(" ") + ShortStr(MonthNames[(t.Month + 11) % 12]) +
           ShortStr(" ") + TwoDigits(t.Year % 100) + ShortStr("  ") + TwoDigits(t.Hour) +
           ShortStr(":") + TwoDigits(t.Minute) + ShortStr(":") + TwoDigits(t.Second);
}

// ---- the log --------------------------------------------------------------

// One line in brimecho.log, with the date. The log is kept under 64 KB: a
// full one becomes brimecho.old and a new one is started. Written while the
// echo lock is held; a log that cannot be written is no reason to stop.
void Log(const ShortStr &text) {
    Platform::DateAndTime t = Platform::GetDateAndTime();
    ShortStr line = Platform::DecimalText(t.Year) + ShortStr("-") + TwoDigits(t.Month) +
                    ShortStr("-") + TwoDigits(t.Day) + ShortStr(" ") + TwoDigits(t.Hour) +
                    ShortStr(":") + TwoDigits(t.Minute) + ShortStr(":") + TwoDigits(t.Second) +
                    ShortStr(" ") + text;
    ShortStr path = WallFolderFile("brimecho.log");
    uint32_t size = 0;
    if (Platform::OpenTextAppend(EchoFile, path, size) != Platform::DosOk) return;
    if (size >= MaxLogBytes) {
        Platform::CloseText(EchoFile);
        Platform::DeleteFile(WallFolderFile("brimecho.old"));
        if (Platform::RenameFile(path, WallFolderFile("brimecho.old")) != Platform::DosOk) return;
        if (Platform::OpenTextAppend(EchoFile, path, size) != Platform::DosOk) return;
    }
    Platform::WriteTextLine(EchoFile, line);
    Platform::CloseText(EchoFile);
}

ShortStr MessageName(uint32_t number) {
    return Platform::DecimalText(long(number)) + ShortStr(".msg");
}

void LogMessage(uint32_t number, const char *what) {
    Log(MessageName(number) + ShortStr(": ") + ShortStr(what));
}

// ---- settings -------------------------------------------------------------

// Reads the sysop's settings file whole (any line ends); false when it is not
// there. A planted one (see OpenSysopSettings) stops the door with exit 2.
bool ReadSmallFile(const ShortStr &path, int &length) {
    length = 0;
    std::string why;
    int err = Platform::OpenSysopSettings(EchoFile, path, why);
    if (err == Platform::DosAccessDenied) {
        Platform::SetStopLine(why);
        Platform::Halt(2);
    }
    if (err != Platform::DosOk) return false;
    err = Platform::ReadTextBytes(EchoFile, MessageBytes, MaxMessageBytes, length);
    Platform::CloseText(EchoFile);
    return err == Platform::DosOk;
}

// Control bytes out, as the wall stores its fields.
ShortStr Printable(const ShortStr &s) {
    ShortStr out;
    for (int i = 1; i <= s.Length; i++)
        if (s.At(i) >= 32) out.Append(s.At(i));
    return out;
}

// brimlet.ftn: "key = value" lines; # or ; starts a comment line.
//   area    = the *.msg folder of the echo area (required)
//   address = this system's address, zone:net/node[.point] (required)
//   origin  = the origin line's text (the address is added)
//   name    = a short name for this system, shown beside its entries on the
//             other boards (at most 8 characters)
void ReadSettings() {
    Settings = EchoSettings();
    int length = 0;
    if (!ReadSmallFile(WallFolderFile("brimlet.ftn"), length)) return;
    Settings.On = true;
    int i = 0;
    while (i < length) {
        ShortStr line;
        while (i < length && MessageBytes[i] != Cr && MessageBytes[i] != Lf)
            line.Append(MessageBytes[i++]);
        while (i < length && (MessageBytes[i] == Cr || MessageBytes[i] == Lf))
            i++;
        line = Trimmed(line);
        if (line.Empty() || line.At(1) == '#' || line.At(1) == ';') continue;
        int eq = 0;
        for (int k = 1; k <= line.Length && !eq; k++)
            if (line.At(k) == '=') eq = k;
        if (!eq) continue;
        ShortStr key = line, value = Printable(Trimmed(After(line, eq)));
        key.Length = uint8_t(eq - 1);
        key = Trimmed(key);
        for (int k = 0; k < key.Length; k++)
            key.Bytes[k] = Platform::UpCase(key.Bytes[k]);
        if (key == ShortStr("AREA"))
            Settings.Area = value;
        else if (key == ShortStr("ADDRESS"))
            Settings.AddressText = value;
        else if (key == ShortStr("ORIGIN"))
            Settings.Origin = value;
        else if (key == ShortStr("NAME"))
            Settings.Name = Cut(value, NameWidth);
    }
    Settings.Address = ParseAddress(Settings.AddressText);
    if (Settings.Area.Empty())
        Settings.Problem = ShortStr("brimlet.ftn names no area: echomail is off");
    else if (!Settings.Address.Valid)
        Settings.Problem = ShortStr("brimlet.ftn: the address \"") + Settings.AddressText +
                           ShortStr("\" is no zone:net/node[.point]: echomail is off");
}

// ---- the state file -------------------------------------------------------

void RememberSeen(const ShortStr &msgId) {
    if (State.SeenCount == MaxSeen) {
        for (int i = 1; i < MaxSeen; i++)
            State.Seen[i - 1] = State.Seen[i];
        State.SeenCount--;
    }
    State.Seen[State.SeenCount++] = msgId;
}

bool WasSeen(const ShortStr &msgId) {
    for (int i = 0; i < State.SeenCount; i++)
        if (State.Seen[i] == msgId) return true;
    return false;
}

void RememberForeign(const ShortStr &author, const ShortStr &text, const ShortStr &system) {
    if (State.ForeignCount == MaxForeign) {
        for (int i = 1; i < MaxForeign; i++) {
            State.ForeignAuthor[i - 1] = State.ForeignAuthor[i];
            State.ForeignText[i - 1] = State.ForeignText[i];
            State.ForeignSystem[i - 1] = State.ForeignSystem[i];
        }
        State.ForeignCount--;
    }
    State.ForeignAuthor[State.ForeignCount] = author;
    State.ForeignText[State.ForeignCount] = text;
    State.ForeignSystem[State.ForeignCount] = system;
    State.ForeignCount++;
}

// Splits "a<TAB>b<TAB>c"; fields never hold control bytes, so a tab is safe.
ShortStr Field(const ShortStr &line, int n) {
    ShortStr out;
    int field = 0;
    for (int i = 1; i <= line.Length; i++) {
        if (line.At(i) == '\t') {
            field++;
            continue;
        }
        if (field == n) out.Append(line.At(i));
    }
    return out;
}

// brimecho.dat: "HIGH n", "SERIAL n", "SEEN msgid", "FROM system<TAB>author
// <TAB>one-liner", "END". A missing or broken file is an empty state.
void ReadState() {
    State = EchoState();
    if (Platform::OpenSharedText(EchoFile, WallFolderFile("brimecho.dat")) != Platform::DosOk)
        return;
    for (int n = 0; n < MaxSeen + MaxForeign + 8; n++) {
        ShortStr line;
        if (Platform::ReadTextLine(EchoFile, line) != Platform::DosOk) break;
        if (line == ShortStr("END")) break;
        int high = 6, serial = 8;
        uint32_t v = 0;
        if (StartsWith(line, "HIGH ") && ReadNumber(line, high, v))
            State.High = v;
        else if (StartsWith(line, "SERIAL ") && ReadNumber(line, serial, v))
            State.Serial = v;
        else if (StartsWith(line, "SEEN "))
            RememberSeen(After(line, 5));
        else if (StartsWith(line, "FROM "))
            RememberForeign(Field(After(line, 5), 1), Field(After(line, 5), 2),
                            Field(After(line, 5), 0));
    }
    Platform::CloseText(EchoFile);
}

// Writes the state as a shared file is replaced: a reader finds the old
// state or the new one whole. Called with the echo lock held.
void WriteState() {
    int err = Platform::BeginReplaceText(EchoFile, WallFolderFile("brimecho.dat"));
    auto line = [&](const ShortStr &s) {
        if (err == Platform::DosOk) err = Platform::WriteTextLine(EchoFile, s);
    };
    line(ShortStr("HIGH ") + Platform::DecimalText(long(State.High)));
    line(ShortStr("SERIAL ") + Platform::DecimalText(long(State.Serial)));
    for (int i = 0; i < State.SeenCount; i++)
        line(ShortStr("SEEN ") + State.Seen[i]);
    for (int i = 0; i < State.ForeignCount; i++)
        line(ShortStr("FROM ") + State.ForeignSystem[i] + ShortStr("\t") + State.ForeignAuthor[i] +
             ShortStr("\t") + State.ForeignText[i]);
    line(ShortStr("END"));
    if (err == Platform::DosOk) err = Platform::FinishReplaceText(EchoFile);
    if (err != Platform::DosOk) {
        Platform::AbandonReplaceText(EchoFile);
        Log(ShortStr("cannot write brimecho.dat (DOS error ") + Platform::DecimalText(err) +
            ShortStr("): messages may be taken again"));
    }
}

// ---- the echo lock --------------------------------------------------------

// The echo lock, at once or not at all (an import), or within the platform's
// bounded lock wait (an export).
bool TakeEchoLock(bool wait) {
    ShortStr path = WallFolderFile("brimecho.lck");
    int err = wait ? Platform::LockFile(EchoLock, path, true)
                   : Platform::TryLockFile(EchoLock, path, true);
    return err == Platform::DosOk;
}

void GiveEchoLockBack() {
    if (EchoLock.Fd >= 0) Platform::UnlockFile(EchoLock);
}

// ---- text of a message ----------------------------------------------------

enum class Charset { Cp437, Utf8, Latin1, Other };

// The CHRS kludge's set ("CHRS: UTF-8 4"); no kludge means the PC's own.
Charset CharsetOf(const ShortStr &kludge) {
    ShortStr name = Trimmed(kludge);
    if (StartsWith(name, "UTF-8") || StartsWith(name, "UTF8")) return Charset::Utf8;
    if (StartsWith(name, "CP437") || StartsWith(name, "IBMPC") || StartsWith(name, "ASCII") ||
        StartsWith(name, "US-ASCII") || name.Empty())
        return Charset::Cp437;
    if (StartsWith(name, "LATIN-1") || StartsWith(name, "ISO-8859-1 ") ||
        StartsWith(name, "ISO-8859-1") || StartsWith(name, "CP1252"))
        return Charset::Latin1;
    return Charset::Other;
}

// A field of a message as the wall may show it: taken to code page 437 by
// its character set ('?' where it has no glyph), escape sequences and every
// other control byte removed, blanks trimmed, cut to width.
ShortStr CleanText(const uint8_t *bytes, int count, Charset charset, int width) {
    // First to code page 437, into WorkBytes.
    int n = 0;
    for (int i = 0; i < count; i++) {
        uint8_t b = bytes[i];
        if (b < 0x80 || charset == Charset::Cp437) {
            WorkBytes[n++] = b;
        } else if (charset == Charset::Latin1) {
            int c = Platform::UnicodeToCp437(b);
            WorkBytes[n++] = c < 0 ? '?' : uint8_t(c);
        } else if (charset == Charset::Utf8) {
            int extra = (b & 0xE0) == 0xC0   ? 1
                        : (b & 0xF0) == 0xE0 ? 2
                        : (b & 0xF8) == 0xF0 ? 3
                                             : 0;
            uint32_t cp = extra == 1 ? b & 0x1F : extra == 2 ? b & 0x0F : b & 0x07;
            bool ok = extra > 0;
            for (int k = 1; ok && k <= extra; k++) {
                if (i + k >= count || (bytes[i + k] & 0xC0) != 0x80)
                    ok = false;
                else
                    cp = (cp << 6) | (bytes[i + k] & 0x3F);
            }
            if (ok) i += extra;
            int c = ok ? Platform::UnicodeToCp437(cp) : -1;
            WorkBytes[n++] = c < 0x20 ? '?' : uint8_t(c); // none, or a control glyph
        } else {
            WorkBytes[n++] = '?';
        }
    }
    // Then out with escape sequences (ESC [ parameters final, or ESC and one
    // byte) and control bytes.
    ShortStr out;
    for (int i = 0; i < n; i++) {
        uint8_t b = WorkBytes[i];
        if (b == Esc) {
            if (i + 1 < n && WorkBytes[i + 1] == '[') {
                i += 2;
                while (i < n && WorkBytes[i] >= 0x20 && WorkBytes[i] <= 0x3F)
                    i++;
                // i is at the final byte (or past the end): it goes too.
            } else {
                i++;
            }
            continue;
        }
        if (b < 32) continue;
        if (out.Length == 255) break;
        out.Append(b);
    }
    return Cut(Trimmed(out), width);
}

// A message's bytes look like a program or a picture, not like text.
bool LooksBinary(const uint8_t *bytes, int count) {
    int odd = 0;
    for (int i = 0; i < count; i++) {
        uint8_t b = bytes[i];
        if (b < 32 && b != Cr && b != Lf && b != '\t' && b != Soh && b != Esc) odd++;
    }
    return odd * 8 > count;
}

ShortStr HeaderText(int offset, int width) {
    ShortStr s;
    for (int i = 0; i < width && MessageBytes[offset + i]; i++)
        s.Append(MessageBytes[offset + i]);
    return s;
}

uint16_t HeaderWord(int offset) {
    return uint16_t(MessageBytes[offset] | (MessageBytes[offset + 1] << 8));
}

// Reads message number into an Arrival: Taken, Skipped (with a line in the
// log where the sysop should know), or NotYet when it may still be being
// written (it is new, and its end, the NUL, is not there yet).
int ReadMessage(uint32_t number, Arrival &a, int64_t now, bool mayBeUnfinished) {
    a = Arrival();
    a.Number = number;
    ShortStr name = MessageName(number);
    if (Platform::OpenSharedText(EchoFile, AreaFile(name)) != Platform::DosOk) {
        LogMessage(number, "cannot be read, skipped");
        return Skipped;
    }
    int length = 0;
    int err = Platform::ReadTextBytes(EchoFile, MessageBytes, MaxMessageBytes + 1, length);
    Platform::CloseText(EchoFile);
    if (err != Platform::DosOk) {
        LogMessage(number, "cannot be read, skipped");
        return Skipped;
    }
    if (length > MaxMessageBytes) {
        LogMessage(number, "larger than 16 KB, no one-liner: skipped");
        return Skipped;
    }
    bool ended = false;
    for (int i = HeaderSize; i < length && !ended; i++)
        ended = MessageBytes[i] == 0;
    if (mayBeUnfinished && !ended) return NotYet;
    if (length < HeaderSize) {
        LogMessage(number, "shorter than a message header: skipped");
        return Skipped;
    }
    uint16_t attributes = HeaderWord(186);
    if (attributes & AttrLocal) return Skipped; // written on this system: ours, or the sysop's
    int end = HeaderSize;
    while (end < length && MessageBytes[end] != 0)
        end++;
    const uint8_t *body = MessageBytes + HeaderSize;
    int bodyLength = end - HeaderSize;
    if (LooksBinary(body, bodyLength)) {
        LogMessage(number, "binary, no text: skipped");
        return Skipped;
    }

    // The kludges and the first line of text.
    Charset charset = Charset::Cp437;
    ShortStr msgId, brimletName, originText;
    int textStart = -1, textLength = 0;
    bool inText = true;
    for (int i = 0; i < bodyLength;) {
        int start = i;
        while (i < bodyLength && body[i] != Cr && body[i] != Lf)
            i++;
        int lineLength = i - start;
        if (i < bodyLength && body[i] == Cr) i++;
        if (i < bodyLength && body[i] == Lf) i++;
        ShortStr line;
        for (int k = 0; k < lineLength && k < 255; k++)
            line.Append(body[start + k]);
        if (line.At(1) == Soh) {
            ShortStr kludge = After(line, 1);
            if (StartsWith(kludge, "MSGID:"))
                msgId = Trimmed(Printable(After(kludge, 6)));
            else if (StartsWith(kludge, "CHRS:"))
                charset = CharsetOf(After(kludge, 5));
            else if (StartsWith(kludge, "CHARSET:"))
                charset = CharsetOf(After(kludge, 8));
            else if (StartsWith(kludge, "BRIMLET:"))
                brimletName = After(kludge, 8);
            continue;
        }
        if (StartsWith(line, "---") && (line.Length == 3 || line.At(4) == ' ')) inText = false;
        if (StartsWith(line, " * Origin:")) {
            originText = After(line, 10);
            inText = false;
        }
        if (StartsWith(line, "SEEN-BY:")) inText = false;
        if (!inText || textStart >= 0 || StartsWith(line, "AREA:")) continue;
        ShortStr probe = CleanText(body + start, lineLength, charset, TextWidth);
        if (!probe.Empty()) {
            textStart = start;
            textLength = lineLength;
        }
    }
    if (msgId.Empty()) {
        LogMessage(number, "has no MSGID, so it could not be taken only once: skipped");
        return Skipped;
    }
    a.MsgId = Cut(msgId, MsgIdWidth);
    ShortStr from;
    for (int i = 1; i <= a.MsgId.Length && a.MsgId.At(i) != ' '; i++)
        from.Append(a.MsgId.At(i));
    a.From = from;
    if (SameAddress(ParseAddress(from), Settings.Address)) {
        RememberSeen(a.MsgId); // our own, come back through the network
        return Skipped;
    }
    if (WasSeen(a.MsgId)) {
        Log(name + ShortStr(": ") + a.MsgId + ShortStr(" taken before, a duplicate: skipped"));
        return Skipped;
    }
    if (textStart < 0) {
        LogMessage(number, "has no text: skipped");
        RememberSeen(a.MsgId);
        return Skipped;
    }
    a.Text = CleanText(body + textStart, textLength, charset, TextWidth);
    ShortStr fromName = HeaderText(0, 36);
    a.Author = CleanText(fromName.Bytes, fromName.Length, charset, AuthorWidth);

    // The system's short name: its own word, else the origin line's text
    // before the address, else the address.
    ShortStr system = CleanText(brimletName.Bytes, brimletName.Length, charset, NameWidth);
    if (system.Empty()) {
        int paren = 0;
        for (int i = 1; i <= originText.Length; i++)
            if (originText.At(i) == '(') paren = i;
        if (paren) originText.Length = uint8_t(paren - 1);
        system = CleanText(originText.Bytes, originText.Length, charset, NameWidth);
    }
    if (system.Empty()) system = Cut(from, NameWidth);
    a.System = system;

    if (!ParseMessageDate(HeaderText(144, 20), a.When)) a.When = now;
    if (a.When > now + Day) {
        LogMessage(number, "dated in the future: taken as written now");
        a.When = now;
    }
    if (a.When < now - MaxAgeDays * Day) {
        LogMessage(number, "older than 30 days (a rescan?): skipped");
        RememberSeen(a.MsgId);
        return Skipped;
    }
    return Taken;
}

// ---- looking at the area --------------------------------------------------

// The number of a message file's name ("123.msg"), or 0.
uint32_t NumberOf(const ShortStr &name) {
    int i = 1;
    uint32_t v = 0;
    if (!ReadNumber(name, i, v)) return 0;
    ShortStr rest = After(name, i - 1);
    return StartsWith(rest, ".msg") && rest.Length == 4 ? v : 0;
}

// Finds the messages above the high-water mark, keeping the MaxExamined
// newest. 1.msg is left alone: by old custom it holds a tosser's own mark.
int ScanArea(int64_t now, uint32_t &freshFrom) {
    CandidateCount = 0;
    CandidatesLeft = 0;
    HighestInArea = 0;
    freshFrom = 0;
    Platform::FindRecord f;
    int err = Platform::FindFirstFile(f, Settings.Area, ShortStr("*.msg"));
    for (; err == Platform::DosOk; err = Platform::FindNextFile(f)) {
        uint32_t n = NumberOf(f.Name);
        if (n == 0) continue;
        if (n > HighestInArea) HighestInArea = n;
        if (n <= 1 || n <= State.High) continue;
        int64_t age = now - SecondsOf(f.Modified);
        if (age >= -FreshSeconds && age <= FreshSeconds && (freshFrom == 0 || n < freshFrom))
            freshFrom = n;
        if (CandidateCount < MaxExamined) {
            Candidates[CandidateCount++] = n;
            continue;
        }
        int lowest = 0;
        for (int i = 1; i < CandidateCount; i++)
            if (Candidates[i] < Candidates[lowest]) lowest = i;
        CandidatesLeft++;
        if (n > Candidates[lowest]) Candidates[lowest] = n;
    }
    Platform::EndFind(f);
    for (int i = 1; i < CandidateCount; i++) // oldest first
        for (int k = i; k > 0 && Candidates[k - 1] > Candidates[k]; k--) {
            uint32_t t = Candidates[k];
            Candidates[k] = Candidates[k - 1];
            Candidates[k - 1] = t;
        }
    return err == Platform::DosNoMoreFiles ? Platform::DosOk : err;
}

void TakeArrivals() {
    int64_t now = SecondsOf(Platform::GetDateAndTime());
    uint32_t freshFrom = 0;
    int err = ScanArea(now, freshFrom);
    if (err != Platform::DosOk) {
        Log(ShortStr("cannot look into the area ") + Settings.Area + ShortStr(" (DOS error ") +
            Platform::DecimalText(err) + ShortStr(")"));
        return;
    }
    if (HighestInArea < State.High) {
        // The area was renumbered or emptied: look at it afresh; the MSGIDs
        // seen keep what was taken from coming again.
        Log(ShortStr("the area's numbers went back from ") +
            Platform::DecimalText(long(State.High)) + ShortStr(": looking at it afresh"));
        State.High = 0;
        if (ScanArea(now, freshFrom) != Platform::DosOk) return;
    }
    if (CandidatesLeft > 0)
        Log(Platform::DecimalText(CandidatesLeft) +
            ShortStr(" older messages arrived at once were not looked at (only the newest ") +
            Platform::DecimalText(MaxExamined) + ShortStr(" are)"));
    ArrivalCount = 0;
    uint32_t high = State.High;
    for (int i = 0; i < CandidateCount; i++) {
        uint32_t n = Candidates[i];
        Arrival &a = Arrivals[ArrivalCount];
        int read = ReadMessage(n, a, now, freshFrom && n >= freshFrom);
        if (read == NotYet) break; // the tosser is writing it: the next look takes it
        high = n;
        if (read == Skipped) continue;
        bool twice = false;
        for (int k = 0; k < ArrivalCount; k++)
            if (Arrivals[k].MsgId == a.MsgId) twice = true;
        if (twice) {
            Log(MessageName(n) + ShortStr(": ") + a.MsgId +
                ShortStr(" taken before, a duplicate: skipped"));
            continue;
        }
        ArrivalCount++;
    }
    if (high == State.High && ArrivalCount == 0) return;

    // Newest first; the wall keeps twenty.
    for (int i = 1; i < ArrivalCount; i++)
        for (int k = i; k > 0; k--) {
            Arrival &x = Arrivals[k - 1], &y = Arrivals[k];
            bool newer = y.When > x.When || (y.When == x.When && y.Number > x.Number);
            if (!newer) break;
            Arrival t = x;
            x = y;
            y = t;
        }
    int taken = ArrivalCount < WallEntries ? ArrivalCount : WallEntries;
    static ShortStr fields[2 * WallEntries];
    for (int i = 0; i < taken; i++) {
        fields[2 * i] = Arrivals[i].Author;
        fields[2 * i + 1] = Arrivals[i].Text;
    }
    if (taken > 0) WallMain::AddEntries(fields, taken);
    for (int i = ArrivalCount - 1; i >= 0; i--) {
        const Arrival &a = Arrivals[i];
        RememberSeen(a.MsgId);
        if (i >= taken) continue;
        RememberForeign(a.Author, a.Text, a.System);
        Log(MessageName(a.Number) + ShortStr(" from ") + a.From + ShortStr(" (") + a.System +
            ShortStr(") taken: ") + a.Author + ShortStr(": ") + a.Text);
    }
    State.High = high;
    WriteState();
}

// ---- writing a message ----------------------------------------------------

void AppendWord(ShortStr &s, uint16_t v) {
    s.Append(uint8_t(v & 0xFF));
    s.Append(uint8_t(v >> 8));
}

void AppendPadded(ShortStr &s, const ShortStr &text, int width) {
    for (int i = 1; i <= width; i++)
        s.Append(i <= text.Length && i < width ? text.At(i) : uint8_t(0));
}

ShortStr MessageHeader(const ShortStr &author, const Platform::DateAndTime &now) {
    ShortStr h;
    AppendPadded(h, author, 36);
    AppendPadded(h, ShortStr("All"), 36);
    AppendPadded(h, ShortStr("One-liner"), 72);
    AppendPadded(h, DateText(now), 20);
    const FtnAddress &me = Settings.Address;
    AppendWord(h, 0);       // times read
    AppendWord(h, 0);       // destination node
    AppendWord(h, me.Node); // origin node
    AppendWord(h, 0);       // cost
    AppendWord(h, me.Net);  // origin net
    AppendWord(h, 0);       // destination net
    AppendWord(h, 0);       // destination zone
    AppendWord(h, me.Zone); // origin zone
    AppendWord(h, 0);       // destination point
    AppendWord(h, me.Point);
    AppendWord(h, 0); // reply to
    AppendWord(h, AttrLocal);
    AppendWord(h, 0); // next reply
    return h;
}

ShortStr OriginLine() {
    ShortStr tail = ShortStr(" (") + AddressText(Settings.Address) + ShortStr(")");
    ShortStr start(" * Origin: ");
    ShortStr origin = Settings.Origin.Empty() ? ShortStr("A Brimlet wall") : Settings.Origin;
    int room = 79 - start.Length - tail.Length; // an origin line fits 79 columns
    return start + Cut(origin, room < 0 ? 0 : room) + tail;
}

// The highest message number in the area (at least 1: 1.msg is never written).
uint32_t HighestNumber() {
    uint32_t highest = 1;
    Platform::FindRecord f;
    for (int err = Platform::FindFirstFile(f, Settings.Area, ShortStr("*.msg"));
         err == Platform::DosOk; err = Platform::FindNextFile(f)) {
        uint32_t n = NumberOf(f.Name);
        if (n > highest) highest = n;
    }
    Platform::EndFind(f);
    return highest;
}

void WriteMessage(const ShortStr &author, const ShortStr &oneLiner) {
    Platform::DateAndTime now = Platform::GetDateAndTime();
    uint32_t serial = uint32_t(SecondsOf(now));
    if (serial <= State.Serial) serial = State.Serial + 1;
    ShortStr msgId = AddressText(Settings.Address) + ShortStr(" ") + HexText(serial);

    // Written under a name no tosser reads, then given its number in one
    // step: a scan never sees half a message.
    ShortStr temp = AreaFile(ShortStr("brim") + HexText(serial) + ShortStr(".tmp"));
    int err = Platform::CreateNewText(EchoFile, temp);
    auto bytes = [&](const ShortStr &s) {
        if (err == Platform::DosOk) err = Platform::WriteTextBytes(EchoFile, s);
    };
    auto line = [&](const ShortStr &s) { bytes(s + ShortStr("\r")); };
    bytes(MessageHeader(author, now));
    ShortStr soh;
    soh.Append(Soh);
    line(soh + ShortStr("MSGID: ") + msgId);
    line(soh + ShortStr("PID: Brimlet"));
    line(soh + ShortStr("CHRS: CP437 2"));
    if (!Settings.Name.Empty()) line(soh + ShortStr("BRIMLET: ") + Settings.Name);
    // A line that a tosser would read as its own (a tear line, an origin,
    // SEEN-BY, an area tag) is moved one column in; the reader trims it.
    if (StartsWith(oneLiner, "---") || StartsWith(oneLiner, "SEEN-BY:") ||
        StartsWith(oneLiner, "AREA:") || StartsWith(oneLiner, " * Origin:"))
        line(ShortStr(" ") + oneLiner);
    else
        line(oneLiner);
    line(ShortStr("--- Brimlet"));
    line(OriginLine());
    ShortStr nul;
    nul.Append(0);
    bytes(nul);
    if (err == Platform::DosOk) err = Platform::CommitText(EchoFile);
    if (EchoFile.Fd >= 0) {
        int closeErr = Platform::CloseText(EchoFile);
        if (err == Platform::DosOk) err = closeErr;
    }
    uint32_t number = HighestNumber() + 1;
    for (int tries = 0; err == Platform::DosOk && tries < 100; tries++, number++) {
        err = Platform::RenameFile(temp, AreaFile(MessageName(number)));
        if (err != Platform::DosFileExists) break;
        err = Platform::DosOk; // a tosser took that number meanwhile
    }
    if (err != Platform::DosOk) {
        Platform::DeleteFile(temp);
        Log(ShortStr("cannot write the entry into the area ") + Settings.Area +
            ShortStr(" (DOS error ") + Platform::DecimalText(err) + ShortStr("): not sent: ") +
            author + ShortStr(": ") + oneLiner);
        return;
    }
    State.Serial = serial;
    WriteState();
    Log(MessageName(number) + ShortStr(" written: ") + author + ShortStr(": ") + oneLiner);
}

} // namespace

void ImportMail() {
    ReadSettings();
    if (!Settings.On) {
        State = EchoState();
        return;
    }
    if (!TakeEchoLock(false)) {
        // Another node is looking at the area now and puts what came on the
        // wall; what it took last is what this node shows.
        ReadState();
        return;
    }
    ReadState();
    if (!Settings.Problem.Empty())
        Log(Settings.Problem);
    else
        TakeArrivals();
    GiveEchoLockBack();
}

void ExportEntry(const ShortStr &author, const ShortStr &oneLiner) {
    ReadSettings();
    if (!Settings.On) return;
    ShortStr who = Cut(Trimmed(Printable(author)), 35);
    ShortStr text = Printable(oneLiner);
    if (!TakeEchoLock(true)) {
        Log(ShortStr("brimecho.lck is held by another program: not sent: ") + who + ShortStr(": ") +
            text);
        return;
    }
    ReadState();
    if (!Settings.Problem.Empty())
        Log(Settings.Problem);
    else
        WriteMessage(who, text);
    GiveEchoLockBack();
}

ShortStr EntrySystem(const ShortStr &author, const ShortStr &oneLiner) {
    for (int i = State.ForeignCount - 1; i >= 0; i--)
        if (State.ForeignAuthor[i] == author && State.ForeignText[i] == oneLiner)
            return State.ForeignSystem[i];
    return ShortStr();
}

} // namespace EchoMail
