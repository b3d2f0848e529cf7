// Loading the host's shared modules (the sysop's terminal, the sound card)
// and the program's side of them: see host_modules.h.
#include "platform/host/host_modules.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_signals.h"
#include "platform/pc/halt.h"
#include <climits>
#include <dlfcn.h>
#include <map>
#include <unistd.h>

#ifndef BRIMLET_MODULE_DIR
#define BRIMLET_MODULE_DIR "../lib/brimlet"
#endif

namespace Platform::Host {

namespace {

const HostServices Services{
    Pc::ExitNotice,        Pc::WriteStopLine, Pc::StopLine,    ExitingOnSignal,
    IsLocalTerminalDevice, NoteCallerLine,    NoteCallerKnown, ChooseLocalTerminal,
};

// The folder of the running executable, "" when it cannot be read.
std::string ExecutableFolder() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    // readlink writes no terminating null, so the length comes from n.
    std::string p(path, size_t(n));
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "" : p.substr(0, slash);
}

struct NoKeyboard : Pc::KeyboardDevice {
    bool PollKey(Pc::KeyEvent &) override { return false; }
};

// Silent until the first tone; then the sound card's device, or silent for
// good when the module or the device is not there.
struct SoundCardSpeaker : Pc::SpeakerDevice {
    std::string Pcm;
    std::unique_ptr<Pc::SpeakerDevice> Card;
    // Set before the load is attempted, so a failure is reported once and later tones do not
    // search for the module again.
    bool Tried = false;

    explicit SoundCardSpeaker(const char *pcm) : Pcm(pcm) {}

    void SetTone(uint16_t hz, uint64_t atMs) override {
        // A tone of 0 Hz is silence and does not load the module.
        if (!Tried && hz != 0) Open();
        if (Card) Card->SetTone(hz, atMs);
    }
    void Finish(uint64_t atMs) override {
        if (Card) Card->Finish(atMs);
    }
    void Open() {
        Tried = true;
        std::string error;
        auto entry = reinterpret_cast<SoundModuleEntry>(
            LoadHostModule(SoundModuleFile, SoundModuleSymbol, error));
        const SoundModule *module = entry ? entry(&Services) : nullptr;
        if (!module) {
            ReportToSysop("brimlet: no sound: " + error);
            return;
        }
        // Card takes ownership; a null device leaves the speaker silent without a report from
        // here.
        Card.reset(module->Open(Pcm.c_str()));
    }
};

} // namespace

void *LoadHostModule(const char *file, const char *symbol, std::string &error) {
    // A module is loaded once per process and stays loaded, as the loader's
    // handles are the process's.
    static std::map<std::string, void *> loaded;
    auto known = loaded.find(file);
    if (known != loaded.end()) return known->second;
    std::string folder = ExecutableFolder();
    std::string tried, why;
    // With the default folder, a program in /opt/door/bin looks in /opt/door/bin, then in
    // /opt/door/bin/../lib/brimlet. Only an absent file moves the search on: one that is there but
    // does not load ends it with an error.
    for (const std::string &dir : {folder, folder + "/" + BRIMLET_MODULE_DIR}) {
        std::string path = dir + "/" + file;
        if (access(path.c_str(), F_OK) != 0) {
            tried += (tried.empty() ? "" : ", ") + path;
            continue;
        }
        // RTLD_NOW resolves every function here, so an unmet dependency fails the load instead of
        // a call in mid-session.
        void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        void *entry = handle ? dlsym(handle, symbol) : nullptr;
        if (!entry) {
            const char *e = dlerror();
            error = "the module " + path + " does not load: " + (e ? e : "no entry point");
            return nullptr;
        }
        // Only a success is remembered, by file name alone; after a failure the next call searches
        // again. The handle is never closed, so the entry stays valid.
        loaded[file] = entry;
        return entry;
    }
    error = std::string("the module ") + file + " is missing (looked for " + tried + ")";
    return nullptr;
}

void OpenLocalTerminal(Pc::Machine &m, int in, int out) {
    m.Display.reset();
    m.Keyboard = std::make_unique<NoKeyboard>();
    if (in < 0 || out < 0) return;
    std::string error;
    auto entry = reinterpret_cast<TerminalModuleEntry>(
        LoadHostModule(TerminalModuleFile, TerminalModuleSymbol, error));
    const TerminalModule *module = entry ? entry(&Services) : nullptr;
    if (!module) {
        close(in);
        if (out != in) close(out);
        Pc::WriteStopLine("brimlet: no local screen: " + error);
        return;
    }
    module->Open(m, in, out);
}

std::unique_ptr<Pc::SpeakerDevice> OpenSoundCardSpeaker(const char *pcmName) {
    return std::make_unique<SoundCardSpeaker>(pcmName);
}

} // namespace Platform::Host
