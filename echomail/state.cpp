// brimecho.dat: what has been taken from the area, what is on its way into
// it (the outbox), and a wall change that was recorded but may not be done.
//
// The file is replaced whole, under the wall's exclusive lock, so a reader
// finds the old state or the new one whole. Its lines:
//   HIGH n              the highest message number looked at
//   MARK n h            a message looked at and its header's fingerprint, to
//                       notice an area renumbered or packed
//   SERIAL n            the last MSGID serial reserved
//   IDS list skip       the older MSGIDs taken are list's of brimecho.ids,
//                       but for its first skip
//   TAKEN day msgid     a MSGID taken (day: days since 1970), after those
//   FROM system<TAB>author<TAB>one-liner   an entry and the board it came from
//   WAIT n since        a message still being written when it was looked at
//   OUT step serial number highest when temp<TAB>author<TAB>one-liner
//                       a saved entry on its way into the area
//   ORIGIN address high count day lost
//                       a system whose MSGID serials count one by one: its
//                       highest serial taken, how many were taken, the day
//                       of the last, how many of its serials never arrived
//   MISSING address serial   one of those that never arrived
//   PENDING h s b       the state lines that follow hold once the wall's
//                       fingerprint is h; not while it is still b, the wall
//                       the change was to replace; a wall that is neither
//                       (edited by hand since) holds them when it is no
//                       longer the file of stamp s (older doors wrote no b)
//   END
// Files of earlier versions hold HIGH, SERIAL, SEEN msgid and FROM lines, or
// no ORIGIN lines, or every MSGID taken as TAKEN lines; they are read as they
// are and written anew in this form. Lines of a later version that this one
// does not know are left out.
//
// brimecho.ids: the MSGIDs taken before the last few looks, which only a
// look that finds something new needs. brimecho.dat names a list and lists
// at most MaxListed MSGIDs after it; past them, a look writes all of them as
// a new list (MergeSeen), under a name nobody had, before brimecho.dat names
// it. The file is replaced whole, and keeps the list it replaces too, so a
// brimecho.dat that a stop left naming that one still finds it:
//   IDS list was        the list named list, made from the one named was
//   TAKEN day msgid     its MSGIDs, oldest first
//   BASE                then was's, the same way (when was is not 0)
//   END
#include "echomail/internal.h"
#include "platform/pc/file_system.h"
#include "platform/pc/halt.h"
#include <algorithm>
#include <string>

