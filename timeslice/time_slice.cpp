#include "timeslice/time_slice.h"

// Placeholder: the module is being written.
namespace TimeSlice {}
