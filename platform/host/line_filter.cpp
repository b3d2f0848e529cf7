// The byte filter of a host serial line: telnet and UTF-8.
#include "platform/host/line_filter.h"
#include "platform/cp437/cp437.h"
#include <initializer_list>

namespace Platform::Host {

namespace {
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t OptBinary = 0, OptEcho = 1, OptSga = 3;

// Options we perform ourselves: we echo, we send without go-ahead, and our
// output is 8-bit (code page 437).
bool WeSupport(uint8_t option) {
    return option == OptEcho || option == OptSga || option == OptBinary;
}
// Options we welcome from the client: no go-ahead, 8-bit input. Its echo we
// refuse: the door echoes every key itself.
bool TheySupport(uint8_t option) {
    return option == OptSga || option == OptBinary;
}
} // namespace

void LineFilter::Start(LineOptions options) {
    *this = LineFilter();
    Options = options;
}

int LineFilter::Greeting(uint8_t *out) {
    if (!Options.Telnet) return 0;
    int n = 0;
    for (uint8_t option : {OptEcho, OptSga, OptBinary}) {
        out[n++] = IAC;
        out[n++] = WILL;
        out[n++] = option;
        OursAsked[option] = true;
    }
    for (uint8_t option : {OptSga, OptBinary}) {
        out[n++] = IAC;
        out[n++] = DO;
        out[n++] = option;
        TheirsAsked[option] = true;
    }
    return n;
}

int LineFilter::EncodeOutput(uint8_t b, uint8_t *out) {
    // ASCII, the control codes of ANSI and AVATAR included, stays as it is;
    // the PC's own characters become their UTF-8 glyphs (which never contain
    // FFh, so only raw bytes need the telnet doubling).
    if (Options.Utf8 && b >= 0x80) return Cp437::Cp437ToUtf8(b, reinterpret_cast<char *>(out));
    int n = 0;
    out[n++] = b;
    if (Options.Telnet && b == IAC) out[n++] = IAC;
    return n;
}

int LineFilter::DecodeUtf8(uint8_t b, uint8_t *data) {
    uint32_t cps[2];
    int count = Utf8.Feed(b, cps);
    for (int i = 0; i < count; i++) {
        int pc = cps[i] == Cp437::Utf8Decoder::Invalid ? -1 : Cp437::UnicodeToCp437(cps[i]);
        data[i] = pc >= 0 ? uint8_t(pc) : uint8_t('?');
    }
    return count;
}

int LineFilter::DecodeHeld(uint8_t b, uint8_t *data) {
    if (Options.Utf8) return DecodeUtf8(b, data);
    data[0] = b;
    return 1;
}

int LineFilter::DecodeData(uint8_t b, uint8_t *data) {
    // Enter arrives as CR NUL or CR LF from a telnet client: one CR. A BBS
    // that pumps the caller's bytes to a pty or relay may pass the pair on
    // unchanged, so every line takes it as one key, telnet or not.
    bool afterCr = AfterCr;
    AfterCr = b == '\r';
    if (afterCr && (b == 0 || b == '\n')) return 0;
    return DecodeHeld(b, data);
}

void LineFilter::Negotiate(TelnetState verb, uint8_t option, uint8_t *reply, int &replyLen) {
    auto answer = [&](uint8_t v) {
        reply[replyLen++] = IAC;
        reply[replyLen++] = v;
        reply[replyLen++] = option;
    };
    // Each side answers only a change of state, so negotiation cannot loop.
    switch (verb) {
    case TelnetState::Do:
        if (OursAsked[option]) {
            OursAsked[option] = false;
            Ours[option] = true;
        } else if (!Ours[option]) {
            if (WeSupport(option)) {
                Ours[option] = true;
                answer(WILL);
            } else {
                answer(WONT);
            }
        }
        break;
    case TelnetState::Dont:
        if (OursAsked[option]) {
            OursAsked[option] = false;
        } else if (Ours[option]) {
            Ours[option] = false;
            answer(WONT);
        }
        break;
    case TelnetState::Will:
        if (TheirsAsked[option]) {
            TheirsAsked[option] = false;
            Theirs[option] = true;
        } else if (!Theirs[option]) {
            if (TheySupport(option)) {
                Theirs[option] = true;
                answer(DO);
            } else {
                answer(DONT);
            }
        }
        break;
    case TelnetState::Wont:
        if (TheirsAsked[option]) {
            TheirsAsked[option] = false;
        } else if (Theirs[option]) {
            Theirs[option] = false;
            answer(DONT);
        }
        break;
    default: break;
    }
}

int LineFilter::DecodeInput(uint8_t b, uint8_t *data, uint8_t *reply, int &replyLen) {
    if (!Options.Telnet) return DecodeData(b, data);
    switch (State) {
    case TelnetState::Data:
        if (b == IAC) {
            State = TelnetState::Iac;
            return 0;
        }
        return DecodeData(b, data);
    case TelnetState::Iac:
        State = TelnetState::Data;
        switch (b) {
        case IAC: return DecodeData(b, data); // an escaped data byte FFh
        case WILL: State = TelnetState::Will; break;
        case WONT: State = TelnetState::Wont; break;
        case DO: State = TelnetState::Do; break;
        case DONT: State = TelnetState::Dont; break;
        case SB: State = TelnetState::Sub; break;
        default: break; // NOP, AYT, GA, BRK and the rest: nothing to do
        }
        return 0;
    case TelnetState::Will:
    case TelnetState::Wont:
    case TelnetState::Do:
    case TelnetState::Dont:
        if (replyLen <= 61) Negotiate(State, b, reply, replyLen);
        State = TelnetState::Data;
        return 0;
    case TelnetState::Sub: // subnegotiation (window size, terminal type): skipped
        if (b == IAC) State = TelnetState::SubIac;
        return 0;
    case TelnetState::SubIac: State = b == SE ? TelnetState::Data : TelnetState::Sub; return 0;
    }
    return 0;
}

} // namespace Platform::Host
