// WallMain: the session driver, the wall file, the entry dialog and the credits.
#pragma once
#include "platform/dos/shortstr.h"
#include <array>
#include <cstdint>

namespace WallMain {

using Platform::Dos::ShortStr;

extern ShortStr DropLines[9];  // 1-8
extern ShortStr WallLines[41]; // 1-40
// 80x25 text screen, character then attribute per cell, row 1 first.
extern const std::array<uint8_t, 4000> BannerImage;
constexpr int BannerCellsSent = 575; // rows 1-7 and columns 1-15 of row 8
extern uint8_t MenuKey;
extern bool EntryMade;
extern bool RedrawAfterEntry;
extern bool HistoryEmpty;
extern ShortStr EntryText;
extern ShortStr EntryAuthor;

// The whole program after the host machine is wired: start-ups, drop file,
// wall, banner, menu loop, credits. Ends through Platform::Pc::Halt.
[[noreturn]] void RunDoor();

// The start-ups in the program's order: the console layer (firmware, then
// console), the display, the emulator, the multitasker, the door console.
// Every module's state is first put back to its start (ResetModules).
void StartModules();
// Every module's state above the platform back to the value it has when the
// program starts: the emulator's record, the music settings, the wall's
// state. A state a module adds is reset here. (The platform's own state is
// reset by the machine that starts: a test machine resets it.)
void ResetModules();

// Argument 1: the drop file's folder, or the drop file itself. Argument 2
// followed by "\brimlet.his".
ShortStr DropFolder();
ShortStr WallFilePath();

// Reads the wall into WallLines, with echomail on after putting on it what
// other boards sent.
void LoadWall();
// Reads the wall into WallLines as it is on the disk, taking nothing from
// echomail: after a save, so the caller sees the entry just saved on top.
void ReadWall();
// Puts the entry on top of the wall as it is on the disk (with what other
// boards sent below it), under the wall's lock; the entries at the bottom
// drop off. With echomail on the entry is also sent to the other boards.
// False when the sysop's guard refused the entry (nothing saved; the reason
// in GuardNotice, wall/keeping.h).
bool SaveWall(const ShortStr &author, const ShortStr &oneLiner);
// A file operation failed: one line on the local console (never to the
// caller) naming the file and what failed, then exit with the DOS error number.
// action is a verb in -ing form, such as "creating" or "reading".
[[noreturn]] void StopOnFileError(int dosError, const char *action, const ShortStr &path);

void SendBanner();
void ShowWall();
void ShowAuthors();
void ClearAuthors();
void ClearPanel();
void ShowMenu();
void ShowFrame();
void ShowHistory();
void ShowFinalWall();

void EnterOneLiner();
void AnimateText(const ShortStr &text, uint8_t colOffset, uint8_t row, uint8_t steps, uint8_t delay,
                 uint8_t c1, uint8_t c2, uint8_t c3, uint8_t c4, uint8_t c5, uint8_t c6, uint8_t c7,
                 uint8_t c8, uint8_t c9);

} // namespace WallMain
