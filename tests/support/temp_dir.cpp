/*
 * Gives a test its own folder and clears it away again. The constructor makes the folder and
 * stores its path, which the other methods build on; an empty Path means there is no folder, and
 * the destructor then does nothing.
 */
#include "tests/support/temp_dir.h"
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace TestSupport {

TempDir::TempDir(const std::string &prefix) {
    std::string name = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's inside name itself, so name holds the real path afterwards.
    if (mkdtemp(name.data())) Path = name;
    EXPECT_FALSE(Path.empty()) << "mkdtemp failed for " << name;
}

TempDir::~TempDir() {
    if (Path.empty()) return;
    namespace fs = std::filesystem;
    // The error_code forms keep filesystem errors from throwing out of the destructor.
    std::error_code ec;
    // A test may leave folders it made read-only: give them back first.
    for (auto it = fs::recursive_directory_iterator(Path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_directory(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    // The walk above visits only what lies inside Path, so the folder itself needs its own turn.
    fs::permissions(Path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(Path, ec);
}

void TempDir::Write(const std::string &name, const std::string &text) const {
    std::ofstream f(*this / name, std::ios::binary);
    f << text;
}

bool TempDir::Has(const std::string &name) const {
    return std::filesystem::exists(*this / name);
}

bool TempDir::Empty() const {
    return std::filesystem::is_empty(Path);
}

} // namespace TestSupport
