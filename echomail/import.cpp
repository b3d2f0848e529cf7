// Messages from other systems onto the wall, each exactly once, and the
// calls the wall makes (see echomail.h).
//
// What is new is found by name alone: the numbers that follow the highest one
// looked at (and the few still being written last time). Nothing older is
// opened, looked at or even listed, so a look costs the same in an area of
// ten messages and of ten thousand; only the first look at an area, and one
// after it was renumbered, reads the folder's listing. The MSGIDs taken are the identity of what
// was taken: an area renumbered or packed by the tosser's maintenance (noticed by a message looked
// at that is gone from its number or holds another one) is looked at afresh without anything coming
// twice.
#include "echomail/internal.h"
#include <algorithm>

namespace EchoMail {

namespace {

constexpr int64_t MaxAgeDays = 30;
constexpr int64_t MostAheadDays = 366;     // a date further ahead is remembered as this far
constexpr int64_t SlowWriterSeconds = 300; // after this, an unfinished message is read as it is

// One message taken from the area, before it goes on the wall.
struct Arrival {
    uint32_t Number = 0;
    int64_t When = 0; // seconds, local time
    int64_t Keep = 0; // the day its MSGID is remembered from: today, or its date when later
    ParsedMessage M;
};

uint8_t Bytes[MaxMessageBytes + 2];
EchoState Next;             // the state once the wall holds the arrivals
std::vector<Arrival> Taken; // newest first, at most MaxArrivals go on the wall
bool StateLoaded = false;
int Arrived = 0;                  // given to the wall by the last TakeArrivals
std::vector<uint32_t> Listed;     // the area's numbers at the last look
bool OwnToPlace = false;          // WallChanging recorded an entry saved here
uint64_t WallStamp = 0;           // the wall file's stamp at TakeArrivals (0: none)
uint32_t WallRead = 0;            // the fingerprint of the wall TakeArrivals was given
std::vector<SerialTaken> Counted; // serials taken at this look, for Next's records
int Refused = 0, Duplicates = 0;  // at this look, for its line in the log

// A message of another system counts as taken from here on: its MSGID is
// remembered, and its serial noted when its system counts them one by one.
int Remembered = 0; // MSGIDs added to Next at this look
void Account(const ParsedMessage &m, int64_t day) {
    if (m.MsgId.Empty() || WasSeen(Next, m.MsgId)) return;
    RememberSeen(Next, m.MsgId, day);
    Remembered++;
    if (m.Counted) Counted.push_back(SerialTaken{m.From, m.Serial});
}

// Next gets the serials noted at this look; their lines go to the log once
// Next is recorded (SaidOnceRecorded).
std::vector<ShortStr> SerialLines;
void NoteCounted(int64_t now) {
    SerialLines.clear();
    NoteSerials(Next, Counted, now / Day, SerialLines);
    Counted.clear();
}
void SayOnceRecorded() {
    for (const ShortStr &line : SerialLines)
        Log(line);
    SerialLines.clear();
}
uint64_t StampOfWall() {
    uint64_t stamp = 0;
    Platform::GetFileStamp(WallFolderFile("brimlet.his"), stamp);
    return stamp;
}

enum class Look { Take, Skip, Wait };

// Reads message n: Take (into a), Skip (with its line in the log, or counted
// in quiet when the area is looked at afresh), or Wait when it is still
// being written.
Look Examine(uint32_t n, int64_t now, Arrival &a, bool afresh, int &quiet) {
    a = Arrival();
    a.Number = n;
    int length = 0;
    auto skip = [&](const ShortStr &why) {
        LogMessage(n, why + ShortStr(": skipped"));
        Refused++;
        return Look::Skip;
    };
    if (!ReadMessageFile(n, Bytes, length)) return skip(ShortStr("cannot be read"));
    if (length > MaxMessageBytes) return skip(ShortStr("larger than 16 KB, no one-liner"));
    ParsedMessage &m = a.M;
    ParseMessage(Bytes, length, m);
    if (!m.Complete) {
        // Still being written, unless it has been so for long: then it is
        // read as it is (a writer that never ends its text).
        int64_t since = now;
        bool waited = false;
        for (const WaitingMessage &w : State.Waiting)
            if (w.Number == n) {
                since = w.Since;
                waited = true;
            }
        if (now - since < SlowWriterSeconds) {
            if (!waited) LogMessage(n, ShortStr("still being written: looked at again later"));
            if (int(Next.Waiting.size()) < MaxWaiting) Next.Waiting.push_back({n, since});
            return Look::Wait;
        }
        if (length < HeaderSize) return skip(ShortStr("shorter than a message header"));
    }
    if (Next.Mark == 0 || n > Next.Mark) {
        Next.Mark = n;
        Next.MarkHash = HeaderHash(Bytes, length);
    }
    bool seen = !m.MsgId.Empty() && WasSeen(Next, m.MsgId);
    if (afresh && (seen || (m.Attributes & AttrLocal))) {
        quiet++; // looked at before the renumbering
        return Look::Skip;
    }
    if (m.Attributes & AttrLocal) {
        // The door's own messages, just written, need no line each.
        if (SameAddress(ParseAddress(m.From), Settings.Address)) return Look::Skip;
        return skip(ShortStr("written on this system (Local), not taken back"));
    }
    if (m.Binary) return skip(ShortStr("binary, no text"));
    if (m.MsgId.Empty()) return skip(ShortStr("has no MSGID, so it could not be taken only once"));
    if (SameAddress(ParseAddress(m.From), Settings.Address)) {
        if (!seen) Remembered++;
        RememberSeen(Next, m.MsgId, now / Day);
        return skip(ShortStr("this system's own, come back through the network"));
    }
    auto duplicate = [&] {
        Duplicates++;
        return skip(m.MsgId + ShortStr(" taken before, a duplicate"));
    };
    if (seen) return duplicate();
    for (const Arrival &t : Taken)
        if (t.M.MsgId == m.MsgId) return duplicate();
    if (!m.HasText) {
        Account(m, now / Day);
        return skip(ShortStr("has no text"));
    }
    if (!ParseMessageDate(m.DateText, a.When)) a.When = now;
    // A copy is refused by its date once it is too old; its MSGID is kept
    // as long as that (a date ahead of this clock is kept that much longer).
    a.Keep = std::min(std::max(a.When, now), now + MostAheadDays * Day) / Day;
    if (a.When > now + Day) {
        LogMessage(n, ShortStr("dated in the future: taken as written now"));
        a.When = now;
    }
    if (a.When < now - MaxAgeDays * Day) {
        Account(m, now / Day);
        return skip(ShortStr("older than 30 days (a rescan?)"));
    }
    return Look::Take;
}

// Whether the area was renumbered since the last look: the message marked
// then is gone from its number or another one holds it.
bool Renumbered() {
    if (State.Mark == 0) return false;
    int length = 0;
    if (!ReadMessageFile(State.Mark, Bytes, length)) return true;
    return HeaderHash(Bytes, length) != State.MarkHash;
}

// Finds what is new in the area: Taken (newest first) and Next.
void LookAtArea(const std::vector<uint32_t> &numbers, bool afresh, int64_t now) {
    std::vector<uint32_t> candidates;
    for (uint32_t n : numbers)
        if (n > 1 && n > State.High) candidates.push_back(n);
    for (const WaitingMessage &w : State.Waiting)
        candidates.push_back(w.Number);
    for (uint32_t n : numbers)
        Next.High = std::max(Next.High, n); // 1.msg too: the next look starts above it
    std::sort(candidates.begin(), candidates.end(), std::greater<uint32_t>());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    Next.Waiting.clear();
    // Every one is read, however many came since the last look (a board
    // back from an outage): those the wall has no room for are taken all
    // the same, so what this board took is what every other board took.
    int quiet = 0;
    for (uint32_t n : candidates) {
        Next.High = std::max(Next.High, n);
        Arrival a;
        if (Examine(n, now, a, afresh, quiet) == Look::Take) Taken.push_back(a);
    }
    if (quiet > 0)
        Log(Platform::DecimalText(quiet) +
            ShortStr(" messages taken or written before the renumbering: skipped"));
    // Newest first by date; the wall keeps twenty.
    std::stable_sort(Taken.begin(), Taken.end(), [](const Arrival &x, const Arrival &y) {
        return x.When != y.When ? x.When > y.When : x.Number > y.Number;
    });
}

// Settles a wall change recorded by a node that was stopped (or left for
// this look), by what the wall holds: done when it holds what the change was
// to make; never made while it still holds the wall the change was to
// replace, whatever became of its file (a rewrite in place cut short after
// the new text was added behind the old one changes the file, not the wall).
// A wall that is neither was edited by hand since: the change was made when
// the file is no longer the one it was to replace.
bool Settle(const ShortStr *wallLines) {
    if (!Pending.Present) return false;
    uint32_t now = WallHash(wallLines);
    bool done = now == Pending.WallHash;
    if (!done && !(Pending.KnowsWallBefore && now == Pending.WallHashBefore))
        done = WallStamp != Pending.WallBefore;
    if (done) {
        State = Pending.After; // done (what a save leaves for the next look)
    } else {
        uint32_t serial = std::max(State.Serial, Pending.After.Serial); // never given twice
        State.Serial = serial;
        Log(ShortStr("a save cut short before the wall was replaced: its entry was not saved"));
    }
    Pending = PendingChange();
    return true;
}

} // namespace

bool On() {
    ReadSettings();
    return Settings.On;
}

int TakeArrivals(const ShortStr *wallLines, const Entry *own, Entry *arrivals) {
    Taken.clear();
    Arrived = 0;
    Pending = PendingChange();
    ReadSettings();
    if (!Settings.On) {
        State = EchoState();
        StateLoaded = false;
        return 0;
    }
    ReadState();
    StateLoaded = true;
    WallStamp = StampOfWall();
    WallRead = WallHash(wallLines);
    bool changed = Settle(wallLines);
    if (!Settings.Problem.Empty()) {
        Log(Settings.Problem);
        if (changed) WriteState();
        return 0;
    }
    std::vector<uint32_t> &numbers = Listed;
    bool afresh = Renumbered();
    if (afresh) {
        Log(ShortStr("the area was renumbered or packed since message ") +
            Platform::DecimalText(long(State.Mark)) +
            ShortStr(" was looked at: looking at it afresh"));
        State.High = 0;
        State.Mark = State.MarkHash = 0;
        State.Waiting.clear();
        changed = true;
    }
    int err = Platform::DosOk;
    if (State.High == 0)
        err = ListMessages(numbers); // the first look, or afresh
    else
        NewMessages(State.High, numbers);
    if (err != Platform::DosOk) {
        Log(ShortStr("cannot look into the area ") + Settings.Area + ShortStr(" (DOS error ") +
            Platform::DecimalText(err) + ShortStr(")"));
        if (changed) WriteState();
        return 0;
    }
    changed = SendOutbox(numbers, afresh) || changed;

    int64_t now = SecondsOf(Platform::GetDateAndTime());
    Next = State;
    Counted.clear();
    Refused = Duplicates = Remembered = 0;
    LookAtArea(numbers, afresh, now);
    Arrived = std::min(int(Taken.size()), MaxArrivals);
    for (int i = 0; i < Arrived; i++)
        arrivals[i] = Entry{Taken[size_t(i)].M.Author, Taken[size_t(i)].M.Text};
    // All count as taken once the state is recorded, those past the wall's
    // twenty too: they would only drop off it.
    for (size_t i = 0; i < Taken.size(); i++) {
        Account(Taken[i].M, Taken[i].Keep);
        if (int(i) >= Arrived)
            LogMessage(Taken[i].Number, ShortStr("taken, but newer ones fill the wall: ") +
                                            Taken[i].M.Author + ShortStr(": ") + Taken[i].M.Text);
    }
    NoteCounted(now);
    if (!Taken.empty() || Refused > 0) {
        // One line per look, so a burst can be counted when its own lines
        // have long left the log.
        auto count = [](long n) { return Platform::DecimalText(n); };
        ShortStr line = ShortStr("look: new ") + count(long(Taken.size()) + Refused) +
                        ShortStr(", taken ") + count(long(Taken.size())) +
                        ShortStr(" (onto the wall ") + count(Arrived) + ShortStr("), duplicates ") +
                        count(Duplicates) + ShortStr(", skipped otherwise ") +
                        count(Refused - Duplicates);
        SerialLines.insert(SerialLines.begin(), line);
    }
    bool moved = Next.High != State.High || Next.Mark != State.Mark || Remembered > 0 ||
                 !SerialLines.empty() || Next.Waiting.size() != State.Waiting.size();
    if (Arrived == 0 && !own) {
        State = Next;
        if ((changed || moved) && WriteState() == Platform::DosOk) SayOnceRecorded();
        SerialLines.clear();
    }
    // Otherwise the wall changes: WallChanging writes all of it in one record.
    return Arrived;
}

int WallChanging(const ShortStr *newLines, const Entry *own) {
    if (!Settings.On || !Settings.Problem.Empty()) return Platform::DosOk;
    int64_t now = SecondsOf(Platform::GetDateAndTime());
    for (int i = Arrived - 1; i >= 0; i--) {
        const Arrival &a = Taken[size_t(i)];
        RememberForeign(Next, ForeignEntry{a.M.Author, a.M.Text, a.M.System});
    }
    if (own) {
        // The MSGID's serial is reserved here, in the same record as the
        // entry: a serial once recorded is never given again.
        OutboxEntry e;
        // Serials count one by one from the first, which is the time of the
        // first save: a board that lost brimecho.dat starts above what it
        // sent before.
        e.Serial = Next.Serial == 0 ? std::max<uint32_t>(1, uint32_t(now)) : Next.Serial + 1;
        Next.Serial = e.Serial;
        e.When = now;
        e.Author = Cut(Trimmed(Printable(own->Author)), 35);
        e.Text = Printable(own->Text);
        // Its temporary name is part of the record: a node stopped while it
        // writes the message leaves what the next look needs.
        e.Now = OutboxEntry::Placing;
        e.Temp = NewTempName();
        e.Highest = std::max<uint32_t>(1, Next.High);
        for (uint32_t n : Listed)
            e.Highest = std::max(e.Highest, n);
        if (Next.Outbox.size() >= size_t(MaxOutbox)) {
            Log(ShortStr("the outbox is full (the area cannot be written?): the oldest entry "
                         "waiting is dropped: ") +
                Next.Outbox.front().Author + ShortStr(": ") + Next.Outbox.front().Text);
            Next.Outbox.erase(Next.Outbox.begin());
        }
        Next.Outbox.push_back(e);
    }
    OwnToPlace = own != nullptr;
    Pending.Present = true;
    Pending.WallHash = WallHash(newLines);
    Pending.WallBefore = WallStamp;
    Pending.KnowsWallBefore = true;
    Pending.WallHashBefore = WallRead;
    Pending.After = Next;
    // The record reaches the disk before the wall is replaced; the wall's
    // replacement commits the folder, so that of brimecho.dat's new name too.
    int err = WriteState(Platform::FolderCommit::Later);
    if (err != Platform::DosOk) {
        // Nothing changes: what was taken stays in the area, and State is as
        // the record on the disk has it.
        OwnToPlace = false;
        Pending = PendingChange();
        Taken.clear();
        Arrived = 0;
        SerialLines.clear();
    }
    return err;
}

ShortStr RecordPath() {
    return WallFolderFile("brimecho.dat");
}

void WallChanged() {
    if (!Settings.On || !Settings.Problem.Empty() || !Pending.Present) return;
    for (int i = Arrived - 1; i >= 0; i--) {
        const Arrival &a = Taken[size_t(i)];
        LogMessage(a.Number, ShortStr("from ") + a.M.From + ShortStr(" (") + a.M.System +
                                 ShortStr(") taken: ") + a.M.Author + ShortStr(": ") + a.M.Text);
    }
    SayOnceRecorded();
    Taken.clear();
    Arrived = 0;
    // The entry saved now is written into the area at once. brimecho.dat is
    // left as WallChanging recorded it: the next look of any node settles the
    // change by the wall it finds, finds the message by its MSGID and checks
    // it, in one write of the state instead of one now and one then.
    State = Pending.After;
    if (OwnToPlace && !State.Outbox.empty()) {
        OwnToPlace = false;
        OutboxEntry e = State.Outbox.back();
        int err = PlaceEntry(e, Listed);
        if (err != Platform::DosOk)
            LogNotWritten(e, err);
        else
            NotePlaced(e);
    }
    Pending = PendingChange();
}

ShortStr EntrySystem(const ShortStr &author, const ShortStr &oneLiner) {
    if (!StateLoaded) {
        ReadSettings();
        if (!Settings.On) return ShortStr();
        ReadState();
        StateLoaded = true;
    }
    // A change left for the next look to settle already names what it put on.
    for (const EchoState *s : {&Pending.After, &State}) {
        if (s == &Pending.After && !Pending.Present) continue;
        for (auto it = s->Foreign.rbegin(); it != s->Foreign.rend(); ++it)
            if (it->Author == author && it->Text == oneLiner) return it->System;
    }
    return ShortStr();
}

EchoView ViewEcho() {
    EchoView v;
    ReadSettings();
    v.On = Settings.On;
    if (!v.On) return v;
    v.Problem = Settings.Problem;
    v.Address = Settings.AddressText;
    v.Area = Settings.Area;
    // As the last look of this program left it; else as on the disk, with a
    // change that a node left unfinished taken as done.
    if (!StateLoaded) {
        ReadState();
        StateLoaded = true;
    }
    const EchoState &s = Pending.Present ? Pending.After : State;
    v.Serial = s.Serial;
    v.Waiting = int(s.Outbox.size());
    v.Remembered = int(s.Seen.size());
    for (const OriginRecord &o : s.Origins)
        v.Systems.push_back(SystemSeen{o.Address, o.High, o.Count, o.LastDay, o.Lost, o.Missing});
    return v;
}

} // namespace EchoMail
