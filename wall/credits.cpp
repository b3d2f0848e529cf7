// The closing credits: each letter flashes through a short run of colours
// before it settles in the colour of its last step.
#include "door/door_io.h"
#include "platform/pc/clock.h"
#include "wall/wall_main.h"

namespace WallMain {

void AnimateText(const ShortStr &text, uint8_t colOffset, uint8_t row, uint8_t steps, uint8_t delay,
                 uint8_t c1, uint8_t c2, uint8_t c3, uint8_t c4, uint8_t c5, uint8_t c6, uint8_t c7,
                 uint8_t c8, uint8_t c9) {
    const uint8_t colours[10] = {0, c1, c2, c3, c4, c5, c6, c7, c8, c9};
    for (int i = 1; i <= text.Length; i++) {
        ShortStr letter;
        letter.Append(text.At(i));
        for (int k = 1; k <= steps; k++) {
            // From step 10 on the letter is drawn again in colour 9, with no
            // new colour sequence.
            if (k <= 9) DoorIO::SetColour(colours[k], 0);
            DoorIO::GotoRowCol(row, colOffset + i);
            DoorIO::Print(letter);
            Platform::Pc::Delay(delay);
        }
    }
}

} // namespace WallMain
