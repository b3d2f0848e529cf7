// WallMain: the session driver, the wall file, the entry dialog and the credits.
#pragma once
#include <cstdint>
#include "platform/shortstr.h"

namespace WallMain {

using Platform::ShortStr;

extern ShortStr DropLines[9];  // 1-8
extern ShortStr WallLines[41]; // 1-40
extern const uint8_t BannerImage[4000];
extern uint8_t MenuKey;
extern bool EntryMade;
extern bool RedrawAfterEntry;
extern bool HistoryEmpty;
extern ShortStr EntryText;
extern ShortStr EntryAuthor;

// The whole program after the host machine is wired: start-ups, drop file,
// wall, banner, menu loop, credits. Ends through Platform::Halt.
[[noreturn]] void RunDoor();

void LoadWall();
void SaveWall(ShortStr author, ShortStr oneLiner);

void ShowWall();
void ShowAuthors();
void ClearAuthors();
void ClearPanel();
void ShowMenu();
void ShowFrame();
void ShowHistory();
void ShowFinalWall();

void EnterOneLiner();
void AnimateText(ShortStr text, uint8_t colOffset, uint8_t row, uint8_t steps, uint8_t delay,
                 uint8_t c1, uint8_t c2, uint8_t c3, uint8_t c4, uint8_t c5, uint8_t c6,
                 uint8_t c7, uint8_t c8, uint8_t c9);

} // namespace WallMain
