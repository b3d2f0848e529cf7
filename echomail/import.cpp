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

// Scratch for the message being read: nothing in it outlives the call.
uint8_t Bytes[MaxMessageBytes + 2];

// What this program last knew of brimecho.dat, for EntrySystem and
// ViewEcho: the wall asks for an entry's system each time it draws a panel or
// writes a bulletin, long after the change that put the entry on, and reading
// the file for each would cost a read per entry. A change sets it when it ends
// (it is a cache of the file, never read by a change).
struct KnownState {
    bool Loaded = false;
    std::vector<ForeignEntry> Foreign; // searched from the back, newest first
    uint32_t Serial = 0;
    int Waiting = 0;
    int Remembered = -1; // MSGIDs taken; -1: counted when asked
    EchoState Unread;    // then their list and those brimecho.dat lists
    std::vector<OriginRecord> Origins;
};
KnownState Known;

void Know(const EchoState &s) {
    Known.Loaded = true;
    Known.Foreign = s.Foreign;
    Known.Serial = s.Serial;
    Known.Waiting = int(s.Outbox.size());
    Known.Remembered = s.Whole ? int(s.Seen.size()) : -1;
    Known.Unread = EchoState();
    if (!s.Whole) {
        Known.Unread.SeenFile = s.SeenFile;
        Known.Unread.SeenSkip = s.SeenSkip;
        Known.Unread.Whole = false;
        Known.Unread.Seen = s.Seen;
    }
    Known.Origins = s.Origins;
}
void Forget() {
    Known = KnownState();
}
// From the disk: a change that a node left unfinished is taken as done, and
// names what it put on before the state it would replace does.
void KnowFromDisk() {
    EchoState s;
    PendingChange pending;
    ReadState(s, pending);
    if (!pending.Present) return Know(s);
    Know(pending.After);
    Known.Foreign.insert(Known.Foreign.begin(), s.Foreign.begin(), s.Foreign.end());
}

// A message of another system counts as taken from here on: its MSGID is
// remembered, and its serial noted when its system counts them one by one.
void Account(ChangeData &c, const ParsedMessage &m, int64_t day) {
    if (m.MsgId.Empty() || WasSeen(c.Next, m.MsgId)) return;
    RememberSeen(c.Next, m.MsgId, day);
    c.Remembered++;
    if (m.Counted) c.Counted.push_back(SerialTaken{m.From, m.Serial});
}

// Next gets the serials noted at this look; their lines go to the log once
// Next is recorded (SayOnceRecorded).
void NoteCounted(ChangeData &c, int64_t now) {
    c.SerialLines.clear();
    NoteSerials(c.Next, c.Counted, now / Day, c.SerialLines);
    c.Counted.clear();
}
void SayOnceRecorded(ChangeData &c) {
    for (const ShortStr &line : c.SerialLines)
        Log(line);
    c.SerialLines.clear();
}
uint64_t StampOfWall() {
    uint64_t stamp = 0;
    Platform::Dos::GetFileStamp(WallFolderFile("brimlet.his"), stamp);
    return stamp;
}

enum class Look { Take, Skip, Wait };

