#include "music/music_play.h"

// Placeholder: the module is being written.
namespace MusicPlay {}
