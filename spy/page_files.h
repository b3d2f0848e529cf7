// The page's files, built into the spy from spy/page/ (spy/embed_page.cmake).
#pragma once
#include <cstddef>

namespace Spy {

struct PageFile {
    const char *Path; // "/index.html"
    const unsigned char *Data;
    size_t Size;
};

// Ends with an entry whose Path is nullptr.
extern const PageFile PageFiles[];

} // namespace Spy
