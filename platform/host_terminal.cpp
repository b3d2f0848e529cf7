// The sysop's terminal: placeholder (headless) until the terminal devices land.
#include "platform/host_machine.h"

namespace Platform {

namespace {
struct NoKeyboard : KeyboardDevice {
    bool PollKey(KeyEvent&) override { return false; }
};
} // namespace

void OpenHostTerminal(Machine& m, bool) {
    m.Display.reset();
    m.Keyboard = std::make_unique<NoKeyboard>();
}

} // namespace Platform
