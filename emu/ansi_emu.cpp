#include "emu/ansi_emu.h"

// Placeholder: the module is being written.
namespace AnsiEmu {}
