// What the parts of echomail share: the settings, the state with its outbox,
// the log, and the *.msg format. Only echomail/ includes this.
#pragma once
#include "echomail/echomail.h"
#include "platform/dos/dosfile.h"
#include "platform/pc/clock.h"
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace EchoMail {

constexpr int HeaderSize = 190;
constexpr int MaxMessageBytes = 16 * 1024; // larger is no one-liner
constexpr int AuthorWidth = 20, TextWidth = 53, NameWidth = 8, MsgIdWidth = 100;
constexpr int64_t Day = 86400;
constexpr uint16_t AttrLocal = 0x0100;
constexpr uint8_t Soh = 0x01, Esc = 0x1B, Cr = 0x0D, Lf = 0x0A;

// ---- settings (settings.cpp) ----------------------------------------------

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
// Configuration, not state: ReadSettings fills it anew from brimlet.ftn at
// every call of echomail.h that needs it, and nothing else writes it.
extern EchoSettings Settings;

void ReadSettings();
ShortStr WallFolderFile(const char *name);
ShortStr AreaFile(const ShortStr &name);

// ---- the log (log.cpp) ----------------------------------------------------

// One dated line in brimecho.log.
void Log(const ShortStr &text);
ShortStr MessageName(uint32_t number); // "123.msg"
void LogMessage(uint32_t number, const ShortStr &what);

// ---- state and outbox (state.cpp) -----------------------------------------

constexpr int SeenDays = 60;       // MSGIDs kept: twice the age past which a message is refused
constexpr int MaxSeen = 50000;     // and no more of them: a guard against a flood, never reached
                                   // by a network that saves fewer than 800 one-liners a day
constexpr int MaxOrigins = 1000;   // systems whose serials are followed
constexpr int MaxMissing = 100;    // serials listed per system as never arrived
constexpr uint32_t MostGap = 1000; // a larger jump: the system counts anew
constexpr int MaxForeign = 40;     // entries remembered with their system
constexpr int MaxOutbox = 100;     // saved entries not yet known to be in the area
constexpr int MaxWaiting = 50;     // messages still being written when looked at

struct SeenId {
    ShortStr MsgId;
    int64_t Day = 0; // the day it was taken (days since 1970), or its date when later
};
// A system whose MSGID serials count one by one: what arrived of it, and the
// serials below its highest that never did.
struct OriginRecord {
    ShortStr Address;              // the MSGID's address
    uint32_t High = 0;             // the highest serial taken
    uint32_t Count = 0;            // messages taken
    int64_t LastDay = 0;           // the day the last one was taken
    uint32_t Lost = 0;             // serials never arrived, all of them
    std::vector<uint32_t> Missing; // the newest MaxMissing of those, lowest first
};
struct ForeignEntry {
    ShortStr Author, Text, System;
};
struct WaitingMessage {
    uint32_t Number = 0;
    int64_t Since = 0; // seconds: when it was first found unfinished
};
// A saved entry on its way into the area.
struct OutboxEntry {
    enum Step : uint8_t {
        ToWrite, // not in the area yet
        Placing, // written under Temp, given a number above Highest, or not yet
        Written, // in the area as Number: checked at the next look
    } Now = ToWrite;
    uint32_t Serial = 0;  // its MSGID's serial, reserved when it was saved
    uint32_t Number = 0;  // Written: the message's number
    uint32_t Highest = 0; // Placing: the area's highest number before
    int64_t When = 0;     // seconds: when it was saved (the message's date)
    ShortStr Temp;        // Placing: the temporary name
    ShortStr Author, Text;
};

// What brimecho.dat holds.
struct EchoState {
    uint32_t High = 0;     // the highest message number looked at
    uint32_t Mark = 0;     // a message looked at, to notice renumbering (0: none)
    uint32_t MarkHash = 0; // what its header looked like
    uint32_t Serial = 0;   // the last MSGID serial reserved
    // The MSGIDs taken, oldest first. All but those of the last few looks
    // are kept in brimecho.ids, in the list named SeenFile, and read only
    // when a look needs them (ReadWhole): a start that finds nothing new,
    // and a save, read and write only the few listed in brimecho.dat.
    std::vector<SeenId> Seen; // Whole: all of them; else those brimecho.dat lists
    uint64_t SeenFile = 0;    // the list in brimecho.ids the older ones are in (0: none)
    uint32_t SeenSkip = 0;    // how many at that list's start no longer count
    bool Whole = true;        // Seen holds that list's too (from FromFile on)
    size_t FromFile = 0;      // Whole: how many at Seen's front are the list's
    std::shared_ptr<const std::vector<SeenId>> FileList; // Whole: the list as read, all of it
    std::unordered_set<std::string> SeenIndex;           // Seen's MSGIDs (WasSeen)
    std::vector<ForeignEntry> Foreign;                   // oldest first
    std::vector<WaitingMessage> Waiting;                 // below High but not yet read whole
    std::vector<OutboxEntry> Outbox;                     // oldest first
    std::vector<OriginRecord> Origins;                   // in the order first seen
};

// A wall change recorded but not known to be done: the state it leads to,
// the wall's fingerprint once it is done, and the stamp of the wall file it
// replaces (a wall that still has it was never replaced).
struct PendingChange {
    bool Present = false;
    uint32_t WallHash = 0;
    uint64_t WallBefore = 0;      // the wall file's stamp before the change (0: none)
    bool KnowsWallBefore = false; // WallHashBefore is known (records of older doors lack it)
    uint32_t WallHashBefore = 0;  // the fingerprint of the wall the change was to replace
    EchoState After;
};

// Reads brimecho.dat (the old format of HIGH, SERIAL, SEEN, FROM lines too)
// into state and pending; a missing file is an empty state.
void ReadState(EchoState &state, PendingChange &pending);
// Writes state, and pending when given and present; 0 or the DOS error that
// stopped it. FolderCommit::Later when the wall is replaced right after (the
// same folder).
int WriteState(const EchoState &state, const PendingChange *pending,
               Platform::Dos::FolderCommit folder = Platform::Dos::FolderCommit::Now);
void RememberSeen(EchoState &s, const ShortStr &msgId, int64_t day);
bool WasSeen(EchoState &s, const ShortStr &msgId);
// Reads the MSGIDs kept in brimecho.ids into s, when they are not yet.
void ReadWhole(EchoState &s);
// brimecho.dat lists at most this many MSGIDs; past them, MergeSeen moves
// them all into a new list of brimecho.ids.
constexpr size_t MaxListed = 250;
// When brimecho.dat would list more than MaxListed of s's MSGIDs: writes all
// of them as a new list of brimecho.ids, committed to the disk, which s then
// names (the caller writes s next). Whether it did; a list that cannot be
// written leaves s as it was, with a line in the log.
bool MergeSeen(EchoState &s);
void RememberForeign(EchoState &s, const ForeignEntry &e);
// A serial of a system that counts one by one, taken on day.
struct SerialTaken {
    ShortStr Address;
    uint32_t Serial = 0;
};
// Adds what a look took to the systems' records: gaps opened (a serial above
// the next one expected) and closed (a missing one that came after all). The
// lines for the log go into lines.
void NoteSerials(EchoState &s, std::vector<SerialTaken> taken, int64_t day,
                 std::vector<ShortStr> &lines);
uint32_t WallHash(const ShortStr *lines); // lines 1-40

// ---- the *.msg format (message.cpp) ---------------------------------------

ShortStr HexText(uint32_t v);
ShortStr TwoDigits(int v);
bool ReadNumber(const ShortStr &s, int &i, uint32_t &value);
FtnAddress ParseAddress(const ShortStr &text);
ShortStr AddressText(const FtnAddress &a);
bool SameAddress(const FtnAddress &a, const FtnAddress &b);
int64_t SecondsOf(const Platform::Pc::DateAndTime &t);
Platform::Pc::DateAndTime DateOf(int64_t seconds);

enum class Charset { Cp437, Utf8, Latin1, Other };

// What a stored message says, as far as the wall cares.
struct ParsedMessage {
    bool Complete = false; // the header and a NUL after the text are there
    uint16_t Attributes = 0;
    ShortStr MsgId, From;          // From: the MSGID's address
    uint32_t Serial = 0;           // the MSGID's serial, when it is hex
    bool Counted = false;          // its system's serials count one by one (and Serial is read)
    ShortStr Author, Text, System; // cleaned for the wall
    ShortStr DateText;
    bool HasText = false, Binary = false;
};

// The message in bytes[0..length): fields cleaned to code page 437.
void ParseMessage(const uint8_t *bytes, int length, ParsedMessage &m);
// The bytes of one message of this system; the length.
int EncodeMessage(const ShortStr &author, const ShortStr &oneLiner, const ShortStr &msgId,
                  const Platform::Pc::DateAndTime &when, uint8_t *out, int room);
// The MSGID a stored message holds (empty when none); reads only its start.
ShortStr MsgIdIn(const uint8_t *bytes, int length);
// A fingerprint of a message's header (sender, addressee, subject, date):
// what stays when a tosser marks it sent, and changes when another message
// takes its number.
uint32_t HeaderHash(const uint8_t *bytes, int length);
ShortStr MsgIdOf(uint32_t serial); // this system's MSGID for a serial
ShortStr CleanText(const uint8_t *bytes, int count, Charset charset, int width);
// The header's date, "DD Mon YY  HH:MM:SS" or "Www DD Mon YY HH:MM", in seconds.
bool ParseMessageDate(const ShortStr &text, int64_t &when);

// ---- the area (area.cpp) --------------------------------------------------

// The numbers of the area's *.msg files (1.msg included), in no order, from
// the folder's listing alone: for the first look at an area and after it was
// renumbered.
int ListMessages(std::vector<uint32_t> &numbers);
// The numbers above above that are there, found by their names alone: a
// tosser gives each new message the number after the highest, so they follow
// on (a few gaps allowed). What a look costs then grows with what is new, not
// with the area.
void NewMessages(uint32_t above, std::vector<uint32_t> &numbers);
// The messages one look has read, kept for that look only: a message that
// the outbox's check reads and the look then examines (the last save's) is
// read from the disk once.
struct LookReads {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Messages;
};
// Reads message number into bytes (at most MaxMessageBytes + 1); false when
// it cannot be opened or read. Given reads, one read before in the look is
// given again as it was read.
bool ReadMessageFile(uint32_t number, uint8_t *bytes, int &length, LookReads *reads = nullptr);

// ---- export (export.cpp) --------------------------------------------------

// Settles and writes what the outbox of s holds, with the area's numbers as
// listed. numbers gets what it writes. Whether s changed (the caller writes it).
bool SendOutbox(EchoState &s, std::vector<uint32_t> &numbers, bool renumbered, LookReads &reads);
// A name for a temporary message file that nobody can guess.
ShortStr NewTempName();
// Writes an entry whose temporary name is recorded and gives it the next free
// number above those of s and numbers (then it is Written, and numbers holds
// it): DosOk, or the error that stopped it, with the temporary file gone.
int PlaceEntry(const EchoState &s, OutboxEntry &e, std::vector<uint32_t> &numbers);
void LogNotWritten(const OutboxEntry &e, int err);
// brimecho.put: the entry a save gave its number (e Written), and whether the
// one of serial was given number.
void NotePlaced(const OutboxEntry &e);
bool WasPlaced(uint32_t serial, uint32_t &number);

// ---- a change of the wall (import.cpp) ------------------------------------

// One message taken from the area, before it goes on the wall.
struct Arrival {
    uint32_t Number = 0;
    int64_t When = 0; // seconds, local time
    int64_t Keep = 0; // the day its MSGID is remembered from: today, or its date when later
    ParsedMessage M;
};

// What a change of the wall carries from TakeArrivals to WallChanging and
// WallChanged (echomail.h's Change holds it).
struct ChangeData {
    bool Active = false;               // echomail takes part (on, and its settings sound)
    EchoState Before;                  // brimecho.dat as read, settled and sent from
    EchoState Next;                    // the state once the wall holds the arrivals
    std::vector<Arrival> Taken;        // newest first, at most MaxArrivals go on the wall
    int Arrived = 0;                   // given to the wall
    std::vector<uint32_t> Listed;      // the area's numbers at this look
    LookReads Reads;                   // the messages this look read
    bool OwnToPlace = false;           // WallChanging recorded an entry saved here
    uint64_t WallStamp = 0;            // the wall file's stamp at TakeArrivals (0: none)
    uint32_t WallRead = 0;             // the fingerprint of the wall TakeArrivals was given
    std::vector<SerialTaken> Counted;  // serials taken at this look, for Next's records
    int Refused = 0, Duplicates = 0;   // at this look, for its line in the log
    int Remembered = 0;                // MSGIDs added to Next at this look
    std::vector<ShortStr> SerialLines; // for the log once Next is recorded
    PendingChange Record;              // what WallChanging recorded
};

} // namespace EchoMail
