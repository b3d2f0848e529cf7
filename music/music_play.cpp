// MusicPlay: the PLAY-notation player. A string is played note by note on the
// speaker, synchronously; the settings (length, tempo, octave, articulation)
// stay from one string to the next.
#include "music/music_play.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/keyboard.h"
#include "platform/pc/speaker.h"
#include <cstdint>

namespace MusicPlay {

// The player's settings: a string's commands change them for the strings
// after it, so they live for the run, at namespace scope as module state.
int16_t NoteLength = 4;
int16_t Tempo = 120;
int16_t Octave = 3;
uint8_t Articulation = 7;

void DefaultKeyHook(bool &stop) {
    stop = false;
}
// The player's one replaceable procedure, module state like the settings.
KeyHook MusicKeyHook = DefaultKeyHook;

// Equal temperament, A4 = 440 Hz, whole hertz rounded half up. Entry k is the
// k-th white key from A0 (1 = A0, 2 = B0, 3 = C1, ..., 56 = G8); SharpFreq
// holds the pitch a semitone above each. Entry 0 is unused.
const uint16_t NaturalFreq[57] = {
    0,    28,   31,   33,   37,   41,   44,   49,   55,   62,   65,   73,   82,   87,   98,
    110,  123,  131,  147,  165,  175,  196,  220,  247,  262,  294,  330,  349,  392,  440,
    494,  523,  587,  659,  698,  784,  880,  988,  1047, 1175, 1319, 1397, 1568, 1760, 1976,
    2093, 2349, 2637, 2794, 3136, 3520, 3951, 4186, 4699, 5274, 5588, 6272};
const uint16_t SharpFreq[57] = {
    0,    29,   33,   35,   39,   44,   46,   52,   58,   65,   69,   78,   87,   92,   104,
    117,  131,  139,  156,  175,  185,  208,  233,  262,  277,  311,  349,  370,  415,  466,
    523,  554,  622,  698,  740,  831,  932,  1047, 1109, 1245, 1397, 1480, 1661, 1865, 2093,
    2217, 2489, 2794, 2960, 3322, 3729, 4186, 4435, 4978, 5588, 5920, 6645};

namespace {

// Octave 7 reaches two white keys past the tables: A8 and B8 (k = 57, 58).
// They play their own equal-tempered pitches, like every other note.
constexpr uint16_t TopNaturalFreq[2] = {7040, 7902}; // A8, B8
constexpr uint16_t TopSharpFreq[2] = {7459, 8372};   // A#8, C9

constexpr int32_t LongestDuration = INT32_MAX;
// Dots stop adding once the base is this large: every duration from such a
// base is already past LongestDuration, and the sum can never overflow.
constexpr int64_t LargestBase = int64_t(1) << 53;

// The per-string working state: a value of the call that plays the string,
// handed to each step, so nothing of one string is left for the next.
struct Player {
    Platform::Dos::ShortStr Music;
    int Pos = 1; // 1-based
    bool Stop = false;
    int16_t Length = 4;  // L of the current note or pause
    int64_t Base = 1000; // W of the current note or pause
};

// Whether there is a character at play.Pos.
bool HasChar(const Player &play) {
    return play.Pos >= 1 && play.Pos <= play.Music.Length;
}

bool IsDigit(uint8_t c) {
    return c >= '0' && c <= '9';
}

// Reads the digit run at play.Pos (none gives 0) in 16-bit arithmetic that
// wraps, taken as signed, and moves past it.
int16_t ParseNumber(Player &play) {
    uint16_t value = 0;
    while (HasChar(play) && IsDigit(play.Music.At(play.Pos))) {
        value = uint16_t(value * 10u + uint16_t(play.Music.At(play.Pos) - '0'));
        play.Pos++;
    }
    return int16_t(value);
}

// Each full stop adds half the base, rounded down.
void ApplyDots(Player &play) {
    while (HasChar(play) && play.Music.At(play.Pos) == '.') {
        if (play.Base < LargestBase) play.Base += play.Base / 2;
        play.Pos++;
    }
}

int32_t Saturate(int64_t ms) {
    return ms > LongestDuration ? LongestDuration : int32_t(ms);
}

// The delay service takes 16 bits: it is given the low 16 bits of a duration.
void DelayFor(int32_t ms) {
    Platform::Pc::Delay(uint16_t(uint32_t(ms) & 0xFFFFu));
}

uint16_t NoteFrequency(int k, bool sharp, bool flat) {
    if (flat) {
        k--;
        sharp = true;
    }
    if (k >= 1 && k <= 56) return sharp ? SharpFreq[k] : NaturalFreq[k];
    if (k == 57 || k == 58) return sharp ? TopSharpFreq[k - 57] : TopNaturalFreq[k - 57];
    return 0; // cannot be reached with Octave kept in 0-7
}

void PlayNote(Player &play, uint8_t letter) {
    static constexpr int Step[7] = {8, 9, 3, 4, 5, 6, 7}; // A..G
    int k = 7 * Octave + Step[letter - 'A'];
    play.Pos++;
    bool sharp = false, flat = false;
    if (HasChar(play)) {
        uint8_t c = play.Music.At(play.Pos);
        if (c == '#' || c == '+') {
            sharp = true;
            play.Pos++;
        } else if (c == '-') {
            flat = true;
            play.Pos++;
        }
    }
    if (HasChar(play) && IsDigit(play.Music.At(play.Pos))) play.Length = ParseNumber(play);
    // A length of 0 or below has no duration (0 would divide by zero, a
    // negative one would make a negative wait): the note takes NoteLength.
    if (play.Length < 1) play.Length = NoteLength;
    ApplyDots(play);

    double exact = double(play.Base) / double(Tempo) / double(play.Length) * 240.0;
    // Rounded halves away from zero (exact is never negative), by hand: the
    // maths library's round would be the one thing the door needs it for.
    int32_t total = LongestDuration;
    if (exact < double(LongestDuration)) {
        total = int32_t(exact);
        if (exact - double(total) >= 0.5 && total < LongestDuration) total++;
    }
    // Articulation eighths of the note sound, rounded half up (all values are
    // non-negative, so this is the same as rounding halves away from zero).
    int32_t tone = int32_t((int64_t(Articulation) * total + 4) / 8);
    int32_t silence = total - tone;

    Platform::Pc::StartTone(NoteFrequency(k, sharp, flat));
    DelayFor(tone);
    if (silence != 0) {
        Platform::Pc::StopTone();
        DelayFor(silence);
    }
    if (Platform::Pc::KeyPressed()) MusicKeyHook(play.Stop);
}

void PlayPause(Player &play) {
    Platform::Pc::StopTone();
    play.Pos++;
    int16_t length = ParseNumber(play);
    play.Length = (length < 1 || length > 64) ? NoteLength : length;
    ApplyDots(play);
    int64_t perBeat = play.Base / Tempo;
    int64_t beats = 240 / play.Length;
    DelayFor(Saturate(perBeat * beats));
}

void SetArticulation(Player &play) {
    play.Pos++;
    if (!HasChar(play)) return;
    switch (Platform::Dos::UpCase(play.Music.At(play.Pos))) {
    case 'S': Articulation = 6; break;
    case 'N': Articulation = 7; break;
    case 'L': Articulation = 8; break;
    default: break; // consumed, changes nothing
    }
    play.Pos++;
}

void SetNoteLength(Player &play) {
    play.Pos++;
    int16_t v = ParseNumber(play);
    NoteLength = (v < 1 || v > 64) ? 4 : v;
}

void SetOctave(Player &play) {
    play.Pos++;
    int16_t v = ParseNumber(play);
    // A digit run may wrap to a negative octave; it falls back like one above 7.
    Octave = (v < 0 || v > 7) ? 3 : v;
}

void SetTempo(Player &play) {
    play.Pos++;
    int16_t v = ParseNumber(play);
    Tempo = (v < 32 || v > 255) ? 120 : v;
}

} // namespace

void PlayMusic(const Platform::Dos::ShortStr &music) {
    Player play;
    play.Music = music;
    play.Stop = false;
    Platform::Pc::BreakCheck = false;
    if (!play.Music.Empty()) {
        play.Pos = 1;
        do {
            play.Length = NoteLength;
            play.Base = 1000;
            uint8_t c = Platform::Dos::UpCase(play.Music.At(play.Pos));
            if (c >= 'A' && c <= 'G')
                PlayNote(play, c);
            else if (c == 'L')
                SetNoteLength(play);
            else if (c == 'M')
                SetArticulation(play);
            else if (c == 'O')
                SetOctave(play);
            else if (c == 'P')
                PlayPause(play);
            else if (c == 'T')
                SetTempo(play);
            else
                play.Pos++;
        } while (HasChar(play) && !play.Stop);
    }
    Platform::Pc::StopTone();
}

} // namespace MusicPlay
