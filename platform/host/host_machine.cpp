// The PC wired to the host from the settings: BRIMLET_COM1..4 (or --com1..4 on
// the command line), BRIMLET_LOCAL, BRIMLET_SNAPSHOT, BRIMLET_SPY,
// BRIMLET_SPEAKER, BRIMLET_LOG.
//
// Which line is the caller's is settled once the drop file is read
// (WireCaller), by what is there rather than what the drop file claims, in
// this order:
//   1. the port's own setting (--comN, else BRIMLET_COMN);
//   2. stdin and stdout, when stdin is a terminal whose session the door
//      leads: the pty a BBS made for the door and pumps to the caller (a
//      socket the drop file names is then the BBS's own business);
//   3. a DOOR32.SYS handle that is an open socket of this process: telnet,
//      unless it is a relay of the BBS's (its other end held by a process
//      that started the door), which has taken the telnet layer off;
//   4. stdin and stdout, when both are a terminal, a socket or a pipe (the
//      BBS has taken the telnet layer off);
//   5. /dev/ttyS<N-1> for COM1-COM4, only when it is a real serial port, not
//      the system console and not held by another door;
// otherwise the door stops with one line and exit code 2. A DOOR32.SYS comm
// type 0 ("local", which Linux BBSes write for callers too) gives way, as
// COM1, to a COM1 setting or to what steps 2 and 3 find. Only then is the
// sysop's screen chosen, on a terminal that is certainly not the caller's.
#include "platform/host/host_machine.h"
#include "platform/dos/args.h"
#include "platform/host/host_modules.h"
#include "platform/host/host_signals.h"
#include "platform/pc/halt.h"
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace Platform::Host {

namespace {
constexpr int SetPorts = 4; // COM1-COM4 have settings and default devices

// What the host's start takes from the command line and the environment and
// keeps for the wiring of the caller's line, once the drop file is read
// (WireCaller): one value, for the one machine this process runs.
struct HostSettings {
    // --comN=VALUE from the command line; it wins over BRIMLET_COMN.
    std::string LineOption[SetPorts];
    bool HaveLineOption[SetPorts] = {};
    bool StdioSet = false; // a port's setting has taken stdin and stdout
    // The local screen's terminal when BRIMLET_LOCAL names one: opened and
    // claimed at start, taken into use once the caller's line is known.
    int LocalIn = -1, LocalOut = -1;
    std::string LocalSetting = "auto";
};
HostSettings Host;

std::string Env(const char *name, const char *fallback) {
    const char *v = getenv(name);
    return v ? std::string(v) : std::string(fallback);
}

std::string SettingName(int port) {
    return Host.HaveLineOption[port - 1] ? "--com" + std::to_string(port)
                                         : "BRIMLET_COM" + std::to_string(port);
}

// The port's setting, when the sysop gave one.
bool PortSetting(int port, std::string &setting) {
    if (port < 1 || port > SetPorts) return false;
    if (Host.HaveLineOption[port - 1]) {
        setting = Host.LineOption[port - 1];
        return true;
    }
    std::string name = "BRIMLET_COM" + std::to_string(port);
    const char *v = getenv(name.c_str());
    if (!v) return false;
    setting = v;
    return true;
}

[[noreturn]] void BadSetting(const std::string &message) {
    Pc::CurrentMachine().Snapshot.reset(); // nothing was drawn, so nothing is written
    Pc::RunExitHooks();
    Pc::WriteStopLine("brimlet: " + message);
    _exit(2);
}

void NoteLineOf(Pc::SerialDevice &device) {
    int in = -1, out = -1;
    const struct stat *inStatus = nullptr;
    if (HostLineFds(device, in, out, &inStatus)) {
        if (inStatus)
            NoteCallerLineOf(in, *inStatus);
        else
            NoteCallerLine(in);
        if (out != in) NoteCallerLine(out);
    }
}

bool Wire(int port, const std::string &setting, std::string &reason) {
    Pc::Machine &m = Pc::CurrentMachine();
    m.Serial[port - 1] = OpenHostSerial(port, setting, reason);
    if (!m.Serial[port - 1]) return false;
    NoteLineOf(*m.Serial[port - 1]);
    // The BBS hangs up a caller's line with SIGHUP: carrier lost, not death.
    TreatHangupAsCarrierLoss();
    return true;
}

// The socket a DOOR32.SYS names: the caller's own connection speaks telnet;
// a relay of the BBS's has taken the telnet layer off already.
std::string SocketSetting(int descriptor) {
    std::string setting = "fd:" + std::to_string(descriptor);
    return IsBbsRelay(descriptor) ? setting : setting + ",telnet";
}

// A terminal on stdin whose session the door leads is the pty the BBS made
// for this door and pumps to the caller; never when a setting took stdin.
bool BbsPtyOnStdin() {
    return !Host.StdioSet && LeadsSessionOn(STDIN_FILENO) && IsLiveStream(STDOUT_FILENO);
}

bool WireCallerPort(int port, int descriptor, std::string &reason) {
    Pc::Machine &m = Pc::CurrentMachine();
    if (port < 1 || port > Pc::MaxSerialPorts) {
        reason = "only COM1 to COM99 exist";
        return false;
    }
    std::string setting;
    if (PortSetting(port, setting)) return true; // opened at start
    if (BbsPtyOnStdin()) return Wire(port, "stdio", reason);
    if (descriptor > 0 && IsOpenSocket(descriptor))
        return Wire(port, SocketSetting(descriptor), reason);
    if (!Host.StdioSet && IsLiveStream(STDIN_FILENO) && IsLiveStream(STDOUT_FILENO))
        return Wire(port, "stdio", reason);
    std::string why = descriptor >= 0
                          ? "descriptor " + std::to_string(descriptor) + " is not an open socket, "
                          : std::string();
    why += Host.StdioSet ? "stdin and stdout are another port's line"
                         : "stdin and stdout are not a terminal, socket or pipe";
    if (port > SetPorts) {
        reason = why + ", and only COM1 to COM4 have settings";
        return false;
    }
    std::string path = "/dev/ttyS" + std::to_string(port - 1);
    std::string unusable;
    if (!UsableDefaultDevice(path, unusable)) {
        reason = why + ", and " + unusable + " (" + SettingName(port) + " is not set)";
        return false;
    }
    m.Serial[port - 1] = OpenHostSerial(port, path, reason, true);
    if (!m.Serial[port - 1]) {
        reason += " (" + SettingName(port) + " is not set)";
        return false;
    }
    NoteLineOf(*m.Serial[port - 1]);
    TreatHangupAsCarrierLoss();
    return true;
}

// A local claim that is not firm gives way to a caller who is there: COM1's
// setting, the BBS's pty on stdin, or the socket the drop file names.
bool CallerThereAfterAll(const Pc::CallerClaim &claim) {
    std::string setting;
    return PortSetting(1, setting) || BbsPtyOnStdin() ||
           (claim.Descriptor > 0 && IsOpenSocket(claim.Descriptor));
}

bool WireCaller(Pc::CallerClaim &claim, std::string &reason) {
    if (claim.Local && !claim.LocalFirm && CallerThereAfterAll(claim)) {
        claim.Local = false;
        claim.Port = 1;
    }
    bool local = claim.Local;
    int port = claim.Port;
    // A port text that is no number leaves the port without a line, as a
    // BIOS port that is not there: the session ends at its first watchdog
    // pass. Whether stdin and stdout carry a caller stays in doubt.
    bool noPort = !local && port == 0;
    if (!local && !noPort && !WireCallerPort(port, claim.Descriptor, reason)) {
        NoteCallerKnown();
        return false;
    }
    if (!noPort) NoteCallerKnown();
    Pc::Machine &m = Pc::CurrentMachine();
    int in = Host.LocalIn, out = Host.LocalOut;
    Host.LocalIn = Host.LocalOut = -1;
    std::string error;
    if (in >= 0) {
        // The sysop named the terminal: it must not be the caller's.
        if (CarriesCaller(in) || CarriesCaller(out)) {
            close(in);
            close(out);
            reason = "BRIMLET_LOCAL=" + Host.LocalSetting + " is the caller's line";
            return false;
        }
    } else if (!ChooseLocalTerminal(Host.LocalSetting, in, out, error)) {
        in = out = -1;
    }
    OpenLocalTerminal(m, in, out);
    return true;
}

void FinishDevices() {
    Pc::Machine &m = Pc::CurrentMachine();
    // Inside a signal handler only the restoring is safe; the snapshot is as
    // fresh as the last flush.
    if (!ExitingOnSignal()) Pc::FlushDisplay();
    if (m.Speaker && m.Clock) m.Speaker->Finish(Pc::ProgramTimeMs());
    for (auto &port : m.Serial)
        if (port) port->Restore();
    if (m.Keyboard) m.Keyboard->Restore();
    if (m.Display) m.Display->Restore();
    if (m.Spy) m.Spy->Restore();
}
} // namespace

bool TakeLineOptions(int &argc, char **argv, std::string &error) {
    int kept = 1;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strncmp(arg, "--com", 5) == 0 && arg[5] >= '1' && arg[5] <= '0' + SetPorts &&
            arg[6] == '=') {
            int port = arg[5] - '0';
            Host.LineOption[port - 1] = arg + 7;
            Host.HaveLineOption[port - 1] = true;
            continue;
        }
        if (strncmp(arg, "--com", 5) == 0) {
            error = std::string("unknown option ") + arg + " (use --com1=VALUE to --com4=VALUE)";
            return false;
        }
        argv[kept++] = argv[i];
    }
    argc = kept;
    argv[argc] = nullptr;
    return true;
}

