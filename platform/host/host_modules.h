// The sysop's terminal (ncurses) and the sound card (ALSA) live in shared
// modules installed beside the program, loaded the first time a session
// needs them: a headless door never loads the terminal library, a door that
// plays no tone never loads the sound library. A module gets the few host
// services it calls back (HostServices) and gives its opener.
#pragma once
#include "platform/pc/devices.h"
#include <string>

namespace Platform::Host {

// What a module may call in the program, as function pointers: the program
// exports no symbols of its own.
struct HostServices {
    const std::string &(*ExitNotice)();
    void (*WriteStopLine)(const std::string &line);
    const std::string &(*StopLine)();
    bool (*ExitingOnSignal)();
    bool (*IsLocalTerminalDevice)(int fd, int terminalFd);
    void (*NoteCallerLine)(int fd);
    void (*NoteCallerKnown)();
    bool (*ChooseLocalTerminal)(const std::string &setting, int &in, int &out, std::string &error);
};

// The entry points, extern "C", each module exporting its one.
struct TerminalModule {
    // OpenHostTerminal(m, in, out) of host_machine.h.
    void (*Open)(Pc::Machine &m, int in, int out);
};
struct SoundModule {
    // OpenAlsaSpeaker of host_speaker.h; the caller owns the device.
    Pc::SpeakerDevice *(*Open)(const char *pcmName);
};
using TerminalModuleEntry = const TerminalModule *(*)(const HostServices *services);
using SoundModuleEntry = const SoundModule *(*)(const HostServices *services);
constexpr const char *TerminalModuleFile = "brimlet-terminal.so";
constexpr const char *TerminalModuleSymbol = "BrimletTerminalModule";
constexpr const char *SoundModuleFile = "brimlet-sound.so";
constexpr const char *SoundModuleSymbol = "BrimletSoundModule";

// The module's entry point, the module loaded on the first call (and kept):
// looked for beside the executable, then in the folder the package installs
// modules to (relative to the executable's). nullptr with a one-line reason
// when it is missing or broken.
void *LoadHostModule(const char *file, const char *symbol, std::string &error);

// The program's side of the two modules.
// The sysop's terminal on in and out (headless when either is -1), through
// the terminal module; a missing module says so on the stop line and the
// door goes on headless, as on a terminal that cannot show the screen.
void OpenLocalTerminal(Pc::Machine &m, int in, int out);
// The sound card's speaker: silent until the first tone, which loads the
// sound module and opens the PCM device (silent if either fails; a missing
// module says so to the sysop once).
std::unique_ptr<Pc::SpeakerDevice> OpenSoundCardSpeaker(const char *pcmName);

} // namespace Platform::Host