// Reads message n: Take (into a), Skip (with its line in the log, or counted
// in quiet when the area is looked at afresh), or Wait when it is still
// being written.
Look Examine(ChangeData &c, uint32_t n, int64_t now, Arrival &a, bool afresh, int &quiet) {
    a = Arrival();
    a.Number = n;
    int length = 0;
    auto skip = [&](const ShortStr &why) {
        LogMessage(n, why + ShortStr(": skipped"));
        c.Refused++;
        return Look::Skip;
    };
    if (!ReadMessageFile(n, Bytes, length, &c.Reads)) return skip(ShortStr("cannot be read"));
    if (length > MaxMessageBytes) return skip(ShortStr("larger than 16 KB, no one-liner"));
    ParsedMessage &m = a.M;
    ParseMessage(Bytes, length, m);
    if (!m.Complete) {
        // Still being written, unless it has been so for long: then it is
        // read as it is (a writer that never ends its text).
        int64_t since = now;
        bool waited = false;
        for (const WaitingMessage &w : c.Before.Waiting)
            if (w.Number == n) {
                since = w.Since;
                waited = true;
            }
        if (now - since < SlowWriterSeconds) {
            if (!waited) LogMessage(n, ShortStr("still being written: looked at again later"));
            if (int(c.Next.Waiting.size()) < MaxWaiting) c.Next.Waiting.push_back({n, since});
            return Look::Wait;
        }
        if (length < HeaderSize) return skip(ShortStr("shorter than a message header"));
    }
    if (c.Next.Mark == 0 || n > c.Next.Mark) {
        c.Next.Mark = n;
        c.Next.MarkHash = HeaderHash(Bytes, length);
    }
    if (m.Attributes & AttrLocal) {
        if (afresh) {
            quiet++; // looked at before the renumbering
            return Look::Skip;
        }
        // The door's own messages, just written, need no line each.
        if (SameAddress(ParseAddress(m.From), Settings.Address)) return Look::Skip;
        return skip(ShortStr("written on this system (Local), not taken back"));
    }
    // Only now the MSGIDs taken are needed (and read, when they are not yet).
    bool seen = !m.MsgId.Empty() && WasSeen(c.Next, m.MsgId);
    if (afresh && seen) {
        quiet++; // looked at before the renumbering
        return Look::Skip;
    }
    if (m.Binary) return skip(ShortStr("binary, no text"));
    if (m.MsgId.Empty()) return skip(ShortStr("has no MSGID, so it could not be taken only once"));
    if (SameAddress(ParseAddress(m.From), Settings.Address)) {
        if (!seen) c.Remembered++;
        RememberSeen(c.Next, m.MsgId, now / Day);
        return skip(ShortStr("this system's own, come back through the network"));
    }
    auto duplicate = [&] {
        c.Duplicates++;
        return skip(m.MsgId + ShortStr(" taken before, a duplicate"));
    };
    if (seen) return duplicate();
    for (const Arrival &t : c.Taken)
        if (t.M.MsgId == m.MsgId) return duplicate();
    if (!m.HasText) {
        Account(c, m, now / Day);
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
        Account(c, m, now / Day);
        return skip(ShortStr("older than 30 days (a rescan?)"));
    }
    return Look::Take;
}

// Whether the area was renumbered since the last look: the message marked
// then is gone from its number or another one holds it.
bool Renumbered(const EchoState &s) {
    if (s.Mark == 0) return false;
    int length = 0;
    if (!ReadMessageFile(s.Mark, Bytes, length)) return true;
    return HeaderHash(Bytes, length) != s.MarkHash;
}

