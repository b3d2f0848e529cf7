// The input stage of a host line: what arrives is read without waiting,
// through the telnet and UTF-8 filter and the key sequences into the queue
// the program takes its bytes from; the ,detect probe's answer comes the
// same way.
#include "platform/host/host_line.h"
#include "platform/host/host_serial.h"
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace Platform::Host {

bool HostLine::DataReady() {
    Polled = true;
    DetectTerminal();
    if (QueueCount == 0) Pump();
    return QueueCount > 0;
}

bool HostLine::DataQueued() {
    return QueueCount > 0;
}

uint8_t HostLine::Receive() {
    Polled = true;
    DetectTerminal();
    if (QueueCount == 0) Pump();
    if (QueueCount == 0) return 0;
    uint8_t b = Queue[QueueHead];
    QueueHead = (QueueHead + 1) % QueueSize;
    QueueCount--;
    return b;
}

// The idle wait watches only a port the program reads: bytes left unread
// on another port, or a line that is gone (always readable at its end),
// would wake every wait at once and keep the CPU busy.
int HostLine::InputFd() const {
    return Polled && !Lost ? InFd : -1;
}

// A line found gone (by a read, a write or a status request) has news
// too: its descriptor is no longer watched, so the first wait after the
// loss returns at once and the program's next pass sees no carrier.
bool HostLine::HasWaitingInput() const {
    if (!Polled) return false;
    if (Lost && !LossWaitedOn) {
        LossWaitedOn = true;
        return true;
    }
    return QueueCount > 0;
}

int HostLine::HeldInputDueMs() const {
    if (!Polled || !Keys.Holding()) return -1;
    uint64_t now = LineNowMs();
    return now >= Keys.DeadlineMs ? 0 : int(Keys.DeadlineMs - now);
}

void HostLine::Push(uint8_t b) {
    if (HoldingForProbe) {
        if (HeldCount < int(sizeof Held)) Held[HeldCount++] = b;
        return;
    }
    if (QueueCount == QueueSize) return;
    Queue[(QueueHead + QueueCount) % QueueSize] = b;
    QueueCount++;
}

// Reads what has arrived. A door polls its port several times in every
// pass of its input loop (data ready, carrier, again in the watchdog):
// after a look that found nothing, the next PumpIntervalNs pass without
// a system call. Arriving bytes end the idle wait, and the first look
// after that interval takes them.
void HostLine::Pump() {
    if (Lost) return;
    uint64_t now = LineNowNs();
    bool heldDue = Keys.Holding() && now / 1000000 >= Keys.DeadlineMs;
    if (now - LastEmptyPumpNs < PumpIntervalNs && !heldDue) return;
    int before = QueueCount;
    bool drained = ReadArrived();
    // A held ESC, or a sequence left unfinished, is settled once its pause
    // has passed with nothing more on the line: bytes that came in time
    // but were read late (the program was busy) still belong to it.
    if (drained && Keys.Holding()) {
        uint8_t out[2];
        int n = Keys.Expire(LineNowMs(), out);
        for (int i = 0; i < n; i++)
            Push(out[i]);
    }
    LastEmptyPumpNs = QueueCount == before && !Lost ? now : 0;
}

// Bytes from the wire through the input filter and the key sequences into
// the queue.
void HostLine::Decode(const uint8_t *raw, int count) {
    uint8_t reply[64];
    bool replied = false;
    uint64_t nowMs = LineNowMs();
    for (int i = 0; i < count; i++) {
        uint8_t dataOut[4];
        int replyLen = 0;
        int n = Filter.DecodeInput(raw[i], dataOut, reply, replyLen);
        for (int k = 0; k < n; k++) {
            uint8_t keys[3];
            int m = Keys.Take(dataOut[k], nowMs, keys);
            for (int j = 0; j < m; j++)
                Push(keys[j]);
        }
        if (replyLen > 0) replied = Collect(reply, replyLen) || replied;
    }
    // Telnet answers go out with what the read brought, not at the
    // program's next wait.
    if (replied) FlushOut();
}

// ,detect: is the caller's terminal UTF-8 or code page 437? From the
// start of its row, print one character that is three bytes in UTF-8 and
// ask where the cursor is (ESC[6n). A UTF-8 terminal shows one character
// (two cells at most, for a wide one), a code page 437 terminal three
// glyphs. A terminal that does not answer within DetectTimeoutMs is taken
// for code page 437, as a BBS terminal that knows no such request. The
// probe is then blanked. Asked once, when the program first uses the
// line, so a line the door never talks to gets nothing; bytes the caller
// types meanwhile are kept, the answer itself taken out. Those bytes pass
// the telnet layer and the key sequences as they arrive but are held
// undecoded until the answer says whether they are UTF-8.
void HostLine::DetectTerminal() {
    if (!Detecting) return;
    Detecting = false;
    // U+2824: continuation bytes from A0h up, so no terminal reads them
    // as C1 controls.
    static const uint8_t Probe[] = {'\r', 0xE2, 0xA0, 0xA4, 0x1B, '[', '6', 'n'};
    if (!WriteBounded(Probe, sizeof Probe)) return;
    // The answer comes in through the input stage like every key: the
    // key sequences take it out and keep its column, and what the caller
    // types meanwhile is held.
    Keys.TakePositionReport();
    int column = -1;
    uint64_t deadline = LineNowMs() + DetectTimeoutMs;
    HoldingForProbe = true;
    HeldCount = 0;
    while (!Lost && column < 0 && QueueCount + HeldCount < QueueSize) {
        uint64_t now = LineNowMs();
        if (now >= deadline) break;
        pollfd p{InFd, POLLIN, 0};
        int r = poll(&p, 1, int(deadline - now));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ReadArrived();
        column = Keys.TakePositionReport();
    }
    HoldingForProbe = false;
    Filter.Options.Utf8 = column >= 1 && column <= 3;
    for (int i = 0; i < HeldCount; i++) {
        uint8_t decoded[4];
        int n = Filter.DecodeHeld(Held[i], decoded);
        for (int k = 0; k < n; k++)
            Push(decoded[k]);
    }
    HeldCount = 0;
    // The blank goes out with what the program sends next (its first
    // screen), not in a segment of its own.
    static const uint8_t Blank[] = {'\r', ' ', ' ', ' ', '\r'};
    Collect(Blank, sizeof Blank);
}

// Reads what is there, without waiting, through the input filter and the
// key sequences. True when the descriptor has nothing more for now.
bool HostLine::ReadArrived() {
    for (int rounds = 0; rounds < 4; rounds++) {
        int room = QueueSize - QueueCount;
        if (room <= 0) {
            // Queue full: still notice a hang-up.
            pollfd p{InFd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) &&
                !(p.revents & POLLIN))
                Lost = true;
            return false;
        }
        uint8_t raw[512];
        int want = room < int(sizeof raw) ? room : int(sizeof raw);
        ssize_t got;
        if (NonBlocking) {
            got = read(InFd, raw, size_t(want));
        } else {
            pollfd p{InFd, POLLIN, 0};
            int r = poll(&p, 1, 0);
            if (r <= 0) return true;
            if (p.revents & POLLNVAL) {
                Lost = true;
                return true;
            }
            got = read(InFd, raw, size_t(want));
        }
        if (got > 0) {
            Decode(raw, int(got));
            if (got < want) return true;
            continue;
        }
        if (got == 0) {
            Lost = true; // end of file: the other end has closed
            return true;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
        Lost = true; // EIO (a pty whose other side closed), ECONNRESET, ...
        return true;
    }
    return false;
}

} // namespace Platform::Host
