// The local keyboard, as a DOS program sees it.
#pragma once
#include <cstdint>

namespace Platform {

// True when a key is waiting; the key stays in the buffer. When nothing is
// waiting this flushes the display and may wait about a millisecond on the
// input descriptors, so a polling loop does not spin the CPU.
bool KeyPressed();
// Takes one byte, waiting for a key if none is there. A key with an extended
// code yields 0 on one call and its scan code on the next.
uint8_t ReadKey();

// A new machine: no key is buffered, no half-read extended key, and the next
// key test counts as the first one after a delay.
void ResetKeyboardBuffer();

} // namespace Platform
