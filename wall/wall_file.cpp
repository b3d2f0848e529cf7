// The wall file: 40 text lines, author and one-liner of entries 1-20, newest
// first. Read once at start (and once after a save), rewritten in full by a save.
#include "platform/dosfile.h"
#include "wall/wall_main.h"

namespace WallMain {

namespace {

constexpr int WallLineCount = 40;
const char *const SeedAuthor = "QORVANTHELIX";

void Check(int dosError, const char *action, const ShortStr &path) {
    if (dosError != Platform::DosOk) StopOnFileError(dosError, action, path);
}

} // namespace

void LoadWall() {
    ShortStr path = WallFilePath();
    Platform::TextFile file;
    if (Platform::OpenTextRead(file, path) != Platform::DosOk) {
        // No wall yet (or it cannot be read): start one holding the seed author.
        Check(Platform::CreateText(file, path), "creating", path);
        Check(Platform::WriteTextLine(file, ShortStr(SeedAuthor)), "writing", path);
        Check(Platform::CloseText(file), "closing", path);
        Check(Platform::OpenTextRead(file, path), "opening", path);
    }
    for (int i = 1; i <= WallLineCount; i++)
        Check(Platform::ReadTextLine(file, WallLines[i]), "reading", path);
    Check(Platform::CloseText(file), "closing", path);
}

void SaveWall(ShortStr author, ShortStr oneLiner) {
    ShortStr path = WallFilePath();
    Platform::TextFile file;
    Check(Platform::CreateText(file, path), "creating", path);
    Check(Platform::WriteTextLine(file, author), "writing", path);
    Check(Platform::WriteTextLine(file, oneLiner), "writing", path);
    // The old entries 1-19 follow; the old entry 20 drops off the wall.
    for (int i = 1; i <= WallLineCount - 2; i++)
        Check(Platform::WriteTextLine(file, WallLines[i]), "writing", path);
    Check(Platform::CloseText(file), "closing", path);
}

} // namespace WallMain
