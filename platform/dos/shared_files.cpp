// Shared files: the wall of a BBS with several nodes, read and replaced by
// copies of the program run by one user or by several (dosfile.h says the
// rules): links followed only when this program's user or root made them, the
// new text in a new file beside the old one renamed over it, or rewritten in
// place where the folder may not be written. The steps are the file system's
// replacement jobs (pc/file_system.h); here they are put in order around the
// text file's buffer and their results become DOS error numbers.
#include "platform/dos/dosfile.h"
#include "platform/dos/file_host.h"
#include "platform/pc/file_system.h"
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Dos {

using namespace FileHost;

namespace {

// Where the name path leads (the file system's FollowOwnLinks), as a DOS
// error number.
int FollowOwnLinks(const std::string &path, std::string &target) {
    switch (Pc::Files().FollowOwnLinks(path.c_str(), target)) {
    case Pc::FileSystem::LinkWalk::Found: return DosOk;
    case Pc::FileSystem::LinkWalk::NotOwn: return DosAccessDenied;
    case Pc::FileSystem::LinkWalk::Failed: return OpenError(errno, target);
    case Pc::FileSystem::LinkWalk::TooLong:
    case Pc::FileSystem::LinkWalk::Loop: break;
    }
    return DosPathNotFound;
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
    int fd = -1;
    struct stat st;
    switch (Pc::Files().OpenToRewrite(target.c_str(), old, fd, st)) {
    case Pc::FileSystem::Opening::Opened: break;
    case Pc::FileSystem::Opening::Refused: return DosAccessDenied;
    case Pc::FileSystem::Opening::Failed: return NoFollowOpenError(errno, target);
    }
    f.Fd = fd;
    f.Path = target;
    f.Target = target;
    f.Writing = true;
    f.Replacing = TextFile::InPlace;
    f.KeptLength = int64_t(st.st_size);
    uint8_t ctrlZ = CtrlZ;
    int err = Pc::Files().Seek(fd, off_t(f.KeptLength), SEEK_SET) < 0 ? DosWriteFault
                                                                      : WriteAll(f, &ctrlZ, 1);
    if (err != DosOk) AbandonReplaceText(f);
    return err;
}

// Copies the new text over the start of the file, cuts the file after it and
// closes it. A Ctrl-Z after the new text goes over the start with it, so
// the new text ends there from the copy on: a writer stopped before the cut
// leaves the new text, the Ctrl-Z and the rest of the old file, which reads
// as the new text and is cut away at the next change (CutStoppedRewrite).
int FinishInPlaceAndClose(TextFile &f) {
    uint8_t ctrlZ = CtrlZ;
    int err = WriteAll(f, &ctrlZ, 1);
    if (err == DosOk) err = CommitText(f);
    off_t length = 0;
    if (err == DosOk) {
        switch (Pc::Files().MoveTailToStart(f.Fd, NewTextStart(f), length)) {
        case Pc::FileSystem::TailMove::Done: break;
        case Pc::FileSystem::TailMove::BeforeStart: err = DosWriteFault; break;
        case Pc::FileSystem::TailMove::ShortRead: err = DosReadFault; break;
        case Pc::FileSystem::TailMove::WriteFailed: err = WriteError(errno); break;
        case Pc::FileSystem::TailMove::ShortWrite: err = DosWriteShort; break;
        }
    }
    if (err != DosOk) {
        AbandonReplaceText(f);
        return err;
    }
    f.KeptLength = -1; // the old text is gone: nothing to go back to
    // The new text is in place. Should the file not be cut after it, the
    // Ctrl-Z copied with it ends it for every reader.
    if (Pc::Files().Truncate(f.Fd, length - 1) != 0) {
    }
    err = CommitText(f);
    Pc::Files().Close(f.Fd); // committed: what the close says changes nothing on the disk
    ResetFile(f);
    return err;
}

// Reads back all a new file holds.
int ReadBack(int fd, std::string &text) {
    switch (Pc::Files().ReadWhole(fd, text)) {
    case Pc::FileSystem::WholeRead::Done: return DosOk;
    case Pc::FileSystem::WholeRead::NoEnd: return DosWriteFault;
    case Pc::FileSystem::WholeRead::Failed: return ReadError(errno);
    case Pc::FileSystem::WholeRead::Short: break;
    }
    return DosReadFault;
}

// The new text of f, whose folder would not let it replace the target, put
// in the target's place by a rewrite in place (old: the target's status).
int RewriteInPlaceAndClose(TextFile &f, const struct stat &old) {
    std::string text, target = f.Target;
    int err = ReadBack(f.Fd, text);
    AbandonReplaceText(f);
    if (err != DosOk) return err;
    err = BeginInPlace(f, target, old);
    if (err == DosOk)
        err = WriteAll(f, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    if (err != DosOk) {
        AbandonReplaceText(f);
        return err;
    }
    return FinishInPlaceAndClose(f);
}

} // namespace

int FileHost::OpenSharedHostText(TextFile &f, const std::string &path) {
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    // Mostly no link is there: the open that refuses one finds the file (or
    // that nothing is there) in one call, and only a link is walked.
    int err = OpenHostRead(f, path, O_NOFOLLOW);
    if (err != DosAccessDenied || f.Fd >= 0) return err;
    struct stat st;
    if (Pc::Files().LinkStatus(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return err;
    std::string target;
    err = FollowOwnLinks(path, target);
    if (err != DosOk) return err;
    return OpenHostRead(f, target, O_NOFOLLOW);
}

int OpenSharedText(TextFile &f, const ShortStr &dosPath) {
    return OpenSharedHostText(f, HostPath(dosPath));
}

int BeginReplaceText(TextFile &f, const ShortStr &dosPath) {
    if (f.Fd >= 0) CloseText(f);
    ResetFile(f);
    std::string target;
    int err = FollowOwnLinks(HostPath(dosPath), target);
    if (err != DosOk) return err;
    struct stat old;
    Pc::FileSystem::Replacing found = Pc::Files().CheckReplaceable(target.c_str(), old);
    if (found == Pc::FileSystem::Replacing::Failed) return OpenError(errno, target);
    if (found == Pc::FileSystem::Replacing::ReadOnly) return DosAccessDenied;
    bool exists = found == Pc::FileSystem::Replacing::Replaceable;
    Pc::Files().RemoveLeftoversBeside(target);
    std::string temp;
    int fd = Pc::Files().CreateBeside(target, temp);
    if (fd < 0) {
        err = errno;
        if (exists && (err == EACCES || err == EPERM)) return BeginInPlace(f, target, old);
        return OpenError(err, temp, DosWriteFault);
    }
    if (exists) Pc::Files().TakeOwnerAndMode(fd, old);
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
    std::string target = f.Target;
    struct stat old;
    switch (Pc::Files().PutInPlace(f.Path.c_str(), target.c_str(), old)) {
    case Pc::FileSystem::Placing::Done:
        Pc::Files().Close(f.Fd); // committed and in place: the close changes nothing on the disk
        ResetFile(f);
        // The new file is in place and every reader sees it: a folder that
        // fails to reach the disk now does not make the save a failure.
        if (folder == FolderCommit::Now) CommitFolder(target);
        return DosOk;
    case Pc::FileSystem::Placing::RewriteInPlace:
        // In a sticky folder only a file's owner may replace it: another user
        // who may write it rewrites it in place instead, with the text written.
        return RewriteInPlaceAndClose(f, old);
    case Pc::FileSystem::Placing::Failed: break;
    }
    err = errno;
    AbandonReplaceText(f);
    return OpenError(err, target, DosWriteFault);
}

bool IsPlanted(const ShortStr &dosPath) {
    std::string path = HostPath(dosPath), target;
    switch (Pc::Files().FollowOwnLinks(path.c_str(), target)) {
    case Pc::FileSystem::LinkWalk::Found: break;
    case Pc::FileSystem::LinkWalk::NotOwn:
    case Pc::FileSystem::LinkWalk::TooLong:
    case Pc::FileSystem::LinkWalk::Loop: return true;
    case Pc::FileSystem::LinkWalk::Failed: return false;
    }
    struct stat st;
    if (Pc::Files().LinkStatus(target.c_str(), &st) != 0) return false; // nothing there
    return !S_ISREG(st.st_mode);
}

int RemovePlanted(const ShortStr &dosPath) {
    std::string path = HostPath(dosPath);
    struct stat st;
    if (Pc::Files().LinkStatus(path.c_str(), &st) != 0) return OpenError(errno, path);
    if (S_ISDIR(st.st_mode)) return DosAccessDenied;
    if (Pc::Files().Unlink(path.c_str()) != 0) return OpenError(errno, path, DosWriteFault);
    return DosOk;
}

void AbandonReplaceText(TextFile &f) {
    if (f.Replacing == TextFile::InPlace && f.Fd >= 0 && f.KeptLength >= 0) {
        // Back to the old text alone; should that fail, the Ctrl-Z still ends
        // the file before anything new.
        if (Pc::Files().Truncate(f.Fd, off_t(f.KeptLength)) != 0) {
        }
    }
    if (f.Fd >= 0) Pc::Files().Close(f.Fd);
    if (f.Replacing == TextFile::NewFile) Pc::Files().Unlink(f.Path.c_str());
    ResetFile(f);
}

namespace {

// Where the first Ctrl-Z of the rest of f is, when anything follows it: its
// offset, or -1. The rest is mostly in the buffer already: a read shorter
// than the buffer reached the end of the file, so nothing more is asked of
// the disk then (nothing read yet reads on).
int64_t CtrlZBeforeMore(TextFile &f, int &err) {
    for (;;) {
        for (int i = f.BufferPos; i < f.BufferLength; i++) {
            if (f.Buffer[i] != CtrlZ) continue;
            off_t end = Pc::Files().Seek(f.Fd, 0, SEEK_CUR);
            if (end < 0) {
                err = ReadError(errno);
                return -1;
            }
            int64_t at = int64_t(end) - f.BufferLength + i;
            if (i + 1 < f.BufferLength) return at;
            uint8_t next = 0;
            return Pc::Files().ReadAt(f.Fd, &next, 1, off_t(at + 1)) == 1 ? at : -1;
        }
        if (f.Eof || (f.BufferLength > 0 && f.BufferLength < int(sizeof f.Buffer))) return -1;
        f.BufferPos = f.BufferLength;
        ssize_t n = Pc::Files().Read(f.Fd, f.Buffer, sizeof f.Buffer);
        if (n < 0) {
            err = ReadError(errno);
            return -1;
        }
        f.BufferPos = 0;
        f.BufferLength = int(n);
        if (n == 0) {
            f.Eof = true;
            return -1;
        }
    }
}

} // namespace

int CutStoppedRewrite(TextFile &f) {
    if (f.Fd < 0) return DosFileNotOpen;
    if (f.Writing) return DosAccessDenied;
    int err = DosOk;
    int64_t at = CtrlZBeforeMore(f, err);
    if (at < 0) return err;
    // The file read, and no other: one that took its name since is left alone.
    struct stat read;
    if (Pc::Files().FileStatus(f.Fd, &read) != 0) return ReadError(errno);
    int fd = -1;
    struct stat now;
    switch (Pc::Files().OpenToRewrite(f.Path.c_str(), read, fd, now)) {
    case Pc::FileSystem::Opening::Opened: break;
    case Pc::FileSystem::Opening::Refused: return DosAccessDenied;
    case Pc::FileSystem::Opening::Failed: return NoFollowOpenError(errno, f.Path);
    }
    uint8_t found = 0;
    if (Pc::Files().ReadAt(fd, &found, 1, off_t(at)) != 1 || found != CtrlZ)
        err = DosReadFault;
    else if (Pc::Files().Truncate(fd, off_t(at)) != 0)
        err = WriteError(errno);
    else if (Pc::Files().Sync(fd) != 0 && errno != EINVAL && errno != EROFS)
        err = WriteError(errno); // cut, but perhaps not yet on the disk
    Pc::Files().Close(fd);
    return err;
}

} // namespace Platform::Dos
