// Serial ports on the host: placeholder until the host line devices land.
#include "platform/host_machine.h"

namespace Platform {

std::unique_ptr<SerialDevice> OpenHostSerial(int, const std::string&, std::string& error) {
    error = "serial ports are not available in this build";
    return nullptr;
}

} // namespace Platform
