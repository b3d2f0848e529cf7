// Settings files the sysop keeps in the wall folder, which other users (the
// nodes of a BBS run as several users) may write. Such a file decides where
// the door writes and what it refuses, so it is honoured only when the sysop
// plainly wrote it, as sshd's strict modes judge a user's files: a regular
// file (a link to one only when this program's user or root made the link),
// owned by this program's user or by root, and not writable by others than
// its owner and group.
#pragma once
#include "platform/dos/dosfile.h"
#include <string>

namespace Platform {

// Opens a sysop's settings file for reading. DosOk: f is open on a file that
// may be honoured. DosFileNotFound or DosPathNotFound: there is none (the
// settings are off). DosAccessDenied: there is one that must not be honoured;
// why is one line saying so, naming the file.
int OpenSysopSettings(TextFile &f, const ShortStr &dosPath, std::string &why);

} // namespace Platform
