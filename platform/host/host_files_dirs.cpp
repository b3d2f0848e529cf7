// The jobs of directory search: the listing of a folder, the removal of the
// names in it that start alike, and whether a name in it is a regular file,
// read through the folder calls.
#include "platform/pc/file_system.h"
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Platform::Pc {

int FileSystem::ListFolder(const char *path, std::vector<std::string> &names) {
    names.clear();
    DIR *d = OpenFolder(path);
    if (!d) return -1;
    while (dirent *e = ReadFolder(d))
        names.emplace_back(e->d_name);
    CloseFolder(d);
    return 0;
}

void FileSystem::RemoveNamesStarting(const std::string &folder, const std::string &start) {
    DIR *d = OpenFolder(folder.empty() ? "." : folder.c_str());
    if (!d) return;
    while (dirent *e = ReadFolder(d)) {
        if (std::string(e->d_name).rfind(start, 0) != 0) continue;
        std::string name = folder + e->d_name;
        struct stat st;
        if (LinkStatus(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) Unlink(name.c_str());
    }
    CloseFolder(d);
}

bool FileSystem::RegularFileIn(DIR *folder, const char *name, struct stat &st) {
    return StatusAt(dirfd(folder), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

} // namespace Platform::Pc
