// Any byte stream into the emulator: no crash, no access outside its record,
// nothing drawn outside the text window (rows 1-24), the status bar row and the
// rest of video memory untouched, the cursor always inside the window.
#include "emu/ansi_emu.h"
#include "platform/pc/console.h"
#include "platform/pc/memory.h"
#include "platform/testing/test_machine.h"
#include "screen/screen_io.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Platform::StartTestMachine(0);
    ScreenIO::DetectDisplay();
    AnsiEmu::EmuReset();
    // Row 25 and the memory after page 0 hold a pattern that must survive.
    for (uint16_t off = 24 * 160; off < 0x8000; off++)
        Platform::WriteMemoryByte(Platform::ColourTextSegment, off, uint8_t(off * 7 + 1));
    Platform::SetTextWindow(1, 1, 80, 24);
    for (size_t i = 0; i < size; i++) {
        AnsiEmu::EmuChar(data[i]);
        if (Platform::CursorCol() < 1 || Platform::CursorCol() > 80 || Platform::CursorRow() < 1 ||
            Platform::CursorRow() > 24)
            abort();
    }
    for (uint16_t off = 24 * 160; off < 0x8000; off++)
        if (Platform::ReadMemoryByte(Platform::ColourTextSegment, off) != uint8_t(off * 7 + 1))
            abort();
    if (AnsiEmu::Emu.MusicBuf.Length > 121) abort();
    return 0;
}
