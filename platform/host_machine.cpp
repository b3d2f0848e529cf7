#include "platform/host_machine.h"
#include <signal.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include "platform/args.h"
#include "platform/halt.h"
#include "platform/host_signals.h"

namespace Platform {

namespace {
const char* const DefaultPorts[4] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};

std::string Env(const char* name, const char* fallback) {
    const char* v = getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

[[noreturn]] void BadSetting(const std::string& message) {
    RunExitHooks();
    fprintf(stderr, "brimlet: %s\n", message.c_str());
    _exit(2);
}

void FinishDevices() {
    Machine& m = CurrentMachine();
    // Inside a signal handler only the restoring is safe; the snapshot is as
    // fresh as the last flush.
    if (!ExitingOnSignal()) FlushDisplay();
    if (m.Speaker && m.Clock) m.Speaker->Finish(ProgramTimeMs());
    for (auto& port : m.Serial)
        if (port) port->Restore();
    if (m.Keyboard) m.Keyboard->Restore();
    if (m.Display) m.Display->Restore();
}
} // namespace

void StartHostMachine(int argc, const char* const* argv) {
    SetArguments(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    InstallHostSignals();
    Machine& m = CurrentMachine();
    m.TestMode = false;
    m.Clock = OpenHostClock();
    AddExitHook(FinishDevices);
    bool stdoutTaken = false;
    for (int i = 0; i < 4; i++) {
        std::string name = "BRIMLET_COM" + std::to_string(i + 1);
        bool explicitSetting = getenv(name.c_str()) != nullptr;
        std::string setting = Env(name.c_str(), DefaultPorts[i]);
        if (setting.rfind("stdio", 0) == 0) stdoutTaken = true;
        std::string error;
        m.Serial[i] = OpenHostSerial(i + 1, setting, error);
        // An unset port whose default device is missing is simply not attached;
        // a port the sysop named must open.
        if (!m.Serial[i] && explicitSetting) BadSetting(name + "=" + setting + ": " + error);
        // The BBS hangs up a caller's line with SIGHUP: carrier lost, not death.
        if (m.Serial[i] && explicitSetting) TreatHangupAsCarrierLoss();
    }
    std::string error;
    m.Speaker = OpenHostSpeaker(Env("BRIMLET_SPEAKER", "auto"), error);
    if (!m.Speaker) BadSetting("BRIMLET_SPEAKER=" + Env("BRIMLET_SPEAKER", "auto") + ": " + error);
    m.SnapshotPath = Env("BRIMLET_SNAPSHOT", "");
    OpenHostTerminal(m, stdoutTaken);
}

} // namespace Platform
