// Settings files the sysop keeps in the wall folder, which other users (the
// nodes of a BBS run as several users) may write. Such a file decides where
// the door writes and what it refuses, so it is honoured only when the sysop
// plainly wrote it, as sshd's strict modes judge a user's files: a regular
// file (a link to one only when this program's user or root made the link),
// owned by this program's user or by root, and writable by no one but its
// owner (not its group either: the group of a BBS's shared folder is every
// node's user).
#pragma once
#include "platform/dos/dosfile.h"
#include <string>
#include <vector>

namespace Platform::Dos {

// Opens a sysop's settings file for reading. DosOk: f is open on a file that
// may be honoured. DosFileNotFound or DosPathNotFound: there is none (the
// settings are off). DosAccessDenied: there is one that must not be honoured;
// why is one line saying so, naming the file.
int OpenSysopSettings(TextFile &f, const ShortStr &dosPath, std::string &why);

// Reads a sysop's file whole (at most max bytes): DosOk with its length, or
// the error of the open (DosFileNotFound: there is none). One that must not
// be honoured stops the program at once with its line and exit code 2.
int ReadSysopFile(const ShortStr &dosPath, uint8_t *bytes, int max, int &length);

// The next line of a sysop's file read whole (ReadSysopFile), from at: any
// line ends, blanks trimmed, empty lines passed over (a line longer than 255
// bytes is cut); at moves past it. False at the end of the bytes.
bool NextSysopLine(const uint8_t *bytes, int length, int &at, ShortStr &line);

// The settings of a sysop's file of "key = value" lines (any line ends; a
// line starting with # or ; is a comment): each key upper-cased (a to z),
// each value trimmed and without control bytes, in file order. DosOk with
// count of them (at most max), or as ReadSysopFile. A line longer than 255
// bytes is cut.
struct SysopSetting {
    ShortStr Key, Value;
};
int ReadSysopSettings(const ShortStr &dosPath, SysopSetting *settings, int max, int &count);
// The same into a vector that holds just the settings read: no room is
// taken (or written) for settings a file does not have.
int ReadSysopSettings(const ShortStr &dosPath, std::vector<SysopSetting> &settings, int max);

} // namespace Platform::Dos
