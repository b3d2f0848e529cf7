// Wiring the PC to the real host, from the environment: BRIMLET_COM1..4,
// BRIMLET_LOCAL, BRIMLET_SNAPSHOT, BRIMLET_SPY, BRIMLET_SPEAKER. The sysop's terminal is the
// display and keyboard. A bad setting prints one line on stderr and ends with exit code 2 before
// anything is drawn.
#pragma once
#include "platform/pc/devices.h"
#include <memory>
#include <string>

namespace Platform {

void StartHostMachine(int argc, const char *const *argv);

// Factories of the host devices (each in its own host_*.cpp). On a bad
// setting they return nullptr and fill error with a one-line reason.
std::unique_ptr<SerialDevice> OpenHostSerial(int port, const std::string &setting,
                                             std::string &error);
std::unique_ptr<SpeakerDevice> OpenHostSpeaker(const std::string &setting, std::string &error);
// The sysop's terminal (display and keyboard together) on the descriptors
// ChooseLocalTerminal gave; headless when in is -1 or the terminal cannot
// show the screen: display nullptr and a keyboard that never has a key.
void OpenHostTerminal(Machine &m, int in, int out);
// The same with the terminal BRIMLET_LOCAL=auto chooses.
void OpenHostTerminal(Machine &m, bool stdoutTakenByPort);

// BRIMLET_LOCAL: auto, off or a tty path (local_terminal.cpp). Fills in and
// out with the terminal to take, claimed for this door alone; false when the
// door runs headless (off, no terminal, or one another door owns), with error
// set only for a setting that does not work.
bool ChooseLocalTerminal(const std::string &setting, bool stdoutTakenByPort, int &in, int &out,
                         std::string &error);
enum class TerminalClaim { Owned, Taken, Unclaimed };
// Claims the terminal behind fd for this process (see local_terminal.cpp).
TerminalClaim ClaimTerminal(int fd);
// True when fd is a tty on the same device as the terminal's descriptor.
bool IsLocalTerminalDevice(int fd, int terminalFd);
std::unique_ptr<ClockDevice> OpenHostClock();
// The local screen written to path after every flush that changed a cell
// (BRIMLET_SNAPSHOT), replaced whole, never through a link.
std::unique_ptr<DisplayDevice> OpenHostSnapshot(const std::string &path);
// The local screen published for the sysop's spy, from BRIMLET_SPY=DIR/NAME.
std::unique_ptr<DisplayDevice> OpenHostSpy(const std::string &setting, std::string &error);

} // namespace Platform
