// The host side that the parts of the DOS file layer share (dosfile.cpp: paths,
// error numbers and text files; shared_files.cpp: replacement of shared files;
// file_locks.cpp: locks; dir_search.cpp: directory search). Only those files
// include it.
#pragma once
#include "platform/dos/dosfile.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Platform::Dos::FileHost {

constexpr uint8_t CtrlZ = 0x1A, Cr = 0x0D, Lf = 0x0A;

bool SameNameIgnoringCase(const char *a, const std::string &b);
// True when path (the current folder when empty) is a folder.
bool IsDirectory(const std::string &path);
// The file system's ListFolder of path, but while first looks are kept
// (KeepFirstLooks) the kept listing of a folder unchanged since, and a new
// listing kept.
int ListFolderOnce(const std::string &path, std::vector<std::string> &names);
// While first looks are kept: true when the listing of the path's folder
// (taken now, or kept) holds no name that equals its last name but for case.
bool MissingFromKeptListing(const ShortStr &dosPath);
// DOS error number of a failed open, create, rename or delete; the disk
// failing is ioFault (a read fault where the file is read, a write fault
// where the folder is changed).
int OpenError(int err, const std::string &path, int ioFault = DosReadFault);
// The error of an open with O_NOFOLLOW: a link put in the file's place after
// it was looked up is not followed.
int NoFollowOpenError(int err, const std::string &path);
// DOS error number of a failed read (a read fault) and of a failed write
// (disk full, or a write fault).
int ReadError(int err);
int WriteError(int err);
// A file record back to "not open".
void ResetFile(TextFile &f);
// Opens a host file for reading; only a regular file opens, without waiting.
// With O_NOFOLLOW in extraFlags a link in the file's place is refused.
int OpenHostRead(TextFile &f, const std::string &path, int extraFlags);
// OpenSharedText on a path already found on the host (HostPath).
int OpenSharedHostText(TextFile &f, const std::string &path);
// Commits the folder of path to the disk.
int CommitFolder(const std::string &path);
// Writes to a file opened for writing, collected in its buffer.
int WriteAll(TextFile &f, const uint8_t *data, size_t count);
// The sysop's files read while first looks are kept (KeepFirstLooks) are
// kept too (sysop_file.cpp); off forgets them.
void KeepSysopFiles(bool on);

} // namespace Platform::Dos::FileHost
