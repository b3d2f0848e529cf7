// Built into each host module only: the program's functions the module's code
// calls, forwarded through the services the program handed to the module's
// entry point (the program exports no symbols).
#include "platform/host/host_machine.h"
#include "platform/host/host_modules.h"
#include "platform/host/host_signals.h"
#include "platform/pc/halt.h"

namespace Platform::Host {

// Set once by the module's entry point: the only way the module's code reaches
// the program, which exports no symbols.
const HostServices *ModuleServices = nullptr;

} // namespace Platform::Host

namespace Platform::Pc {

const std::string &ExitNotice() {
    return Host::ModuleServices->ExitNotice();
}
void WriteStopLine(const std::string &line) {
    Host::ModuleServices->WriteStopLine(line);
}
const std::string &StopLine() {
    return Host::ModuleServices->StopLine();
}

} // namespace Platform::Pc

namespace Platform::Host {

bool ExitingOnSignal() {
    return ModuleServices->ExitingOnSignal();
}
bool IsLocalTerminalDevice(int fd, int terminalFd) {
    return ModuleServices->IsLocalTerminalDevice(fd, terminalFd);
}
void NoteCallerLine(int fd) {
    ModuleServices->NoteCallerLine(fd);
}
void NoteCallerKnown() {
    ModuleServices->NoteCallerKnown();
}
bool ChooseLocalTerminal(const std::string &setting, int &in, int &out, std::string &error) {
    return ModuleServices->ChooseLocalTerminal(setting, in, out, error);
}

} // namespace Platform::Host
