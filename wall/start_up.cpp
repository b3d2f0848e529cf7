// The program's start-ups in their fixed order, and the reset that puts every
// module's state back to its start. The door runs them once; every test
// fixture that starts a session runs the same two, so a test begins like a
// fresh program whatever ran before it in the same process.
#include "door/door_io.h"
#include "emu/ansi_emu.h"
#include "music/music_play.h"
#include "platform/pc/console.h"
#include "platform/pc/firmware.h"
#include "screen/screen_io.h"
#include "timeslice/time_slice.h"
#include "wall/keeping.h"
#include "wall/wall_main.h"

namespace WallMain {

void ResetModules() {
    // The emulator's whole record; EmuReset then sets its start values.
    AnsiEmu::Emu = AnsiEmu::EmuState{};

    // Music settings persist from one music string to the next.
    MusicPlay::NoteLength = 4;
    MusicPlay::Tempo = 120;
    MusicPlay::Octave = 3;
    MusicPlay::Articulation = 7;
    MusicPlay::MusicKeyHook = MusicPlay::DefaultKeyHook;

    // The wall's state.
    for (ShortStr &line : DropLines)
        line = ShortStr();
    for (ShortStr &line : WallLines)
        line = ShortStr();
    MenuKey = 0;
    EntryMade = false;
    RedrawAfterEntry = false;
    HistoryEmpty = false;
    EntryText = ShortStr();
    EntryAuthor = ShortStr();
    Keeping = KeepingSettings();

    // The display class, the multitasker code and the door's session and
    // drop-file values are all set by their start-ups below.
}

void StartModules() {
    ResetModules();
    Platform::Pc::StartFirmware();
    Platform::Pc::StartConsole();
    ScreenIO::DetectDisplay();
    AnsiEmu::EmuReset();
    TimeSlice::DetectMultitasker();
    DoorIO::InitDoorIO();
}

} // namespace WallMain
