// Pieces of the host serial lines that tests reach directly: the time limits
// (the byte filter between the program and the wire is in line_filter.h).
#pragma once
#include "platform/host/line_filter.h"
#include <cstdint>

namespace Platform::Host {

// A send to a caller who does not read gives up after this long (the BIOS
// send time-out); a tcp: connect at start after ConnectTimeoutMs.
constexpr int SendTimeoutMs = 1000;
constexpr int ConnectTimeoutMs = 10000;
// ,detect: a terminal that has not told its cursor position this long after
// the question is taken for code page 437.
constexpr int DetectTimeoutMs = 1500;

} // namespace Platform::Host
