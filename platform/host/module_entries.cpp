// The entry points of the two host modules; each module is built with the
// one its -DBRIMLET_TERMINAL_MODULE or -DBRIMLET_SOUND_MODULE names.
#include "platform/host/host_machine.h"
#include "platform/host/host_modules.h"
#include "platform/host/host_speaker.h"

namespace Platform::Host {
extern const HostServices *ModuleServices;
} // namespace Platform::Host

using namespace Platform::Pc;
using namespace Platform::Host;

#ifdef BRIMLET_TERMINAL_MODULE
extern "C" [[gnu::visibility("default")]] const TerminalModule *
BrimletTerminalModule(const HostServices *services) {
    static const TerminalModule module{
        [](Machine &m, int in, int out) { OpenHostTerminal(m, in, out); }};
    ModuleServices = services;
    return &module;
}
#endif

#ifdef BRIMLET_SOUND_MODULE
extern "C" [[gnu::visibility("default")]] const SoundModule *
BrimletSoundModule(const HostServices *services) {
    static const SoundModule module{
        [](const char *pcm) -> SpeakerDevice * { return OpenAlsaSpeaker(pcm).release(); }};
    ModuleServices = services;
    return &module;
}
#endif
