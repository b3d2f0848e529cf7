// Shared files: the wall of a BBS with several nodes, read and replaced by
// copies of the program run by one user or by several (dosfile.h says the
// rules): links followed only when this program's user or root made them, the
// new text in a new file beside the old one renamed over it, or rewritten in
// place where the folder may not be written.
#include "platform/dos/dosfile.h"
#include "platform/dos/file_host.h"
#include "platform/dos/temp_file.h"
#include "platform/pc/file_system.h"
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

using namespace FileHost;

namespace {

// Where the name path leads (the file system's FollowOwnLinks), as a DOS
// error number.
int FollowOwnLinks(const std::string &path, std::string &target) {
    switch (Files().FollowOwnLinks(path.c_str(), target)) {
    case FileSystem::LinkWalk::Found: return DosOk;
    case FileSystem::LinkWalk::NotOwn: return DosAccessDenied;
    case FileSystem::LinkWalk::Failed: return OpenError(errno, target);
    case FileSystem::LinkWalk::TooLong:
    case FileSystem::LinkWalk::Loop: break;
    }
    return DosPathNotFound;
}

// Removes the new files that copies of the program stopped mid-save (a
// crash, kill -9) left beside target. The caller holds the exclusive lock, so
// no save is under way. Only names are removed, never what a link names; a
// name another user may keep (a sticky folder) stays.
void RemoveLeftovers(const std::string &target) {
    std::string prefix = TempPrefix(target);
    std::string folder = FolderOf(target);
    Files().RemoveNamesStarting(folder, prefix.substr(folder.size()));
}

// A file written in its own place starts after its old text and a Ctrl-Z.
off_t NewTextStart(const TextFile &f) {
    return off_t(f.KeptLength) + 1;
}

// Starts rewriting target where it is, for a folder this program may not
// write: the new text is first added after the old one and a Ctrl-Z, so the
// file still reads as the old text while it grows (a full disk shows here),
// and only then copied over the start.
int BeginInPlace(TextFile &f, const std::string &target, const struct stat &old) {
    int fd = Files().Open(target.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return NoFollowOpenError(errno, target);
    struct stat st;
    if (Files().FileStatus(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != old.st_ino ||
        st.st_dev != old.st_dev) {
        Files().Close(fd);
        return DosAccessDenied;
    }
    Files().SetFlags(fd, Files().GetFlags(fd) & ~O_NONBLOCK);
    f.Fd = fd;
    f.Path = target;
    f.Target = target;
    f.Writing = true;
    f.Replacing = TextFile::InPlace;
    f.KeptLength = int64_t(st.st_size);
    uint8_t ctrlZ = CtrlZ;
    int err = Files().Seek(fd, off_t(f.KeptLength), SEEK_SET) < 0 ? DosWriteFault
                                                                  : WriteAll(f, &ctrlZ, 1);
    if (err != DosOk) AbandonReplaceText(f);
    return err;
}

// Copies the new text over the start of the file, cuts the file after it and
// closes it.
int FinishInPlaceAndClose(TextFile &f) {
    int err = CommitText(f);
    off_t length = 0;
    if (err == DosOk) {
        switch (Files().MoveTailToStart(f.Fd, NewTextStart(f), length)) {
        case FileSystem::TailMove::Done: break;
        case FileSystem::TailMove::BeforeStart: err = DosWriteFault; break;
        case FileSystem::TailMove::ShortRead: err = DosReadFault; break;
        case FileSystem::TailMove::WriteFailed: err = WriteError(errno); break;
        case FileSystem::TailMove::ShortWrite: err = DosWriteShort; break;
        }
    }
    if (err != DosOk) {
        AbandonReplaceText(f);
        return err;
    }
    f.KeptLength = -1; // the old text is gone: nothing to go back to
    // The new text is in place. Should the file not be cut after it, a
    // Ctrl-Z there (over a block the file has) ends it for every reader.
    if (Files().Truncate(f.Fd, length) != 0) {
        uint8_t ctrlZ = CtrlZ;
        if (Files().WriteAt(f.Fd, &ctrlZ, 1, length) != 1) {
        }
    }
    err = CommitText(f);
    Files().Close(f.Fd); // committed: what the close says changes nothing on the disk
    ResetFile(f);
    return err;
}

// Reads back all a new file holds.
int ReadBack(int fd, std::string &text) {
    off_t end = Files().Seek(fd, 0, SEEK_END);
    if (end < 0) return DosWriteFault;
    text.assign(size_t(end), '\0');
    ssize_t got = Files().ReadAt(fd, text.data(), text.size(), 0);
    if (got < 0) return ReadError(errno);
    return size_t(got) == text.size() ? DosOk : DosReadFault;
}

} // namespace

int OpenSharedText(TextFile &f, const ShortStr &dosPath) {
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    std::string target;
    int err = FollowOwnLinks(HostPath(dosPath), target);
    if (err != DosOk) return err;
    return OpenHostRead(f, target, O_NOFOLLOW);
}

int BeginReplaceText(TextFile &f, const ShortStr &dosPath) {
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    std::string target;
    int err = FollowOwnLinks(HostPath(dosPath), target);
    if (err != DosOk) return err;
    struct stat old;
    bool exists = Files().LinkStatus(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) return OpenError(errno, target);
    if (exists) {
        // Only a regular file is replaced, and only one this program may
        // write (a file with no write permission bit is read-only, as the DOS
        // attribute makes it, whoever runs the program).
        if (!S_ISREG(old.st_mode) || (old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
            Files().Access(target.c_str(), W_OK, true) != 0)
            return DosAccessDenied;
    }
    RemoveLeftovers(target);
    std::string temp;
    int fd = CreateTempBeside(target, temp, err);
    if (fd < 0) {
        if (exists && (err == EACCES || err == EPERM)) return BeginInPlace(f, target, old);
        return OpenError(err, temp, DosWriteFault);
    }
    if (exists) {
        // The new file takes the old one's group and permissions, so every
        // user who could write the old one still can; its owner can be kept
        // only by a program run as root, and a group only by one of its members.
        if (Files().ChangeOwner(fd, geteuid() == 0 ? old.st_uid : uid_t(-1), old.st_gid) != 0) {
        }
        if (Files().ChangeMode(fd, old.st_mode & 0777) != 0) {
        }
    }
    f.Fd = fd;
    f.Path = temp;
    f.Target = target;
    f.Writing = true;
    f.Replacing = TextFile::NewFile;
    return DosOk;
}

int FinishReplaceText(TextFile &f, FolderCommit folder) {
    if (f.Fd < 0) return DosFileNotOpen;
    if (f.Replacing == TextFile::NotReplacing) return DosInvalidHandle;
    if (f.Replacing == TextFile::InPlace) return FinishInPlaceAndClose(f);
    int err = CommitText(f);
    if (err != DosOk) {
        AbandonReplaceText(f);
        return err;
    }
    std::string temp = f.Path, target = f.Target;
    if (Files().Rename(temp.c_str(), target.c_str()) == 0) {
        Files().Close(f.Fd); // committed and in place: the close changes nothing on the disk
        ResetFile(f);
        // The new file is in place and every reader sees it: a folder that
        // fails to reach the disk now does not make the save a failure.
        if (folder == FolderCommit::Now) CommitFolder(target);
        return DosOk;
    }
    err = errno;
    // In a sticky folder only a file's owner may replace it: another user who
    // may write it rewrites it in place instead, with the text written.
    struct stat old;
    if ((err != EPERM && err != EACCES) || Files().LinkStatus(target.c_str(), &old) != 0) {
        AbandonReplaceText(f);
        return OpenError(err, target, DosWriteFault);
    }
    std::string text;
    int readBack = ReadBack(f.Fd, text);
    AbandonReplaceText(f);
    if (readBack != DosOk) return readBack;
    int inPlace = BeginInPlace(f, target, old);
    if (inPlace == DosOk)
        inPlace = WriteAll(f, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    if (inPlace != DosOk) {
        AbandonReplaceText(f);
        return inPlace;
    }
    return FinishInPlaceAndClose(f);
}

void AbandonReplaceText(TextFile &f) {
    if (f.Replacing == TextFile::InPlace && f.Fd >= 0 && f.KeptLength >= 0) {
        // Back to the old text alone; should that fail, the Ctrl-Z still ends
        // the file before anything new.
        if (Files().Truncate(f.Fd, off_t(f.KeptLength)) != 0) {
        }
    }
    if (f.Fd >= 0) Files().Close(f.Fd);
    if (f.Replacing == TextFile::NewFile) Files().Unlink(f.Path.c_str());
    ResetFile(f);
}

} // namespace Platform
