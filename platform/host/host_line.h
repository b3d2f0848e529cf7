// Serial ports on the host. A port is wired to one of:
//   stdio          the caller on fd 0 (input) and fd 1 (output)
//   fd:N           one inherited two-way descriptor, such as the caller's socket
//   tcp:HOST:PORT  a connection made once at start (a BBS's loopback socket)
//   a path         a tty device: serial port, USB adapter or pty
// followed by options after commas: "telnet" (the line speaks telnet),
// "utf8" (the caller's terminal is UTF-8; the program's bytes are code page 437)
// and "detect" (ask the caller's terminal, when the program first uses the
// line, whether it is UTF-8: see DetectTerminal).
//
// Carrier: DCD on a tty device that has modem lines; otherwise the line is up
// until the other end closes (EOF, EIO, hang-up, a failed write) or SIGHUP
// arrives.
//
// Output: the program's bytes are collected and handed to the kernel in whole
// writes when the program flushes (before every wait for input or time), when
// the collection is full and when the line is put back at exit. A write
// waits at most SendTimeoutMs without progress for a caller who does not
// read, then drops what is left, and later bytes are dropped without waiting
// until the line has drained, so a stuck caller never stalls the door for
// long. A caller who reads slowly (a real serial line) is only paced: every
// byte taken starts the time-out afresh, as a serial port sends byte by byte.
//
// The line's jobs have files of their own: line_open.cpp opens it (stdio,
// fd:N, tcp:, a tty device) and reads the options; line_modes.cpp holds raw
// mode, carrier and the putting back at the end; line_input.cpp is the input
// stage (read, the telnet and UTF-8 filter, the key sequences, the ,detect
// probe); line_output.cpp the output stage (whole writes, the send time-out).
#pragma once
#include "platform/host/key_sequences.h"
#include "platform/host/line_filter.h"
#include "platform/pc/devices.h"
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>

namespace Platform::Host {

inline uint64_t LineNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

inline uint64_t LineNowMs() {
    return LineNowNs() / 1000000;
}

inline std::string LineErrorText(int err) {
    return std::string(strerror(err));
}

// One line to the caller: input and output descriptors (the same one except
// for stdio), the saved tty modes to put back, and the byte pipeline.
struct HostLine : Pc::SerialDevice {
    int InFd = -1, OutFd = -1;
    struct stat InStatus {};     // InFd's status at the open, when InStatusKnown
    bool InStatusKnown = false;  // (the caller's line is noted by it)
    bool OwnFds = false;         // opened here (tty path, tcp): closed on Restore
    bool OwnOutFd = false;       // OutFd alone was opened here (see OpenOwnOutput)
    bool NonBlocking = false;    // InFd and OutFd have O_NONBLOCK of their own (opened here)
    bool OutNonBlocking = false; // OutFd has O_NONBLOCK of its own
    bool OutSocket = false;      // OutFd is a socket: send with MSG_DONTWAIT
    bool OutFifo = false;
    bool OutTty = false;
    bool UseDcd = false;               // carrier from the modem lines
    bool Lost = false;                 // the other end has gone
    mutable bool LossWaitedOn = false; // an input wait has returned for the loss
    bool Stalled = false;              // a send timed out; drop until the line drains
    bool Restored = false;
    bool Polled = false; // the program reads this port
    uint64_t LastEmptyPumpNs = 0;
    static constexpr uint64_t PumpIntervalNs = 200000;
    uint32_t HangupsAtOpen = 0;
    int TtyFd = -1; // descriptor whose modes are saved in SavedModes
    termios SavedModes{};
    LineFilter Filter;
    KeySequenceFilter Keys; // the caller's terminal key sequences, taken out
    bool Detecting = false; // ,detect: the terminal is asked at the first use

    // Bytes for the caller, encoded, waiting for the next flush. A signal
    // that ends the program flushes them from its handler: a byte counts
    // only once it is stored, and a flush the signal interrupted is not
    // started again (its bytes may be on the wire already).
    static constexpr int OutSize = 16384;
    volatile int OutCount = 0; // in Out
    volatile bool Flushing = false;
    uint64_t LastDrainCheckNs = 0;
    static constexpr uint64_t DrainCheckIntervalNs = 1000000;

    // Bytes received and decoded, waiting for Receive.
    static constexpr int QueueSize = 4096;
    int QueueHead = 0, QueueCount = 0; // in Queue
    // While the ,detect probe waits for its answer, what the caller types is
    // held in Held undecoded: whether it is UTF-8 is known only from the answer.
    bool HoldingForProbe = false;
    int HeldCount = 0;

    // The buffers come after all the counts, so that the pages of their
    // ends, which most sessions never reach, are never written.
    uint8_t Out[OutSize];
    uint8_t Queue[QueueSize];
    uint8_t Held[QueueSize];

    static constexpr int PipePage = 4096;

    // The input stage (line_input.cpp).
    bool DataReady() override;
    bool DataQueued() override;
    uint8_t Receive() override;
    int InputFd() const override;
    bool HasWaitingInput() const override;
    int HeldInputDueMs() const override;
    void Push(uint8_t b);
    void Pump();
    void Decode(const uint8_t *raw, int count);
    void DetectTerminal();
    bool ReadArrived();

    // The output stage (line_output.cpp).
    bool Send(uint8_t b) override;
    void Flush() override;
    int TryWrite(const uint8_t *data, int n);
    int Unsent();
    bool Drained();
    bool Collect(const uint8_t *data, int n);
    bool FlushOut();
    bool WriteBounded(const uint8_t *data, int n);
    bool WriteOut(const uint8_t *data, int n, int timeoutMs);

    // Modes, carrier and the end of the line (line_modes.cpp).
    bool Carrier() override;
    bool CarrierLossWakes() const override;
    void Restore() override;
    ~HostLine() override;
    void DrainBeforeClose();
};

// Raw mode on a tty with its speed kept; the old modes are put back at exit.
bool MakeRaw(HostLine &line, int fd, bool local, std::string &error);
// A tty has modem lines when TIOCMGET works on it (a pty has none).
bool HasModemLines(int fd);

} // namespace Platform::Host
