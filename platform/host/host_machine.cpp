#include "platform/host/host_machine.h"
#include "platform/dos/args.h"
#include "platform/host/host_signals.h"
#include "platform/pc/halt.h"
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace Platform {

namespace {
const char *const DefaultPorts[4] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"};

std::string Env(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

[[noreturn]] void BadSetting(const std::string &message) {
    CurrentMachine().Snapshot.reset(); // nothing was drawn, so nothing is written
    RunExitHooks();
    fprintf(stderr, "brimlet: %s\n", message.c_str());
    _exit(2);
}

// A port the sysop did not set is wired to its default device, but that
// device is opened only when the program first uses the port. A local
// session, or a node whose caller is on another port, never opens (or puts
// into raw mode) a serial line that may belong to another node of the BBS.
// A default device that does not open is simply not attached: no carrier.
struct DefaultPort : SerialDevice {
    int Port;
    std::string Path;
    std::unique_ptr<SerialDevice> Device;
    bool Tried = false;
    std::string Error; // why the device did not open
    DefaultPort(int port, std::string path) : Port(port), Path(std::move(path)) {}
    SerialDevice *Open() {
        if (!Tried) {
            Tried = true;
            Device = OpenHostSerial(Port, Path, Error);
        }
        return Device.get();
    }
    bool Attached(std::string &reason) override {
        if (Open()) return true;
        reason = Error + " (BRIMLET_COM" + std::to_string(Port) + " is not set)";
        return false;
    }
    bool DataReady() override { return Open() && Device->DataReady(); }
    uint8_t Receive() override { return Open() ? Device->Receive() : 0; }
    bool Send(uint8_t b) override { return Open() && Device->Send(b); }
    void Flush() override {
        if (Device) Device->Flush();
    }
    bool Carrier() override { return Open() && Device->Carrier(); }
    int InputFd() const override { return Device ? Device->InputFd() : -1; }
    bool HasWaitingInput() const override { return Device && Device->HasWaitingInput(); }
    int HeldInputDueMs() const override { return Device ? Device->HeldInputDueMs() : -1; }
    bool CarrierLossWakes() const override { return !Device || Device->CarrierLossWakes(); }
    void Restore() override {
        if (Device) Device->Restore();
    }
};

// A port the drop file wired to a descriptor that cannot serve.
struct UnwiredPort : SerialDevice {
    std::string Reason;
    explicit UnwiredPort(std::string reason) : Reason(std::move(reason)) {}
    bool DataReady() override { return false; }
    uint8_t Receive() override { return 0; }
    bool Send(uint8_t) override { return false; }
    bool Carrier() override { return false; }
    bool Attached(std::string &reason) override {
        reason = Reason;
        return false;
    }
};

// The drop file names the caller's descriptor; a port the sysop set keeps
// that setting.
bool WireDescriptor(int port, int fd, std::string &error) {
    std::string name = "BRIMLET_COM" + std::to_string(port);
    if (getenv(name.c_str())) return true;
    std::string setting = "fd:" + std::to_string(fd) + ",telnet";
    Machine &m = CurrentMachine();
    if (m.Serial[port - 1]) m.Serial[port - 1]->Restore();
    m.Serial[port - 1] = OpenHostSerial(port, setting, error);
    if (!m.Serial[port - 1]) {
        m.Serial[port - 1] = std::make_unique<UnwiredPort>(error + " (" + name + " is not set)");
        return false;
    }
    TreatHangupAsCarrierLoss();
    return true;
}

void FinishDevices() {
    Machine &m = CurrentMachine();
    // Inside a signal handler only the restoring is safe; the snapshot is as
    // fresh as the last flush.
    if (!ExitingOnSignal()) FlushDisplay();
    if (m.Speaker && m.Clock) m.Speaker->Finish(ProgramTimeMs());
    for (auto &port : m.Serial)
        if (port) port->Restore();
    if (m.Keyboard) m.Keyboard->Restore();
    if (m.Display) m.Display->Restore();
    if (m.Spy) m.Spy->Restore();
}
} // namespace

void StartHostMachine(int argc, const char *const *argv) {
    SetArguments(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    InstallHostSignals();
    Machine &m = CurrentMachine();
    m.TestMode = false;
    m.WireDescriptor = WireDescriptor;
    m.Clock = OpenHostClock();
    AddExitHook(FinishDevices);
    bool stdoutTaken = false;
    for (int i = 0; i < 4; i++) {
        std::string name = "BRIMLET_COM" + std::to_string(i + 1);
        if (!getenv(name.c_str())) {
            m.Serial[i] = std::make_unique<DefaultPort>(i + 1, DefaultPorts[i]);
            continue;
        }
        std::string setting = Env(name.c_str(), DefaultPorts[i]);
        if (setting.rfind("stdio", 0) == 0) stdoutTaken = true;
        // A port the sysop named must open, before anything is drawn.
        std::string error;
        m.Serial[i] = OpenHostSerial(i + 1, setting, error);
        if (!m.Serial[i]) BadSetting(name + "=" + setting + ": " + error);
        // The BBS hangs up a caller's line with SIGHUP: carrier lost, not death.
        TreatHangupAsCarrierLoss();
    }
    std::string error;
    m.Speaker = OpenHostSpeaker(Env("BRIMLET_SPEAKER", "auto"), error);
    if (!m.Speaker) BadSetting("BRIMLET_SPEAKER=" + Env("BRIMLET_SPEAKER", "auto") + ": " + error);
    if (std::string snapshot = Env("BRIMLET_SNAPSHOT", ""); !snapshot.empty())
        m.Snapshot = OpenHostSnapshot(snapshot);
    if (getenv("BRIMLET_SPY")) {
        m.Spy = OpenHostSpy(Env("BRIMLET_SPY", ""), error);
        if (!m.Spy) BadSetting("BRIMLET_SPY=" + Env("BRIMLET_SPY", "") + ": " + error);
    }
    std::string local = Env("BRIMLET_LOCAL", "auto");
    int in = -1, out = -1;
    if (!ChooseLocalTerminal(local, stdoutTaken, in, out, error) && !error.empty())
        BadSetting("BRIMLET_LOCAL=" + local + ": " + error);
    OpenHostTerminal(m, in, out);
}

} // namespace Platform
