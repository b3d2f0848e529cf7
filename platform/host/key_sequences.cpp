// Terminal key sequences taken out of the caller's input.
#include "platform/host/key_sequences.h"

namespace Platform::Host {

const KeySequence TerminalKeySequences[TerminalKeySequenceCount] = {
    {"\033[A", 0x48},   {"\033OA", 0x48},   {"\033[B", 0x50},   {"\033OB", 0x50},
    {"\033[C", 0x4D},   {"\033OC", 0x4D},   {"\033[D", 0x4B},   {"\033OD", 0x4B},
    {"\033[H", 0x47},   {"\033OH", 0x47},   {"\033[1~", 0x47},  {"\033[7~", 0x47},
    {"\033[F", 0x4F},   {"\033OF", 0x4F},   {"\033[4~", 0x4F},  {"\033[8~", 0x4F},
    {"\033[2~", 0x52},  {"\033[3~", 0x53},  {"\033[5~", 0x49},  {"\033[6~", 0x51},
    {"\033OP", 0x3B},   {"\033OQ", 0x3C},   {"\033OR", 0x3D},   {"\033OS", 0x3E},
    {"\033[11~", 0x3B}, {"\033[12~", 0x3C}, {"\033[13~", 0x3D}, {"\033[14~", 0x3E},
    {"\033[[A", 0x3B},  {"\033[[B", 0x3C},  {"\033[[C", 0x3D},  {"\033[[D", 0x3E},
    {"\033[[E", 0x3F},  {"\033[15~", 0x3F}, {"\033[17~", 0x40}, {"\033[18~", 0x41},
    {"\033[19~", 0x42}, {"\033[20~", 0x43}, {"\033[21~", 0x44}, {"\033[23~", 0x85},
    {"\033[24~", 0x86},
};

namespace {
constexpr uint8_t Esc = 0x1B;
using State = KeySequenceFilter::State;

bool IsFinal(uint8_t b) {
    return b >= 0x40 && b <= 0x7E;
}

// What a state made of a byte: Held (it belongs to what is held, or ended a
// key that is dropped whole), or Afresh (it counts as a byte of its own).
enum class Step { Held, Afresh };

// The pause for what is held starts again.
void Wait(KeySequenceFilter &f, uint64_t nowMs) {
    f.DeadlineMs = nowMs + EscPauseMs;
}

// ESC [ or ESC O: a sequence begins.
Step Begin(KeySequenceFilter &f, State sequence, uint64_t nowMs) {
    f.At = sequence;
    f.Length = 0;
    f.Bracket = false;
    f.Fields = 0;
    f.Column = 0;
    f.Digits = false;
    f.NumbersOnly = true;
    Wait(f, nowMs);
    return Step::Held;
}

// Another byte of the sequence: it may take the pause again.
Step Grow(KeySequenceFilter &f, uint64_t nowMs) {
    if (++f.Length > KeySequenceFilter::MostParameterBytes)
        f.At = State::Text;
    else
        Wait(f, nowMs);
    return Step::Held;
}

// After one ESC.
Step AfterEsc(KeySequenceFilter &f, uint8_t b, uint64_t nowMs, uint8_t *out, int &n) {
    if (b == '[') return Begin(f, State::Csi, nowMs);
    if (b == 'O') return Begin(f, State::Ss3, nowMs);
    if (b == Esc) {
        f.At = State::EscEsc;
        Wait(f, nowMs);
        return Step::Held;
    }
    // Not a sequence: the ESC was the Esc key, and b is a key of its own.
    out[n++] = Esc;
    f.At = State::Text;
    return Step::Afresh;
}

// After two: ESC ESC [ A is Alt with Up arrow on many terminals, one key.
Step AfterEscEsc(KeySequenceFilter &f, uint8_t b, uint64_t nowMs, uint8_t *out, int &n) {
    if (b == '[') return Begin(f, State::Csi, nowMs);
    if (b == 'O') return Begin(f, State::Ss3, nowMs);
    out[n++] = Esc; // the first ESC was the Esc key
    if (b == Esc) {
        Wait(f, nowMs);
        return Step::Held;
    }
    out[n++] = Esc;
    f.At = State::Text;
    return Step::Afresh;
}

// In ESC [ parameters ... final; a cursor position report keeps its column.
Step InCsi(KeySequenceFilter &f, uint8_t b, uint64_t nowMs) {
    if (b == '[' && f.Length == 0 && !f.Bracket) {
        f.Bracket = true;
        Wait(f, nowMs);
        return Step::Held;
    }
    if (IsFinal(b)) {
        f.At = State::Text; // the whole key, dropped
        if (b == 'R' && f.NumbersOnly && f.Fields == 1 && f.Digits && !f.Bracket)
            f.ReportedColumn = f.Column;
        return Step::Held;
    }
    if (b >= '0' && b <= '9') {
        if (f.Fields == 1 && f.Column < 10000) f.Column = f.Column * 10 + (b - '0');
        f.Digits = true;
    } else if (b == ';' && f.Fields == 0 && f.Digits) {
        f.Fields = 1;
        f.Digits = false;
    } else {
        f.NumbersOnly = false;
    }
    if (b >= 0x20 && b <= 0x3F && !f.Bracket) return Grow(f, nowMs);
    f.At = State::Text; // cut short: b counts afresh
    return Step::Afresh;
}

// In ESC O (parameters) final.
Step InSs3(KeySequenceFilter &f, uint8_t b, uint64_t nowMs) {
    if (IsFinal(b)) {
        f.At = State::Text;
        return Step::Held;
    }
    if (b >= 0x30 && b <= 0x3F) return Grow(f, nowMs); // a modifier, as some terminals send
    f.At = State::Text;
    return Step::Afresh;
}

} // namespace

int KeySequenceFilter::Take(uint8_t b, uint64_t nowMs, uint8_t *out) {
    int n = 0;
    Step step = Step::Afresh;
    switch (At) {
    case State::Text: break;
    case State::Esc: step = AfterEsc(*this, b, nowMs, out, n); break;
    case State::EscEsc: step = AfterEscEsc(*this, b, nowMs, out, n); break;
    case State::Csi: step = InCsi(*this, b, nowMs); break;
    case State::Ss3: step = InSs3(*this, b, nowMs); break;
    }
    if (step == Step::Held) return n;
    // A byte of text, or an ESC that may begin a key.
    if (b == Esc) {
        At = State::Esc;
        Wait(*this, nowMs);
        return n;
    }
    out[n++] = b;
    return n;
}

int KeySequenceFilter::Expire(uint64_t nowMs, uint8_t *out) {
    if (At == State::Text || nowMs < DeadlineMs) return 0;
    int n = 0;
    if (At == State::EscEsc) out[n++] = Esc;
    if (At == State::Esc || At == State::EscEsc) out[n++] = Esc;
    At = State::Text;
    return n;
}

} // namespace Platform::Host
