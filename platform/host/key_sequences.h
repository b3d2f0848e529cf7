// The caller's terminal keys: cursor, editing and function keys arrive from a
// terminal as escape sequences (ESC [ ... final, ESC O final). A program
// written for a PC's serial port knows none of them: it would take the bytes
// after ESC as typed text and ESC as the Esc key. This stage sits where a
// host line's bytes enter the program (after telnet and UTF-8): it takes each
// key sequence out whole, so such a key is ignored wherever the program waits
// for one, and passes every other byte on unchanged.
//
// ESC alone is ambiguous until the next byte: a terminal sends a key
// sequence in one piece, and the Esc key as ESC followed by nothing. So an
// ESC is held back until the next byte tells, or until EscPauseMs have passed
// without one; then it is given to the program as the Esc key. A sequence
// that stops in the middle (cut off, or garbage after ESC [) is dropped after
// the same pause, or at once when a byte arrives that cannot belong to it;
// that byte then counts afresh. Nothing is held for longer than the pause, so
// no byte of the caller's can stall input or swallow the keys that follow.
#pragma once
#include <cstdint>

namespace Platform::Host {

// Sequences terminals send for the PC's cursor, editing and function keys
// whatever their terminfo entry says (cursor keys in either mode, the vt220
// and rxvt editing keys, the Linux console's F1-F5), each with the key's PC
// scan code. The one table of them: the sysop's terminal adds them where its
// terminfo entry has none; on the caller's line each is taken out whole.
struct KeySequence {
    const char *Bytes;
    uint8_t Scan;
};
constexpr int TerminalKeySequenceCount = 41;
extern const KeySequence TerminalKeySequences[TerminalKeySequenceCount];

// How long a lone ESC is held to see whether a key sequence follows.
constexpr int EscPauseMs = 250;

struct KeySequenceFilter {
    enum class State : uint8_t {
        Text,   // between keys
        Esc,    // an ESC held
        EscEsc, // two: Esc, or an Alt-modified key sequence (ESC ESC [ A)
        Csi,    // in ESC [ parameters ... final
        Ss3,    // in ESC O (parameters) final
    };
    // The longest run of parameter bytes a sequence may have; a longer one is
    // garbage, dropped as far as it came.
    static constexpr int MostParameterBytes = 24;

    State At = State::Text;
    int Length = 0; // parameter and intermediate bytes of the sequence so far
    // A cursor position report (ESC [ row ; column R), the terminal's answer
    // to ESC [ 6 n, is taken out like a key; its column is kept for
    // TakePositionReport.
    int Fields = 0, Column = 0; // the numbers of the parameters so far
    bool Digits = false;        // the current number has a digit
    bool NumbersOnly = true;    // the parameters are digits and one ';' so far
    int ReportedColumn = -1;    // the last report's column, until taken
    bool Bracket = false;       // ESC [ [: the Linux console's F1-F5, one letter follows
    uint64_t DeadlineMs = 0;    // when a held ESC or an unfinished sequence is given up

    // One byte from the caller, received at nowMs (any steady clock in ms);
    // the bytes for the program (at most 3).
    int Take(uint8_t b, uint64_t nowMs, uint8_t *out);
    // Time has passed: what was held beyond the pause is settled. Bytes for
    // the program (at most 2): held ESCs as the Esc key; an unfinished
    // sequence is dropped.
    int Expire(uint64_t nowMs, uint8_t *out);
    // Something is held, to be settled by the next byte or at DeadlineMs.
    bool Holding() const { return At != State::Text; }
    // The column of the cursor position report that arrived since the last
    // call, or -1 when none did.
    int TakePositionReport() {
        int column = ReportedColumn;
        ReportedColumn = -1;
        return column;
    }
};

} // namespace Platform::Host
