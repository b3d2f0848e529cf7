// Any bytes from the caller through the key-sequence stage, with the clock
// moving where the input says (byte FEh, then a gap of 4 ms per unit): no
// crash, nothing held past the pause after the last byte, no byte made up,
// input without ESC unchanged, and every control byte but ESC and every byte
// from 7Fh up passed on in order (so Enter always gets through).
#include "platform/host/key_sequences.h"
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {
bool AlwaysPasses(uint8_t b) {
    return b != 0x1B && (b < 0x20 || b >= 0x7F);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Platform::Host::KeySequenceFilter keys;
    std::string in, out;
    uint64_t now = 0, lastByte = 0;
    auto take = [&](const uint8_t *got, int n, int most) {
        if (n < 0 || n > most) abort();
        out.append(reinterpret_cast<const char *>(got), size_t(n));
    };
    for (size_t i = 0; i < size; i++) {
        uint8_t got[3];
        if (data[i] == 0xFE && i + 1 < size) {
            now += uint64_t(data[++i]) * 4;
            take(got, keys.Expire(now, got), 2);
            if (now >= lastByte + Platform::Host::EscPauseMs && keys.Holding()) abort();
            continue;
        }
        in.push_back(char(data[i]));
        lastByte = now;
        take(got, keys.Take(data[i], now, got), 3);
        if (keys.Holding() && keys.DeadlineMs > now + Platform::Host::EscPauseMs) abort();
    }
    uint8_t got[3];
    take(got, keys.Expire(now + Platform::Host::EscPauseMs, got), 2);
    if (keys.Holding() || out.size() > in.size()) abort();
    if (in.find('\x1b') == std::string::npos && out != in) abort();
    std::string passIn, passOut;
    size_t escIn = 0, escOut = 0;
    for (char c : in) {
        if (AlwaysPasses(uint8_t(c))) passIn += c;
        escIn += c == '\x1b';
    }
    for (char c : out) {
        if (AlwaysPasses(uint8_t(c))) passOut += c;
        escOut += c == '\x1b';
    }
    if (passIn != passOut || escOut > escIn) abort();
    return 0;
}
