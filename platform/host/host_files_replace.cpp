// The last step of a file rewritten in its own place: the new text, written
// after the old one, copied over the file's start.
#include "platform/pc/file_system.h"
#include <cerrno>
#include <string>
#include <unistd.h>

namespace Platform {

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

} // namespace Platform
