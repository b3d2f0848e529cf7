// What the door sends and writes, as the end-to-end tests look for it: the
// menu's key wait, the continue prompt, the seed of a new wall; and helpers
// for wall files of CR LF lines.
#pragma once
#include "tests/support/door_run.h"
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace TestSupport {

inline const std::string Esc = "\x1b";
// Each menu pass ends with the cursor at row 24, column 1, in bright black.
inline const std::string MenuWait = Esc + "[24;1H" + Esc + "[0;1;30;40m";
inline const std::string AnyKey = "Press any Key to continue";
// The door's first bytes of a session: the PC's light grey on black, then
// the clear and the cursor home, so that the cleared page is the black the
// door draws on whatever the terminal's own background.
inline const std::string FirstScreen = Esc + "[0;37;40m" + Esc + "[2J" + Esc + "[H";
// The only line of a new wall.
inline const std::string Seed = "QORVANTHELIX";

// How often needle stands in hay (overlapping matches count).
size_t Count(const std::string &hay, const std::string &needle);

// Waits for the n-th menu key wait (1-based) in the caller's stream.
bool WaitMenu(DoorRun &door, size_t n = 1, Millis timeout = 10000ms);

// The nodes of one board saving at once: starts every door on wallDir as
// caller NODE n (n its place in doors), all before any is waited for, and
// takes each through E with the one-liner "entry of node n" to the alias
// question. Empty when every node is there, else which one is not and why.
std::string BringNodesToTheAliasQuestion(std::vector<std::unique_ptr<DoorRun>> &doors,
                                         const std::string &wallDir);

// The lines of bytes, each ended by CR LF (a last line without one is left out).
std::vector<std::string> SplitLines(const std::string &bytes);
// The lines, each ended by CR LF.
std::string JoinLines(const std::vector<std::string> &lines);

// The drop files of one caller, JOHN SMITH on COM1 at 38400 bps with 45
// minutes, as lines (JoinLines makes the file): DORINFO1.DEF's twelve lines;
// DOOR32.SYS with this comm type and handle (alias Johnny); DOOR.SYS, the 52
// lines of the GAP layout, without the password (line 14) when password is
// false, as some BBSes write it.
extern const std::vector<std::string> DorinfoLines;
std::vector<std::string> Door32Lines(const std::string &type, const std::string &handle);
std::vector<std::string> DoorSysLines(bool password = true);

// A wall as a save leaves it: exactly 40 lines, each ended by CR LF, with no
// other CR or LF; or the seed line of a new wall.
bool IsWholeWall(const std::string &bytes);

// A wall saved by nodes 0 to nodes-1 at once (author "NODE n", line "entry of
// node n"): 40 lines, and every node's entry on it exactly once.
void ExpectEachNodeOnce(const std::string &wall, int nodes);

} // namespace TestSupport
