// Any music string: no crash, no undefined arithmetic (UBSan), every delay
// bounded by the 16-bit delay service, and the speaker off at the end.
#include "music/music_play.h"
#include "platform/testing/test_machine.h"
#include "wall/wall_main.h"
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Platform::Testing::TestMachine &t = Platform::Testing::StartTestMachine(0);
    // Settings persist between strings; start some runs from other settings.
    if (size > 0 && data[0] == '!') WallMain::ResetModules();
    Platform::Dos::ShortStr s(std::string_view(reinterpret_cast<const char *>(data), size));
    uint64_t before = t.Clock->Ms;
    MusicPlay::PlayMusic(s);
    // At most 255 notes or pauses, each under 65,536 ms in tone plus silence.
    if (t.Clock->Ms - before > 255ULL * 2 * 65535) abort();
    if (!t.Speaker->Events.empty() && t.Speaker->Events.back().Hz != 0) abort();
    if (MusicPlay::NoteLength < 1 || MusicPlay::NoteLength > 64) abort();
    if (MusicPlay::Tempo < 32 || MusicPlay::Tempo > 255) abort();
    if (MusicPlay::Octave < 0 || MusicPlay::Octave > 7) abort();
    return 0;
}
