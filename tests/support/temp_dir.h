// A fresh directory under /tmp for one test, removed with everything in it
// (read-only parts included) when the test is done with it.
#pragma once
#include <string>

namespace TestSupport {

struct TempDir {
    std::string Path;
    explicit TempDir(const std::string &prefix = "brimlet");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    // The path of name inside the directory.
    std::string operator/(const std::string &name) const { return Path + "/" + name; }
    // Writes text as the file name (bytes as given).
    void Write(const std::string &name, const std::string &text) const;
    bool Has(const std::string &name) const;
    bool Empty() const;
};

} // namespace TestSupport
