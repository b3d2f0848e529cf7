#include "door/door_io.h"

// Placeholder: the module is being written.
namespace DoorIO {}
