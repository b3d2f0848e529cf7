#include "screen/screen_io.h"

// Placeholder: the module is being written.
namespace ScreenIO {}
