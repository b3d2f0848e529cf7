// The *.msg format. A stored message is a 190-byte header (from, to, subject,
// date, the addresses, the attributes; numbers little-endian) followed by the
// text up to a NUL: kludge lines starting with 01h (MSGID, CHRS, PID and
// others), the message lines, a tear line "---", an origin line " * Origin:
// ... (address)", and what the tosser adds (SEEN-BY, PATH). Lines end in CR.
#include "echomail/internal.h"
#include "platform/cp437/cp437.h"

namespace EchoMail {

namespace {

const char *const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1 January 1970 to a civil date (any year, proleptic Gregorian).
int64_t DaysFromCivil(int y, int m, int d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

ShortStr DateText(const Platform::Pc::DateAndTime &t) { // "DD Mon YY  HH:MM:SS"
    return TwoDigits(t.Day) + ShortStr(" ") + ShortStr(MonthNames[(t.Month + 11) % 12]) +
           ShortStr(" ") + TwoDigits(t.Year % 100) + ShortStr("  ") + TwoDigits(t.Hour) +
           ShortStr(":") + TwoDigits(t.Minute) + ShortStr(":") + TwoDigits(t.Second);
}

// The CHRS kludge's set ("CHRS: UTF-8 4"); no kludge means the PC's own.
Charset CharsetOf(const ShortStr &kludge) {
    ShortStr name = Trimmed(kludge);
    if (StartsWithNoCase(name, "UTF-8") || StartsWithNoCase(name, "UTF8")) return Charset::Utf8;
    if (StartsWithNoCase(name, "CP437") || StartsWithNoCase(name, "IBMPC") ||
        StartsWithNoCase(name, "ASCII") || StartsWithNoCase(name, "US-ASCII") || name.Empty())
        return Charset::Cp437;
    if (StartsWithNoCase(name, "LATIN-1") || StartsWithNoCase(name, "ISO-8859-1") ||
        StartsWithNoCase(name, "CP1252"))
        return Charset::Latin1;
    return Charset::Other;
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

ShortStr HeaderText(const uint8_t *bytes, int offset, int width) {
    ShortStr s;
    for (int i = 0; i < width && bytes[offset + i]; i++)
        s.Append(bytes[offset + i]);
    return s;
}

void AppendWord(uint8_t *out, int &n, uint16_t v) {
    out[n++] = uint8_t(v & 0xFF);
    out[n++] = uint8_t(v >> 8);
}

void AppendPadded(uint8_t *out, int &n, const ShortStr &text, int width) {
    for (int i = 1; i <= width; i++)
        out[n++] = i <= text.Length && i < width ? text.At(i) : uint8_t(0);
}

ShortStr OriginLine() {
    ShortStr tail = ShortStr(" (") + AddressText(Settings.Address) + ShortStr(")");
    ShortStr start(" * Origin: ");
    ShortStr origin = Settings.Origin.Empty() ? ShortStr("A Brimlet wall") : Settings.Origin;
    int room = 79 - start.Length - tail.Length; // an origin line fits 79 columns
    return start + Cut(origin, room) + tail;
}

} // namespace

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
    ShortStr s = Platform::Dos::DecimalText(a.Zone) + ShortStr(":") +
                 Platform::Dos::DecimalText(a.Net) + ShortStr("/") +
                 Platform::Dos::DecimalText(a.Node);
    if (a.Point) s = s + ShortStr(".") + Platform::Dos::DecimalText(a.Point);
    return s;
}

bool SameAddress(const FtnAddress &a, const FtnAddress &b) {
    return a.Valid && b.Valid && a.Zone == b.Zone && a.Net == b.Net && a.Node == b.Node &&
           a.Point == b.Point;
}

int64_t SecondsOf(const Platform::Pc::DateAndTime &t) {
    return DaysFromCivil(t.Year, t.Month, t.Day) * Day + t.Hour * 3600 + t.Minute * 60 + t.Second;
}

Platform::Pc::DateAndTime DateOf(int64_t seconds) {
    int64_t z = seconds / Day + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    int64_t y = yoe + era * 400 + (m <= 2);
    int64_t s = seconds % Day;
    Platform::Pc::DateAndTime t;
    t.Year = uint16_t(y);
    t.Month = uint8_t(m);
    t.Day = uint8_t(d);
    t.Hour = uint8_t(s / 3600);
    t.Minute = uint8_t(s / 60 % 60);
    t.Second = uint8_t(s % 60);
    return t;
}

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
        if (Platform::Dos::UpCase(text.At(i)) == Platform::Dos::UpCase(uint8_t(name[0])) &&
            Platform::Dos::UpCase(text.At(i + 1)) == Platform::Dos::UpCase(uint8_t(name[1])) &&
            Platform::Dos::UpCase(text.At(i + 2)) == Platform::Dos::UpCase(uint8_t(name[2])))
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

// A field of a message as the wall may show it: taken to code page 437 by
// its character set ('?' where it has no glyph), escape sequences and every
// other control byte removed, blanks trimmed, cut to width.
ShortStr CleanText(const uint8_t *bytes, int count, Charset charset, int width) {
    // First to code page 437.
    static uint8_t work[MaxMessageBytes + 2];
    int n = 0;
    Platform::Cp437::Utf8Decoder utf8;
    auto put = [&](uint32_t cp) {
        int c = cp < 0x80                                     ? int(cp)
                : cp == Platform::Cp437::Utf8Decoder::Invalid ? -1
                                                              : Platform::Cp437::UnicodeToCp437(cp);
        // No glyph, or a control-range glyph (which would act as a control byte).
        work[n++] = cp >= 0x80 && c < 0x20 ? '?' : uint8_t(c);
    };
    for (int i = 0; i < count && n < MaxMessageBytes; i++) {
        uint8_t b = bytes[i];
        if (b < 0x80 && !(charset == Charset::Utf8 && utf8.Pending)) {
            work[n++] = b;
        } else if (charset == Charset::Cp437) {
            work[n++] = b;
        } else if (charset == Charset::Latin1) {
            put(b);
        } else if (charset == Charset::Utf8) {
            uint32_t cps[2];
            int got = utf8.Feed(b, cps);
            for (int k = 0; k < got; k++)
                put(cps[k]);
        } else {
            work[n++] = '?';
        }
    }
    uint32_t last[1];
    if (charset == Charset::Utf8 && utf8.Finish(last)) put(last[0]);
    // Then out with escape sequences (ESC [ parameters final, or ESC and one
    // byte) and control bytes.
    ShortStr out;
    for (int i = 0; i < n; i++) {
        uint8_t b = work[i];
        if (b == Esc) {
            if (i + 1 < n && work[i + 1] == '[') {
                i += 2;
                while (i < n && work[i] >= 0x20 && work[i] <= 0x3F)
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

void ParseMessage(const uint8_t *bytes, int length, ParsedMessage &m) {
    m = ParsedMessage();
    int end = HeaderSize;
    while (end < length && bytes[end] != 0)
        end++;
    m.Complete = length >= HeaderSize && end < length;
    if (length < HeaderSize) return;
    m.Attributes = uint16_t(bytes[186] | (bytes[187] << 8));
    const uint8_t *body = bytes + HeaderSize;
    int bodyLength = end - HeaderSize;
    m.Binary = LooksBinary(body, bodyLength);
    if (m.Binary) return;

    // The kludges and the first line of text.
    Charset charset = Charset::Cp437;
    ShortStr brimletName, originText;
    bool counted = false;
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
            if (StartsWithNoCase(kludge, "MSGID:"))
                m.MsgId = Cut(Trimmed(Printable(After(kludge, 6))), MsgIdWidth);
            else if (StartsWithNoCase(kludge, "CHRS:"))
                charset = CharsetOf(After(kludge, 5));
            else if (StartsWithNoCase(kludge, "CHARSET:"))
                charset = CharsetOf(After(kludge, 8));
            else if (StartsWithNoCase(kludge, "BRIMLET:"))
                brimletName = After(kludge, 8);
            else if (StartsWithNoCase(kludge, "BRIMSERIALS: 1"))
                counted = true;
            continue;
        }
        if (StartsWithNoCase(line, "---") && (line.Length == 3 || line.At(4) == ' '))
            inText = false;
        if (StartsWithNoCase(line, " * Origin:")) {
            originText = After(line, 10);
            inText = false;
        }
        if (StartsWithNoCase(line, "SEEN-BY:")) inText = false;
        if (!inText || textStart >= 0 || StartsWithNoCase(line, "AREA:")) continue;
        ShortStr probe = CleanText(body + start, lineLength, charset, TextWidth);
        if (!probe.Empty()) {
            textStart = start;
            textLength = lineLength;
        }
    }
    int i = 1;
    for (; i <= m.MsgId.Length && m.MsgId.At(i) != ' '; i++)
        m.From.Append(m.MsgId.At(i));
    // The serial: eight hex digits at most, and nothing after them.
    int digits = 0;
    uint32_t serial = 0;
    for (i++; i <= m.MsgId.Length && digits <= 8; i++, digits++) {
        uint8_t c = uint8_t(m.MsgId.At(i) | 0x20);
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) break;
        serial = serial << 4 | uint32_t(v);
    }
    if (digits >= 1 && digits <= 8 && i > m.MsgId.Length) {
        m.Serial = serial;
        m.Counted = counted && serial != 0;
    }
    m.HasText = textStart >= 0;
    if (m.HasText) m.Text = CleanText(body + textStart, textLength, charset, TextWidth);
    ShortStr fromName = HeaderText(bytes, 0, 36);
    m.Author = CleanText(fromName.Bytes, fromName.Length, charset, AuthorWidth);
    m.DateText = HeaderText(bytes, 144, 20);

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
    if (system.Empty()) system = Cut(m.From, NameWidth);
    m.System = system;
}

ShortStr MsgIdIn(const uint8_t *bytes, int length) {
    ParsedMessage m;
    ParseMessage(bytes, length, m);
    return m.MsgId;
}

uint32_t HeaderHash(const uint8_t *bytes, int length) {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 164 && i < length; i++)
        h = (h ^ bytes[i]) * 16777619u;
    return h ? h : 1;
}

ShortStr MsgIdOf(uint32_t serial) {
    return AddressText(Settings.Address) + ShortStr(" ") + HexText(serial);
}

int EncodeMessage(const ShortStr &author, const ShortStr &oneLiner, const ShortStr &msgId,
                  const Platform::Pc::DateAndTime &when, uint8_t *out, int room) {
    if (room < HeaderSize + 1024) return 0;
    int n = 0;
    AppendPadded(out, n, author, 36);
    AppendPadded(out, n, ShortStr("All"), 36);
    AppendPadded(out, n, ShortStr("One-liner"), 72);
    AppendPadded(out, n, DateText(when), 20);
    const FtnAddress &me = Settings.Address;
    AppendWord(out, n, 0);       // times read
    AppendWord(out, n, 0);       // destination node
    AppendWord(out, n, me.Node); // origin node
    AppendWord(out, n, 0);       // cost
    AppendWord(out, n, me.Net);  // origin net
    AppendWord(out, n, 0);       // destination net
    AppendWord(out, n, 0);       // destination zone
    AppendWord(out, n, me.Zone); // origin zone
    AppendWord(out, n, 0);       // destination point
    AppendWord(out, n, me.Point);
    AppendWord(out, n, 0); // reply to
    AppendWord(out, n, AttrLocal);
    AppendWord(out, n, 0); // next reply
    auto line = [&](const ShortStr &s) {
        for (int i = 1; i <= s.Length; i++)
            out[n++] = s.At(i);
        out[n++] = Cr;
    };
    ShortStr soh;
    soh.Append(Soh);
    line(soh + ShortStr("MSGID: ") + msgId);
    line(soh + ShortStr("PID: Brimlet"));
    // The serials of this system's MSGIDs count one by one, so another
    // system can tell that one never arrived.
    line(soh + ShortStr("BRIMSERIALS: 1"));
    line(soh + ShortStr("CHRS: CP437 2"));
    if (!Settings.Name.Empty()) line(soh + ShortStr("BRIMLET: ") + Settings.Name);
    // A line that a tosser would read as its own (a tear line, an origin,
    // SEEN-BY, an area tag) is moved one column in; the reader trims it.
    if (StartsWithNoCase(oneLiner, "---") || StartsWithNoCase(oneLiner, "SEEN-BY:") ||
        StartsWithNoCase(oneLiner, "AREA:") || StartsWithNoCase(oneLiner, " * Origin:"))
        line(ShortStr(" ") + oneLiner);
    else
        line(oneLiner);
    line(ShortStr("--- Brimlet"));
    line(OriginLine());
    out[n++] = 0;
    return n;
}

} // namespace EchoMail
