// The bulletins: the wall outside the door.
#include "wall/keeping.h"

namespace WallMain {

void WriteBulletins(const ShortStr (&lines)[41]) {
    (void)lines;
}

} // namespace WallMain
