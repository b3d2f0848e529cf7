// A host line's modes and carrier: raw mode on a tty (its settings put back
// at the end), carrier from DCD or from the other end still being there, and
// the line given back when the door ends.
#include "platform/host/host_line.h"
#include "platform/host/host_serial.h"
#include "platform/host/host_signals.h"
#include <sys/ioctl.h>
#include <unistd.h>

namespace Platform::Host {

bool HostLine::Carrier() {
    DetectTerminal();
    if (!Lost && HangupCount() != HangupsAtOpen) Lost = true;
    if (Lost) return false;
    if (UseDcd) {
        int status = 0;
        if (ioctl(InFd, TIOCMGET, &status) == 0) return (status & TIOCM_CAR) != 0;
    }
    Pump(); // notices an end of file or a hang-up
    return !Lost;
}

// DCD is read with an ioctl and makes no descriptor event (CLOCAL); every
// other end of a line shows as end of file or a hang-up on InFd, and
// SIGHUP wakes the wait through the signal wake-up descriptor.
bool HostLine::CarrierLossWakes() const {
    return !(Polled && UseDcd && !Lost);
}

void HostLine::Restore() {
    if (Restored) return;
    Restored = true;
    if (!Flushing) FlushOut();
    if (OwnFds && TtyFd >= 0) DrainBeforeClose();
    if (TtyFd >= 0) tcsetattr(TtyFd, TCSANOW, &SavedModes);
    if (OwnFds) {
        close(InFd);
        if (OutFd != InFd) close(OutFd);
    } else if (OwnOutFd) {
        close(OutFd);
    }
}

HostLine::~HostLine() {
    Restore();
}

// Closing a serial port waits (in the kernel, up to half a minute) until
// its output has gone. Let the last bytes go while the line takes them;
// once it has taken nothing for a send time-out, or at once when a signal
// ends the program, throw the rest away so the door is not held.
// (Signal-safe: ioctl, nanosleep, tcflush.)
void HostLine::DrainBeforeClose() {
    int left = Unsent();
    uint64_t progressAt = LineNowMs();
    while (left > 0 && !ExitingOnSignal()) {
        timespec tick{0, 10000000};
        nanosleep(&tick, nullptr);
        int now = Unsent();
        if (now < left) {
            left = now;
            progressAt = LineNowMs();
        } else if (LineNowMs() - progressAt >= uint64_t(SendTimeoutMs)) {
            break;
        }
    }
    if (left > 0) tcflush(OutFd, TCOFLUSH);
}

bool MakeRaw(HostLine &line, int fd, bool local, std::string &error) {
    if (tcgetattr(fd, &line.SavedModes) != 0) {
        error = "cannot read terminal settings: " + LineErrorText(errno);
        return false;
    }
    termios raw = line.SavedModes;
    cfmakeraw(&raw); // leaves the speed alone
    raw.c_cflag |= CREAD;
    // The line is watched through DCD ourselves; CLOCAL keeps a carrier drop
    // from hanging up the descriptor under us.
    if (local) raw.c_cflag |= CLOCAL;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &raw) != 0) {
        error = "cannot set raw mode: " + LineErrorText(errno);
        return false;
    }
    line.TtyFd = fd;
    return true;
}

bool HasModemLines(int fd) {
    int status = 0;
    return ioctl(fd, TIOCMGET, &status) == 0;
}

} // namespace Platform::Host
