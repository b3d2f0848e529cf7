// The sysop's settings for keeping the wall, brimlet.cfg in the wall folder.
#include "platform/dos/args.h"
#include "platform/dos/dosfile.h"
#include "platform/dos/sysop_file.h"
#include "platform/pc/halt.h"
#include "wall/keeping.h"
#include "wall/wall_main.h"
#include <vector>

namespace WallMain {

// The sysop's settings for the wall, read at start-up (and at each load)
// before anything is drawn and only read after: start-up state of the run,
// like the drop file's values.
KeepingSettings Keeping;

namespace {

constexpr int MaxSettings = 64;

ShortStr WallFolderFile(const char *name) {
    return Platform::Dos::Argument(2) + ShortStr("\\") + ShortStr(name);
}

int NumberOf(const ShortStr &value) {
    int n = 0;
    for (int i = 1; i <= value.Length; i++) {
        if (value.At(i) < '0' || value.At(i) > '9') return 0;
        n = n * 10 + (value.At(i) - '0');
        if (n > 100000) return 100000;
    }
    return n;
}

// A settings file that must not be honoured ends the program before it does
// anything on the file's word.
// It is read whole as its reader reads it, so a start that keeps its first
// looks (Platform::Dos::KeepFirstLooks) reads it only here.
void CheckOne(const ShortStr &path) {
    static uint8_t bytes[16 * 1024];
    int length = 0;
    Platform::Dos::ReadSysopFile(path, bytes, int(sizeof bytes), length);
}

} // namespace

void ReadKeepingSettings() {
    Keeping = KeepingSettings();
    std::vector<Platform::Dos::SysopSetting> settings; // as many as the file has
    if (Platform::Dos::ReadSysopSettings(WallFolderFile("brimlet.cfg"), settings, MaxSettings) !=
        Platform::Dos::DosOk)
        return;
    for (const Platform::Dos::SysopSetting &setting : settings) {
        const ShortStr &key = setting.Key, &value = setting.Value;
        if (key == ShortStr("BULLETINS"))
            Keeping.BulletinFolder = value;
        else if (key == ShortStr("MOST-ENTRIES"))
            Keeping.MostEntries = NumberOf(value);
        else if (key == ShortStr("LEAST-MINUTES"))
            Keeping.LeastMinutes = NumberOf(value);
        else if (key == ShortStr("REFUSED-WORDS"))
            Keeping.RefusedWordsFile = value;
    }
    // A bulletin folder named from no root is a folder of the wall folder,
    // wherever the door was started.
    const ShortStr &bulletins = Keeping.BulletinFolder;
    if (!bulletins.Empty() && bulletins.At(1) != '/' && bulletins.At(1) != '\\')
        Keeping.BulletinFolder = Platform::Dos::Argument(2) + ShortStr("\\") + bulletins;
    // A name without a folder is a file of the wall folder.
    bool hasFolder = false;
    for (int k = 1; k <= Keeping.RefusedWordsFile.Length; k++)
        if (Keeping.RefusedWordsFile.At(k) == '/' || Keeping.RefusedWordsFile.At(k) == '\\')
            hasFolder = true;
    if (!Keeping.RefusedWordsFile.Empty() && !hasFolder)
        Keeping.RefusedWordsFile =
            Platform::Dos::Argument(2) + ShortStr("\\") + Keeping.RefusedWordsFile;
}

void CheckSettingsFiles() {
    // A wall folder the door may not search stops here, named as the folder,
    // as the wall file's own failures stop (access denied): not as a refused
    // settings file the sysop never made.
    uint64_t stamp = 0;
    if (Platform::Dos::GetFileStamp(WallFolderFile("brimlet.his"), stamp) ==
        Platform::Dos::DosAccessDenied)
        StopOnFileError(Platform::Dos::DosAccessDenied, "searching", Platform::Dos::Argument(2));
    CheckOne(WallFolderFile("brimlet.ftn"));
    ReadKeepingSettings();
    if (!Keeping.RefusedWordsFile.Empty()) CheckOne(Keeping.RefusedWordsFile);
}

} // namespace WallMain
