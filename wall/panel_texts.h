// The fixed texts of the main screen, shared by the panel routines and the menu.
#pragma once
#include "platform/dos/shortstr.h"

namespace WallMain {

using Platform::Dos::ShortStr;

ShortStr Spaces(int n);
ShortStr Padded(int before, const char *text, int after); // spaces, text, spaces
ShortStr MenuLine1();                                     // 79 characters
ShortStr MenuLine2();                                     // 79
ShortStr ContinueLine();                                  // 76
ShortStr EmptyHistoryLine();                              // 76
ShortStr ShortRule();                                     // 17 line characters
ShortStr LongRule();                                      // 79
ShortStr HistoryRule();                                   // 76
// Rows 21-23: a blank line, the continue line, a blank line.
void ShowContinuePrompt();

} // namespace WallMain
