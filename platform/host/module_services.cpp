// Built into each host module only: the program's functions the module's code
// calls, forwarded through the services the program handed to the module's
// entry point (the program exports no symbols).
#include "platform/host/host_machine.h"
#include "platform/host/host_modules.h"
#include "platform/host/host_signals.h"
#include "platform/pc/halt.h"

namespace Platform {

// Set once by the module's entry point: the only way the module's code reaches
// the program, which exports no symbols.
const HostServices *ModuleServices = nullptr;

const std::string &ExitNotice() {
    return ModuleServices->ExitNotice();
}
void WriteStopLine(const std::string &line) {
    ModuleServices->WriteStopLine(line);
}
const std::string &StopLine() {
    return ModuleServices->StopLine();
}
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

} // namespace Platform
