// MusicPlay: plays music strings in the PLAY notation on the PC speaker.
#pragma once
#include "platform/dos/shortstr.h"
#include <cstdint>

namespace MusicPlay {

extern int16_t NoteLength;   // 4; kept in 1-64
extern int16_t Tempo;        // 120; kept in 32-255
extern int16_t Octave;       // 3; kept in 0-7
extern uint8_t Articulation; // 7; 6 staccato, 7 normal, 8 legato

using KeyHook = void (*)(bool &stop);
void DefaultKeyHook(bool &stop);
extern KeyHook MusicKeyHook;

extern const uint16_t NaturalFreq[57]; // index 1-56
extern const uint16_t SharpFreq[57];   // index 1-56

void PlayMusic(const Platform::Dos::ShortStr &music);

} // namespace MusicPlay