namespace EchoMail {

namespace {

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

// The blank-separated words of line before its first tab.
int Words(const ShortStr &line, ShortStr *words, int max) {
    int n = 0;
    for (int i = 1; i <= line.Length && line.At(i) != '\t';) {
        while (line.At(i) == ' ')
            i++;
        if (i > line.Length || line.At(i) == '\t') break;
        ShortStr w;
        while (i <= line.Length && line.At(i) != ' ' && line.At(i) != '\t')
            w.Append(line.At(i++));
        if (n < max) words[n] = w;
        n++;
    }
    return n;
}

uint32_t NumberIn(const ShortStr &word) {
    int i = 1;
    uint32_t v = 0;
    return ReadNumber(word, i, v) ? v : 0;
}

uint64_t StampIn(const ShortStr &word) {
    uint64_t v = 0;
    for (int i = 1; i <= word.Length && word.At(i) >= '0' && word.At(i) <= '9'; i++)
        v = v * 10 + uint64_t(word.At(i) - '0');
    return v;
}

ShortStr StampText(uint64_t v) {
    ShortStr digits;
    do {
        digits.Append(uint8_t('0' + v % 10));
        v /= 10;
    } while (v);
    ShortStr out;
    for (int i = digits.Length; i >= 1; i--)
        out.Append(digits.At(i));
    return out;
}

int64_t Today() {
    return SecondsOf(Platform::Pc::GetDateAndTime()) / Day;
}

ShortStr TakenLine(const SeenId &id) {
    return ShortStr("TAKEN ") + Platform::Dos::DecimalText(long(id.Day)) + ShortStr(" ") + id.MsgId;
}

void ReadLine(EchoState &s, const ShortStr &line) {
    ShortStr w[8];
    int n = Words(line, w, 8);
    if (n == 0) return;
    const ShortStr &key = w[0];
    if (key == ShortStr("HIGH") && n >= 2)
        s.High = NumberIn(w[1]);
    else if (key == ShortStr("MARK") && n >= 3) {
        s.Mark = NumberIn(w[1]);
        s.MarkHash = NumberIn(w[2]);
    } else if (key == ShortStr("SERIAL") && n >= 2)
        s.Serial = NumberIn(w[1]);
    else if (key == ShortStr("SEEN") && line.Length > 5)
        RememberSeen(s, After(line, 5), Today()); // the earlier form
    else if (key == ShortStr("IDS") && n >= 3) {
        s.SeenFile = StampIn(w[1]);
        s.SeenSkip = NumberIn(w[2]);
        s.Whole = s.SeenFile == 0;
    } else if (key == ShortStr("TAKEN") && n >= 3) {
        int skip = 6 + w[1].Length + 1;
        // After a list, as written: kept as they are until the list is read.
        if (!s.Whole)
            s.Seen.push_back(SeenId{After(line, skip), NumberIn(w[1])});
        else
            RememberSeen(s, After(line, skip), NumberIn(w[1]));
    } else if (key == ShortStr("FROM")) {
        ShortStr rest = After(line, 5);
        RememberForeign(s, ForeignEntry{Field(rest, 1), Field(rest, 2), Field(rest, 0)});
    } else if (key == ShortStr("WAIT") && n >= 3) {
        if (int(s.Waiting.size()) < MaxWaiting)
            s.Waiting.push_back(WaitingMessage{NumberIn(w[1]), int64_t(NumberIn(w[2]))});
    } else if (key == ShortStr("OUT") && n >= 6) {
        OutboxEntry e;
        uint8_t step = w[1].At(1);
        e.Now = step == 'W'   ? OutboxEntry::Written
                : step == 'P' ? OutboxEntry::Placing
                              : OutboxEntry::ToWrite;
        e.Serial = NumberIn(w[2]);
        e.Number = NumberIn(w[3]);
        e.Highest = NumberIn(w[4]);
        e.When = NumberIn(w[5]);
        e.Temp = n >= 7 ? w[6] : ShortStr();
        e.Author = Field(line, 1);
        e.Text = Field(line, 2);
        if (e.Now == OutboxEntry::Placing && e.Temp.Empty()) e.Now = OutboxEntry::ToWrite;
        if (int(s.Outbox.size()) < MaxOutbox) s.Outbox.push_back(e);
    } else if (key == ShortStr("ORIGIN") && n >= 6) {
        if (int(s.Origins.size()) >= MaxOrigins) return;
        OriginRecord o;
        o.Address = w[1];
        o.High = NumberIn(w[2]);
        o.Count = NumberIn(w[3]);
        o.LastDay = NumberIn(w[4]);
        o.Lost = NumberIn(w[5]);
        s.Origins.push_back(o);
    } else if (key == ShortStr("MISSING") && n >= 3) {
        for (OriginRecord &o : s.Origins)
            if (o.Address == w[1] && int(o.Missing.size()) < MaxMissing)
                o.Missing.push_back(NumberIn(w[2]));
    }
}

void WriteLines(Platform::Dos::TextFile &f, int &err, const EchoState &s) {
    auto line = [&](const ShortStr &text) {
        if (err == Platform::Dos::DosOk) err = Platform::Dos::WriteTextLine(f, text);
    };
    auto num = [](uint32_t v) { return Platform::Dos::DecimalText(long(v)); };
    line(ShortStr("HIGH ") + num(s.High));
    if (s.Mark) line(ShortStr("MARK ") + num(s.Mark) + ShortStr(" ") + num(s.MarkHash));
    line(ShortStr("SERIAL ") + num(s.Serial));
    if (s.SeenFile)
        line(ShortStr("IDS ") + StampText(s.SeenFile) + ShortStr(" ") + num(s.SeenSkip));
    for (size_t i = s.Whole ? s.FromFile : 0; i < s.Seen.size(); i++)
        line(TakenLine(s.Seen[i]));
    for (const ForeignEntry &e : s.Foreign)
        line(ShortStr("FROM ") + e.System + ShortStr("\t") + e.Author + ShortStr("\t") + e.Text);
    for (const WaitingMessage &m : s.Waiting)
        line(ShortStr("WAIT ") + num(m.Number) + ShortStr(" ") + num(uint32_t(m.Since)));
    for (const OutboxEntry &e : s.Outbox) {
        const char *step = e.Now == OutboxEntry::Written   ? "W"
                           : e.Now == OutboxEntry::Placing ? "P"
                                                           : "N";
        ShortStr head = ShortStr("OUT ") + ShortStr(step) + ShortStr(" ") + num(e.Serial) +
                        ShortStr(" ") + num(e.Number) + ShortStr(" ") + num(e.Highest) +
                        ShortStr(" ") + num(uint32_t(e.When));
        if (!e.Temp.Empty()) head = head + ShortStr(" ") + e.Temp;
        line(head + ShortStr("\t") + e.Author + ShortStr("\t") + e.Text);
    }
    for (const OriginRecord &o : s.Origins) {
        line(ShortStr("ORIGIN ") + o.Address + ShortStr(" ") + num(o.High) + ShortStr(" ") +
             num(o.Count) + ShortStr(" ") + num(uint32_t(o.LastDay)) + ShortStr(" ") + num(o.Lost));
        for (uint32_t serial : o.Missing)
            line(ShortStr("MISSING ") + o.Address + ShortStr(" ") + num(serial));
    }
}

// Begins replacing the file at path. A name planted in its place (a FIFO,
// another user's link) is taken away, never written through, and the file
// made anew.
int BeginReplacing(Platform::Dos::TextFile &f, const ShortStr &path) {
    int err = Platform::Dos::BeginReplaceText(f, path);
    if (err != Platform::Dos::DosOk && Platform::Dos::IsPlanted(path)) {
        int removed = Platform::Dos::RemovePlanted(path);
        if (removed == Platform::Dos::DosOk) err = Platform::Dos::BeginReplaceText(f, path);
        Platform::Pc::WriteStopLine(
            "brimlet: " + Platform::Dos::HostPath(path) +
            " was no file of the door's (a FIFO, a folder or another user's link): " +
            (removed == Platform::Dos::DosOk && err == Platform::Dos::DosOk
                 ? std::string("it is taken away and written anew")
                 : "it cannot be taken away (DOS error " +
                       std::to_string(removed != Platform::Dos::DosOk ? removed : err) + ")"));
    }
    return err;
}

// Opens path to read; a name planted there is said and not read.
bool OpenToRead(Platform::Dos::TextFile &f, const ShortStr &path, const char *consequence) {
    if (Platform::Dos::OpenSharedText(f, path) == Platform::Dos::DosOk) {
        f.Ends = Platform::Dos::LineEnds::AnyEnd;
        return true;
    }
    if (Platform::Dos::IsPlanted(path))
        Platform::Pc::WriteStopLine("brimlet: " + Platform::Dos::HostPath(path) +
                                    " is no file of the door's (a FIFO, a folder or another user's "
                                    "link): it is not read; " +
                                    consequence);
    return false;
}

// The list named list of brimecho.ids into out (oldest first); false when
// the file holds no such list.
bool ReadIds(uint64_t list, std::vector<SeenId> &out) {
    out.clear();
    Platform::Dos::TextFile f;
    if (!OpenToRead(f, WallFolderFile("brimecho.ids"),
                    "echomail does not know the MSGIDs taken before the last few looks, and "
                    "writes it anew"))
        return false;
    ShortStr line;
    bool found = false, in = false;
    constexpr int MostLines = 2 * MaxSeen + 4;
    for (int n = 0; n < MostLines && Platform::Dos::ReadTextLine(f, line) == Platform::Dos::DosOk;
         n++) {
        if (line == ShortStr("END") || (line.Empty() && f.Eof)) break;
        ShortStr w[3];
        int words = Words(line, w, 3);
        if (n == 0) {
            if (words < 3 || w[0] != ShortStr("IDS")) break;
            found = in = StampIn(w[1]) == list;
            if (!in && StampIn(w[2]) != list) break;
            continue;
        }
        if (line == ShortStr("BASE")) {
            if (in) break; // the list's own end
            found = in = true;
            continue;
        }
        if (in && words >= 3 && w[0] == ShortStr("TAKEN"))
            out.push_back(SeenId{After(line, 6 + w[1].Length + 1), NumberIn(w[1])});
    }
    Platform::Dos::CloseText(f);
    if (!found) out.clear();
    return found;
}

// Drops the oldest count MSGIDs of s (Whole).
void DropOldest(EchoState &s, size_t count) {
    count = std::min(count, s.Seen.size());
    size_t listed = std::min(count, s.FromFile);
    s.SeenSkip += uint32_t(listed);
    s.FromFile -= listed;
    for (size_t i = 0; i < count; i++)
        s.SeenIndex.erase(s.Seen[i].MsgId.Str());
    s.Seen.erase(s.Seen.begin(), s.Seen.begin() + long(count));
}

// The MSGIDs past SeenDays at the start of s: what RememberSeen drops first.
size_t Expired(const EchoState &s, int64_t today) {
    size_t drop = 0;
    while (drop < s.Seen.size() && s.Seen[drop].Day < today - SeenDays)
        drop++;
    return drop;
}

} // namespace

void ReadWhole(EchoState &s) {
    if (s.Whole) return;
    auto list = std::make_shared<std::vector<SeenId>>();
    if (!ReadIds(s.SeenFile, *list))
        Log(ShortStr("brimecho.ids does not hold the MSGIDs brimecho.dat names: those taken "
                     "before the last few looks are not known (a copy of one would be taken "
                     "again)"));
    size_t skip = std::min<size_t>(s.SeenSkip, list->size());
    std::vector<SeenId> all(list->begin() + long(skip), list->end());
    s.FromFile = all.size();
    all.insert(all.end(), s.Seen.begin(), s.Seen.end());
    s.Seen = std::move(all);
    s.FileList = std::move(list);
    s.Whole = true;
    s.SeenIndex.clear();
    // As a read of them one by one would have kept them.
    DropOldest(s, Expired(s, Today()));
}

bool MergeSeen(EchoState &s) {
    size_t listed = s.Whole ? s.Seen.size() - s.FromFile : s.Seen.size();
    if (listed <= MaxListed) return false;
    ReadWhole(s);
    uint64_t name = 0;
    while (name == 0 || name == s.SeenFile)
        name = Platform::Pc::UnpredictableBits() >> 1;
    const ShortStr path = WallFolderFile("brimecho.ids");
    Platform::Dos::TextFile f;
    int err = BeginReplacing(f, path);
    auto line = [&](const ShortStr &text) {
        if (err == Platform::Dos::DosOk) err = Platform::Dos::WriteTextLine(f, text);
    };
    line(ShortStr("IDS ") + StampText(name) + ShortStr(" ") + StampText(s.SeenFile));
    for (const SeenId &id : s.Seen)
        line(TakenLine(id));
    if (s.SeenFile && s.FileList) {
        // The list brimecho.dat names until it is written again.
        line(ShortStr("BASE"));
        for (const SeenId &id : *s.FileList)
            line(TakenLine(id));
    }
    line(ShortStr("END"));
    if (err == Platform::Dos::DosOk) err = Platform::Dos::FinishReplaceText(f);
    if (err != Platform::Dos::DosOk) {
        Platform::Dos::AbandonReplaceText(f);
        Log(ShortStr("cannot write brimecho.ids (DOS error ") + Platform::Dos::DecimalText(err) +
            ShortStr("): the MSGIDs taken stay listed in brimecho.dat"));
        return false;
    }
    s.SeenFile = name;
    s.SeenSkip = 0;
    s.FromFile = s.Seen.size();
    s.FileList = std::make_shared<const std::vector<SeenId>>(s.Seen);
    return true;
}

void ReadState(EchoState &state, PendingChange &pending) {
    state = EchoState();
    pending = PendingChange();
    Platform::Dos::TextFile f;
    if (!OpenToRead(f, WallFolderFile("brimecho.dat"),
                    "echomail looks at the area as for the first time, and writes it anew"))
        return;
    EchoState *into = &state;
    constexpr int MostLines =
        2 * (MaxSeen + MaxForeign + MaxOutbox + MaxWaiting + MaxOrigins * (MaxMissing + 1) + 8);
    for (int n = 0; n < MostLines; n++) {
        ShortStr line;
        if (Platform::Dos::ReadTextLine(f, line) != Platform::Dos::DosOk) break;
        if (line == ShortStr("END") || (line.Empty() && f.Eof)) break;
        if (StartsWithNoCase(line, "PENDING ")) {
            pending.Present = true;
            ShortStr w[4];
            Words(line, w, 4);
            pending.WallHash = NumberIn(w[1]);
            pending.WallBefore = StampIn(w[2]);
            pending.KnowsWallBefore = !w[3].Empty();
            pending.WallHashBefore = NumberIn(w[3]);
            into = &pending.After;
            continue;
        }
        ReadLine(*into, line);
    }
    Platform::Dos::CloseText(f);
}

int WriteState(const EchoState &state, const PendingChange *pending,
               Platform::Dos::FolderCommit folder) {
    Platform::Dos::TextFile f;
    int err = BeginReplacing(f, WallFolderFile("brimecho.dat"));
    WriteLines(f, err, state);
    if (pending && pending->Present) {
        if (err == Platform::Dos::DosOk)
            err = Platform::Dos::WriteTextLine(
                f, ShortStr("PENDING ") + Platform::Dos::DecimalText(long(pending->WallHash)) +
                       ShortStr(" ") + StampText(pending->WallBefore) + ShortStr(" ") +
                       Platform::Dos::DecimalText(long(pending->WallHashBefore)));
        WriteLines(f, err, pending->After);
    }
    if (err == Platform::Dos::DosOk) err = Platform::Dos::WriteTextLine(f, ShortStr("END"));
    if (err == Platform::Dos::DosOk) err = Platform::Dos::FinishReplaceText(f, folder);
    if (err != Platform::Dos::DosOk) {
        Platform::Dos::AbandonReplaceText(f);
        Log(ShortStr("cannot write brimecho.dat (DOS error ") + Platform::Dos::DecimalText(err) +
            ShortStr(")"));
    }
    return err;
}

// The MSGIDs are the identity of what was taken, whatever the wall still
// shows (a sysop may take an entry off the wall; it must not come back). Each
// is kept for SeenDays after its day, past the age at which a copy of it
// would be refused anyway, however many arrive meanwhile; only a flood past
// MaxSeen forgets the oldest early, with a line in the log.
void RememberSeen(EchoState &s, const ShortStr &msgId, int64_t day) {
    if (msgId.Empty() || WasSeen(s, msgId)) return;
    int64_t today = Today();
    // Oldest first by the day they were taken; one with a later date may
    // stand among them, and waits for those before it.
    size_t drop = Expired(s, today);
    if (s.Seen.size() - drop >= size_t(MaxSeen)) {
        size_t early = s.Seen.size() - drop - MaxSeen + 1;
        drop += early;
        Log(ShortStr("more than ") + Platform::Dos::DecimalText(MaxSeen) +
            ShortStr(" MSGIDs taken in ") + Platform::Dos::DecimalText(SeenDays) +
            ShortStr(" days: the oldest forgotten early (a copy of it would be taken again)"));
    }
    DropOldest(s, drop);
    s.Seen.push_back(SeenId{msgId, day});
    s.SeenIndex.insert(msgId.Str());
}

// Looked up in an index of the MSGIDs, made again whenever it does not hold
// as many as the list (a state read or copied), so a look that takes
// thousands costs each of them one lookup.
bool WasSeen(EchoState &s, const ShortStr &msgId) {
    ReadWhole(s);
    if (s.SeenIndex.size() != s.Seen.size()) {
        s.SeenIndex.clear();
        for (const SeenId &id : s.Seen)
            s.SeenIndex.insert(id.MsgId.Str());
    }
    return s.SeenIndex.count(msgId.Str()) != 0;
}

void RememberForeign(EchoState &s, const ForeignEntry &e) {
    if (s.Foreign.size() >= size_t(MaxForeign)) s.Foreign.erase(s.Foreign.begin());
    s.Foreign.push_back(e);
}

namespace {

ShortStr SerialList(const std::vector<uint32_t> &serials) {
    constexpr size_t Shown = 8; // what fits on a log line
    ShortStr out;
    for (size_t i = 0; i < serials.size() && i < Shown; i++)
        out = out + (i ? ShortStr(", ") : ShortStr()) + HexText(serials[i]);
    if (serials.size() > Shown)
        out = out + ShortStr(" and ") + Platform::Dos::DecimalText(long(serials.size() - Shown)) +
              ShortStr(" more");
    return out;
}

OriginRecord &RecordOf(EchoState &s, const ShortStr &address) {
    for (OriginRecord &o : s.Origins)
        if (o.Address == address) return o;
    if (int(s.Origins.size()) >= MaxOrigins) {
        // The one heard from longest ago makes room.
        auto oldest = std::min_element(
            s.Origins.begin(), s.Origins.end(),
            [](const OriginRecord &a, const OriginRecord &b) { return a.LastDay < b.LastDay; });
        s.Origins.erase(oldest);
    }
    s.Origins.push_back(OriginRecord{address, 0, 0, 0, 0, {}});
    return s.Origins.back();
}

} // namespace

void NoteSerials(EchoState &s, std::vector<SerialTaken> taken, int64_t day,
                 std::vector<ShortStr> &lines) {
    // In serial order by system, so a look that took 7, 6 and 5 opens no gap.
    std::stable_sort(taken.begin(), taken.end(), [](const SerialTaken &a, const SerialTaken &b) {
        return a.Address.Str() != b.Address.Str() ? a.Address.Str() < b.Address.Str()
                                                  : a.Serial < b.Serial;
    });
    for (size_t i = 0; i < taken.size();) {
        OriginRecord &o = RecordOf(s, taken[i].Address);
        std::vector<uint32_t> opened, late;
        for (; i < taken.size() && taken[i].Address == o.Address; i++) {
            uint32_t serial = taken[i].Serial;
            o.Count++;
            o.LastDay = day;
            if (o.High == 0) {
                o.High = serial;
            } else if (serial > o.High) {
                uint32_t gap = serial - o.High - 1;
                if (gap > MostGap) {
                    lines.push_back(ShortStr("the serials of ") + o.Address +
                                    ShortStr(" start anew at ") + HexText(serial) +
                                    ShortStr(" (the last was ") + HexText(o.High) +
                                    ShortStr("): what lies between is not counted"));
                } else {
                    o.Lost += gap;
                    for (uint32_t k = o.High + 1; k < serial; k++) {
                        opened.push_back(k);
                        o.Missing.push_back(k);
                    }
                    if (o.Missing.size() > size_t(MaxMissing))
                        o.Missing.erase(o.Missing.begin(), o.Missing.end() - long(MaxMissing));
                }
                o.High = serial;
            } else {
                auto at = std::find(o.Missing.begin(), o.Missing.end(), serial);
                if (at != o.Missing.end()) {
                    o.Missing.erase(at);
                    if (o.Lost) o.Lost--;
                    late.push_back(serial);
                    auto was = std::find(opened.begin(), opened.end(), serial);
                    if (was != opened.end()) opened.erase(was);
                }
            }
        }
        if (!opened.empty())
            lines.push_back(Platform::Dos::DecimalText(long(opened.size())) +
                            ShortStr(opened.size() == 1 ? " one-liner of " : " one-liners of ") +
                            o.Address +
                            ShortStr(opened.size() == 1 ? " never arrived: serial "
                                                        : " never arrived: serials ") +
                            SerialList(opened));
        if (!late.empty())
            lines.push_back(ShortStr("came after all, once counted as never arrived: ") +
                            o.Address + ShortStr(" serials ") + SerialList(late));
    }
}

uint32_t WallHash(const ShortStr *lines) {
    uint32_t h = 2166136261u;
    for (int i = 1; i <= WallLineCount; i++) {
        for (int k = 1; k <= lines[i].Length; k++)
            h = (h ^ lines[i].At(k)) * 16777619u;
        h = (h ^ Cr) * 16777619u;
    }
    return h ? h : 1;
}

} // namespace EchoMail
