/*
 * Builds candidate names from the target's path, the process id and fresh random bits, and lets an
 * exclusive open decide whether each is free, so there is no gap between checking a name and
 * taking it.
 */
#include "platform/dos/temp_file.h"
#include "platform/pc/file_system.h"
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace Platform {

std::string TempPrefix(const std::string &path) {
    return path + ".tmp.";
}

uint64_t UnpredictableBits() {
    uint64_t bits = 0;
    size_t got = 0;
    while (got < sizeof bits) {
        ssize_t n = getrandom(reinterpret_cast<char *>(&bits) + got, sizeof bits - got, 0);
        if (n > 0)
            got += size_t(n);
        else if (errno != EINTR)
            break;
    }
    if (got < sizeof bits) { // no random source at all: the clock's finest digits
        timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        bits ^= (uint64_t(t.tv_nsec) << 32) ^ uint64_t(t.tv_sec) ^ (uint64_t(getpid()) << 16);
    }
    return bits;
}

int CreateTempBeside(const std::string &target, std::string &temp, int &err, mode_t mode) {
    for (int attempt = 0; attempt < 100; attempt++) {
        uint32_t random = uint32_t(UnpredictableBits());
        char tail[32];
        // Even a 20-character process id, the dot, eight hex digits and the ending NUL take 30 of
        // the 32 bytes.
        snprintf(tail, sizeof tail, "%ld.%08x", long(getpid()), unsigned(random));
        temp = TempPrefix(target) + tail;
        int fd =
            Files().Open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        // Only a taken name is worth another draw; after 100 taken names err is EEXIST.
        if (errno != EEXIST) break;
    }
    err = errno;
    return -1;
}

} // namespace Platform
