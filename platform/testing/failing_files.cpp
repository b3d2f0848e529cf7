/*
 * Wraps the file system in use so that a test can inject errors by rule. Calls ask Trips whether a
 * rule fires and otherwise go on to Real. Calls on a descriptor first turn it into a path through
 * OpenPaths, which Open fills and Close clears, and transfers pass through Tripped, which can
 * shorten them instead. Rules carry their own countdowns, so the order of calls decides which one
 * fails.
 */
#include "platform/testing/failing_files.h"
#include <cerrno>

namespace Platform::Testing {

// Real has to be set before this object is installed, since the calls that then arrive are
// forwarded through it.
FailingFiles::FailingFiles() : Real(Pc::UseFiles(nullptr)) {
    Pc::UseFiles(this);
}

FailingFiles::~FailingFiles() {
    // With nested instances the inner one holds the outer as its Real, so they must be destroyed
    // in reverse order of construction.
    Pc::UseFiles(Real);
}

void FailingFiles::Fail(FileCall call, int err, const std::string &pathPart, int skip, int times) {
    Rules.push_back(Rule{call, err, pathPart, skip, times});
}

// Rules are tried in the order they were added, and the first that fires ends the search, leaving
// later countdowns untouched. A rule still skipping lets the search go on, so one call can count
// down several rules. With skip 2 and times 1, calls one and two pass, the third fails and the
// fourth passes.
bool FailingFiles::Trips(FileCall call, const std::string &path) {
    for (Rule &r : Rules) {
        if (r.Call != call || r.Times < 0) continue;
        if (!r.PathPart.empty() && path.find(r.PathPart) == std::string::npos) continue;
        if (r.Skip > 0) {
            r.Skip--;
            continue;
        }
        // Times of 0 means without limit, so a spent rule is marked -1 instead.
        if (r.Times > 0 && --r.Times == 0) r.Times = -1; // used up
        FailedCalls++;
        errno = r.Err;
        return true;
    }
    return false;
}

std::string FailingFiles::PathOf(int fd) const {
    // An unknown descriptor gives an empty path, which only a rule with an empty PathPart matches.
    return fd >= 0 && size_t(fd) < OpenPaths.size() ? OpenPaths[size_t(fd)] : std::string();
}

int FailingFiles::Open(const char *path, int flags, mode_t mode) {
    // Tested before the real open, so a failing open neither creates nor truncates anything.
    if (Trips(FileCall::Open, path)) return -1;
    int fd = Real->Open(path, flags, mode);
    if (fd >= 0) {
        if (OpenPaths.size() <= size_t(fd)) OpenPaths.resize(size_t(fd) + 1);
        OpenPaths[size_t(fd)] = path;
    }
    return fd;
}

int FailingFiles::Close(int fd) {
    // Copied before the slot is cleared, because the rule is matched against the path afterwards.
    std::string path = PathOf(fd);
    if (fd >= 0 && size_t(fd) < OpenPaths.size()) OpenPaths[size_t(fd)].clear();
    if (Trips(FileCall::Close, path)) {
        int err = errno;
        Real->Close(fd); // a failed close still gives the descriptor back
        errno = err;
        return -1;
    }
    return Real->Close(fd);
}

// A rule of errno 0 makes a transfer short: half the bytes asked are moved.
size_t FailingFiles::Tripped(FileCall call, int fd, size_t count, bool &fails) {
    fails = Trips(call, PathOf(fd));
    // errno means something here only when a rule fired, hence the test of fails first. Asked for
    // 9 bytes, the transfer gets 4; asked for 1, it gets 0, which a reader sees as end of file.
    // Short transfers count in FailedCalls too.
    if (fails && errno == 0) {
        fails = false;
        return count / 2;
    }
    return count;
}

ssize_t FailingFiles::Read(int fd, void *data, size_t count) {
    bool fails;
    count = Tripped(FileCall::Read, fd, count, fails);
    return fails ? -1 : Real->Read(fd, data, count);
}

ssize_t FailingFiles::Write(int fd, const void *data, size_t count) {
    bool fails;
    count = Tripped(FileCall::Write, fd, count, fails);
    return fails ? -1 : Real->Write(fd, data, count);
}

ssize_t FailingFiles::ReadAt(int fd, void *data, size_t count, off_t at) {
    bool fails;
    count = Tripped(FileCall::ReadAt, fd, count, fails);
    return fails ? -1 : Real->ReadAt(fd, data, count, at);
}

ssize_t FailingFiles::WriteAt(int fd, const void *data, size_t count, off_t at) {
    bool fails;
    count = Tripped(FileCall::WriteAt, fd, count, fails);
    return fails ? -1 : Real->WriteAt(fd, data, count, at);
}

off_t FailingFiles::Seek(int fd, off_t offset, int whence) {
    return Trips(FileCall::Seek, PathOf(fd)) ? -1 : Real->Seek(fd, offset, whence);
}

int FailingFiles::Truncate(int fd, off_t length) {
    return Trips(FileCall::Truncate, PathOf(fd)) ? -1 : Real->Truncate(fd, length);
}

int FailingFiles::Sync(int fd) {
    return Trips(FileCall::Sync, PathOf(fd)) ? -1 : Real->Sync(fd);
}

int FailingFiles::Lock(int fd, int operation) {
    return Trips(FileCall::Lock, PathOf(fd)) ? -1 : Real->Lock(fd, operation);
}

int FailingFiles::FileStatus(int fd, struct stat *st) {
    return Trips(FileCall::FileStatus, PathOf(fd)) ? -1 : Real->FileStatus(fd, st);
}

int FailingFiles::Status(const char *path, struct stat *st) {
    return Trips(FileCall::Status, path) ? -1 : Real->Status(path, st);
}

int FailingFiles::LinkStatus(const char *path, struct stat *st) {
    return Trips(FileCall::LinkStatus, path) ? -1 : Real->LinkStatus(path, st);
}

int FailingFiles::Access(const char *path, int mode, bool effective) {
    return Trips(FileCall::Access, path) ? -1 : Real->Access(path, mode, effective);
}

int FailingFiles::Unlink(const char *path) {
    return Trips(FileCall::Unlink, path) ? -1 : Real->Unlink(path);
}

int FailingFiles::Rename(const char *from, const char *to) {
    return Trips(FileCall::Rename, to) ? -1 : Real->Rename(from, to);
}

int FailingFiles::RenameNoReplace(const char *from, const char *to) {
    return Trips(FileCall::RenameNoReplace, to) ? -1 : Real->RenameNoReplace(from, to);
}

int FailingFiles::Link(const char *from, const char *to) {
    return Trips(FileCall::Link, to) ? -1 : Real->Link(from, to);
}

DIR *FailingFiles::OpenFolder(const char *path) {
    return Trips(FileCall::OpenFolder, path) ? nullptr : Real->OpenFolder(path);
}

} // namespace Platform::Testing
