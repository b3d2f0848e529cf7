// The jobs of shared replacement: the new text in a new file beside the old
// one, made under a name nobody else can have put there and given the old
// one's group and mode, then renamed over it; where the folder will not let
// the old file be replaced, the old file rewritten where it is, the new text
// first added after the old one and then copied over the file's start.
#include "platform/pc/file_system.h"
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Pc {

namespace {

// The start of the names of the new files that replace path.
std::string TempPrefix(const std::string &path) {
    return path + ".tmp.";
}

} // namespace

FileSystem::Replacing FileSystem::CheckReplaceable(const char *target, struct stat &old) {
    if (LinkStatus(target, &old) != 0)
        return errno == ENOENT ? Replacing::Missing : Replacing::Failed;
    if (!S_ISREG(old.st_mode) || (old.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
        Access(target, W_OK, true) != 0)
        return Replacing::ReadOnly;
    return Replacing::Replaceable;
}

int FileSystem::CreateBeside(const std::string &target, std::string &temp, mode_t mode) {
    for (int attempt = 0; attempt < 100; attempt++) {
        char tail[32];
        snprintf(tail, sizeof tail, "%ld.%08x", long(getpid()),
                 unsigned(uint32_t(UnpredictableBits())));
        temp = TempPrefix(target) + tail;
        int fd = Open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

void FileSystem::RemoveLeftoversBeside(const std::string &target) {
    std::string folder = FolderOf(target);
    RemoveNamesStarting(folder, TempPrefix(target).substr(folder.size()));
}

void FileSystem::TakeOwnerAndMode(int fd, const struct stat &old) {
    if (ChangeOwner(fd, geteuid() == 0 ? old.st_uid : uid_t(-1), old.st_gid) != 0) {
    }
    if (ChangeMode(fd, old.st_mode & 0777) != 0) {
    }
}

FileSystem::Placing FileSystem::PutInPlace(const char *temp, const char *target, struct stat &old) {
    if (Rename(temp, target) == 0) return Placing::Done;
    int err = errno;
    if ((err == EPERM || err == EACCES) && LinkStatus(target, &old) == 0)
        return Placing::RewriteInPlace;
    errno = err;
    return Placing::Failed;
}

FileSystem::Opening FileSystem::OpenToRewrite(const char *target, const struct stat &old, int &fd,
                                              struct stat &now) {
    Opening opened = OpenRegular(target, O_RDWR | O_NOFOLLOW, 0, fd, &now);
    if (opened != Opening::Opened) return opened;
    if (now.st_ino != old.st_ino || now.st_dev != old.st_dev) {
        Close(fd);
        fd = -1;
        return Opening::Refused;
    }
    return Opening::Opened;
}

FileSystem::WholeRead FileSystem::ReadWhole(int fd, std::string &text) {
    off_t end = Seek(fd, 0, SEEK_END);
    if (end < 0) return WholeRead::NoEnd;
    text.assign(size_t(end), '\0');
    ssize_t got = ReadAt(fd, text.data(), text.size(), 0);
    if (got < 0) return WholeRead::Failed;
    return size_t(got) == text.size() ? WholeRead::Done : WholeRead::Short;
}

FileSystem::TailMove FileSystem::MoveTailToStart(int fd, off_t from, off_t &length) {
    length = 0;
    off_t end = Seek(fd, 0, SEEK_CUR);
    if (end < from) return TailMove::BeforeStart;
    std::string text(size_t(end - from), '\0');
    ssize_t got = ReadAt(fd, text.data(), text.size(), from);
    if (got < 0 || size_t(got) != text.size()) return TailMove::ShortRead;
    // One write over blocks the file already has: nothing new to allocate.
    ssize_t put = WriteAt(fd, text.data(), text.size(), 0);
    if (put < 0) return TailMove::WriteFailed;
    if (size_t(put) != text.size()) return TailMove::ShortWrite;
    length = off_t(text.size());
    return TailMove::Done;
}

} // namespace Platform::Pc
