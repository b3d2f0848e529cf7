// The walk along the links in a name's place, each followed only when this
// program's user or root made it, so a link another user put there cannot
// send a save to a file of theirs choosing.
#include "platform/pc/file_system.h"
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform::Pc {

namespace {

constexpr int MostLinks = 40; // as many as the kernel follows in one path

} // namespace

FileSystem::LinkWalk FileSystem::FollowOwnLinks(const char *start, std::string &target) {
    std::string path = start;
    for (int hop = 0; hop < MostLinks; hop++) {
        target = path;
        struct stat st;
        if (LinkStatus(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return LinkWalk::Found; // not a link, or nothing there: the open says which
        if (st.st_uid != geteuid() && st.st_uid != 0) return LinkWalk::NotOwn;
        char to[PATH_MAX];
        ssize_t n = ReadLink(path.c_str(), to, sizeof to);
        if (n < 0) return LinkWalk::Failed;
        if (size_t(n) >= sizeof to) return LinkWalk::TooLong;
        std::string link(to, size_t(n));
        path = link[0] == '/' ? link : FolderOf(path) + link;
    }
    target = path;
    return LinkWalk::Loop;
}

} // namespace Platform::Pc
