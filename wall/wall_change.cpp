// The sysop's changes of the wall: entries known by their identity, taken
// off, edited or put back from the one backup the last change left.
#include "platform/dos/args.h"
#include "platform/dos/dosfile.h"
#include "wall/keeping.h"
#include "wall/wall_main.h"

namespace WallMain {

namespace {

bool SameEntry(const ShortStr (&lines)[41], int a, const ShortStr (&other)[41], int b) {
    return lines[2 * a - 1] == other[2 * b - 1] && lines[2 * a] == other[2 * b];
}

void Put(ShortStr (&lines)[41], int n, const ShortStr &author, const ShortStr &text) {
    lines[2 * n - 1] = author;
    lines[2 * n] = text;
}

} // namespace

bool EntryAbsent(const ShortStr (&lines)[41], int n) {
    return lines[2 * n - 1].Empty() && lines[2 * n].Empty();
}

// The scan also meets entry n itself, so Copies ends at 1 or more. With equal entries at 3, 7 and
// 12, entry 7 gets Copies 3 and Older 1.
EntryId IdentityOf(const ShortStr (&lines)[41], int n) {
    EntryId id;
    id.Author = lines[2 * n - 1];
    id.Text = lines[2 * n];
    id.Copies = 0;
    for (int k = 1; k <= WallEntryCount; k++) {
        if (!SameEntry(lines, k, lines, n)) continue;
        id.Copies++;
        if (k > n) id.Older++;
    }
    return id;
}

// Counts matches from the bottom up, because a save on top shifts numbers but not how many equals
// stand below. If the equals at 3, 7 and 12 move to 4, 8 and 13, Older 1 now finds 8.
int FindEntry(const ShortStr (&lines)[41], const EntryId &id) {
    int copies = 0, found = 0;
    for (int k = WallEntryCount; k >= 1; k--) {
        if (lines[2 * k - 1] != id.Author || lines[2 * k] != id.Text) continue;
        if (copies == id.Older) found = k;
        copies++;
    }
    // Needs the full count, so the loop can't stop at the first hit.
    return copies == id.Copies ? found : 0;
}

void RemoveEntry(ShortStr (&lines)[41], int n) {
    // Goes upward so each slot is read before it is overwritten; for n = 20 only the blanking
    // below runs.
    for (int k = n; k < WallEntryCount; k++)
        Put(lines, k, lines[2 * k + 1], lines[2 * k + 2]);
    Put(lines, WallEntryCount, ShortStr(), ShortStr());
}

void RestoredWall(const ShortStr (&current)[41], const ShortStr (&before)[41],
                  const ShortStr (&after)[41], ShortStr (&restored)[41]) {
    // Cleared first, so restored must not be the same array as any of the inputs.
    for (ShortStr &line : restored)
        line = ShortStr();
    // Entries are saved on top only, so those of current above its first
    // entry that the change left are the ones saved since.
    int saved = 0;
    for (int k = 1; k <= WallEntryCount; k++) {
        bool onAfter = false;
        for (int j = 1; j <= WallEntryCount && !onAfter; j++)
            onAfter = !EntryAbsent(after, j) && SameEntry(current, k, after, j);
        // An empty slot also ends the run, so an empty current wall gives back before unchanged.
        if (onAfter || EntryAbsent(current, k)) break;
        saved = k;
    }
    int n = 0;
    for (int k = 1; k <= saved; k++) {
        ++n;
        Put(restored, n, current[2 * k - 1], current[2 * k]);
    }
    // With 2 entries saved since, before's 1-18 land in 3-20 and its last two drop off.
    for (int k = 1; k <= WallEntryCount && n < WallEntryCount; k++) {
        ++n;
        Put(restored, n, before[2 * k - 1], before[2 * k]);
    }
}

ShortStr BackupFilePath() {
    return Platform::Dos::Argument(2) + ShortStr("\\brimlet.bak");
}

const char *const PendingBackupMark = "-- brimlet.bak: the change below is being made --";

int SavedOnTop(const ShortStr (&wall)[41], const ShortStr (&from)[41]) {
    for (int k = 0; k < WallEntryCount; k++) {
        bool fits = true;
        for (int j = 1; j + k <= WallEntryCount && fits; j++)
            fits = SameEntry(from, j, wall, j + k);
        if (fits) return k;
    }
    return WallEntryCount;
}

bool ReadBackup(const ShortStr (&current)[41], ShortStr (&before)[41], ShortStr (&after)[41]) {
    Platform::Dos::TextFile file;
    if (Platform::Dos::OpenSharedText(file, BackupFilePath()) != Platform::Dos::DosOk) {
        if (Platform::Dos::IsPlanted(BackupFilePath()))
            SayPlantedAtRead(BackupFilePath(), "no change is known to undo");
        return false;
    }
    file.Ends = Platform::Dos::LineEnds::Unix; // read as the wall is
    ShortStr mark, earlierBefore[41], earlierAfter[41];
    bool ok = true;
    for (int i = 1; i <= 161 && ok; i++) {
        ShortStr &line = i <= 40    ? before[i]
                         : i <= 80  ? after[i - 40]
                         : i == 81  ? mark
                         : i <= 121 ? earlierBefore[i - 81]
                                    : earlierAfter[i - 121];
        ok = Platform::Dos::ReadTextLine(file, line) == Platform::Dos::DosOk;
    }
    Platform::Dos::CloseText(file);
    if (!ok) return false;
    if (mark != ShortStr(PendingBackupMark)) return true;
    // Written for a change that a stop may have kept off the wall: it was
    // made when the wall is nearer to the wall after it (fewer entries saved
    // on top since) than to the wall before it.
    if (SavedOnTop(current, after) <= SavedOnTop(current, before)) return true;
    bool any = false;
    for (int i = 1; i <= 40; i++) {
        before[i] = earlierBefore[i];
        after[i] = earlierAfter[i];
        any = any || !before[i].Empty() || !after[i].Empty();
    }
    return any;
}

} // namespace WallMain
