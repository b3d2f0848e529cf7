// The local keyboard, as a DOS program sees it.
#pragma once
#include <cstdint>

namespace Platform::Pc {

// True when a key is waiting; the key stays in the buffer. When nothing is
// waiting this may flush the display and wait for input (idle_wait.h), so a
// polling loop does not spin the CPU.
bool KeyPressed();
// Takes one byte, waiting for a key if none is there. A key with an extended
// code yields 0 on one call and its scan code on the next.
uint8_t ReadKey();

// A new machine: no key is buffered and no half-read extended key.
void ResetKeyboardBuffer();

} // namespace Platform::Pc
