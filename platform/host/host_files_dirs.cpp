// The listing of a folder: every name it holds, read through the folder calls.
#include "platform/pc/file_system.h"
#include <dirent.h>
#include <string>
#include <vector>

namespace Platform {

int FileSystem::ListFolder(const char *path, std::vector<std::string> &names) {
    names.clear();
    DIR *d = OpenFolder(path);
    if (!d) return -1;
    while (dirent *e = ReadFolder(d))
        names.emplace_back(e->d_name);
    CloseFolder(d);
    return 0;
}

} // namespace Platform
