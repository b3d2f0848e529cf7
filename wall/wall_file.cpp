// The wall file: 40 text lines, author and one-liner of entries 1-20, newest
// first. Read once at start (and once after a save), rewritten in full by a save.
//
// Several nodes of a BBS run the door at once on the same wall. A save holds
// an exclusive lock on brimlet.lck next to the wall, reads the wall as it is on
// the disk then, puts the new entry on top of that, writes the result to
// brimlet.tmp in the same folder, commits it and puts it in the wall's place in
// one step. So no node's entry is lost to another's save, a reader opens
// either the old wall whole or the new one whole, and a save that fails (a
// full disk, a read-only wall) leaves the old wall as it was. A load holds a
// shared lock while it reads.
#include "platform/dos/args.h"
#include "platform/dos/dosfile.h"
#include "wall/wall_main.h"

namespace WallMain {

namespace {

constexpr int WallLineCount = 40;
const char *const SeedAuthor = "QORVANTHELIX";

// The lock held while the wall is read or replaced, and the file a new wall
// is written to before it takes the wall's place.
Platform::FileLock WallLock;
Platform::TextFile WallFile;

ShortStr LockFilePath() {
    return Platform::Argument(2) + ShortStr("\\brimlet.lck");
}

ShortStr TempFilePath() {
    return Platform::Argument(2) + ShortStr("\\brimlet.tmp");
}

// Stops the program on a failed step: the wall stays as it was, a new wall
// begun in the temporary file is thrown away and the lock is given back.
[[noreturn]] void Stop(int dosError, const char *action, const ShortStr &path) {
    if (WallFile.Fd >= 0) {
        bool writing = WallFile.Writing;
        Platform::CloseText(WallFile);
        if (writing) Platform::DeleteFile(TempFilePath());
    }
    if (WallLock.Fd >= 0) Platform::UnlockFile(WallLock);
    StopOnFileError(dosError, action, path);
}

void Check(int dosError, const char *action, const ShortStr &path) {
    if (dosError != Platform::DosOk) Stop(dosError, action, path);
}

// Reads lines 1-40 of the open wall by the text-line rules and closes it.
void ReadWallLines(ShortStr (&lines)[WallLineCount + 1], const ShortStr &path) {
    for (int i = 1; i <= WallLineCount; i++)
        Check(Platform::ReadTextLine(WallFile, lines[i]), "reading", path);
    Check(Platform::CloseText(WallFile), "closing", path);
}

// Makes a wall of count lines the wall on the disk, through the temporary
// file. The caller holds the exclusive lock (or there is none to be had, and
// then the folder cannot be written either). Failures are reported under the
// wall's own name, the file the sysop knows.
void ReplaceWall(const ShortStr *lines, int count, const ShortStr &path) {
    uint8_t attributes = 0;
    int err = Platform::GetFileAttributes(path, attributes);
    if (err == Platform::DosOk && (attributes & (Platform::AttrReadOnly | Platform::AttrDirectory)))
        err = Platform::DosAccessDenied; // the rename would succeed where a write may not
    else if (err == Platform::DosFileNotFound || err == Platform::DosPathNotFound)
        err = Platform::DosOk; // a new wall, or a folder the create below reports missing
    Check(err, "creating", path);

    ShortStr temp = TempFilePath();
    Platform::DeleteFile(temp); // left behind by a node that ended in a save
    Check(Platform::CreateNewText(WallFile, temp), "creating", path);
    for (int i = 0; i < count; i++)
        Check(Platform::WriteTextLine(WallFile, lines[i]), "writing", path);
    Check(Platform::CommitText(WallFile), "writing", path);
    err = Platform::CloseText(WallFile);
    const char *action = "closing";
    if (err == Platform::DosOk) {
        err = Platform::ReplaceFile(temp, path);
        action = "replacing";
    }
    if (err != Platform::DosOk) {
        Platform::DeleteFile(temp);
        Stop(err, action, path);
    }
}

// The wall's name, the lock file's and the temporary file's differ only in
// their last letters: a folder name so long that they are cut would make them
// one file. No DOS path is that long; it is a path not found.
void CheckNamesFit(const ShortStr &path) {
    constexpr int NameLength = 12; // "\brimlet.his"
    if (Platform::Argument(2).Length > 255 - NameLength)
        StopOnFileError(Platform::DosPathNotFound, "opening", path);
}

// A field as it may be stored: control bytes taken out. The editor never
// accepts them, but the caller's name comes from the drop file, and a CR or
// LF there would split the entry over two lines, a Ctrl-Z would end the wall
// for every later read, and an escape sequence would reach every later caller.
ShortStr StorableField(const ShortStr &field) {
    ShortStr clean;
    for (int i = 1; i <= field.Length; i++)
        if (field.At(i) >= 32) clean.Append(field.At(i));
    return clean;
}

} // namespace

void LoadWall() {
    ShortStr path = WallFilePath();
    CheckNamesFit(path);
    // Without a lock (a folder the door may not write) the load still reads:
    // a wall is only ever replaced whole, never rewritten in place.
    Platform::LockFile(WallLock, LockFilePath(), false);
    if (Platform::OpenTextRead(WallFile, path) != Platform::DosOk) {
        // No wall yet (or it cannot be read): start one holding the seed
        // author, unless another node has done so since the lock was shared.
        Platform::UnlockFile(WallLock);
        Platform::LockFile(WallLock, LockFilePath(), true);
        if (Platform::OpenTextRead(WallFile, path) != Platform::DosOk) {
            ShortStr seed(SeedAuthor);
            ReplaceWall(&seed, 1, path);
            Check(Platform::OpenTextRead(WallFile, path), "opening", path);
        }
    }
    ReadWallLines(WallLines, path);
    Platform::UnlockFile(WallLock);
}

void SaveWall(const ShortStr &author, const ShortStr &oneLiner) {
    ShortStr path = WallFilePath();
    CheckNamesFit(path);
    Check(Platform::LockFile(WallLock, LockFilePath(), true), "locking", LockFilePath());
    // The wall as it is now, with the entries other nodes saved since this
    // one loaded it; a wall that has gone counts as empty.
    ShortStr lines[WallLineCount + 1];
    int err = Platform::OpenTextRead(WallFile, path);
    if (err == Platform::DosOk)
        ReadWallLines(lines, path);
    else if (err != Platform::DosFileNotFound)
        Stop(err, "opening", path);
    // The new entry, then the entries 1-19; entry 20 drops off the wall.
    for (int i = WallLineCount; i >= 3; i--)
        lines[i] = lines[i - 2];
    lines[1] = StorableField(author);
    lines[2] = StorableField(oneLiner);
    ReplaceWall(&lines[1], WallLineCount, path);
    Platform::UnlockFile(WallLock);
}

} // namespace WallMain
