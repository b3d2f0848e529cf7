// EchoMail: the wall carried by FidoNet-technology echomail, when the sysop
// turns it on with brimlet.ftn in the wall folder.
//
// A saved one-liner is also written as one message into a *.msg echomail
// area, as a tosser expects a message written on this system; the tosser's
// scan exports it and the mailer carries it. Messages that the tosser filed
// there from other systems are put on the wall, newest first, when the door
// loads the wall and again just before a save. Moving mail between systems is
// the tosser's and the mailer's job; this module only writes and reads the
// area.
//
// The interface runs one way: the wall asks for arrivals and hands over what
// it saves; this module never calls the wall. Every call below except
// EntrySystem is made under the wall's exclusive lock, which also guards this
// module's own files, so the wall and those files change together:
//
//   EchoMail::Change change;                  // the wall holds it throughout
//   count = TakeArrivals(wallLines, own, arrivals, change)  // the wall as on the disk
//   (the new wall is written beside the old one and started to the disk)
//   WallChanging(change, newLines, own)       // before the new wall replaces it
//   (the wall is replaced)
//   WallChanged(change)                       // after it is in place
//
// Everything one change carries from one of these calls to the next is in
// the change; nothing of it is kept in this module between them.
//
// Files in the wall folder: brimlet.ftn (the sysop's settings), brimecho.dat
// (what has been taken and what is still to be sent), brimecho.ids (the
// MSGIDs taken before the last few looks), brimecho.log (what was
// taken, sent or refused, for the sysop; brimecho.old is the one before).
// Without brimlet.ftn none of them is touched and the door is as it always
// was.
#pragma once
#include "platform/dos/shortstr.h"
#include <cstdint>
#include <memory>
#include <vector>

namespace EchoMail {

using Platform::Dos::ShortStr;

// One entry as the wall keeps it.
struct Entry {
    ShortStr Author, Text;
};

constexpr int MaxArrivals = 20; // the wall holds 20 entries
constexpr int WallLineCount = 40;

// Whether brimlet.ftn is there (it is read anew at every call).
bool On();

// One change of the wall as echomail takes part in it: TakeArrivals fills it,
// WallChanging and WallChanged take it. The wall owns it from the first call
// to the last; what it holds is echomail's own.
struct ChangeData;
struct Change {
    Change();
    ~Change();
    Change(Change &&) noexcept;
    Change &operator=(Change &&) noexcept;
    std::unique_ptr<ChangeData> Of;
};

// Called under the wall's exclusive lock with the wall's lines 1-40 as they
// are on the disk (index 0 unused), and the entry a caller is saving (null
// at a load). Settles what an earlier save left unfinished, sends what is
// still to be sent, and gives the entries that arrived from other systems,
// newest first; 0 without echomail. change gets what the later steps need.
// When it gives none and own is null, the look is over; otherwise
// WallChanging follows with change.
int TakeArrivals(const ShortStr *wallLines, const Entry *own, Entry *arrivals, Change &change);

// The wall is about to be replaced by newLines (1-40, index 0 unused), which
// hold the arrivals given by TakeArrivals and, when own is not null, the
// entry a caller saved here. Recorded before the replacement, so that an
// interruption at any point is settled by the next TakeArrivals of any node.
// The record is committed to the disk here; a new wall already written and
// started to the disk (Platform::Dos::StartCommit) goes along in the same commit.
// Gives 0, or the DOS error of a record that could not be written
// (RecordPath): then nothing is recorded and the wall must stay as it is,
// the arrivals left in the area for the next look (a wall replaced without
// its record would take them again, and never send own).
int WallChanging(Change &change, const ShortStr *newLines, const Entry *own);
// Where that record is kept (brimecho.dat in the wall folder).
ShortStr RecordPath();

// The new wall is in place: the arrivals count as taken and the saved entry
// is written into the area. change is spent.
void WallChanged(Change &change);

// The short name of the system an entry on the wall came from; empty for this
// board's own entries and without echomail. Also for programs beside the
// door: it reads brimecho.dat when nothing has yet.
ShortStr EntrySystem(const ShortStr &author, const ShortStr &oneLiner);

// What this board knows of the echo, for the sysop (brimlet-wall echo): as
// the last look of this program left it, else as brimecho.dat has it.
struct SystemSeen {
    ShortStr Address;              // the MSGIDs' address
    uint32_t High = 0;             // the highest serial taken
    uint32_t Count = 0;            // one-liners taken
    int64_t LastDay = 0;           // the day the last was taken (days since 1970)
    uint32_t Lost = 0;             // serials that never arrived
    std::vector<uint32_t> Missing; // the newest of them, lowest first
};
struct EchoView {
    bool On = false;
    ShortStr Problem;                // why echomail is off although brimlet.ftn is there
    ShortStr Address, Area;          // this board's
    uint32_t Serial = 0;             // the last serial this board gave
    int Waiting = 0;                 // saved entries not yet known to be in the area
    int Remembered = 0;              // MSGIDs taken and kept
    std::vector<SystemSeen> Systems; // those whose serials count one by one
};
EchoView ViewEcho();

} // namespace EchoMail
