/*
 * Keeps copies of the command-line strings after the program name, so Argument(n) reads Args[n -
 * 1] once SetArguments has run.
 */
#include "platform/dos/args.h"
#include <string>
#include <vector>

namespace Platform {

namespace {
std::vector<std::string> Args;
}

void SetArguments(int argc, const char *const *argv) {
    Args.clear();
    for (int i = 1; i < argc; i++)
        Args.emplace_back(argv[i]);
}

ShortStr Argument(int n) {
    if (n < 1 || n > int(Args.size())) return ShortStr();
    return ShortStr(Args[n - 1]);
}

} // namespace Platform
