// Command-line arguments, numbered from 1 as on DOS.
#pragma once
#include "platform/dos/shortstr.h"

namespace Platform::Dos {

void SetArguments(int argc, const char *const *argv);
// Argument n (1-based); a missing argument is empty.
ShortStr Argument(int n);

} // namespace Platform::Dos
