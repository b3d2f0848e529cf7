// Wiring the PC to the real host, from the environment: BRIMLET_COM1..4,
// BRIMLET_SNAPSHOT, BRIMLET_SPEAKER. The sysop's terminal is the display and
// keyboard. A bad setting prints one line on stderr and ends with exit code 2
// before anything is drawn.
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
// The sysop's terminal (display and keyboard together); headless when there is
// no terminal: display nullptr and a keyboard that never has a key.
void OpenHostTerminal(Machine &m, bool stdoutTakenByPort);
std::unique_ptr<ClockDevice> OpenHostClock();

} // namespace Platform
