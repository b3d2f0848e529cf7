// The sysop's settings for keeping the wall, brimlet.cfg in the wall folder.
#include "platform/dos/args.h"
#include "platform/dos/sysop_file.h"
#include "platform/pc/halt.h"
#include "wall/keeping.h"
#include "wall/wall_main.h"

namespace WallMain {

KeepingSettings Keeping;

namespace {

constexpr int MaxSettingsBytes = 16 * 1024;
uint8_t SettingsBytes[MaxSettingsBytes];

ShortStr WallFolderFile(const char *name) {
    return Platform::Argument(2) + ShortStr("\\") + ShortStr(name);
}

// A settings file that must not be honoured ends the program before it does
// anything on the file's word.
[[noreturn]] void StopOnPlantedFile(const std::string &why) {
    Platform::SetStopLine(why);
    Platform::Halt(2);
}

// Reads a sysop's settings file whole; false when there is none.
bool ReadSettingsFile(const ShortStr &path, int &length) {
    length = 0;
    Platform::TextFile file;
    std::string why;
    int err = Platform::OpenSysopSettings(file, path, why);
    if (err == Platform::DosFileNotFound || err == Platform::DosPathNotFound) return false;
    if (err != Platform::DosOk) StopOnPlantedFile(why);
    err = Platform::ReadTextBytes(file, SettingsBytes, MaxSettingsBytes, length);
    Platform::CloseText(file);
    return err == Platform::DosOk;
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

void CheckOne(const ShortStr &path) {
    Platform::TextFile file;
    std::string why;
    int err = Platform::OpenSysopSettings(file, path, why);
    if (err == Platform::DosOk) Platform::CloseText(file);
    if (err == Platform::DosAccessDenied) StopOnPlantedFile(why);
}

} // namespace

void ReadKeepingSettings() {
    Keeping = KeepingSettings();
    int length = 0;
    if (!ReadSettingsFile(WallFolderFile("brimlet.cfg"), length)) return;
    int i = 0;
    while (i < length) {
        ShortStr line;
        while (i < length && SettingsBytes[i] != '\r' && SettingsBytes[i] != '\n')
            line.Append(SettingsBytes[i++]);
        while (i < length && (SettingsBytes[i] == '\r' || SettingsBytes[i] == '\n'))
            i++;
        line = Trimmed(line);
        if (line.Empty() || line.At(1) == '#' || line.At(1) == ';') continue;
        int eq = 0;
        for (int k = 1; k <= line.Length && !eq; k++)
            if (line.At(k) == '=') eq = k;
        if (!eq) continue;
        ShortStr key, value;
        for (int k = 1; k < eq; k++)
            key.Append(Platform::UpCase(line.At(k)));
        for (int k = eq + 1; k <= line.Length; k++)
            if (line.At(k) >= 32) value.Append(line.At(k));
        key = Trimmed(key);
        value = Trimmed(value);
        if (key == ShortStr("BULLETINS"))
            Keeping.BulletinFolder = value;
        else if (key == ShortStr("MOST-ENTRIES"))
            Keeping.MostEntries = NumberOf(value);
        else if (key == ShortStr("LEAST-MINUTES"))
            Keeping.LeastMinutes = NumberOf(value);
        else if (key == ShortStr("REFUSED-WORDS"))
            Keeping.RefusedWordsFile = value;
    }
    // A name without a folder is a file of the wall folder.
    bool hasFolder = false;
    for (int k = 1; k <= Keeping.RefusedWordsFile.Length; k++)
        if (Keeping.RefusedWordsFile.At(k) == '/' || Keeping.RefusedWordsFile.At(k) == '\\')
            hasFolder = true;
    if (!Keeping.RefusedWordsFile.Empty() && !hasFolder)
        Keeping.RefusedWordsFile =
            Platform::Argument(2) + ShortStr("\\") + Keeping.RefusedWordsFile;
}

void CheckSettingsFiles() {
    CheckOne(WallFolderFile("brimlet.ftn"));
    ReadKeepingSettings();
    if (!Keeping.RefusedWordsFile.Empty()) CheckOne(Keeping.RefusedWordsFile);
}

} // namespace WallMain
