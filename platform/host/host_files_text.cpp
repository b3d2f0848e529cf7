// The jobs of text files: an open that takes regular files only and never
// waits, the rename that never replaces, and the commit of a folder.
#include "platform/pc/file_system.h"
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace Platform::Pc {

FileSystem::Opening FileSystem::OpenRegular(const char *path, int flags, mode_t mode, int &fd,
                                            struct stat *st) {
    fd = Open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return Opening::Failed;
    struct stat own;
    if (!st) st = &own;
    if (FileStatus(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        Close(fd);
        fd = -1;
        return Opening::Refused;
    }
    // O_NONBLOCK changes nothing in the reads of a regular file, so only a
    // descriptor that writes is put back to blocking.
    if ((flags & O_NONBLOCK) == 0 && (flags & O_ACCMODE) != O_RDONLY)
        SetFlags(fd, GetFlags(fd) & ~O_NONBLOCK);
    return Opening::Opened;
}

int FileSystem::RenameKeeping(const char *from, const char *to) {
    if (RenameNoReplace(from, to) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the no-replace rename: a second name, which
    // never replaces either, then the old name goes.
    if (Link(from, to) != 0) return -1;
    Unlink(from);
    return 0;
}

int FileSystem::SyncFolderOf(const std::string &path) {
    std::string dir = FolderOf(path);
    int fd = Open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int rc = Sync(fd);
    int err = errno;
    Close(fd);
    errno = err;
    return rc;
}

} // namespace Platform::Pc
