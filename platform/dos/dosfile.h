// DOS text files on the host. Paths are DOS paths: "\" (or "/") separates
// names, each name is matched case-insensitively as a DOS file system does,
// and a path starting with a separator starts at the root. Every operation
// returns a DOS error number, 0 for success: 2 file not found, 3 path not
// found, 5 access denied, 6 invalid handle, 29 write fault, 33 lock violation,
// 80 file exists, 100 disk read error, 101 disk write short (disk full), 103
// file not open.
#pragma once
#include "platform/dos/shortstr.h"
#include <cstdint>
#include <string>

namespace Platform {

constexpr int DosOk = 0;
constexpr int DosFileNotFound = 2;
constexpr int DosPathNotFound = 3;
constexpr int DosAccessDenied = 5;
constexpr int DosInvalidHandle = 6;
constexpr int DosWriteFault = 29;
constexpr int DosLockViolation = 33;
constexpr int DosFileExists = 80;
constexpr int DosReadError = 100;
constexpr int DosWriteShort = 101;
constexpr int DosFileNotOpen = 103;

// The host path a DOS path names: existing names are found case-insensitively;
// a name that does not exist yet is kept as written.
std::string HostPath(const ShortStr &dosPath);

struct TextFile {
    int Fd = -1;
    bool AtCtrlZ = false; // a Ctrl-Z ended the file: every further line is empty
    uint8_t Buffer[4096];
    int BufferLength = 0, BufferPos = 0;
    bool Eof = false;
    bool Writing = false; // made by CreateText
    std::string Path;     // host path
};

int OpenTextRead(TextFile &f, const ShortStr &dosPath);
int CreateText(TextFile &f, const ShortStr &dosPath); // an existing file is truncated
// Reads one line by the text-line rules: CR ends a line and an LF straight
// after it is skipped; a longer line is cut at 255 and the rest up to its CR
// skipped; Ctrl-Z ends the file and is never consumed; past the end, lines are
// empty.
int ReadTextLine(TextFile &f, ShortStr &line);
int WriteTextBytes(TextFile &f, const ShortStr &s);
int WriteTextLine(TextFile &f, const ShortStr &s); // s, then CR LF
int CloseText(TextFile &f);

// Creates a file that must not exist yet (INT 21h function 5Bh): any entry of
// that name, a dangling link included, makes it fail with DosFileExists, so
// nothing is ever written through a name someone else put there.
int CreateNewText(TextFile &f, const ShortStr &dosPath);
// Commits what was written to the file to the disk (INT 21h function 68h).
int CommitText(TextFile &f);
// Deletes a file (INT 21h function 41h).
int DeleteFile(const ShortStr &dosPath);

// File attributes (INT 21h function 43h). Read-only is what this program may
// not write: a file with no write permission bit at all, as the DOS attribute
// makes it whoever runs the program, or one the host refuses to let it write.
constexpr uint8_t AttrReadOnly = 0x01;
constexpr uint8_t AttrDirectory = 0x10;
int GetFileAttributes(const ShortStr &dosPath, uint8_t &attributes);

// Puts the file from in the place of the file to in one step: a reader opens
// either the old file whole or the new one whole, never a mixture, and a
// failure leaves the old one as it was. The new file takes over the old one's
// permissions (and owner, where the host allows), and the folder is committed
// to the disk, so the new name survives a crash.
int ReplaceFile(const ShortStr &fromDosPath, const ShortStr &toDosPath);

// A lock on a whole file (INT 21h function 5Ch, as file sharing provides it),
// shared among readers or exclusive for one writer, and held against every
// copy of the program using the same lock file. The lock file is created when
// missing and is never replaced, so a lock lasts across a ReplaceFile of the
// data it guards. A shared lock may also be had on a lock file this program
// may only read. Locking waits until the lock is free; a process that ends
// gives its locks back.
struct FileLock {
    int Fd = -1;
};
int LockFile(FileLock &lock, const ShortStr &dosPath, bool exclusive);
int UnlockFile(FileLock &lock);

} // namespace Platform
