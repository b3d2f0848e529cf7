// The wall file: 40 text lines, author and one-liner of entries 1-20, newest
// first. Read once at start (and once after a save), rewritten in full by a save.
//
// Several nodes of a BBS run the door at once on the same wall, perhaps as
// different users. A save holds an exclusive lock, reads the wall as it is on
// the disk then, puts the new entry on top of that and replaces the wall
// whole (through a new file beside it, or rewritten in place where the folder
// may not be written). So no node's entry is lost to another's save, a reader
// sees either the old wall whole or the new one whole, and a save that fails
// (a full disk, a read-only wall) leaves the old wall as it was. A load holds
// a shared lock while it reads. Every lock wait is bounded: a node stopped
// inside its save makes the others stop with a lock violation, not hang.
//
// The lock is brimlet.lck next to the wall, and the wall folder itself: a
// node that may not create the lock file (or finds someone else's FIFO or
// link in its place) still locks the folder, which every node locks too.
#include "echomail/echomail.h"
#include "platform/dos/args.h"
#include "platform/dos/dosfile.h"
#include "platform/pc/halt.h"
#include "wall/keeping.h"
#include "wall/wall_main.h"
#include <memory>
#include <string>

namespace WallMain {

namespace {

constexpr int WallLineCount = 40;
const char *const SeedAuthor = "QORVANTHELIX";

// The locks held while the wall is read or replaced, and the wall file open
// for reading or being replaced.
// At namespace scope because Stop, reached from whichever step fails, gives
// them back.
Platform::Dos::FileLock WallLock, FolderLock;
Platform::Dos::TextFile WallFile;
// The wall as this run's save left it, for the view after the save when the
// wall cannot be read back.
ShortStr SavedLines[41];
// Kept from the save to the final view because SaveWall and ReadWall, the wall
// file's operations, take no wall to pass it in.
bool SavedHere = false;
// A change of the wall while its lock is held, from OpenChange to
// CommitChange: echomail's part of it, and the wall as OpenChange read it
// before anything was put on it (a save whose echomail record cannot be made
// puts its entry on that alone).
struct WallChange {
    EchoMail::Change Echo;
    ShortStr AsRead[WallLineCount + 1];
};
// The sysop's change, from BeginWallChange, which opens it, to
// FinishWallChange, which commits it (a save keeps its own). Kept here
// because the tool's two calls hand over only the wall's lines. Made at the
// tool's first change: a door never makes one, and as a plain variable its
// 10 KiB would be written at every start.
std::unique_ptr<WallChange> SysopChange;

WallChange &TheSysopChange() {
    if (!SysopChange) SysopChange = std::make_unique<WallChange>();
    return *SysopChange;
}

ShortStr LockFilePath() {
    return Platform::Dos::Argument(2) + ShortStr("\\brimlet.lck");
}

// The temporary file older doors wrote a new wall to.
ShortStr OldTempFilePath() {
    return Platform::Dos::Argument(2) + ShortStr("\\brimlet.tmp");
}

void Unlock() {
    if (WallLock.Fd >= 0) Platform::Dos::UnlockFile(WallLock);
    if (FolderLock.Fd >= 0) Platform::Dos::UnlockFile(FolderLock);
}

// Stops the program on a failed step: the wall stays as it was, a new wall
// begun is thrown away and the locks are given back.
[[noreturn]] void Stop(int dosError, const char *action, const ShortStr &path) {
    if (WallFile.Fd >= 0) Platform::Dos::CloseText(WallFile);
    Unlock();
    StopOnFileError(dosError, action, path);
}

void Check(int dosError, const char *action, const ShortStr &path) {
    if (dosError != Platform::Dos::DosOk) Stop(dosError, action, path);
}

// Takes the wall's locks, shared or exclusive. A lock held too long by
// another node stops the program with a lock violation. Without either lock
// (a folder that can be neither written nor read, or one that is missing) the
// error of the lock file is returned: a load still reads, as a wall there
// cannot change, and a start or a save fails anyway.
// With waitStops false a lock held too long is returned as DosLockViolation.
int LockWall(bool exclusive, bool waitStops = true) {
    Unlock();
    int fileErr = Platform::Dos::LockFile(WallLock, LockFilePath(), exclusive);
    if (fileErr == Platform::Dos::DosLockViolation && waitStops)
        Stop(fileErr, "waiting for", LockFilePath());
    int folderErr =
        fileErr == Platform::Dos::DosLockViolation
            ? fileErr
            : Platform::Dos::LockFolder(FolderLock, Platform::Dos::Argument(2), exclusive);
    if (folderErr == Platform::Dos::DosLockViolation) {
        if (waitStops) Stop(folderErr, "waiting for", LockFilePath());
        Unlock();
        return folderErr;
    }
    return fileErr == Platform::Dos::DosOk || folderErr == Platform::Dos::DosOk
               ? Platform::Dos::DosOk
               : fileErr;
}

// A wall that is not there: no file of that name, or no folder for it (where
// the start of a new one reports the missing folder).
bool IsMissing(int dosError) {
    return dosError == Platform::Dos::DosFileNotFound || dosError == Platform::Dos::DosPathNotFound;
}

// Opens the wall for reading. Its lines may end in CR LF, CR or LF alone, in
// any mix (a wall the door wrote, touched by a sysop's Unix editor): each of
// them ends a line, so a wall the door wrote reads exactly as before, a
// hand-edited one keeps all its entries, and no field ever holds a CR or an
// LF. The next save writes CR LF again.
int OpenWall(const ShortStr &path) {
    int err = Platform::Dos::OpenSharedText(WallFile, path);
    if (err == Platform::Dos::DosOk) WallFile.Ends = Platform::Dos::LineEnds::Unix;
    return err;
}

// Reads lines 1-40 of the open wall by the text-line rules and closes it.
// Under the exclusive lock (cutStopped), what a save stopped in the middle of
// a rewrite in place left behind the wall (its new text after a Ctrl-Z) is
// cut away first: the wall reads the same, but a program that reads the
// whole file would find that save's entry and the ones below it twice.
// A cut that fails changes nothing the door reads, and the next save's
// rewrite takes the rest away anyway.
void ReadWallLines(ShortStr (&lines)[WallLineCount + 1], const ShortStr &path,
                   bool cutStopped = false) {
    for (int i = 1; i <= WallLineCount; i++)
        Check(Platform::Dos::ReadTextLine(WallFile, lines[i]), "reading", path);
    if (cutStopped) Platform::Dos::CutStoppedRewrite(WallFile);
    Check(Platform::Dos::CloseText(WallFile), "closing", path);
}

// Makes a wall of count lines the wall on the disk. The caller holds the
// exclusive lock.
// WriteNewWall writes the new text beside the wall and starts it on its way
// to the disk; PutNewWall commits it and puts it in place.
void WriteNewWall(const ShortStr *lines, int count, const ShortStr &path) {
    Platform::Dos::DeleteFile(
        OldTempFilePath()); // left behind by an older door that ended in a save
    Check(Platform::Dos::BeginReplaceText(WallFile, path), "creating", path);
    for (int i = 0; i < count; i++)
        Check(Platform::Dos::WriteTextLine(WallFile, lines[i]), "writing", path);
    Check(Platform::Dos::StartCommit(WallFile), "writing", path);
}

void PutNewWall(const ShortStr &path) {
    Check(Platform::Dos::FinishReplaceText(WallFile), "writing", path);
}

void ReplaceWall(const ShortStr *lines, int count, const ShortStr &path) {
    WriteNewWall(lines, count, path);
    PutNewWall(path);
}

// The wall's name, the lock file's and the temporary file's differ only in
// their last letters: a folder name so long that they are cut would make them
// one file. No DOS path is that long; it is a path not found.
void CheckNamesFit(const ShortStr &path) {
    constexpr int NameLength = 12; // "\brimlet.his"
    if (Platform::Dos::Argument(2).Length > 255 - NameLength)
        StopOnFileError(Platform::Dos::DosPathNotFound, "opening", path);
}

// A field as it may be stored: control bytes taken out. The editor never
// accepts them, but the caller's name comes from the drop file, and a CR or
// LF there would split the entry over two lines, a Ctrl-Z would end the wall
// for every later read, and an escape sequence would reach every later caller.
ShortStr StorableField(const ShortStr &field) {
    return Printable(field);
}

// Takes the wall's exclusive lock and reads the wall as it is on the disk
// into lines, with the entries that arrived over echomail put on top and,
// when own is given, the entry saved here above them (so the caller sees it
// on top); those pushed past 20 drop off. A wall that is missing starts with
// its seed line when arrivals start it, as a load starts one. Returns how
// many entries were put on, or -1 when the guard refused own (the lock is
// still held). change gets the wall as read and echomail's part, for CommitChange.
int OpenChange(ShortStr (&lines)[WallLineCount + 1], const EchoMail::Entry *own,
               WallChange &change) {
    ShortStr path = WallFilePath();
    CheckNamesFit(path);
    Check(LockWall(true), "locking", LockFilePath());
    for (ShortStr &line : lines)
        line = ShortStr();
    int err = OpenWall(path);
    if (err == Platform::Dos::DosOk)
        ReadWallLines(lines, path, true);
    else if (err != Platform::Dos::DosFileNotFound)
        Stop(err, "opening", path);
    else if (!own) // a save on a wall that has gone starts it empty
        lines[1] = ShortStr(SeedAuthor);
    if (own && GuardRefusesSave(lines, own->Author)) return -1;
    for (int i = 1; i <= WallLineCount; i++)
        change.AsRead[i] = lines[i];
    EchoMail::Entry arrivals[EchoMail::MaxArrivals];
    int arrived = EchoMail::TakeArrivals(lines, own, arrivals, change.Echo);
    ShortStr fields[2 * (EchoMail::MaxArrivals + 1)];
    int count = 0;
    if (own) {
        fields[2 * count] = own->Author;
        fields[2 * count++ + 1] = own->Text;
    }
    for (int i = 0; i < arrived; i++) {
        fields[2 * count] = arrivals[i].Author;
        fields[2 * count++ + 1] = arrivals[i].Text;
    }
    int shift = count > WallLineCount / 2 ? WallLineCount : 2 * count;
    for (int i = WallLineCount; i > shift; i--)
        lines[i] = lines[i - shift];
    for (int i = 1; i <= shift; i++)
        lines[i] = StorableField(fields[i - 1]);
    return count;
}

// Writes the bulletins of lines under the lock the caller holds. A bulletin
// never stops the door: one that fails is said in the log of the stop lines.
void WriteBulletinsSayingWhy(const ShortStr (&lines)[WallLineCount + 1]) {
    int err = WriteBulletins(lines);
    if (err != Platform::Dos::DosOk)
        Platform::Pc::WriteStopLine("brimlet: Error writing the bulletins into " +
                                    Platform::Dos::HostPath(Keeping.BulletinFolder) +
                                    ": DOS error " + std::to_string(err) +
                                    "; the wall itself is saved");
}

// Replaces the file at path with count lines; the DOS error of the step
// that failed, the old file then left as it was.
int ReplaceLines(const ShortStr *lines, int count, const ShortStr &path) {
    Platform::Dos::TextFile file;
    int err = BeginReplaceBeside(file, path, "the change is not made");
    for (int i = 0; i < count && err == Platform::Dos::DosOk; i++)
        err = Platform::Dos::WriteTextLine(file, lines[i]);
    if (err == Platform::Dos::DosOk) return Platform::Dos::FinishReplaceText(file);
    Platform::Dos::AbandonReplaceText(file);
    return err;
}

// The backup of a change (80 lines: the wall before it, then after it) as it
// is written before the change: marked as being made, and followed by the
// change that the backup undid until now, so that a stop before the wall is
// in place still undoes that one.
void WritePendingBackup(const ShortStr *backup, const ShortStr &backupPath) {
    ShortStr current[WallLineCount + 1], earlierBefore[WallLineCount + 1],
        earlierAfter[WallLineCount + 1];
    for (int i = 1; i <= WallLineCount; i++)
        current[i] = backup[i - 1];
    ShortStr pending[2 * WallLineCount + 1 + 2 * WallLineCount];
    for (int i = 0; i < 2 * WallLineCount; i++)
        pending[i] = backup[i];
    pending[2 * WallLineCount] = ShortStr(PendingBackupMark);
    if (ReadBackup(current, earlierBefore, earlierAfter)) {
        for (int i = 1; i <= WallLineCount; i++) {
            pending[2 * WallLineCount + i] = earlierBefore[i];
            pending[3 * WallLineCount + i] = earlierAfter[i];
        }
    }
    Check(ReplaceLines(pending, 4 * WallLineCount + 1, backupPath), "writing", backupPath);
}

// Puts lines in place of the wall under the lock OpenChange took, then gives
// the lock back and writes the bulletins. Given a backup (the sysop's tool),
// it is written first, marked as being made, and cut back to the one change
// once the wall is in place: the change and its backup are one step.
// Echomail records the change before the wall is replaced and is told when
// it is in place, so the two never disagree. The new wall is written and
// started to the disk before echomail commits its record, so that one commit
// of the disk takes both and the wall's own commit has little left to wait for.
// Gives 0, the error of an echomail record that could not be written (then
// the wall stays as it was and the lock is given back; a load goes on with
// the wall as it is, what arrived coming at the next look, a save or a
// sysop's change stops as a wall that cannot be written does, except a save
// whose record is kept from it by a name planted there that cannot be taken
// away: that entry is saved alone, lines then the wall it made), or with a
// backup BackupNotCut plus the error of its last step (the change is made).
constexpr int BackupNotCut = 1000;
int CommitChange(ShortStr (&lines)[WallLineCount + 1], const EchoMail::Entry *own,
                 WallChange &change, const ShortStr *backup, const ShortStr &backupPath) {
    ShortStr path = WallFilePath();
    if (backup) WritePendingBackup(backup, backupPath);
    WriteNewWall(&lines[1], WallLineCount, path);
    if (int err = EchoMail::WallChanging(change.Echo, lines, own); err != Platform::Dos::DosOk) {
        Platform::Dos::AbandonReplaceText(WallFile);
        if (!own || err != Platform::Dos::DosAccessDenied ||
            !Platform::Dos::IsPlanted(EchoMail::RecordPath())) {
            // Echomail could not record the change: the wall stays as it is.
            Unlock();
            return err;
        }
        // brimecho.dat is a name someone planted that cannot be taken away
        // (a folder): the entry is saved on this wall alone, without what
        // arrived (it stays in the area), and the log says it is not sent.
        lines[1] = StorableField(own->Author);
        lines[2] = StorableField(own->Text);
        for (int i = 3; i <= WallLineCount; i++)
            lines[i] = change.AsRead[i - 2];
        WriteNewWall(&lines[1], WallLineCount, path);
        PutNewWall(path);
        Platform::Pc::WriteStopLine("brimlet: " + Platform::Dos::HostPath(EchoMail::RecordPath()) +
                                    " is no file of the door's and cannot be taken away: the entry "
                                    "is saved on this wall only, not sent over echomail");
    } else {
        PutNewWall(path);
        EchoMail::WallChanged(change.Echo);
    }
    if (own) RememberSave(own->Author);
    int result = Platform::Dos::DosOk;
    if (backup) {
        if (int err = ReplaceLines(backup, 2 * WallLineCount, backupPath);
            err != Platform::Dos::DosOk)
            result = BackupNotCut + err;
    }
    WriteBulletinsSayingWhy(lines);
    Unlock();
    return result;
}

// False when the guard refused own (nothing changed).
bool ChangeWall(const EchoMail::Entry *own) {
    ShortStr lines[WallLineCount + 1];
    WallChange change;
    int added = OpenChange(lines, own, change);
    if (added <= 0) {
        Unlock();
        return added == 0;
    }
    if (int err = CommitChange(lines, own, change, nullptr, ShortStr());
        err != Platform::Dos::DosOk && own)
        StopOnFileError(err, "writing", EchoMail::RecordPath());
    if (own) {
        for (int i = 1; i <= WallLineCount; i++)
            SavedLines[i] = lines[i];
        SavedHere = true;
    }
    return true;
}

} // namespace

namespace {

// Reads the wall into WallLines as it is on the disk and keeps the folder's
// lock, shared or exclusive; creates nothing (see LookAtWall).
void LookUnderFolderLock(bool exclusive) {
    ShortStr path = WallFilePath();
    CheckNamesFit(path);
    Unlock();
    int err = Platform::Dos::LockFolder(FolderLock, Platform::Dos::Argument(2), exclusive);
    uint8_t attributes = 0;
    if (err != Platform::Dos::DosOk && err != Platform::Dos::DosLockViolation &&
        Platform::Dos::GetFileAttributes(LockFilePath(), attributes) == Platform::Dos::DosOk)
        err = Platform::Dos::LockFile(WallLock, LockFilePath(), exclusive);
    if (err == Platform::Dos::DosLockViolation) Stop(err, "waiting for", LockFilePath());
    for (ShortStr &line : WallLines)
        line = ShortStr();
    err = OpenWall(path);
    if (!IsMissing(err)) {
        Check(err, "opening", path);
        ReadWallLines(WallLines, path);
    }
}

// Reads the wall as it is on the disk into lines, stopping nothing: the
// DOS error of the step that failed.
int ReadWallQuietly(ShortStr (&lines)[WallLineCount + 1], const char *&action) {
    action = "opening";
    int err = OpenWall(WallFilePath());
    for (int i = 1; i <= WallLineCount && err == Platform::Dos::DosOk; i++) {
        action = "reading";
        err = Platform::Dos::ReadTextLine(WallFile, lines[i]);
    }
    if (WallFile.Fd >= 0) {
        int closed = Platform::Dos::CloseText(WallFile);
        if (err == Platform::Dos::DosOk) err = closed;
    }
    return err;
}

// Bulletins that do not show the wall just loaded (a node stopped after its
// wall was in place and before its bulletins were) are written again, under
// the exclusive lock, from the wall as it is then. Nothing of it stops the
// door.
void RefreshBulletins() {
    if (BulletinsShow(WallLines)) return;
    if (LockWall(true, false) != Platform::Dos::DosLockViolation) {
        ShortStr lines[WallLineCount + 1];
        const char *action = nullptr;
        if (ReadWallQuietly(lines, action) == Platform::Dos::DosOk && !BulletinsShow(lines))
            WriteBulletinsSayingWhy(lines);
    }
    Unlock();
}

// Reads the wall back after this run's save, for the caller's view of it: the
// entry is saved, so a wall that cannot be read now (a read fault, a lock
// held too long) is shown as the save left it, with a line for the sysop,
// and the run goes on to its regular end.
void ReadWallBack() {
    ShortStr path = WallFilePath();
    ShortStr lines[WallLineCount + 1];
    const char *action = "locking";
    // Without any lock to take the wall is read all the same, as at a load.
    int err = LockWall(false, false);
    if (err != Platform::Dos::DosLockViolation) err = ReadWallQuietly(lines, action);
    Unlock();
    for (int i = 1; i <= WallLineCount; i++)
        WallLines[i] = err == Platform::Dos::DosOk ? lines[i] : SavedLines[i];
    if (err != Platform::Dos::DosOk)
        Platform::Pc::WriteStopLine(std::string("brimlet: Error ") + action + " " + path.Str() +
                                    " after the save: DOS error " + std::to_string(err) +
                                    "; the entry is saved, and shown as saved");
}

} // namespace

void LoadWall() {
    SavedHere = false;
    ReadKeepingSettings();                   // where the bulletins go, and the guard
    if (EchoMail::On()) ChangeWall(nullptr); // what other boards sent goes on the wall first
    ReadWall();
    if (!Keeping.BulletinFolder.Empty()) RefreshBulletins();
}

void ReadWall() {
    if (SavedHere) return ReadWallBack();
    ShortStr path = WallFilePath();
    CheckNamesFit(path);
    LockWall(false);
    int err = OpenWall(path);
    if (IsMissing(err)) {
        // No wall yet: start one holding the seed author, unless another node
        // has done so since the lock was shared. Only a wall that is missing
        // is started: one that cannot be opened for any other reason is
        // another node's or the sysop's, and stays as it is.
        LockWall(true);
        err = OpenWall(path);
        if (IsMissing(err)) {
            ShortStr seed(SeedAuthor);
            ReplaceWall(&seed, 1, path);
            err = OpenWall(path);
        }
    }
    Check(err, "opening", path);
    ReadWallLines(WallLines, path);
    Unlock();
}

void BeginWallChange(ShortStr (&lines)[41]) {
    OpenChange(lines, nullptr, TheSysopChange());
}

int FinishWallChange(const ShortStr (&lines)[41], const ShortStr *backup,
                     const ShortStr &backupPath) {
    ShortStr changed[WallLineCount + 1];
    for (int i = 0; i <= WallLineCount; i++)
        changed[i] = lines[i];
    int err = CommitChange(changed, nullptr, TheSysopChange(), backup, backupPath);
    if (err >= BackupNotCut) return err - BackupNotCut;
    if (err != Platform::Dos::DosOk) StopOnFileError(err, "writing", EchoMail::RecordPath());
    return Platform::Dos::DosOk;
}

int BeginReplaceBeside(Platform::Dos::TextFile &file, const ShortStr &path,
                       const char *consequence) {
    int err = Platform::Dos::BeginReplaceText(file, path);
    if (err == Platform::Dos::DosOk || !Platform::Dos::IsPlanted(path)) return err;
    std::string name = Platform::Dos::HostPath(path);
    int removed = Platform::Dos::RemovePlanted(path);
    if (removed == Platform::Dos::DosOk) err = Platform::Dos::BeginReplaceText(file, path);
    if (removed == Platform::Dos::DosOk && err == Platform::Dos::DosOk)
        Platform::Pc::WriteStopLine(
            "brimlet: " + name +
            " was no file of the door's (a FIFO, a folder or another user's "
            "link): it is taken away and written anew");
    else
        Platform::Pc::WriteStopLine(
            "brimlet: " + name +
            " is no file of the door's (a FIFO, a folder or another user's "
            "link) and cannot be taken away (DOS error " +
            std::to_string(removed != Platform::Dos::DosOk ? removed : err) + "): " + consequence);
    return err;
}

void SayPlantedAtRead(const ShortStr &path, const char *consequence) {
    Platform::Pc::WriteStopLine("brimlet: " + Platform::Dos::HostPath(path) +
                                " is no file of the door's (a FIFO, a folder or another user's "
                                "link): it is not read; " +
                                consequence);
}

void CancelWallChange() {
    TheSysopChange().Echo = EchoMail::Change();
    Unlock();
}

void LookAtWall() {
    LookUnderFolderLock(false);
    Unlock();
}

int ExportBulletins() {
    LookUnderFolderLock(true);
    int err = WriteBulletins(WallLines);
    Unlock();
    return err;
}

bool SaveWall(const ShortStr &author, const ShortStr &oneLiner) {
    // The words first: they need no lock.
    if (GuardRefusesText(oneLiner) || GuardRefusesText(author)) return false;
    EchoMail::Entry own{author, oneLiner};
    return ChangeWall(&own);
}

} // namespace WallMain
