// The byte filter between the program and the wire of a host serial line:
// telnet commands and option negotiation, and UTF-8 for callers whose terminal
// does not speak code page 437.
#pragma once
#include "platform/cp437/cp437.h"
#include <cstdint>

namespace Platform::Host {

struct LineOptions {
    bool Telnet = false;
    bool Utf8 = false;
    // Find out at the line's first use whether the caller's terminal is UTF-8
    // (then Utf8 is turned on); the line does this, the filter only follows Utf8.
    bool Detect = false;
};

// What a line does to the bytes. Every line takes CR NUL and CR LF (Enter as
// telnet clients send it, passed on by many BBSes' pumps) as one CR; without
// options the rest passes unchanged. Telnet: commands and option negotiation
// are taken out of the input and answered; FFh is doubled on output. UTF-8:
// code page 437 output becomes UTF-8; UTF-8 input becomes code page 437 where
// the character has a code page 437 form, else "?".
struct LineFilter {
    LineOptions Options;
    // Telnet input state.
    enum class TelnetState : uint8_t { Data, Iac, Will, Wont, Do, Dont, Sub, SubIac };
    TelnetState State = TelnetState::Data;
    bool AfterCr = false;
    // Options enabled on our side (WILL) and on the client's side (DO), and
    // requests sent but not yet answered.
    bool Ours[256] = {}, Theirs[256] = {};
    bool OursAsked[256] = {}, TheirsAsked[256] = {};
    Cp437::Utf8Decoder Utf8; // UTF-8 input state

    void Start(LineOptions options);
    // The opening negotiation to send when the line opens (empty without telnet).
    int Greeting(uint8_t *out);
    // One byte from the program; the bytes for the wire (at most 8).
    int EncodeOutput(uint8_t b, uint8_t *out);
    // One byte from the wire; data bytes for the program (at most 4) and any
    // telnet answer to send back (appended to reply at replyLen, at most 3 bytes
    // per call; reply must hold 64).
    int DecodeInput(uint8_t b, uint8_t *data, uint8_t *reply, int &replyLen);

    // A data byte that has passed the telnet layer already (held while the
    // line's character set was not yet known) decoded as Utf8 now says.
    int DecodeHeld(uint8_t b, uint8_t *data);

  private:
    int DecodeData(uint8_t b, uint8_t *data);
    int DecodeUtf8(uint8_t b, uint8_t *data);
    void Negotiate(TelnetState verb, uint8_t option, uint8_t *reply, int &replyLen);
};

} // namespace Platform::Host
