// DOS text files on the host file system, with DOS path rules and DOS error
// numbers.
#include "platform/dos/dosfile.h"
#include "platform/dos/file_host.h"
#include "platform/pc/file_system.h"
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace Platform::Dos {

namespace FileHost {

namespace {
bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}
} // namespace

bool SameNameIgnoringCase(const char *a, const std::string &b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); i++)
        if (UpCase(uint8_t(a[i])) != UpCase(uint8_t(b[i]))) return false;
    return a[i] == 0 && i == b.size();
}

// The host folder whose names are taken as written (see ExactNamesIn); its
// listing is never kept.
extern std::string ExactFolder;

namespace {

// A folder's name as the host takes it, without the "/" that ends it (the
// current folder when empty).
std::string FolderName(const std::string &path) {
    if (path.empty()) return ".";
    if (path.size() > 1 && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

// While first looks are kept (KeepFirstLooks): the names of each folder that
// was listed, so later names looked up in it are found in that listing. A
// start's own new files are made under the names as written, which a name
// missing from the listing is taken as.
struct KeptListing {
    std::string Folder; // as FolderName gives it
    std::vector<std::string> Names;
};
bool KeepingLooks = false;
std::vector<KeptListing> KeptListings;
// The last folder found to be a folder while looks are kept: an open that
// finds no file in it then tells a missing file from a missing folder by it,
// without a second status call.
std::string LastFolderSeen;

// The folder's status, when it is a folder.
bool FolderStatus(const std::string &path, struct stat &st) {
    std::string folder = FolderName(path);
    if (Pc::Files().Status(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (KeepingLooks) LastFolderSeen = folder;
    return true;
}

bool IsExactFolder(const std::string &folder) {
    return !ExactFolder.empty() && FolderName(ExactFolder) == folder;
}

const KeptListing *KeptListingOf(const std::string &folder) {
    if (!KeepingLooks || IsExactFolder(folder)) return nullptr;
    for (const KeptListing &kept : KeptListings)
        if (kept.Folder == folder) return &kept;
    return nullptr;
}

// Lists the folder (0, or -1 with errno), and keeps the listing while looks
// are kept.
int ListAndKeep(const std::string &folder, std::vector<std::string> &names) {
    if (Pc::Files().ListFolder(folder.c_str(), names) != 0) return -1;
    if (KeepingLooks && !IsExactFolder(folder)) {
        KeptListings.push_back({folder, names});
        LastFolderSeen = folder;
    }
    return 0;
}

// The name in a listing that equals name but for case, by the rule of
// FindName.
std::string NameInListing(const std::vector<std::string> &names, const std::string &name,
                          bool exactMissing) {
    if (!exactMissing)
        for (const std::string &entry : names)
            if (entry == name) return name;
    std::string capitals = name;
    for (char &c : capitals)
        c = char(UpCase(uint8_t(c)));
    for (const std::string &entry : names)
        if (entry == capitals) return capitals;
    for (const std::string &entry : names)
        if (SameNameIgnoringCase(entry.c_str(), name)) return entry;
    return name;
}

} // namespace

bool IsDirectory(const std::string &path) {
    struct stat st;
    return FolderStatus(path, st);
}

int ListFolderOnce(const std::string &path, std::vector<std::string> &names) {
    std::string folder = FolderName(path);
    if (const KeptListing *kept = KeptListingOf(folder)) {
        names = kept->Names;
        return 0;
    }
    return ListAndKeep(folder, names);
}

// The host folder whose names are taken as written (see ExactNamesIn).
// Set with the echomail settings and read by every name lookup: the DOS file
// services take only a path, so it cannot travel with the call.
std::string ExactFolder;

// The name in dir that equals name but for case: the exact name when it
// exists (looked for unless the caller knows it is missing), else the name in
// capitals, as DOS writes names, when that exists, else the first entry that
// matches, else name as written. In the folder of ExactNamesIn, the name as
// written. While looks are kept, the folder's listing is kept for the next
// names looked up in it.
std::string FindName(const std::string &dir, const std::string &name, bool exactMissing) {
    if (!ExactFolder.empty() && dir == ExactFolder) return name;
    if (const KeptListing *kept = KeptListingOf(FolderName(dir)))
        return NameInListing(kept->Names, name, exactMissing);
    std::string exact = dir + name;
    struct stat st;
    if (!exactMissing && Pc::Files().LinkStatus(exact.c_str(), &st) == 0) return name;
    std::string capitals = name;
    for (char &c : capitals)
        c = char(UpCase(uint8_t(c)));
    if (capitals != name && Pc::Files().LinkStatus((dir + capitals).c_str(), &st) == 0)
        return capitals;
    if (KeepingLooks) {
        std::vector<std::string> names;
        if (ListAndKeep(FolderName(dir), names) != 0) return name;
        return NameInListing(names, name, true);
    }
    DIR *d = Pc::Files().OpenFolder(dir.empty() ? "." : dir.c_str());
    if (!d) return name;
    std::string found = name;
    while (dirent *e = Pc::Files().ReadFolder(d)) {
        if (SameNameIgnoringCase(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    Pc::Files().CloseFolder(d);
    return found;
}

// DOS error number of a failed open, create, rename or delete; the disk
// failing is ioFault (a read fault where the file is read, a write fault
// where the folder is changed).
int OpenError(int err, const std::string &path, int ioFault) {
    switch (err) {
    case ENOENT: {
        // During a kept look the folder a lookup has just found to be one
        // needs no second look.
        std::string folder = FolderName(Pc::FolderOf(path));
        if (KeepingLooks && folder == LastFolderSeen) return DosFileNotFound;
        return IsDirectory(folder) ? DosFileNotFound : DosPathNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return DosPathNotFound;
    case EMFILE:
    case ENFILE: return DosTooManyOpenFiles;
    case EIO: return ioFault;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return DosWriteShort;
    default: // EACCES, EPERM, EROFS, EISDIR, ETXTBSY and the rest
        return DosAccessDenied;
    }
}

void ResetFile(TextFile &f) {
    f.Fd = -1;
    f.Ends = LineEnds::Dos;
    f.AtCtrlZ = false;
    f.BufferLength = 0;
    f.BufferPos = 0;
    f.Eof = false;
    f.Writing = false;
    f.Path.clear();
    f.Replacing = TextFile::NotReplacing;
    f.Target.clear();
    f.KeptLength = 0;
}

// DOS error number of a failed read: whatever the host says, the file could
// not be read, a read fault.
int ReadError(int) {
    return DosReadFault;
}

// DOS error number of a failed write: a full disk (or a file-size limit), or
// the disk failing.
int WriteError(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return DosWriteShort;
    default: return DosWriteFault;
    }
}

// Opens a host file for reading. Only a regular file opens: a FIFO, a device
// or a folder is refused at once (the open itself never waits for a FIFO's
// writer, and never makes a terminal the controlling one).
// With O_NOFOLLOW in extraFlags a link found in the file's place is refused.
int OpenHostRead(TextFile &f, const std::string &path, int extraFlags) {
    int fd = -1;
    switch (Pc::Files().OpenRegular(path.c_str(), O_RDONLY | extraFlags, 0, fd)) {
    case Pc::FileSystem::Opening::Opened: break;
    case Pc::FileSystem::Opening::Refused: return DosAccessDenied;
    case Pc::FileSystem::Opening::Failed:
        return (extraFlags & O_NOFOLLOW) ? NoFollowOpenError(errno, path) : OpenError(errno, path);
    }
    f.Fd = fd;
    f.Path = path;
    return DosOk;
}

// Makes sure a byte is in the buffer; false at the end of the file. A read
// error is kept in err.
bool FillBuffer(TextFile &f, int &err) {
    if (f.BufferPos < f.BufferLength) return true;
    if (f.Eof) return false;
    for (;;) {
        ssize_t n = Pc::Files().Read(f.Fd, f.Buffer, sizeof f.Buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = ReadError(errno);
            f.Eof = true;
            return false;
        }
        f.BufferPos = 0;
        f.BufferLength = int(n);
        if (n == 0) f.Eof = true;
        return n > 0;
    }
}

// Moves past a hole of a sparse file: it reads as zeros, so it holds no CR
// and no Ctrl-Z. A file system that knows no holes reports all as data.
void SkipHole(TextFile &f) {
    off_t at = Pc::Files().Seek(f.Fd, 0, SEEK_CUR);
    if (at < 0) return;
    if (Pc::Files().Seek(f.Fd, at, SEEK_DATA) < 0 && errno == ENXIO)
        f.Eof = true; // only a hole is left
}

// Skips the rest of a line past 255 characters, up to its CR or a Ctrl-Z,
// which is left in the buffer; false at the end of the file. Holes are passed
// over without reading them, so a huge sparse file costs only its data.
bool SkipLongLine(TextFile &f, int &err) {
    for (;;) {
        for (int i = f.BufferPos; i < f.BufferLength; i++) {
            uint8_t b = f.Buffer[i];
            if (b == Cr || b == CtrlZ || (b == Lf && f.Ends != LineEnds::Dos)) {
                f.BufferPos = i;
                return true;
            }
        }
        f.BufferPos = f.BufferLength;
        SkipHole(f);
        if (!FillBuffer(f, err)) return false;
    }
}

// DOS error number of a failed commit: a full disk, or the disk failing.
int CommitError(int err) {
    switch (err) {
    case EINVAL: // this kind of file needs no commit
    case EROFS: return DosOk;
    default: return WriteError(err);
    }
}

int CommitFolder(const std::string &path) {
    return Pc::Files().SyncFolderOf(path) == 0 ? DosOk : CommitError(errno);
}

// Hands bytes to the file, all of them or an error.
int WriteOut(int fd, const uint8_t *data, size_t count) {
    while (count > 0) {
        ssize_t n = Pc::Files().Write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return WriteError(errno);
        if (n == 0) return DosWriteShort; // the device took no more
        data += n;
        count -= size_t(n);
    }
    return DosOk;
}

// Hands what a file being written holds in its buffer to the file. The
// buffer is emptied either way: bytes the disk refused are lost, as a DOS
// text file's are.
int FlushWrites(TextFile &f) {
    if (f.Fd < 0 || !f.Writing || f.BufferLength == 0) return DosOk;
    int err = WriteOut(f.Fd, f.Buffer, size_t(f.BufferLength));
    f.BufferLength = 0;
    return err;
}

// Writes to a file opened for writing. The bytes are collected in the
// file's buffer and handed on when it is full, at a commit and at the close,
// so a whole wall reaches the file in one write.
int WriteAll(TextFile &f, const uint8_t *data, size_t count) {
    if (f.Fd < 0) return DosFileNotOpen;
    if (!f.Writing) return DosAccessDenied;
    if (size_t(f.BufferLength) + count > sizeof f.Buffer) {
        int err = FlushWrites(f);
        if (err != DosOk) return err;
        if (count >= sizeof f.Buffer) return WriteOut(f.Fd, data, count);
    }
    std::memcpy(f.Buffer + f.BufferLength, data, count);
    f.BufferLength += int(count);
    return DosOk;
}

// The error of an open with O_NOFOLLOW: a link put in the target's place after
// it was looked up is not followed.
int NoFollowOpenError(int err, const std::string &path) {
    return err == ELOOP ? DosAccessDenied : OpenError(err, path);
}

} // namespace FileHost

using namespace FileHost;

void KeepFirstLooks(bool on) {
    KeepingLooks = on;
    KeptListings.clear();
    LastFolderSeen.clear();
    KeepSysopFiles(on);
}

void ExactNamesIn(const ShortStr &dosFolder) {
    ExactFolder.clear();
    if (dosFolder.Empty()) return;
    std::string host = HostPath(dosFolder);
    if (host.back() != '/') host += '/';
    ExactFolder = host;
}

namespace {

// HostPath; where the path was found as written and is no link, found is
// set true with its status (a status call on it would give the same); where
// it is a folder listed while looks are kept, keptFolder is set true.
std::string HostPathLooked(const ShortStr &dosPath, struct stat *status, bool &found,
                           bool *keptFolder = nullptr) {
    found = false;
    if (keptFolder) *keptFolder = false;
    std::string p = dosPath.Str();
    size_t i = 0;
    // A drive letter names the one file system there is.
    if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) {
        i = 2;
        if (i >= p.size() || !IsSeparator(p[i])) p.insert(i, 1, '/');
    }
    bool fromRoot = i < p.size() && IsSeparator(p[i]);
    std::vector<std::string> names;
    for (;;) {
        while (i < p.size() && IsSeparator(p[i]))
            i++;
        if (i == p.size()) break;
        size_t start = i;
        while (i < p.size() && !IsSeparator(p[i]))
            i++;
        names.push_back(p.substr(start, i - start));
    }
    // The path as written up to and including names[n - 1].
    auto asWritten = [&](size_t n) {
        std::string host = fromRoot ? "/" : "";
        for (size_t k = 0; k < n; k++) {
            if (k > 0) host += '/';
            host += names[k];
        }
        return host;
    };
    if (names.empty()) return "/"; // an empty path is the root, as the start of "\name" is
    // Mostly every name is there as written: one look finds the path whatever
    // its depth. Otherwise the longest start of it that is there as written
    // is kept, and from there each name is looked up in its folder.
    size_t known = names.size();
    struct stat st;
    const std::string &last = names.back();
    // A folder listed as written is there as written.
    if (KeptListingOf(FolderName(asWritten(known)))) {
        if (keptFolder) *keptFolder = true;
        return asWritten(known);
    }
    // A kept listing of the last name's folder answers for the name.
    if (last != "." && last != "..") {
        std::string host = asWritten(known - 1);
        if (const KeptListing *kept = KeptListingOf(FolderName(host))) {
            LastFolderSeen = kept->Folder;
            if (!host.empty() && host.back() != '/') host += '/';
            return host + NameInListing(kept->Names, last, false);
        }
    }
    std::string host = asWritten(known);
    if (Pc::Files().LinkStatus(host.c_str(), &st) == 0) {
        if (status && !S_ISLNK(st.st_mode)) {
            *status = st;
            found = true;
        }
        return host;
    }
    while (known > 0) {
        known--;
        host = asWritten(known);
        if (known == 0 || IsDirectory(host)) break;
    }
    bool exists = true; // the folder built so far exists, so names are looked up
    for (size_t k = known; k < names.size(); k++) {
        if (!host.empty() && host.back() != '/') {
            host += '/';
            if (exists && k > known) exists = IsDirectory(host);
        }
        std::string name = names[k];
        // The last name was looked for as written at the start.
        bool missing = k + 1 == names.size() && k == known;
        if (exists && name != "." && name != "..") name = FindName(host, name, missing);
        host += name;
    }
    return host;
}

} // namespace

std::string HostPath(const ShortStr &dosPath) {
    bool found;
    return HostPathLooked(dosPath, nullptr, found);
}

bool FileHost::MissingFromKeptListing(const ShortStr &dosPath) {
    if (!KeepingLooks) return false;
    std::string p = dosPath.Str();
    size_t cut = p.find_last_of("\\/");
    std::string name = cut == std::string::npos ? p : p.substr(cut + 1);
    if (name.empty() || name == "." || name == "..") return false;
    // Mostly the folder is there as written, which its listing shows.
    std::vector<std::string> names;
    std::string folder = cut == std::string::npos ? "." : p.substr(0, cut + 1);
    for (char &c : folder)
        if (c == '\\') c = '/';
    if (ListFolderOnce(folder, names) != 0 &&
        (cut == std::string::npos ||
         ListFolderOnce(HostPath(ShortStr(p.substr(0, cut + 1))), names) != 0))
        return false;
    for (const std::string &entry : names)
        if (SameNameIgnoringCase(entry.c_str(), name)) return false;
    return true;
}

int OpenTextRead(TextFile &f, const ShortStr &dosPath) {
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    return OpenHostRead(f, HostPath(dosPath), 0);
}

int ReadTextLine(TextFile &f, ShortStr &line) {
    line = ShortStr();
    if (f.Fd < 0) return DosFileNotOpen;
    if (f.Writing) return DosAccessDenied;
    if (f.AtCtrlZ) return DosOk;
    int err = DosOk;
    while (FillBuffer(f, err)) {
        if (line.Length == 255 && !SkipLongLine(f, err)) break;
        uint8_t b = f.Buffer[f.BufferPos];
        if (b == CtrlZ) { // ends the file and stays where it is
            f.AtCtrlZ = true;
            break;
        }
        f.BufferPos++;
        if (b == Lf && f.Ends != LineEnds::Dos) {
            f.Ends = LineEnds::Unix;
            break;
        }
        if (b == Cr) {
            if (f.Ends == LineEnds::AnyEnd) f.Ends = LineEnds::Dos;
            if (FillBuffer(f, err) && f.Buffer[f.BufferPos] == Lf) f.BufferPos++;
            break;
        }
        line.Append(b);
    }
    return err;
}

int WriteTextBytes(TextFile &f, const ShortStr &s) {
    return WriteAll(f, s.Bytes, s.Length);
}

int WriteTextLine(TextFile &f, const ShortStr &s) {
    uint8_t bytes[257];
    for (int i = 0; i < s.Length; i++)
        bytes[i] = s.Bytes[i];
    bytes[s.Length] = Cr;
    bytes[s.Length + 1] = Lf;
    return WriteAll(f, bytes, size_t(s.Length) + 2);
}

int CloseText(TextFile &f) {
    if (f.Fd < 0) return DosFileNotOpen;
    if (f.Replacing != TextFile::NotReplacing) {
        AbandonReplaceText(f);
        return DosOk;
    }
    bool writing = f.Writing;
    int flushed = FlushWrites(f);
    int rc = Pc::Files().Close(f.Fd);
    int err = errno;
    ResetFile(f);
    if (flushed != DosOk) return flushed;
    // What could not be stored is lost only for a file written; after EINTR
    // the descriptor is closed and nothing is known to be lost.
    if (rc != 0 && err != EINTR && writing) return WriteError(err);
    return DosOk;
}

int CreateNewText(TextFile &f, const ShortStr &dosPath) {
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    std::string path = HostPath(dosPath);
    int fd =
        Pc::Files().Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? DosFileExists : OpenError(errno, path, DosWriteFault);
    f.Fd = fd;
    f.Path = path;
    f.Writing = true;
    return DosOk;
}

int CommitText(TextFile &f) {
    if (f.Fd < 0) return DosFileNotOpen;
    if (!f.Writing) return DosOk;
    if (int err = FlushWrites(f); err != DosOk) return err;
    while (Pc::Files().Sync(f.Fd) != 0) {
        if (errno != EINTR) return CommitError(errno);
    }
    return DosOk;
}

int StartCommit(TextFile &f) {
    if (f.Fd < 0) return DosFileNotOpen;
    if (!f.Writing) return DosOk;
    if (int err = FlushWrites(f); err != DosOk) return err;
    // Only a request to start writing: the disk's answer comes at CommitText,
    // so a failure here changes nothing.
    if (Pc::Files().StartWriteBack(f.Fd) != 0) {
    }
    return DosOk;
}

int DeleteFile(const ShortStr &dosPath) {
    std::string path = HostPath(dosPath);
    struct stat st;
    if (Pc::Files().LinkStatus(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return DosAccessDenied;
    if (Pc::Files().Unlink(path.c_str()) == 0) return DosOk;
    return OpenError(errno, path, DosWriteFault);
}

int GetFileAttributes(const ShortStr &dosPath, uint8_t &attributes) {
    attributes = 0;
    struct stat st;
    bool found;
    std::string path = HostPathLooked(dosPath, &st, found);
    if (!found && Pc::Files().Status(path.c_str(), &st) != 0) return OpenError(errno, path);
    if (S_ISDIR(st.st_mode)) {
        attributes = AttrDirectory;
        return DosOk;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        Pc::Files().Access(path.c_str(), W_OK, false) != 0)
        attributes |= AttrReadOnly;
    return DosOk;
}

int GetFileKind(const ShortStr &dosPath, bool &folder) {
    folder = false;
    struct stat st;
    bool found, kept;
    std::string path = HostPathLooked(dosPath, &st, found, &kept);
    if (kept) {
        folder = true;
        return DosOk;
    }
    if (!found && Pc::Files().Status(path.c_str(), &st) != 0) return OpenError(errno, path);
    folder = S_ISDIR(st.st_mode);
    return DosOk;
}

int GetFileStamp(const ShortStr &dosPath, uint64_t &stamp) {
    stamp = 0;
    struct stat st;
    bool found;
    std::string path = HostPathLooked(dosPath, &st, found);
    if (!found && Pc::Files().Status(path.c_str(), &st) != 0) return OpenError(errno, path);
    uint64_t parts[5] = {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size),
                         uint64_t(st.st_mtim.tv_sec), uint64_t(st.st_mtim.tv_nsec)};
    uint64_t h = 14695981039346656037ull;
    for (uint64_t part : parts)
        for (int i = 0; i < 8; i++)
            h = (h ^ ((part >> (8 * i)) & 0xFF)) * 1099511628211ull;
    stamp = h ? h : 1;
    return DosOk;
}

int ReadTextBytes(TextFile &f, uint8_t *data, int count, int &got) {
    got = 0;
    if (f.Fd < 0) return DosFileNotOpen;
    if (f.Writing) return DosAccessDenied;
    int err = DosOk;
    while (got < count && FillBuffer(f, err)) {
        int n = f.BufferLength - f.BufferPos;
        if (n > count - got) n = count - got;
        std::memcpy(data + got, f.Buffer + f.BufferPos, size_t(n));
        f.BufferPos += n;
        got += n;
    }
    return err;
}

int OpenTextAppend(TextFile &f, const ShortStr &dosPath, uint32_t &size) {
    size = 0;
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    std::string path = HostPath(dosPath);
    int fd = -1;
    struct stat st;
    switch (Pc::Files().OpenRegular(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0666,
                                    fd, &st)) {
    case Pc::FileSystem::Opening::Opened: break;
    case Pc::FileSystem::Opening::Refused: return DosAccessDenied;
    case Pc::FileSystem::Opening::Failed:
        return errno == ELOOP ? DosAccessDenied : OpenError(errno, path, DosWriteFault);
    }
    size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
    f.Fd = fd;
    f.Path = path;
    f.Writing = true;
    return DosOk;
}

int RenameFile(const ShortStr &fromDosPath, const ShortStr &toDosPath) {
    std::string from = HostPath(fromDosPath), to = HostPath(toDosPath);
    if (Pc::Files().RenameKeeping(from.c_str(), to.c_str()) == 0) return DosOk;
    int err = errno;
    if (err == EEXIST) return DosFileExists;
    if (err == ENOENT && Pc::Files().Access(from.c_str(), F_OK, false) != 0)
        return OpenError(err, from);
    return OpenError(err, to, DosWriteFault);
}

} // namespace Platform::Dos
