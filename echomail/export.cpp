// Saved entries into the area, each exactly once.
//
// An entry saved on the wall is in the outbox of brimecho.dat from the same
// step on (see WallChanging). From there it is written under a temporary
// name nobody can guess, created exclusively, and given the next free number
// in one step, so a scan never sees half a message; the temporary name is
// recorded first, so a node stopped at any moment leaves what the next look
// needs to finish the job without writing the entry twice (a save notes the
// number it gave in brimecho.put, so a message the tosser's maintenance
// removes before the next look is not taken for one never placed). A written message
// is looked at once more at the next look: a tosser that took the same
// number at the same moment (it checks that a number is free, then opens it
// with truncation) has replaced it, and it is written again.
#include "echomail/internal.h"
#include "platform/pc/file_system.h"
#include <algorithm>

namespace EchoMail {

namespace {

// Scratch for the message being read or written: nothing in it outlives the call.
uint8_t Bytes[MaxMessageBytes + 2];

ShortStr Describe(const OutboxEntry &e) {
    return e.Author + ShortStr(": ") + e.Text;
}

// The highest number known: those looked at before and those just found.
uint32_t Highest(const EchoState &s, const std::vector<uint32_t> &numbers) {
    uint32_t h = std::max<uint32_t>(1, s.High); // 1.msg: a tosser's high-water mark by old custom
    for (uint32_t n : numbers)
        h = std::max(h, n);
    return h;
}

// The number above highest whose message holds msgId, or 0.
uint32_t FindWritten(const std::vector<uint32_t> &numbers, uint32_t highest, const ShortStr &msgId,
                     LookReads &reads) {
    for (uint32_t n : numbers) {
        if (n <= highest) continue;
        int length = 0;
        if (ReadMessageFile(n, Bytes, length, &reads) && MsgIdIn(Bytes, length) == msgId) return n;
    }
    return 0;
}

bool Exists(const ShortStr &path) {
    uint8_t attributes = 0;
    return Platform::Dos::GetFileAttributes(path, attributes) == Platform::Dos::DosOk;
}

// Whether the file at e.Temp is this entry's own, whole or begun: the start of
// the very bytes it would hold. Someone else's file of that name is left alone.
bool IsOwnTemp(const OutboxEntry &e) {
    static uint8_t mine[MaxMessageBytes + 2];
    int length =
        EncodeMessage(e.Author, e.Text, MsgIdOf(e.Serial), DateOf(e.When), mine, int(sizeof mine));
    Platform::Dos::TextFile f;
    if (Platform::Dos::OpenSharedText(f, AreaFile(e.Temp)) != Platform::Dos::DosOk) return false;
    int got = 0;
    int err = Platform::Dos::ReadTextBytes(f, Bytes, MaxMessageBytes + 1, got);
    Platform::Dos::CloseText(f);
    return err == Platform::Dos::DosOk && got <= length && std::equal(Bytes, Bytes + got, mine);
}

} // namespace

int PlaceEntry(const EchoState &s, OutboxEntry &e, std::vector<uint32_t> &numbers) {
    ShortStr temp = AreaFile(e.Temp);
    Platform::Dos::TextFile f;
    int err = Platform::Dos::CreateNewText(f, temp);
    if (err != Platform::Dos::DosOk) return err; // someone else's file of that name: left alone
    int length = EncodeMessage(e.Author, e.Text, MsgIdOf(e.Serial), DateOf(e.When), Bytes,
                               int(sizeof Bytes));
    for (int at = 0; err == Platform::Dos::DosOk && at < length; at += 255) {
        ShortStr piece;
        for (int i = at; i < length && i < at + 255; i++)
            piece.Append(Bytes[i]);
        err = Platform::Dos::WriteTextBytes(f, piece);
    }
    // Not committed to the disk before it takes its number: what a power
    // failure could cost (an empty message under that number) is what the
    // next look checks anyway, and then it is written again.
    int closeErr = Platform::Dos::CloseText(f);
    if (err == Platform::Dos::DosOk) err = closeErr;
    uint32_t number = std::max(e.Highest, Highest(s, numbers)) + 1;
    for (int tries = 0; err == Platform::Dos::DosOk && tries < 100; tries++, number++) {
        err = Platform::Dos::RenameFile(temp, AreaFile(MessageName(number)));
        if (err != Platform::Dos::DosFileExists) break;
        err = Platform::Dos::DosOk; // a tosser took that number meanwhile
    }
    if (err != Platform::Dos::DosOk) {
        Platform::Dos::DeleteFile(temp);
        return err;
    }
    numbers.push_back(number);
    e.Now = OutboxEntry::Written;
    e.Number = number;
    e.Temp = ShortStr();
    LogMessage(number, ShortStr("written: ") + Describe(e));
    return Platform::Dos::DosOk;
}

// The save that wrote an entry notes in brimecho.put that it gave it its
// number, since brimecho.dat still has it placing until the next look: so
// that look can tell a message removed since from one never placed. The note
// is not committed to the disk; without it, the entry is written again.
void NotePlaced(const OutboxEntry &e) {
    ShortStr path = WallFolderFile("brimecho.put");
    Platform::Dos::DeleteFile(path);
    Platform::Dos::TextFile f;
    if (Platform::Dos::CreateNewText(f, path) != Platform::Dos::DosOk) return;
    Platform::Dos::WriteTextLine(f, Platform::Dos::DecimalText(long(e.Serial)) + ShortStr(" ") +
                                        Platform::Dos::DecimalText(long(e.Number)));
    Platform::Dos::CloseText(f);
}

bool WasPlaced(uint32_t serial, uint32_t &number) {
    Platform::Dos::TextFile f;
    if (Platform::Dos::OpenSharedText(f, WallFolderFile("brimecho.put")) != Platform::Dos::DosOk)
        return false;
    ShortStr line;
    int err = Platform::Dos::ReadTextLine(f, line);
    Platform::Dos::CloseText(f);
    int i = 1;
    uint32_t noted = 0;
    if (err != Platform::Dos::DosOk || !ReadNumber(line, i, noted) || line.At(i++) != ' ' ||
        !ReadNumber(line, i, number))
        return false;
    return noted == serial && number != 0;
}

void LogNotWritten(const OutboxEntry &e, int err) {
    Log(ShortStr("cannot write the entry into the area ") + Settings.Area +
        ShortStr(" (DOS error ") + Platform::Dos::DecimalText(err) +
        ShortStr("): tried again at the next look: ") + Describe(e));
}

ShortStr NewTempName() {
    uint64_t bits = Platform::Pc::UnpredictableBits();
    return ShortStr("brim") + HexText(uint32_t(bits >> 32)) + HexText(uint32_t(bits)) +
           ShortStr(".tmp");
}

namespace {

// Placements that were cut short, or whose record was left for this look:
// either the message got its number (it is among the newer ones) or it did
// not (then its temporary file, whole or begun, is thrown away and it is to
// be written anew). found gets the numbers whose MSGID was just read and
// matched. Whether s changed.
bool SettleCutPlacements(EchoState &s, const std::vector<uint32_t> &numbers,
                         std::vector<uint32_t> &found, LookReads &reads) {
    bool changed = false;
    for (OutboxEntry &e : s.Outbox) {
        if (e.Now != OutboxEntry::Placing) continue;
        if (Exists(AreaFile(e.Temp)) && IsOwnTemp(e)) Platform::Dos::DeleteFile(AreaFile(e.Temp));
        uint32_t placedAt = 0;
        if (uint32_t n = FindWritten(numbers, e.Highest, MsgIdOf(e.Serial), reads)) {
            e.Now = OutboxEntry::Written;
            e.Number = n;
            found.push_back(n);
        } else if (WasPlaced(e.Serial, placedAt)) {
            // It had its number: checked below as a written one (still
            // there, removed or renumbered since, or written over).
            e.Now = OutboxEntry::Written;
            e.Number = placedAt;
        } else {
            // Never given its number, or the number was taken by a message a
            // tosser wrote over it at the same moment.
            Log(MsgIdOf(e.Serial) +
                ShortStr(" is not in the area (cut short, or written over by "
                         "another program): writing it again: ") +
                Describe(e));
            e.Now = OutboxEntry::ToWrite;
        }
        e.Temp = ShortStr();
        changed = true;
    }
    return changed;
}

// The written entries: still in the area (sent, and out of the outbox), gone
// from their numbers (counted as sent), or written over (to be written again).
// Those just found by their MSGID are not read again. Whether s changed.
bool CheckWrittenEntries(EchoState &s, const std::vector<uint32_t> &found, bool renumbered,
                         LookReads &reads) {
    bool changed = false;
    for (size_t i = 0; i < s.Outbox.size();) {
        OutboxEntry &e = s.Outbox[i];
        if (e.Now != OutboxEntry::Written) {
            i++;
            continue;
        }
        bool justFound = std::find(found.begin(), found.end(), e.Number) != found.end();
        int length = 0;
        bool there = justFound || ReadMessageFile(e.Number, Bytes, length, &reads);
        if (justFound || (there && MsgIdIn(Bytes, length) == MsgIdOf(e.Serial))) {
            LogMessage(e.Number, ShortStr("in the area: sent: ") + Describe(e));
        } else if (renumbered || !there) {
            // Renumbered, or removed by the tosser's maintenance: it was in
            // the area when it was written.
            LogMessage(e.Number, ShortStr("gone from its number (the area was renumbered "
                                          "or purged): counted as sent: ") +
                                     Describe(e));
        } else {
            LogMessage(e.Number, ShortStr("holds another message now (another program "
                                          "wrote over it): writing it again: ") +
                                     Describe(e));
            e.Now = OutboxEntry::ToWrite;
            changed = true;
            i++;
            continue;
        }
        s.Outbox.erase(s.Outbox.begin() + long(i));
        changed = true;
    }
    return changed;
}

// Everything still to be written gets its temporary name, recorded before
// the file is made. False when that record could not be written: then
// nothing is to be placed now, and the next look tries again.
bool RecordTempNames(EchoState &s, const std::vector<uint32_t> &numbers) {
    bool pendingWrite = false;
    for (OutboxEntry &e : s.Outbox)
        if (e.Now == OutboxEntry::ToWrite) {
            e.Now = OutboxEntry::Placing;
            e.Temp = NewTempName();
            e.Highest = Highest(s, numbers);
            pendingWrite = true;
        }
    if (!pendingWrite || WriteState(s, nullptr) == Platform::Dos::DosOk) return true;
    for (OutboxEntry &e : s.Outbox)
        if (e.Now == OutboxEntry::Placing) {
            e.Now = OutboxEntry::ToWrite;
            e.Temp = ShortStr();
        }
    Log(ShortStr("the outbox could not be recorded: nothing written now, tried again at "
                 "the next look"));
    return false;
}

// Writes the entries with recorded temporary names into the area; one that
// cannot be written is to be written at the next look. Whether s changed.
bool PlaceRecordedEntries(EchoState &s, std::vector<uint32_t> &numbers, LookReads &reads) {
    bool changed = false;
    for (OutboxEntry &e : s.Outbox) {
        if (e.Now != OutboxEntry::Placing) continue;
        int err = PlaceEntry(s, e, numbers);
        changed = true;
        if (err == Platform::Dos::DosOk) {
            NotePlaced(e); // for a stop before the state is written
            // What this look may have read under that number is gone from it.
            std::erase_if(reads.Messages, [&](const auto &m) { return m.first == e.Number; });
        }
        if (err != Platform::Dos::DosOk) {
            LogNotWritten(e, err);
            e.Now = OutboxEntry::ToWrite;
            e.Temp = ShortStr();
        }
    }
    return changed;
}

} // namespace

bool SendOutbox(EchoState &s, std::vector<uint32_t> &numbers, bool renumbered, LookReads &reads) {
    std::vector<uint32_t> found;
    bool changed = SettleCutPlacements(s, numbers, found, reads);
    changed = CheckWrittenEntries(s, found, renumbered, reads) || changed;
    if (!RecordTempNames(s, numbers)) return changed;
    return PlaceRecordedEntries(s, numbers, reads) || changed;
}

} // namespace EchoMail
