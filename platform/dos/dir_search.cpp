// Directory search (INT 21h functions 4Eh and 4Fh) and the name lists built
// on the file system's folder listing (ListFolder).
#include "platform/dos/dosfile.h"
#include "platform/dos/file_host.h"
#include "platform/pc/file_system.h"
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <utility>
#include <vector>

namespace Platform::Dos {

using namespace FileHost;

int FindNames(const ShortStr &dosFolder, bool (*matches)(const char *name), ShortStr *names,
              int max, int &count) {
    count = 0;
    std::string dir = HostPath(dosFolder);
    std::vector<std::string> all;
    if (ListFolderOnce(dir, all) != 0) return OpenError(errno, dir + "/");
    std::vector<std::string> found;
    for (std::string &name : all)
        if (matches(name.c_str())) found.push_back(std::move(name));
    std::sort(found.begin(), found.end());
    count = int(found.size());
    for (int i = 0; i < count && i < max; i++)
        names[i] = ShortStr(found[size_t(i)]);
    return DosOk;
}

int VisitNames(const ShortStr &dosFolder, void (*visit)(const char *name, void *context),
               void *context) {
    std::string dir = HostPath(dosFolder);
    std::vector<std::string> names;
    if (Pc::Files().ListFolder(dir.c_str(), names) != 0) return OpenError(errno, dir + "/");
    for (const std::string &name : names)
        if (name != "." && name != "..") visit(name.c_str(), context);
    return DosOk;
}

int FindFirstFile(FindRecord &f, const ShortStr &dosFolder, const ShortStr &pattern) {
    EndFind(f);
    std::string dir = HostPath(dosFolder);
    DIR *d = Pc::Files().OpenFolder(dir.c_str());
    if (!d) return OpenError(errno, dir + "/");
    f.Search = d;
    f.Pattern = pattern;
    return FindNextFile(f);
}

int FindNextFile(FindRecord &f) {
    DIR *d = static_cast<DIR *>(f.Search);
    if (!d) return DosNoMoreFiles;
    std::string pattern = f.Pattern.Str();
    while (dirent *e = Pc::Files().ReadFolder(d)) {
        if (e->d_name[0] == '.' || std::strlen(e->d_name) > 255) continue;
        if (fnmatch(pattern.c_str(), e->d_name, FNM_CASEFOLD) != 0) continue;
        struct stat st;
        if (!Pc::Files().RegularFileIn(d, e->d_name, st)) continue;
        f.Name = ShortStr(e->d_name);
        f.Size = st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(st.st_size);
        tm local;
        time_t when = st.st_mtime;
        localtime_r(&when, &local);
        f.Modified.Year = uint16_t(local.tm_year + 1900);
        f.Modified.Month = uint8_t(local.tm_mon + 1);
        f.Modified.Day = uint8_t(local.tm_mday);
        f.Modified.Hour = uint8_t(local.tm_hour);
        f.Modified.Minute = uint8_t(local.tm_min);
        f.Modified.Second = uint8_t(local.tm_sec);
        return DosOk;
    }
    EndFind(f);
    return DosNoMoreFiles;
}

void EndFind(FindRecord &f) {
    if (f.Search) Pc::Files().CloseFolder(static_cast<DIR *>(f.Search));
    f.Search = nullptr;
}

} // namespace Platform::Dos
