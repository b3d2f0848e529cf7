// DOS text files on the host file system, with DOS path rules and DOS error
// numbers.
#include "platform/dos/dosfile.h"
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

constexpr uint8_t CtrlZ = 0x1A, Cr = 0x0D, Lf = 0x0A;

bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

bool SameNameIgnoringCase(const char *a, const std::string &b) {
    size_t i = 0;
    for (; a[i] && i < b.size(); i++)
        if (UpCase(uint8_t(a[i])) != UpCase(uint8_t(b[i]))) return false;
    return a[i] == 0 && i == b.size();
}

bool IsDirectory(const std::string &path) {
    struct stat st;
    return stat(path.empty() ? "." : path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The name in dir that equals name but for case: the exact name when it
// exists, else the first entry that matches, else name as written.
std::string FindName(const std::string &dir, const std::string &name) {
    std::string exact = dir + name;
    struct stat st;
    if (lstat(exact.c_str(), &st) == 0) return name;
    DIR *d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return name;
    std::string found = name;
    while (dirent *e = readdir(d)) {
        if (SameNameIgnoringCase(e->d_name, name)) {
            found = e->d_name;
            break;
        }
    }
    closedir(d);
    return found;
}

// DOS error number of a failed open or create.
int OpenError(int err, const std::string &path) {
    switch (err) {
    case ENOENT: {
        size_t slash = path.find_last_of('/');
        std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        return IsDirectory(dir) ? DosFileNotFound : DosPathNotFound;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return DosPathNotFound;
    case EMFILE:
    case ENFILE: return 4; // too many open files
    case ENOSPC:
    case EDQUOT: return DosWriteShort;
    default: // EACCES, EPERM, EROFS, EISDIR, ETXTBSY and the rest
        return DosAccessDenied;
    }
}

void ResetFile(TextFile &f) {
    f.Fd = -1;
    f.AtCtrlZ = false;
    f.BufferLength = 0;
    f.BufferPos = 0;
    f.Eof = false;
    f.Writing = false;
    f.Path.clear();
}

// Makes sure a byte is in the buffer; false at the end of the file. A read
// error is kept in err.
bool FillBuffer(TextFile &f, int &err) {
    if (f.BufferPos < f.BufferLength) return true;
    if (f.Eof) return false;
    for (;;) {
        ssize_t n = read(f.Fd, f.Buffer, sizeof f.Buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = DosReadError;
            f.Eof = true;
            return false;
        }
        f.BufferPos = 0;
        f.BufferLength = int(n);
        if (n == 0) f.Eof = true;
        return n > 0;
    }
}

// The folder part of a host path, ending in "/" (empty for the current one).
std::string FolderOf(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// DOS error number of a failed commit: a full disk, or the disk failing.
int CommitError(int err) {
    switch (err) {
    case EINVAL: // this kind of file needs no commit
    case EROFS: return DosOk;
    case ENOSPC:
    case EDQUOT: return DosWriteShort;
    default: return DosWriteFault;
    }
}

int CommitFolder(const std::string &path) {
    std::string dir = FolderOf(path);
    int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return DosOk; // a folder that cannot be opened cannot be committed either
    int rc = fsync(fd);
    int err = errno;
    close(fd);
    return rc == 0 ? DosOk : CommitError(err);
}

int WriteAll(TextFile &f, const uint8_t *data, size_t count) {
    if (f.Fd < 0) return DosFileNotOpen;
    if (!f.Writing) return DosAccessDenied;
    while (count > 0) {
        ssize_t n = write(f.Fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return DosWriteShort; // a full disk, or the device refused the rest
        data += n;
        count -= size_t(n);
    }
    return DosOk;
}

} // namespace

std::string HostPath(const ShortStr &dosPath) {
    std::string p = dosPath.Str();
    size_t i = 0;
    // A drive letter names the one file system there is.
    if (p.size() >= 2 && p[1] == ':' && ((p[0] | 0x20) >= 'a' && (p[0] | 0x20) <= 'z')) {
        i = 2;
        if (i >= p.size() || !IsSeparator(p[i])) p.insert(i, 1, '/');
    }
    std::string host;
    if (i < p.size() && IsSeparator(p[i])) host = "/";
    bool exists = true; // the directory built so far exists, so names are looked up
    for (;;) {
        while (i < p.size() && IsSeparator(p[i]))
            i++;
        if (i == p.size()) break;
        size_t start = i;
        while (i < p.size() && !IsSeparator(p[i]))
            i++;
        if (!host.empty() && host.back() != '/') {
            host += '/';
            if (exists) exists = IsDirectory(host);
        }
        std::string name = p.substr(start, i - start);
        if (exists && name != "." && name != "..") name = FindName(host, name);
        host += name;
    }
    if (host.empty()) host = "/"; // an empty path is the root, as the start of "\name" is
    return host;
}

int OpenTextRead(TextFile &f, const ShortStr &dosPath) {
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    std::string path = HostPath(dosPath);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return OpenError(errno, path);
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return DosAccessDenied;
    }
    f.Fd = fd;
    f.Path = path;
    return DosOk;
}

int CreateText(TextFile &f, const ShortStr &dosPath) {
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    std::string path = HostPath(dosPath);
    // A file that nobody may write is read-only, as the DOS attribute makes
    // it, whoever runs the program.
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return DosAccessDenied;
        if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
            return DosAccessDenied;
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return OpenError(errno, path);
    f.Fd = fd;
    f.Path = path;
    f.Writing = true;
    return DosOk;
}

int ReadTextLine(TextFile &f, ShortStr &line) {
    line = ShortStr();
    if (f.Fd < 0) return DosFileNotOpen;
    if (f.Writing) return DosAccessDenied;
    if (f.AtCtrlZ) return DosOk;
    int err = DosOk;
    while (FillBuffer(f, err)) {
        uint8_t b = f.Buffer[f.BufferPos];
        if (b == CtrlZ) { // ends the file and stays where it is
            f.AtCtrlZ = true;
            break;
        }
        f.BufferPos++;
        if (b == Cr) {
            if (FillBuffer(f, err) && f.Buffer[f.BufferPos] == Lf) f.BufferPos++;
            break;
        }
        line.Append(b); // past 255 the rest of the line is skipped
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
    bool writing = f.Writing;
    int rc = close(f.Fd);
    int err = errno;
    ResetFile(f);
    if (rc != 0 && err != EINTR) return writing ? DosWriteShort : DosOk;
    return DosOk;
}

int CreateNewText(TextFile &f, const ShortStr &dosPath) {
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    std::string path = HostPath(dosPath);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? DosFileExists : OpenError(errno, path);
    f.Fd = fd;
    f.Path = path;
    f.Writing = true;
    return DosOk;
}

int CommitText(TextFile &f) {
    if (f.Fd < 0) return DosFileNotOpen;
    if (!f.Writing) return DosOk;
    while (fsync(f.Fd) != 0) {
        if (errno != EINTR) return CommitError(errno);
    }
    return DosOk;
}

int DeleteFile(const ShortStr &dosPath) {
    std::string path = HostPath(dosPath);
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return DosAccessDenied;
    if (unlink(path.c_str()) == 0) return DosOk;
    return OpenError(errno, path);
}

int GetFileAttributes(const ShortStr &dosPath, uint8_t &attributes) {
    attributes = 0;
    std::string path = HostPath(dosPath);
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return OpenError(errno, path);
    if (S_ISDIR(st.st_mode)) {
        attributes = AttrDirectory;
        return DosOk;
    }
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || access(path.c_str(), W_OK) != 0)
        attributes |= AttrReadOnly;
    return DosOk;
}

int ReplaceFile(const ShortStr &fromDosPath, const ShortStr &toDosPath) {
    std::string from = HostPath(fromDosPath), to = HostPath(toDosPath);
    struct stat old;
    if (stat(to.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        // Keep the old file's permissions, so every node may still write it;
        // its owner can only be kept by a door that runs as root.
        if (chown(from.c_str(), old.st_uid, old.st_gid) != 0) {
        }
        if (chmod(from.c_str(), old.st_mode & 07777) != 0) return OpenError(errno, from);
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
        int err = errno;
        if (err == ENOENT && access(from.c_str(), F_OK) != 0) return OpenError(err, from);
        return OpenError(err, to);
    }
    return CommitFolder(to);
}

int LockFile(FileLock &lock, const ShortStr &dosPath, bool exclusive) {
    if (lock.Fd >= 0) UnlockFile(lock);
    std::string path = HostPath(dosPath);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // A reader may share the lock through a lock file it may only read.
    if (fd < 0 && !exclusive && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return OpenError(errno, path);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return DosAccessDenied;
    }
    while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno == EINTR) continue;
        close(fd);
        return DosLockViolation;
    }
    lock.Fd = fd;
    return DosOk;
}

int UnlockFile(FileLock &lock) {
    if (lock.Fd < 0) return DosInvalidHandle;
    flock(lock.Fd, LOCK_UN);
    close(lock.Fd);
    lock.Fd = -1;
    return DosOk;
}

} // namespace Platform