// Finds what is new in the area: Taken (newest first) and Next.
void LookAtArea(ChangeData &c, bool afresh, int64_t now) {
    std::vector<uint32_t> candidates;
    for (uint32_t n : c.Listed)
        if (n > 1 && n > c.Before.High) candidates.push_back(n);
    for (const WaitingMessage &w : c.Before.Waiting)
        candidates.push_back(w.Number);
    for (uint32_t n : c.Listed)
        c.Next.High = std::max(c.Next.High, n); // 1.msg too: the next look starts above it
    std::sort(candidates.begin(), candidates.end(), std::greater<uint32_t>());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    c.Next.Waiting.clear();
    // Every one is read, however many came since the last look (a board
    // back from an outage): those the wall has no room for are taken all
    // the same, so what this board took is what every other board took.
    int quiet = 0;
    for (uint32_t n : candidates) {
        c.Next.High = std::max(c.Next.High, n);
        Arrival a;
        if (Examine(c, n, now, a, afresh, quiet) == Look::Take) c.Taken.push_back(a);
    }
    if (quiet > 0)
        Log(Platform::Dos::DecimalText(quiet) +
            ShortStr(" messages taken or written before the renumbering: skipped"));
    // Newest first by date; the wall keeps twenty.
    std::stable_sort(c.Taken.begin(), c.Taken.end(), [](const Arrival &x, const Arrival &y) {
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
bool Settle(ChangeData &c, PendingChange &found, const ShortStr *wallLines) {
    if (!found.Present) return false;
    uint32_t now = WallHash(wallLines);
    bool done = now == found.WallHash;
    if (!done && !(found.KnowsWallBefore && now == found.WallHashBefore))
        done = c.WallStamp != found.WallBefore;
    if (done) {
        c.Before = std::move(found.After); // done (what a save leaves for the next look)
    } else {
        uint32_t serial = std::max(c.Before.Serial, found.After.Serial); // never given twice
        c.Before.Serial = serial;
        Log(ShortStr("a save cut short before the wall was replaced: its entry was not saved"));
    }
    found = PendingChange();
    return true;
}

} // namespace

Change::Change() = default;
Change::~Change() = default;
Change::Change(Change &&) noexcept = default;
Change &Change::operator=(Change &&) noexcept = default;

bool On() {
    ReadSettings();
    return Settings.On;
}

int TakeArrivals(const ShortStr *wallLines, const Entry *own, Entry *arrivals, Change &change) {
    change.Of = std::make_unique<ChangeData>();
    ChangeData &c = *change.Of;
    ReadSettings();
    if (!Settings.On) {
        Forget();
        return 0;
    }
    PendingChange found;
    ReadState(c.Before, found);
    EchoState &state = c.Before;
    c.WallStamp = StampOfWall();
    c.WallRead = WallHash(wallLines);
    bool changed = Settle(c, found, wallLines);
    // Once brimecho.dat lists many MSGIDs (a look that took many, or the
    // changes of several saves), they move into brimecho.ids, before any
    // write of the state names the new list.
    bool merged = MergeSeen(state);
    changed = merged || changed;
    if (!Settings.Problem.Empty()) {
        Log(Settings.Problem);
        if (changed) WriteState(state, nullptr);
        Know(state);
        return 0;
    }
    bool afresh = Renumbered(state);
    if (afresh) {
        Log(ShortStr("the area was renumbered or packed since message ") +
            Platform::Dos::DecimalText(long(state.Mark)) +
            ShortStr(" was looked at: looking at it afresh"));
        state.High = 0;
        state.Mark = state.MarkHash = 0;
        state.Waiting.clear();
        changed = true;
    }
    int err = Platform::Dos::DosOk;
    if (state.High == 0)
        err = ListMessages(c.Listed); // the first look, or afresh
    else
        NewMessages(state.High, c.Listed);
    if (err != Platform::Dos::DosOk) {
        Log(ShortStr("cannot look into the area ") + Settings.Area + ShortStr(" (DOS error ") +
            Platform::Dos::DecimalText(err) + ShortStr(")"));
        if (changed) WriteState(state, nullptr);
        Know(state);
        if (!own) {
            change.Of.reset();
            return 0;
        }
        // A save all the same: its entry is recorded in the outbox, to be
        // written into the area at a look that can see it.
        c.Next = state;
        c.Active = true;
        return 0;
    }
    changed = SendOutbox(state, c.Listed, afresh, c.Reads) || changed;

    int64_t now = SecondsOf(Platform::Pc::GetDateAndTime());
    c.Next = state;
    LookAtArea(c, afresh, now);
    c.Arrived = std::min(int(c.Taken.size()), MaxArrivals);
    for (int i = 0; i < c.Arrived; i++)
        arrivals[i] = Entry{c.Taken[size_t(i)].M.Author, c.Taken[size_t(i)].M.Text};
    // All count as taken once the state is recorded, those past the wall's
    // twenty too: they would only drop off it.
    for (size_t i = 0; i < c.Taken.size(); i++) {
        const Arrival &a = c.Taken[i];
        Account(c, a.M, a.Keep);
        if (int(i) >= c.Arrived)
            LogMessage(a.Number, ShortStr("taken, but newer ones fill the wall: ") + a.M.Author +
                                     ShortStr(": ") + a.M.Text);
    }
    NoteCounted(c, now);
    if (!c.Taken.empty() || c.Refused > 0) {
        // One line per look, so a burst can be counted when its own lines
        // have long left the log.
        auto count = [](long n) { return Platform::Dos::DecimalText(n); };
        ShortStr line = ShortStr("look: new ") + count(long(c.Taken.size()) + c.Refused) +
                        ShortStr(", taken ") + count(long(c.Taken.size())) +
                        ShortStr(" (onto the wall ") + count(c.Arrived) +
                        ShortStr("), duplicates ") + count(c.Duplicates) +
                        ShortStr(", skipped otherwise ") + count(c.Refused - c.Duplicates);
        c.SerialLines.insert(c.SerialLines.begin(), line);
    }
    bool moved = c.Next.High != state.High || c.Next.Mark != state.Mark || c.Remembered > 0 ||
                 !c.SerialLines.empty() || c.Next.Waiting.size() != state.Waiting.size();
    if (c.Arrived == 0 && !own) {
        // The look is over: nothing of it is left for a later call. One
        // list of brimecho.ids at most is made per look, so brimecho.dat on
        // the disk always names this one or the one it was made from.
        if (!merged && MergeSeen(c.Next)) moved = true;
        if ((changed || moved) && WriteState(c.Next, nullptr) == Platform::Dos::DosOk)
            SayOnceRecorded(c);
        Know(c.Next);
        change.Of.reset();
        return 0;
    }
    // Otherwise the wall changes: WallChanging writes all of it in one record.
    c.Active = true;
    Know(state);
    return c.Arrived;
}

int WallChanging(Change &change, const ShortStr *newLines, const Entry *own) {
    if (!change.Of || !change.Of->Active) return Platform::Dos::DosOk;
    ChangeData &c = *change.Of;
    int64_t now = SecondsOf(Platform::Pc::GetDateAndTime());
    for (int i = c.Arrived - 1; i >= 0; i--) {
        const Arrival &a = c.Taken[size_t(i)];
        RememberForeign(c.Next, ForeignEntry{a.M.Author, a.M.Text, a.M.System});
    }
    if (own) {
        // The MSGID's serial is reserved here, in the same record as the
        // entry: a serial once recorded is never given again.
        OutboxEntry e;
        // Serials count one by one from the first, which is the time of the
        // first save: a board that lost brimecho.dat starts above what it
        // sent before.
        e.Serial = c.Next.Serial == 0 ? std::max<uint32_t>(1, uint32_t(now)) : c.Next.Serial + 1;
        c.Next.Serial = e.Serial;
        e.When = now;
        e.Author = Cut(Trimmed(Printable(own->Author)), 35);
        e.Text = Printable(own->Text);
        // Its temporary name is part of the record: a node stopped while it
        // writes the message leaves what the next look needs.
        e.Now = OutboxEntry::Placing;
        e.Temp = NewTempName();
        e.Highest = std::max<uint32_t>(1, c.Next.High);
        for (uint32_t n : c.Listed)
            e.Highest = std::max(e.Highest, n);
        if (c.Next.Outbox.size() >= size_t(MaxOutbox)) {
            Log(ShortStr("the outbox is full (the area cannot be written?): the oldest entry "
                         "waiting is dropped: ") +
                c.Next.Outbox.front().Author + ShortStr(": ") + c.Next.Outbox.front().Text);
            c.Next.Outbox.erase(c.Next.Outbox.begin());
        }
        c.Next.Outbox.push_back(e);
    }
    c.OwnToPlace = own != nullptr;
    PendingChange &r = c.Record;
    r.Present = true;
    r.WallHash = WallHash(newLines);
    r.WallBefore = c.WallStamp;
    r.KnowsWallBefore = true;
    r.WallHashBefore = c.WallRead;
    r.After = std::move(c.Next);
    // The record reaches the disk before the wall is replaced; the wall's
    // replacement commits the folder, so that of brimecho.dat's new name too.
    int err = WriteState(c.Before, &r, Platform::Dos::FolderCommit::Later);
    if (err != Platform::Dos::DosOk) {
        // Nothing changes: what was taken stays in the area, and the state
        // is as the record on the disk has it.
        change.Of.reset();
    }
    return err;
}

ShortStr RecordPath() {
    return WallFolderFile("brimecho.dat");
}

void WallChanged(Change &change) {
    if (!change.Of || !change.Of->Active || !change.Of->Record.Present) return;
    ChangeData &c = *change.Of;
    for (int i = c.Arrived - 1; i >= 0; i--) {
        const Arrival &a = c.Taken[size_t(i)];
        LogMessage(a.Number, ShortStr("from ") + a.M.From + ShortStr(" (") + a.M.System +
                                 ShortStr(") taken: ") + a.M.Author + ShortStr(": ") + a.M.Text);
    }
    SayOnceRecorded(c);
    // The entry saved now is written into the area at once. brimecho.dat is
    // left as WallChanging recorded it: the next look of any node settles the
    // change by the wall it finds, finds the message by its MSGID and checks
    // it, in one write of the state instead of one now and one then.
    const EchoState &after = c.Record.After;
    Know(after);
    if (c.OwnToPlace && !after.Outbox.empty()) {
        OutboxEntry e = after.Outbox.back();
        int err = PlaceEntry(after, e, c.Listed);
        if (err != Platform::Dos::DosOk)
            LogNotWritten(e, err);
        else
            NotePlaced(e);
    }
    change.Of.reset();
}

ShortStr EntrySystem(const ShortStr &author, const ShortStr &oneLiner) {
    if (!Known.Loaded) {
        ReadSettings();
        if (!Settings.On) return ShortStr();
        KnowFromDisk();
    }
    for (auto it = Known.Foreign.rbegin(); it != Known.Foreign.rend(); ++it)
        if (it->Author == author && it->Text == oneLiner) return it->System;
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
    if (!Known.Loaded) KnowFromDisk();
    v.Serial = Known.Serial;
    v.Waiting = Known.Waiting;
    if (Known.Remembered < 0) {
        ReadWhole(Known.Unread);
        Known.Remembered = int(Known.Unread.Seen.size());
        Known.Unread = EchoState();
    }
    v.Remembered = Known.Remembered;
    for (const OriginRecord &o : Known.Origins)
        v.Systems.push_back(SystemSeen{o.Address, o.High, o.Count, o.LastDay, o.Lost, o.Missing});
    return v;
}

} // namespace EchoMail
