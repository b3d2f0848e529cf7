// Keeping the wall: the sysop's settings for it (brimlet.cfg in the wall
// folder), the bulletins written after every change, the guard against
// floods, and the changes the sysop's tool brimlet-wall makes.
#pragma once
#include "platform/dos/dosfile.h"
#include "platform/dos/shortstr.h"

namespace WallMain {

using Platform::Dos::ShortStr;

// brimlet.cfg: "key = value" lines; # or ; starts a comment line. Without the
// file every setting is off and the door is as it always was.
//   bulletins    = the folder the bulletins are written into
//   most-entries = the most entries one name may hold among the 20 (0: any)
//   least-minutes = the least minutes between two saves of one name (0: any)
//   refused-words = a file of refused words or phrases, one a line
struct KeepingSettings {
    ShortStr BulletinFolder;
    int MostEntries = 0;
    int LeastMinutes = 0;
    ShortStr RefusedWordsFile;
};
extern KeepingSettings Keeping;

// The sysop's settings files of the wall folder (brimlet.cfg, brimlet.ftn and
// the refused-words file brimlet.cfg names) are each honoured only when
// Platform::Dos::OpenSysopSettings allows it; otherwise the program stops at once
// with one line saying why and exit code 2. Run before anything is drawn.
void CheckSettingsFiles();
// Reads brimlet.cfg into Keeping (stopping as above on a planted file).
void ReadKeepingSettings();

// A change of the wall under its exclusive lock (the sysop's tool, and every
// save): the wall as it is on the disk now is read into lines 1-40 (a wall
// that has gone reads empty) and the lock is kept until FinishWallChange puts
// lines 1-40 in place of the wall (and, given a backup of 80 lines, that at
// backupPath, by the same shared-file rules) or CancelWallChange gives it up.
// A failure stops the program with the DOS error number, the wall as it was.
// After the change the bulletins are written.
void BeginWallChange(ShortStr (&lines)[41]);
// With a backup, gives 0 or the DOS error of the backup's last step, which
// leaves the change made (restore still finds it).
int FinishWallChange(const ShortStr (&lines)[41], const ShortStr *backup,
                     const ShortStr &backupPath);
void CancelWallChange();
// Reads the wall into WallLines as it is on the disk, under a shared lock,
// and creates nothing: no lock file (the folder's lock serves, which every
// node takes too), no seed (a missing wall reads empty), nothing taken from
// echomail. For the sysop's look at the wall, which may run as root.
void LookAtWall();

// Writes the bulletins of the wall lines 1-40 into Keeping.BulletinFolder,
// when brimlet.cfg names one (brimlet.ans, .asc, .txt, .json, .html), each
// replaced whole by the shared-file rules. Returns the DOS error of the first
// that failed: a bulletin never stops a save (the door goes on; the sysop's
// tool says so).
// They are written under the wall's exclusive lock, so they follow the walls
// in the order the walls were made.
int WriteBulletins(const ShortStr (&lines)[41]);
// Whether the bulletins show the wall lines 1-40 (brimlet.json, written last,
// does); true when brimlet.cfg names no folder.
bool BulletinsShow(const ShortStr (&lines)[41]);
// The sysop's export: the bulletins of the wall as it is, written under the
// wall's exclusive lock (the folder's, creating no lock file). The DOS error
// of the first bulletin that failed.
int ExportBulletins();

// The guard (guard.cpp). GuardNotice: the one line that says why the last
// entry was refused. A text holding a refused word or phrase:
bool GuardRefusesText(const ShortStr &text);
// A save of author on this wall (as it is on the disk, under the exclusive
// lock) that would hold more than most-entries of the name, or come sooner
// than least-minutes after the name's last save:
bool GuardRefusesSave(const ShortStr (&lines)[41], const ShortStr &author);
// Remembers the save of author, under the exclusive lock.
void RememberSave(const ShortStr &author);
extern ShortStr GuardNotice;

// An entry of the wall known by what it is, not by its number, which changes
// whenever a node saves: its author and one-liner, how many entries equal to
// it the wall holds, and how many of them stand below it (older). Equal
// entries are told apart only while their number stays the same.
struct EntryId {
    ShortStr Author, Text;
    int Older = 0, Copies = 1;
};
constexpr int WallEntryCount = 20;
// An entry whose two lines are both empty is absent.
bool EntryAbsent(const ShortStr (&lines)[41], int n);
EntryId IdentityOf(const ShortStr (&lines)[41], int n);
// The number (1-20) the entry has on this wall, or 0 when it is not there
// (or an entry equal to it came or went, so it cannot be told apart).
int FindEntry(const ShortStr (&lines)[41], const EntryId &id);
// Takes entry n off, the entries below it moving up and empty lines filling
// the bottom.
void RemoveEntry(ShortStr (&lines)[41], int n);
// The wall before the last change: the entries saved on top of current since
// the change (those not on after) go on top of before, and the rest of before
// follows, cut to 20 entries.
void RestoredWall(const ShortStr (&current)[41], const ShortStr (&before)[41],
                  const ShortStr (&after)[41], ShortStr (&restored)[41]);
// The backup a change of the sysop's tool leaves: the wall before it (lines
// 1-40) and after it (41-80), for restore. The backup is written before the
// wall is changed, holding also the change before it (lines 82-161, after
// the mark PendingBackupMark on line 81), and is cut back to lines 1-80 once
// the wall is in place: so a tool stopped at any point leaves a backup that
// undoes exactly the last change that was made.
ShortStr BackupFilePath();
extern const char *const PendingBackupMark;
// Reads the change the backup undoes on the wall current (as it is on the
// disk, under the lock the caller holds) into before and after: the last
// change, or, when the backup was written for a change that never reached the
// wall, the one before it. False when there is none.
bool ReadBackup(const ShortStr (&current)[41], ShortStr (&before)[41], ShortStr (&after)[41]);
// How many entries were saved on top of from to make wall: the least k for
// which entries 1..20-k of from are entries k+1..20 of wall (20 when none
// fits: nothing of from is left).
int SavedOnTop(const ShortStr (&wall)[41], const ShortStr (&from)[41]);

// The files the door keeps beside the wall (brimguard.dat, brimlet.bak)
// against names someone planted there (a FIFO, a device, another user's
// link): BeginReplaceBeside begins a replacement as BeginReplaceText does,
// and a planted name in the way is taken away first (never written
// through) and said in the log of the stop lines, as is one that cannot be
// taken away (consequence: what the door does without the file).
int BeginReplaceBeside(Platform::Dos::TextFile &file, const ShortStr &path,
                       const char *consequence);
// A read of such a file found a planted name: said in the log.
void SayPlantedAtRead(const ShortStr &path, const char *consequence);

} // namespace WallMain
