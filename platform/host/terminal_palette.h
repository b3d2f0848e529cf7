// The PC's 16 colours (0 black .. 15 white) as colours of a terminal's
// 256-colour palette: the PC's own shades, brown as brown, where a 16-colour
// terminal shows its own idea of each. The sysop's terminal draws with them
// (host_terminal.cpp); the tests that read what it drew compare with them.
#pragma once
#include <cstdint>

namespace Platform::Host {

constexpr uint8_t Palette256[16] = {16, 19, 34, 37, 124, 127, 130, 145,
                                    59, 63, 83, 87, 203, 207, 227, 231};

} // namespace Platform::Host
