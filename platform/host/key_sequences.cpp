// Terminal key sequences taken out of the caller's input.
#include "platform/host/key_sequences.h"

namespace Platform {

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

bool IsFinal(uint8_t b) {
    return b >= 0x40 && b <= 0x7E;
}
} // namespace

int KeySequenceFilter::Take(uint8_t b, uint64_t nowMs, uint8_t *out) {
    int n = 0;
    auto begin = [&](State sequence) {
        At = sequence;
        Length = 0;
        Bracket = false;
        Fields = 0;
        Column = 0;
        Digits = false;
        NumbersOnly = true;
        DeadlineMs = nowMs + EscPauseMs;
        return n;
    };
    // Another byte of the sequence: it may take the pause again.
    auto grow = [&]() {
        if (++Length > MostParameterBytes)
            At = State::Text;
        else
            DeadlineMs = nowMs + EscPauseMs;
        return n;
    };

    switch (At) {
    case State::Text: break;
    case State::Esc:
        if (b == '[') return begin(State::Csi);
        if (b == 'O') return begin(State::Ss3);
        if (b == Esc) {
            At = State::EscEsc;
            DeadlineMs = nowMs + EscPauseMs;
            return 0;
        }
        // Not a sequence: the ESC was the Esc key, and b is a key of its own.
        out[n++] = Esc;
        At = State::Text;
        break;
    case State::EscEsc:
        // ESC ESC [ A is Alt with Up arrow on many terminals: one key.
        if (b == '[') return begin(State::Csi);
        if (b == 'O') return begin(State::Ss3);
        out[n++] = Esc; // the first ESC was the Esc key
        if (b == Esc) {
            DeadlineMs = nowMs + EscPauseMs;
            return n;
        }
        out[n++] = Esc;
        At = State::Text;
        break;
    case State::Csi:
        if (b == '[' && Length == 0 && !Bracket) {
            Bracket = true;
            DeadlineMs = nowMs + EscPauseMs;
            return 0;
        }
        if (IsFinal(b)) {
            At = State::Text; // the whole key, dropped
            if (b == 'R' && NumbersOnly && Fields == 1 && Digits && !Bracket)
                ReportedColumn = Column;
            return 0;
        }
        if (b >= '0' && b <= '9') {
            if (Fields == 1 && Column < 10000) Column = Column * 10 + (b - '0');
            Digits = true;
        } else if (b == ';' && Fields == 0 && Digits) {
            Fields = 1;
            Digits = false;
        } else {
            NumbersOnly = false;
        }
        if (b >= 0x20 && b <= 0x3F && !Bracket) return grow();
        At = State::Text; // cut short: b counts afresh
        break;
    case State::Ss3:
        if (IsFinal(b)) {
            At = State::Text;
            return 0;
        }
        if (b >= 0x30 && b <= 0x3F) return grow(); // a modifier, as some terminals send
        At = State::Text;
        break;
    }

    if (b == Esc) {
        At = State::Esc;
        DeadlineMs = nowMs + EscPauseMs;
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

} // namespace Platform
