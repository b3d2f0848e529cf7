#include "platform/dos/args.h"
#include <string>
#include <vector>

namespace Platform::Dos {

namespace {
// The command line: set once at start-up and read by any module, as DOS keeps
// a program's arguments for it.
std::vector<std::string> Args;
} // namespace

void SetArguments(int argc, const char *const *argv) {
    Args.clear();
    for (int i = 1; i < argc; i++)
        Args.emplace_back(argv[i]);
}

ShortStr Argument(int n) {
    if (n < 1 || n > int(Args.size())) return ShortStr();
    return ShortStr(Args[n - 1]);
}

} // namespace Platform::Dos
