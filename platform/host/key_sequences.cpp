// Terminal key sequences taken out of the caller's input.
#include "platform/host/key_sequences.h"

namespace Platform {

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
            return 0;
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
