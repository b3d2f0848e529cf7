// Wiring the PC to the real host, from the environment: BRIMLET_COM1..4,
// BRIMLET_LOCAL, BRIMLET_SNAPSHOT, BRIMLET_SPY, BRIMLET_SPEAKER. The sysop's terminal is the
// display and keyboard. A bad setting prints one line on stderr and ends with exit code 2 before
// anything is drawn.
#pragma once
#include "platform/pc/devices.h"
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace Platform::Host {

void StartHostMachine(int argc, const char *const *argv);
// Takes --com1=VALUE .. --com4=VALUE off the command line (they win over
// BRIMLET_COM1..4), leaving the program's own arguments in argv. False with
// the reason for a --com option that is not one of these.
bool TakeLineOptions(int &argc, char **argv, std::string &error);

// Factories of the host devices (each in its own host_*.cpp). On a bad
// setting they return nullptr and fill error with a one-line reason.
// exclusive: a tty device another door holds (an flock on it) is refused,
// as for a default device; a device the sysop named is only claimed.
std::unique_ptr<Pc::SerialDevice> OpenHostSerial(int port, const std::string &setting,
                                                 std::string &error, bool exclusive = false);
// The descriptors of a host line (its input and output), false for any other
// device; with inStatus, the status of its input taken when it was opened
// (nullptr when none was).
bool HostLineFds(Pc::SerialDevice &device, int &in, int &out,
                 const struct stat **inStatus = nullptr);
std::unique_ptr<Pc::SpeakerDevice> OpenHostSpeaker(const std::string &setting, std::string &error);
// The sysop's terminal (display and keyboard together) on the descriptors
// ChooseLocalTerminal gave; headless when in is -1 or the terminal cannot
// show the screen: display nullptr and a keyboard that never has a key.
void OpenHostTerminal(Pc::Machine &m, int in, int out);
// The same with the terminal BRIMLET_LOCAL=auto chooses; stdoutTakenByPort
// counts stdin and stdout as the caller's line.
void OpenHostTerminal(Pc::Machine &m, bool stdoutTakenByPort);

// BRIMLET_LOCAL: auto, off or a tty path (local_terminal.cpp). Fills in and
// out with the terminal to take, claimed for this door alone; false when the
// door runs headless (off, no terminal certainly not the caller's, or one
// another door owns), with error set only for a setting that does not work.
bool ChooseLocalTerminal(const std::string &setting, int &in, int &out, std::string &error);

// The caller's line as the host knows it (caller_line.cpp). NoteCallerLine
// records a descriptor of a wired line; NoteCallerKnown says the drop file
// has been read (until then a live stdin or stdout may carry the caller).
void NoteCallerLine(int fd);
// NoteCallerLine with the descriptor's status already taken.
void NoteCallerLineOf(int fd, const struct stat &st);
void NoteCallerKnown();
void ForgetCallerLines();
// fd is (or may be) on the caller's line: the same terminal, or the same
// socket, pipe or file.
bool CarriesCaller(int fd);
bool TerminalCarriesCaller(dev_t dev);
// A terminal, a socket or a pipe.
bool IsLiveStream(int fd);
bool IsOpenSocket(int fd);
// fd is a terminal whose session this process leads: the BBS made the session
// and the terminal for the door (setsid, then the pty as controlling terminal).
bool LeadsSessionOn(int fd);
// fd is a TCP connection whose other end is held by the BBS (one of the
// processes that started the door): a relay of the BBS's, which has taken
// the telnet layer off already. A caller's own connection ends elsewhere.
bool IsBbsRelay(int fd);
// The device number of the controlling terminal, read without opening it.
bool ControllingTerminal(dev_t &dev);
// path may serve as a default caller's line: a real serial port, not the
// system console. why says why not.
bool UsableDefaultDevice(const std::string &path, std::string &why);
// A line for the sysop: appended to BRIMLET_LOG when set, and written on
// stderr, or to the system log (ident brimlet) when stderr is the caller's
// line and no BRIMLET_LOG is set, or, when no system log listens either,
// appended to DefaultStopLog().
void ReportToSysop(const std::string &line);
// /tmp/brimlet-UID/brimlet.log, its folder made private to this user; empty
// when the folder is not this user's alone.
std::string DefaultStopLog();

// /tmp/brimlet-UID, made 0700 when missing; empty unless it is a folder this
// user owns and nobody else may write in (a planted one is never used).
std::string OwnTempFolder();
enum class TerminalClaim { Owned, Taken, Unclaimed };
// Claims the terminal behind fd for this process (see local_terminal.cpp).
TerminalClaim ClaimTerminal(int fd);
// True when fd is a tty on the same device as the terminal's descriptor.
bool IsLocalTerminalDevice(int fd, int terminalFd);
std::unique_ptr<Pc::ClockDevice> OpenHostClock();
// The local screen written to path after every flush that changed a cell
// (BRIMLET_SNAPSHOT), replaced whole, never through a link.
std::unique_ptr<Pc::DisplayDevice> OpenHostSnapshot(const std::string &path);
// The local screen published for the sysop's spy, from BRIMLET_SPY=DIR/NAME.
std::unique_ptr<Pc::DisplayDevice> OpenHostSpy(const std::string &setting, std::string &error);

} // namespace Platform::Host
