#include "platform/dos/temp_file.h"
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

int CreateTempBeside(const std::string &target, std::string &temp, int &err, mode_t mode) {
    for (int attempt = 0; attempt < 100; attempt++) {
        uint32_t random = 0;
        if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
            random = uint32_t(clock()) * 2654435761u + uint32_t(attempt);
        char tail[32];
        snprintf(tail, sizeof tail, "%ld.%08x", long(getpid()), unsigned(random));
        temp = TempPrefix(target) + tail;
        int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    err = errno;
    return -1;
}

} // namespace Platform