void StartHostMachine(int argc, const char *const *argv) {
    Dos::SetArguments(argc, argv);
    InstallHostSignals(); // SIGPIPE ignored among them
    Pc::SetStopLineWriter(ReportToSysop);
    Pc::Machine &m = Pc::CurrentMachine();
    m.TestMode = false;
    m.WireCaller = WireCaller;
    m.Clock = OpenHostClock();
    Pc::AddExitHook(FinishDevices);
    for (int port = 1; port <= SetPorts; port++) {
        std::string setting;
        if (!PortSetting(port, setting)) continue;
        // A port the sysop named must open, before anything is drawn.
        if (setting.rfind("stdio", 0) == 0) Host.StdioSet = true;
        std::string error;
        if (!Wire(port, setting, error))
            BadSetting(SettingName(port) + "=" + setting + ": " + error);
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
    // The sysop's screen waits until the caller's line is known; a terminal
    // the sysop named is checked now.
    Host.LocalSetting = Env("BRIMLET_LOCAL", "auto");
    if (Host.LocalSetting != "auto" &&
        !ChooseLocalTerminal(Host.LocalSetting, Host.LocalIn, Host.LocalOut, error) &&
        !error.empty())
        BadSetting("BRIMLET_LOCAL=" + Host.LocalSetting + ": " + error);
    OpenLocalTerminal(m, -1, -1);
}

} // namespace Platform::Host
