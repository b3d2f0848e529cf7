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

constexpr int MaxTakenPerLook = 50; // the newest candidates taken per look
constexpr int MaxReadPerLook = 1000;
constexpr int64_t MaxAgeDays = 30;
constexpr int64_t SlowWriterSeconds = 300; // after this, an unfinished message is read as it is

// One message taken from the area, before it goes on the wall.
struct Arrival {
    uint32_t Number = 0;
    int64_t When = 0; // seconds, local time
    ParsedMessage M;
};

uint8_t Bytes[MaxMessageBytes + 2];
EchoState Next;             // the state once the wall holds the arrivals
std::vector<Arrival> Taken; // newest first, at most MaxArrivals go on the wall
bool StateLoaded = false;
int Arrived = 0;              // given to the wall by the last TakeArrivals
std::vector<uint32_t> Listed; // the area's numbers at the last look
bool OwnToPlace = false;      // WallChanging recorded an entry saved here
uint64_t WallStamp = 0;       // the wall file's stamp at TakeArrivals (0: none)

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
        RememberSeen(Next, m.MsgId, now / Day);
        return skip(ShortStr("this system's own, come back through the network"));
    }
    if (seen) return skip(m.MsgId + ShortStr(" taken before, a duplicate"));
    for (const Arrival &t : Taken)
        if (t.M.MsgId == m.MsgId) return skip(m.MsgId + ShortStr(" taken before, a duplicate"));
    if (!m.HasText) {
        RememberSeen(Next, m.MsgId, now / Day);
        return skip(ShortStr("has no text"));
    }
    if (!ParseMessageDate(m.DateText, a.When)) a.When = now;
    if (a.When > now + Day) {
        LogMessage(n, ShortStr("dated in the future: taken as written now"));
        a.When = now;
    }
    if (a.When < now - MaxAgeDays * Day) {
        RememberSeen(Next, m.MsgId, now / Day);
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
    int read = 0, quiet = 0;
    size_t i = 0;
    for (; i < candidates.size(); i++) {
        if (int(Taken.size()) == MaxTakenPerLook || read == MaxReadPerLook) break;
        uint32_t n = candidates[i];
        Next.High = std::max(Next.High, n);
        Arrival a;
        read++;
        if (Examine(n, now, a, afresh, quiet) == Look::Take) Taken.push_back(a);
    }
    if (i < candidates.size()) {
        // The rest are older than what was taken: they could not reach the wall.
        Log(Platform::DecimalText(long(candidates.size() - i)) +
            ShortStr(" older messages that arrived at once were not looked at (numbers up to ") +
            Platform::DecimalText(long(candidates[i])) + ShortStr("; at most ") +
            Platform::DecimalText(MaxTakenPerLook) + ShortStr(" are taken per look)"));
        for (; i < candidates.size(); i++)
            Next.High = std::max(Next.High, candidates[i]);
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
// this look): done when the wall file is no longer the one it was to replace
// (the change was made; a sysop's edit may have followed), or holds what it
// was to make; never made when it is still that file.
bool Settle(const ShortStr *wallLines) {
    if (!Pending.Present) return false;
    if (WallStamp != Pending.WallBefore || WallHash(wallLines) == Pending.WallHash) {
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
    LookAtArea(numbers, afresh, now);
    Arrived = std::min(int(Taken.size()), MaxArrivals);
    for (int i = 0; i < Arrived; i++)
        arrivals[i] = Entry{Taken[size_t(i)].M.Author, Taken[size_t(i)].M.Text};
    // Those past the wall's twenty are taken all the same: they would drop off.
    for (size_t i = size_t(Arrived); i < Taken.size(); i++) {
        RememberSeen(Next, Taken[i].M.MsgId, now / Day);
        LogMessage(Taken[i].Number, ShortStr("taken, but newer ones fill the wall: ") +
                                        Taken[i].M.Author + ShortStr(": ") + Taken[i].M.Text);
    }
    bool moved = Next.High != State.High || Next.Mark != State.Mark ||
                 Next.Seen.size() != State.Seen.size() ||
                 Next.Waiting.size() != State.Waiting.size();
    if (Arrived == 0 && !own) {
        State = Next;
        if (changed || moved) WriteState();
    }
    // Otherwise the wall changes: WallChanging writes all of it in one record.
    return Arrived;
}

int WallChanging(const ShortStr *newLines, const Entry *own) {
    if (!Settings.On || !Settings.Problem.Empty()) return Platform::DosOk;
    int64_t now = SecondsOf(Platform::GetDateAndTime());
    for (int i = Arrived - 1; i >= 0; i--) {
        const Arrival &a = Taken[size_t(i)];
        RememberSeen(Next, a.M.MsgId, now / Day);
        RememberForeign(Next, ForeignEntry{a.M.Author, a.M.Text, a.M.System});
    }
    if (own) {
        // The MSGID's serial is reserved here, in the same record as the
        // entry: a serial once recorded is never given again.
        OutboxEntry e;
        e.Serial = std::max<uint32_t>(uint32_t(now), Next.Serial + 1);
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
        if (err != Platform::DosOk) LogNotWritten(e, err);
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
    for (auto it = State.Foreign.rbegin(); it != State.Foreign.rend(); ++it)
        if (it->Author == author && it->Text == oneLiner) return it->System;
    return ShortStr();
}

} // namespace EchoMail
