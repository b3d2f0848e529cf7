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
// Files in the wall folder: brimlet.ftn (the sysop's settings), brimecho.dat
// (what has been taken: the highest message number looked at, the MSGIDs
// seen, the system each recent entry came from, the last MSGID serial given),
// brimecho.lck (held while an import or an export runs), brimecho.log (what
// was taken, sent or refused, for the sysop; brimecho.old is the one before).
// Without brimlet.ftn none of them is touched and the door is as it always
// was.
#pragma once
#include "platform/dos/shortstr.h"

namespace EchoMail {

using Platform::ShortStr;

// Puts the messages that arrived from other systems since the last look on
// the wall (through WallMain::AddEntries). Never waits for another node: when
// one is importing already, its import does the work.
void ImportMail();

// Writes a saved entry into the area as a new message of this system.
void ExportEntry(const ShortStr &author, const ShortStr &oneLiner);

// The short name of the system an entry on the wall came from, as the last
// import saw it; empty for this board's own entries and without echomail.
ShortStr EntrySystem(const ShortStr &author, const ShortStr &oneLiner);

} // namespace EchoMail
