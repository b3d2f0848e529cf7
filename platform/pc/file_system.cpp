// The path rules the DOS layer and the host's file system share.
#include "platform/pc/file_system.h"

namespace Platform::Pc {

std::string FolderOf(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

} // namespace Platform::Pc
