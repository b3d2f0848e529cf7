// The check of a sysop's settings file, made on the file opened (not on its
// name), so a file swapped in between the look and the read is never read.
#include "platform/dos/sysop_file.h"
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string Refusal(const std::string &path, const char *what) {
    return "brimlet: " + path + " is not honoured: " + what +
           " (it must be a regular file owned by the door's user or root, writable by no one "
           "but its owner and group)";
}

} // namespace

int OpenSysopSettings(TextFile &f, const ShortStr &dosPath, std::string &why) {
    why.clear();
    std::string path = HostPath(dosPath);
    int err = OpenSharedText(f, dosPath);
    if (err == DosFileNotFound || err == DosPathNotFound) return err;
    if (err != DosOk) {
        struct stat st;
        bool link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        why = Refusal(path, link ? "it is a link another user made, or leads to no regular file"
                                 : "it is no regular file, or cannot be read");
        return DosAccessDenied;
    }
    struct stat st;
    if (fstat(f.Fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        CloseText(f);
        why = Refusal(path, "it is no regular file");
        return DosAccessDenied;
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        CloseText(f);
        char what[80];
        snprintf(what, sizeof what, "it is owned by user %u", unsigned(st.st_uid));
        why = Refusal(path, what);
        return DosAccessDenied;
    }
    if (st.st_mode & S_IWOTH) {
        CloseText(f);
        char what[80];
        snprintf(what, sizeof what, "any user may write it (mode %04o)",
                 unsigned(st.st_mode & 07777));
        why = Refusal(path, what);
        return DosAccessDenied;
    }
    return DosOk;
}

} // namespace Platform
