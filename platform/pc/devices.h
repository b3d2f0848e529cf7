// The devices the PC is wired to. Each has one small interface; the host
// implementations are in platform/host/, the test doubles in platform/testing/.
#pragma once
#include "platform/pc/clock.h"
#include <cstdint>
#include <memory>
#include <string>

namespace Platform::Pc {

// What a display is given on every flush: the 80x25 colour text page
// (character, attribute; row 1 first) and the BIOS cursor of page 0 (1-based).
struct ScreenPicture {
    const uint8_t *Cells; // 4,000 bytes
    uint8_t CursorCol, CursorRow;
};

struct DisplayDevice {
    virtual ~DisplayDevice() = default;
    virtual void Present(const ScreenPicture &picture) = 0;
    virtual void Bell() {}
    virtual void Restore() {} // give the terminal back as it was
};

// A key as the BIOS keyboard buffer holds it: ASCII code and scan code.
// Ascii 0 marks an extended key whose scan code follows.
struct KeyEvent {
    uint8_t Ascii = 0, Scan = 0;
    bool Break = false; // Ctrl-Break (Ctrl-C on the host terminal)
};

struct KeyboardDevice {
    virtual ~KeyboardDevice() = default;
    // Takes the next key if one has arrived; never blocks.
    virtual bool PollKey(KeyEvent &key) = 0;
    virtual int InputFd() const { return -1; } // descriptor to wait on, or -1
    virtual void Restore() {}
};

struct SerialDevice {
    virtual ~SerialDevice() = default;
    virtual bool DataReady() = 0;
    virtual uint8_t Receive() = 0; // 0 when nothing is there
    // Sends one byte; false when it could not be sent in time (BIOS time-out).
    // A line may collect the bytes and hand them on whole at Flush.
    virtual bool Send(uint8_t b) = 0;
    // Hands every byte sent so far to the line (bounded by the send time-out).
    virtual void Flush() {}
    virtual bool Carrier() = 0;
    // Whether bytes already received wait for Receive, without looking at
    // the line for more: the line status after a send, asked for every byte
    // the program sends.
    virtual bool DataQueued() { return DataReady(); }
    virtual int InputFd() const { return -1; }
    // Bytes already received and waiting for Receive on a port the program
    // reads, or a loss of carrier it has not been told of yet: an input wait
    // returns at once instead of watching InputFd.
    virtual bool HasWaitingInput() const { return false; }
    // Milliseconds until bytes the line holds back (a lone Esc, until it is
    // clear that no key sequence follows) are due for the program, 0 when
    // they are due now, -1 when nothing is held: an input wait ends by then.
    virtual int HeldInputDueMs() const { return -1; }
    // Whether a loss of carrier ends an input wait by itself (an event on
    // InputFd, a signal). When not, the wait looks again about once a second.
    virtual bool CarrierLossWakes() const { return true; }
    virtual void Restore() {}
    // Whether there is a line behind the port at all (a default device that
    // does not open has none); reason says why not.
    virtual bool Attached(std::string &reason) {
        (void)reason;
        return true;
    }
};

struct SpeakerDevice {
    virtual ~SpeakerDevice() = default;
    // The speaker sounds hz (0 = silent) from timeline moment atMs on.
    virtual void SetTone(uint16_t hz, uint64_t atMs) = 0;
    // The program ends at atMs: finish any file or stream.
    virtual void Finish(uint64_t atMs) { (void)atMs; }
};

struct ClockDevice {
    virtual ~ClockDevice() = default;
    virtual TimeOfDay Now() = 0;
    // The date and time; without a calendar, DOS's first day at Now().
    virtual DateAndTime Today() {
        TimeOfDay t = Now();
        DateAndTime d;
        d.Hour = uint8_t(t.Hour);
        d.Minute = uint8_t(t.Minute);
        d.Second = uint8_t(t.Second);
        return d;
    }
    virtual uint64_t MonotonicMs() = 0;
    virtual void Sleep(uint32_t ms) = 0;
    // Waits up to ms (more than 0) for one of the descriptors (or, for a
    // virtual clock, lets the time pass that the test asked for); may end at
    // once right after a wait that timed out (idle_wait.h says when).
    virtual void WaitInput(int ms, const int *fds, int count) = 0;
};

// COM1 to COM99, as a FOSSIL driver numbers them; the BIOS data area lists
// the first four.
constexpr int MaxSerialPorts = 99;

// What the drop file says of the caller's line (see WireCallerLine).
struct CallerClaim {
    bool Local = false;
    bool LocalFirm = true;
    int Port = 0;
    int Descriptor = -1;
};

// The wiring. Devices are owned here; a missing serial port is nullptr.
struct Machine {
    std::unique_ptr<ClockDevice> Clock;
    std::unique_ptr<KeyboardDevice> Keyboard;
    std::unique_ptr<DisplayDevice> Display; // may be nullptr (headless)
    std::unique_ptr<DisplayDevice> Spy;     // the screen published for the spy, or nullptr
    std::unique_ptr<SerialDevice> Serial[MaxSerialPorts]; // COM1 is Serial[0]
    std::unique_ptr<SpeakerDevice> Speaker;
    // The screen kept as a file, given only the flushes that changed a cell; or nullptr.
    std::unique_ptr<DisplayDevice> Snapshot;
    bool TestMode = false; // Halt throws instead of ending the process
    // The host's way to find the caller's line once the drop file is read
    // (nullptr on a test machine, whose ports stay the test's doubles).
    bool (*WireCaller)(CallerClaim &claim, std::string &reason) = nullptr;
};

Machine &CurrentMachine();

// Draws video memory on the display (only when it changed), publishes it for
// the spy and writes the snapshot. Called when input is polled, on Delay,
// during long output and at exit. The serial lines are flushed first: the
// caller never lags behind what the sysop's screen shows.
void FlushDisplay();
// The same without flushing the serial lines first: video memory as it is now.
void PresentDisplay();
// For a write to a caller who reads slowly: the local screen keeps its
// refresh (at most every 30 ms) while the write waits for the line.
void PresentWhileWaiting();
// Hands what the program sent to the serial lines to the wire. Every wait (for
// input or time), every tone and the display flush do this first, so the
// caller gets the bytes in the same order against the local screen and the
// speaker as when each went out on its own.
void FlushSerialOutput();
// A line for the sysop that must outlive the local screen: the sysop's
// terminal prints it after it is given back (a full-screen display would
// otherwise take it away with its picture). Headless, it is kept only in the
// screen itself.
void SetExitNotice(const char *cp437Text, int length);
const std::string &ExitNotice();

// Whether the program can reach port (1-99): some device is wired to it.
// reason says why not (no such port, a default device that does not open).
bool SerialPortWired(int port, std::string &reason);
// The drop file has been read: the session is local (no caller), or the
// caller is on Port, and Descriptor is the connection a DOOR32.SYS handed
// over (-1: none). The host wires the caller's line for that port and only
// then chooses the sysop's screen (see host_machine.cpp). A local claim that
// is not Firm (DOOR32.SYS comm type 0, which Linux BBSes write for callers
// too) gives way to a caller's line that is there: the host then sets Local
// false and Port to the caller's port. False, with the reason, when no line
// can be the caller's.
bool WireCallerLine(CallerClaim &claim, std::string &reason);

// Output paths call this often; it flushes when the last flush is older than 30 ms.
void NoteOutput();

// A new machine: the first flush draws everything, the 30 ms count starts
// over, and there is no exit notice.
void ResetDisplayState();

} // namespace Platform::Pc
