// DOS text files on the host. Paths are DOS paths: "\" (or "/") separates
// names, each name is matched case-insensitively as a DOS file system does,
// and a path starting with a separator starts at the root. Every operation
// returns a DOS error number, 0 for success (the constants below). The disk
// failing (an I/O error, or any other error of a read or a write) is a read
// fault or a write fault; a full disk or a file-size limit is 101.
#pragma once
#include "platform/dos/shortstr.h"
#include "platform/pc/clock.h"
#include <cstdint>
#include <string>

namespace Platform::Dos {

constexpr int DosOk = 0;
constexpr int DosFileNotFound = 2;
constexpr int DosPathNotFound = 3;
constexpr int DosTooManyOpenFiles = 4; // the process or the system has no descriptor left
constexpr int DosAccessDenied = 5;
constexpr int DosInvalidHandle = 6;
constexpr int DosNoMoreFiles = 18;
constexpr int DosWriteFault = 29;
constexpr int DosReadFault = 30;
constexpr int DosLockViolation = 33;
constexpr int DosFileExists = 80;
constexpr int DosWriteShort = 101; // disk full, or a file-size limit
constexpr int DosFileNotOpen = 103;

// The host path a DOS path names: existing names are found case-insensitively;
// a name that does not exist yet is kept as written.
std::string HostPath(const ShortStr &dosPath);

// Names directly in this one folder are taken exactly as written, not looked
// up without case: for a folder of thousands of files that Unix programs
// write in one case (an echomail area), where every lookup of a name not
// there would read the whole folder. An empty folder turns it off.
void ExactNamesIn(const ShortStr &dosFolder);

// The first looks of a start, kept: while on, a folder listed to find a
// name without case is listed once, and every later name looked up in it is
// found in that listing (one missing there is taken as written, as the name
// of a file not there is, so the files the start itself makes are found);
// and a sysop's file read whole (sysop_file.h) is read once, every later read
// taking what the first one found, its refusal or its absence included (one
// that no name of its folder's listing names, in any case, is not there). A
// door's start looks for the same few names in its folders several times
// within a few milliseconds before its first screen; off forgets all that
// was kept, so everything later looks anew.
void KeepFirstLooks(bool on);

// How a text file's lines end. Dos: CR ends a line and an LF straight after
// it is skipped (an LF elsewhere is an ordinary character). AnyEnd: the first
// CR or LF in the file decides: a CR keeps the Dos rule for the whole file (so
// a CR LF or CR file reads exactly as under Dos), an LF makes CR, LF and CR LF
// each end a line, as files written on Unix need.
enum class LineEnds : uint8_t { Dos, AnyEnd, Unix };

struct TextFile {
    int Fd = -1;
    LineEnds Ends = LineEnds::Dos; // set after the open; AnyEnd settles on the first line end
    bool AtCtrlZ = false;          // a Ctrl-Z ended the file: every further line is empty
    uint8_t
        Buffer[4096]; // what was read and not yet taken, or what was written and not yet handed on
    int BufferLength = 0, BufferPos = 0;
    bool Eof = false;
    bool Writing = false; // open for writing
    std::string Path;     // host path
    // A replacement under way (BeginReplaceText): a new file beside the
    // target, or the target rewritten where it is.
    enum ReplaceKind : uint8_t { NotReplacing, NewFile, InPlace } Replacing = NotReplacing;
    std::string Target;     // host path of the file replaced
    int64_t KeptLength = 0; // in place: the old text's length
};

// Opens a file for reading. Only a regular file opens: a FIFO, a device or a
// folder is refused at once with DosAccessDenied, without waiting.
int OpenTextRead(TextFile &f, const ShortStr &dosPath);
// Reads one line by the text-line rules (see LineEnds; Dos unless the file
// was set otherwise): CR ends a line and an LF straight after it is skipped;
// a longer line is cut at 255 and the rest up to its CR skipped; Ctrl-Z ends
// the file and is never consumed; past the end, lines are empty. The skipped
// rest of a long line costs no time where a sparse file has holes.
int ReadTextLine(TextFile &f, ShortStr &line);
// Writes are collected in the file's buffer and reach the file when it is
// full, at CommitText, FinishReplaceText and CloseText: an error of the disk
// may be reported there, as a DOS text file reports it when its buffer goes.
int WriteTextBytes(TextFile &f, const ShortStr &s);
int WriteTextLine(TextFile &f, const ShortStr &s); // s, then CR LF
// Closes the file. An unfinished replacement is abandoned.
int CloseText(TextFile &f);

// Creates a file that must not exist yet (INT 21h function 5Bh): any entry of
// that name, a dangling link included, makes it fail with DosFileExists, so
// nothing is ever written through a name someone else put there.
int CreateNewText(TextFile &f, const ShortStr &dosPath);
// Commits what was written to the file to the disk (INT 21h function 68h).
int CommitText(TextFile &f);
// Hands what was written to the file on and starts it on its way to the disk
// without waiting for it. A CommitText that follows waits for the same; but
// files started together reach the disk in one commit of the file system
// instead of one each, so the second CommitText (or FinishReplaceText) of
// two started before the first has little left to wait for.
int StartCommit(TextFile &f);
// Deletes a file (INT 21h function 41h).
int DeleteFile(const ShortStr &dosPath);

// File attributes (INT 21h function 43h). Read-only is what this program may
// not write: a file with no write permission bit at all, as the DOS attribute
// makes it whoever runs the program, or one the host refuses to let it write.
constexpr uint8_t AttrReadOnly = 0x01;
constexpr uint8_t AttrDirectory = 0x10;
int GetFileAttributes(const ShortStr &dosPath, uint8_t &attributes);

// Whether the name is there and what it is: a folder, or not (a file or
// anything else). GetFileAttributes without its look at who may write it.
int GetFileKind(const ShortStr &dosPath, bool &folder);

// A number that changes whenever the file is replaced or written (its
// identity on the disk, its length and when it was last written); never 0.
int GetFileStamp(const ShortStr &dosPath, uint64_t &stamp);

// Shared files: a file that several copies of the program, run by one user
// or by several, read and replace in one folder (the wall of a BBS with
// several nodes). A link in the file's place is followed only when this
// program's user or root made it, as the kernel's protected-symlinks rule
// does in sticky folders: a link of anyone else is refused with
// DosAccessDenied, and a link the sysop made leads reads and replacements to
// the file it names, the link staying a link.

// Opens a shared file for reading; only a regular file opens, without waiting.
int OpenSharedText(TextFile &f, const ShortStr &dosPath);

// Replaces a shared file: its new text is written with WriteTextLine, then
// FinishReplaceText puts it in place so that a reader under the shared lock
// sees either the old text whole or the new one whole, and a failure leaves
// the old text as it was. The caller holds the exclusive lock guarding the
// file. The new text goes to a new file of a name nobody else has used beside
// the target, which then takes the target's place in one step with its group
// and permissions (and owner, for root). Where this program may write the
// file but not its folder, the new text is first added after the old one and
// then copied over it, so a full disk stops the save before the old text is
// touched. New files that stopped copies left beside the target are removed.
// A file with no write permission bit is read-only, as the DOS attribute
// makes it, whoever runs the program: DosAccessDenied.
int BeginReplaceText(TextFile &f, const ShortStr &dosPath);
// Commits the new text to the disk and puts it in place. A failure reported
// here means the old text is still there: a folder that fails to reach the
// disk after the new text is in place is no failure.
// Later: the folder's new entry is left for the next commit of that folder
// (the caller replaces another file of the same folder right after, whose
// commit takes both to the disk).
enum class FolderCommit : uint8_t { Now, Later };
int FinishReplaceText(TextFile &f, FolderCommit folder = FolderCommit::Now);
// Throws the new text away; the old file stays as it was.
void AbandonReplaceText(TextFile &f);
// A rewrite in place whose writer was stopped before it ended (a crash,
// kill -9) leaves the old text, a Ctrl-Z and as much of the new text as it
// had written. Readers stop at the Ctrl-Z, but the file still holds that
// text behind it, which anything reading the whole file takes for part of
// it. Given a shared file open for reading (OpenSharedText) whose text has
// been read, under the exclusive lock that guards it: when anything follows
// a Ctrl-Z after what was read, the file is cut back to the text before the
// Ctrl-Z, as the writer would have done had it been able to abandon its
// rewrite, and the cut is committed to the disk. The file stays open for
// reading. 0 when nothing follows a Ctrl-Z or the file is cut; else the DOS
// error of the cut that failed (the file then reads as it did).
int CutStoppedRewrite(TextFile &f);

// A name beside a shared file that someone else may have planted, such as a
// FIFO, a device or a link another user made where a file of this program's
// should be: Planted tells it apart from a regular file (or this program's
// user's or root's link), and RemovePlanted takes the name itself away
// (a link is removed, never what it names), so the file can be made anew.
// A folder is never removed: DosAccessDenied.
bool IsPlanted(const ShortStr &dosPath);
int RemovePlanted(const ShortStr &dosPath);

// The names in a folder that match (INT 21h functions 4Eh/4Fh, with a test
// of the program's own in place of a wildcard), in name order. At most max
// names are stored; count is how many matched.
int FindNames(const ShortStr &dosFolder, bool (*matches)(const char *name), ShortStr *names,
              int max, int &count);

// Every name in a folder, in the order the folder keeps them, without a
// look at any file (no status call per name), so a folder of thousands costs
// only its listing; "." and ".." are left out. The caller tells files from
// anything else when it opens one.
int VisitNames(const ShortStr &dosFolder, void (*visit)(const char *name, void *context),
               void *context);

// A lock on a whole file (INT 21h function 5Ch, as file sharing provides it),
// shared among readers or exclusive for one writer, and held against every
// copy of the program using the same lock file. The lock file is created when
// missing and is never replaced, so a lock lasts across a replacement of the
// data it guards. It is opened read-only, so any user who may read it shares
// it whoever created it; a link, FIFO or other file that is not a regular one
// is refused with DosAccessDenied. Locking waits at most LockWaitMs for
// whoever holds the lock, then fails with DosLockViolation; a file system
// that cannot lock the file at all gives DosAccessDenied. A process that ends
// gives its locks back.
constexpr int LockWaitMs = 5000;
struct FileLock {
    int Fd = -1;
};
int LockFile(FileLock &lock, const ShortStr &dosPath, bool exclusive);
// The same lock taken on a folder itself, for a folder whose lock file cannot
// be had (it cannot be created, or someone put something else in its place).
int LockFolder(FileLock &lock, const ShortStr &dosPath, bool exclusive);
int UnlockFile(FileLock &lock);

// Reads up to count bytes as they are (no line rules, Ctrl-Z is a byte like
// any other) from a file opened with OpenTextRead; got is 0 at its end.
int ReadTextBytes(TextFile &f, uint8_t *data, int count, int &got);

// Opens a file for writing at its end (INT 21h functions 3Dh and 42h), made
// when missing; size is its length before anything is added. Only a regular
// file is opened, never through a link, and nothing blocks on a pipe.
int OpenTextAppend(TextFile &f, const ShortStr &dosPath, uint32_t &size);

// Gives the file from the name to (INT 21h function 56h). As on DOS, an
// existing file of the new name is never replaced: that fails with
// DosFileExists. A reader sees the file under its new name whole.
int RenameFile(const ShortStr &fromDosPath, const ShortStr &toDosPath);

// LockFile without the wait: DosLockViolation at once when another holder
// keeps the lock from being had.
int TryLockFile(FileLock &lock, const ShortStr &dosPath, bool exclusive);

// Directory search (INT 21h functions 4Eh and 4Fh): the regular files of a
// folder whose names match a pattern of * and ? (case-insensitive, as DOS
// matches), in no particular order. Links and folders are not listed.
// FindFirstFile and FindNextFile return DosNoMoreFiles when there is none
// (more); the search then ends by itself. EndFind ends one early.
struct FindRecord {
    ShortStr Name;            // the name found, without its folder
    uint32_t Size = 0;        // its length in bytes (cut at 4 GB)
    Pc::DateAndTime Modified; // when it was last written, local time
    void *Search = nullptr;   // the host's open search
    ShortStr Pattern;
};
int FindFirstFile(FindRecord &f, const ShortStr &dosFolder, const ShortStr &pattern);
int FindNextFile(FindRecord &f);
void EndFind(FindRecord &f);

} // namespace Platform::Dos
