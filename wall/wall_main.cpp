// The program-wide state of the wall: zeroed at start, strings empty, flags false.
#include "wall/wall_main.h"
#include "platform/dos/args.h"

namespace WallMain {

// The driver's and the entry dialog's state, at namespace scope as each module
// keeps its state; the wall file's load fills WallLines.
ShortStr DropLines[9];
ShortStr WallLines[41];
uint8_t MenuKey = 0;
bool EntryMade = false;
bool RedrawAfterEntry = false;
bool HistoryEmpty = false;
ShortStr EntryText;
ShortStr EntryAuthor;

ShortStr DropFolder() {
    return Platform::Dos::Argument(1);
}

ShortStr WallFilePath() {
    return Platform::Dos::Argument(2) + ShortStr("\\brimlet.his");
}

} // namespace WallMain
