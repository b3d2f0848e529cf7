// Keeping the wall: the sysop's settings for it (brimlet.cfg in the wall
// folder), the bulletins written after every change, the guard against
// floods, and the changes the sysop's tool brimlet-wall makes.
#pragma once
#include "platform/dos/shortstr.h"

namespace WallMain {

using Platform::ShortStr;

// brimlet.cfg: "key = value" lines; # or ; starts a comment line. Without the
// file every setting is off and the door is as it always was.
//   bulletins    = the folder the bulletins are written into
//   most-entries = the most entries one name may hold among the 20 (0: any)
//   least-minutes = the least minutes between two saves of one name (0: any)
//   refused-words = a file of refused words or phrases, one a line
struct KeepingSettings {
    ShortStr BulletinFolder;
    int MostEntries = 0;
    int LeastMinutes = 0;
    ShortStr RefusedWordsFile;
};
extern KeepingSettings Keeping;

// The sysop's settings files of the wall folder (brimlet.cfg, brimlet.ftn and
// the refused-words file brimlet.cfg names) are each honoured only when
// Platform::OpenSysopSettings allows it; otherwise the program stops at once
// with one line saying why and exit code 2. Run before anything is drawn.
void CheckSettingsFiles();
// Reads brimlet.cfg into Keeping (stopping as above on a planted file).
void ReadKeepingSettings();

} // namespace WallMain
