#include "wall/wall_main.h"
#include "platform/halt.h"

// Placeholder: the driver is being written.
namespace WallMain {
void RunDoor() { Platform::Halt(0); }
} // namespace WallMain
