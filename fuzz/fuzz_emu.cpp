// Any byte stream into the emulator: no crash, no access outside its record,
// nothing drawn outside the text window (rows 1-24), the status bar row and the
// rest of video memory untouched, the cursor always inside the window. The
// same stream fed again as blocks through EmuWrite (cut where the input's
// first byte says) must leave the same memory, cursor and emulator record as
// EmuChar on each byte.
#include "emu/ansi_emu.h"
#include "platform/pc/console.h"
#include "platform/pc/memory.h"
#include "platform/testing/test_machine.h"
#include "screen/screen_io.h"
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void StartScreen() {
    Platform::Testing::StartTestMachine(0);
    ScreenIO::DetectDisplay();
    AnsiEmu::EmuReset();
    // Row 25 and the memory after page 0 hold a pattern that must survive.
    for (uint16_t off = 24 * 160; off < 0x8000; off++)
        Platform::Pc::WriteMemoryByte(Platform::Pc::ColourTextSegment, off, uint8_t(off * 7 + 1));
    Platform::Pc::SetTextWindow(1, 1, 80, 24);
}

struct Seen {
    std::vector<uint8_t> Video;
    uint8_t Col, Row, Attr;
    AnsiEmu::EmuState Emu;
};

Seen Look() {
    Seen s;
    s.Video.resize(0x8000);
    Platform::Pc::ReadMemory(Platform::Pc::ColourTextSegment, 0, s.Video.data(), s.Video.size());
    s.Col = Platform::Pc::CursorCol();
    s.Row = Platform::Pc::CursorRow();
    s.Attr = Platform::Pc::CurrentAttr;
    s.Emu = AnsiEmu::Emu;
    return s;
}

bool SameRecord(const AnsiEmu::EmuState &a, const AnsiEmu::EmuState &b) {
    return a.State == b.State && a.EmuAttr == b.EmuAttr &&
           std::memcmp(a.Params, b.Params, sizeof a.Params) == 0 && a.ParamCount == b.ParamCount &&
           a.SavedCol == b.SavedCol && a.SavedRow == b.SavedRow && a.InsertMode == b.InsertMode &&
           a.AvtKind == b.AvtKind && a.AvtLeft == b.AvtLeft &&
           a.PatternRepeats == b.PatternRepeats && a.MusicBuf.Str() == b.MusicBuf.Str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    StartScreen();
    for (size_t i = 0; i < size; i++) {
        AnsiEmu::EmuChar(data[i]);
        if (Platform::Pc::CursorCol() < 1 || Platform::Pc::CursorCol() > 80 ||
            Platform::Pc::CursorRow() < 1 || Platform::Pc::CursorRow() > 24)
            abort();
    }
    for (uint16_t off = 24 * 160; off < 0x8000; off++)
        if (Platform::Pc::ReadMemoryByte(Platform::Pc::ColourTextSegment, off) !=
            uint8_t(off * 7 + 1))
            abort();
    if (AnsiEmu::Emu.MusicBuf.Length > 121) abort();
    Seen byByte = Look();

    // Blocks of 1 to 64 bytes, their lengths drawn from the stream itself.
    StartScreen();
    unsigned cut = size ? data[0] : 0;
    for (size_t i = 0; i < size;) {
        cut = cut * 37 + 11;
        size_t n = std::min<size_t>(1 + (cut >> 3) % 64, size - i);
        AnsiEmu::EmuWrite(data + i, n);
        i += n;
    }
    Seen blocks = Look();
    if (blocks.Video != byByte.Video || blocks.Col != byByte.Col || blocks.Row != byByte.Row ||
        blocks.Attr != byByte.Attr || !SameRecord(blocks.Emu, byByte.Emu))
        abort();
    return 0;
}
