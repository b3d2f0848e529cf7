// AnsiEmu: the local terminal emulator (ANSI, AVATAR, ANSI music) that paints
// the sysop's screen from the bytes the caller receives.
#pragma once
#include "platform/dos/shortstr.h"
#include <cstddef>
#include <cstdint>

namespace AnsiEmu {

enum EmuStateNo : uint16_t {
    Text = 0,
    Escape = 1,
    CsiParams = 2,
    RepeatChar = 5,
    RepeatCount = 6,
    AvtCommand = 7,
    AvtAttr = 8,
    AvtRow = 9,
    AvtCol = 10,
    AvtParams = 11,
    MusicStart = 12,
    Music = 13,
};

struct EmuState {
    uint16_t State;
    uint8_t EmuAttr;
    uint8_t Params[201]; // indices 1-200 are used
    uint8_t ParamCount;
    uint8_t SavedCol, SavedRow;
    bool InsertMode;
    uint16_t AvtKind;
    uint8_t AvtLeft;
    uint8_t PatternRepeats;
    Platform::Dos::ShortStr MusicBuf;
};

extern EmuState Emu;

void EmuReset();
void EmuChar(uint8_t b);
// A block of bytes, exactly as EmuChar on each in turn: runs of glyphs and
// CSI parameters are taken many bytes at a time.
void EmuWrite(const uint8_t *data, size_t size);
void EmuString(const Platform::Dos::ShortStr &s);

// The ANSI colour command for a PC foreground and background colour.
Platform::Dos::ShortStr BuildColourSequence(uint8_t fg, uint8_t bg);
Platform::Dos::ShortStr ColourDigit(uint8_t c);

} // namespace AnsiEmu
