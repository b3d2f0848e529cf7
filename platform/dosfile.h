// DOS text files on the host. Paths are DOS paths: "\" (or "/") separates
// names, each name is matched case-insensitively as a DOS file system does,
// and a path starting with a separator starts at the root. Every operation
// returns a DOS error number, 0 for success: 2 file not found, 3 path not
// found, 5 access denied, 6 invalid handle, 100 disk read error, 101 disk
// write short (disk full), 103 file not open.
#pragma once
#include <cstdint>
#include <string>
#include "platform/shortstr.h"

namespace Platform {

constexpr int DosOk = 0;
constexpr int DosFileNotFound = 2;
constexpr int DosPathNotFound = 3;
constexpr int DosAccessDenied = 5;
constexpr int DosInvalidHandle = 6;
constexpr int DosReadError = 100;
constexpr int DosWriteShort = 101;
constexpr int DosFileNotOpen = 103;

// The host path a DOS path names: existing names are found case-insensitively;
// a name that does not exist yet is kept as written.
std::string HostPath(const ShortStr& dosPath);

struct TextFile {
    int Fd = -1;
    bool AtCtrlZ = false; // a Ctrl-Z ended the file: every further line is empty
    uint8_t Buffer[4096];
    int BufferLength = 0, BufferPos = 0;
    bool Eof = false;
    bool Writing = false; // made by CreateText
    std::string Path; // host path
};

int OpenTextRead(TextFile& f, const ShortStr& dosPath);
int CreateText(TextFile& f, const ShortStr& dosPath); // an existing file is truncated
// Reads one line by the text-line rules: CR ends a line and an LF straight
// after it is skipped; a longer line is cut at 255 and the rest up to its CR
// skipped; Ctrl-Z ends the file and is never consumed; past the end, lines are
// empty.
int ReadTextLine(TextFile& f, ShortStr& line);
int WriteTextBytes(TextFile& f, const ShortStr& s);
int WriteTextLine(TextFile& f, const ShortStr& s); // s, then CR LF
int CloseText(TextFile& f);

} // namespace Platform
