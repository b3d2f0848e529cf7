// New files that take another file's place: made beside it under a name
// nobody else can have put there, never through a link.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Platform {

// The start of the names of the new files that replace path: path followed
// by ".tmp.".
std::string TempPrefix(const std::string &path);

// Creates a new file (O_EXCL, O_NOFOLLOW) beside target: TempPrefix, the
// process id and a random number. The name is never one someone else put
// there, so their file (or link, or folder) of any name can neither stop the
// save nor be written through. Returns the descriptor, open for reading and
// writing, and its name in temp; -1 and the errno in err when none can be made.
int CreateTempBeside(const std::string &target, std::string &temp, int &err, mode_t mode = 0666);

// 64 bits nobody can predict, from the host's random source: for names that
// must not be guessed.
uint64_t UnpredictableBits();

} // namespace Platform
