// Any bytes from the wire through a line's filter (options chosen by the
// first byte): no crash, no write past the data or reply buffers, bytes
// unchanged without options, every negotiation answer a well-formed
// three-byte command, every program byte's output decoding back to it, and
// the NUL or LF after a CR (Enter as telnet clients send it) dropped.
#include "platform/host/host_serial.h"
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Platform::Host::LineFilter in, out;
    Platform::Host::LineOptions options{(data[0] & 1) != 0, (data[0] & 2) != 0};
    in.Start(options);
    out.Start(options);
    uint8_t greeting[32];
    if (in.Greeting(greeting) > 30) abort();
    bool afterCr = false;
    for (size_t i = 1; i < size; i++) {
        uint8_t got[4], reply[64];
        int replyLen = 0;
        int n = in.DecodeInput(data[i], got, reply, replyLen);
        if (n < 0 || n > 2 || replyLen < 0 || replyLen > 61 || replyLen % 3 != 0) abort();
        for (int k = 0; k < replyLen; k += 3)
            if (reply[k] != 0xFF || reply[k + 1] < 251) abort();
        bool enterTail = afterCr && (data[i] == 0 || data[i] == '\n');
        afterCr = data[i] == '\r';
        if (!options.Telnet && !options.Utf8) {
            if (enterTail ? n != 0 : (n != 1 || got[0] != data[i])) abort();
        }
        if (options.Utf8)
            for (int k = 0; k < n; k++)
                if (got[k] == 0 && data[i] != 0) abort();
    }
    // What the program sends reads back as the same byte on the other side.
    uint8_t b = data[size - 1];
    uint8_t wire[8], back[4], reply[64];
    int len = out.EncodeOutput(b, wire), got = 0, replyLen = 0;
    if (len < 1 || len > 3) abort();
    Platform::Host::LineFilter peer;
    peer.Start(options);
    for (int k = 0; k < len; k++)
        got += peer.DecodeInput(wire[k], back + got, reply, replyLen);
    if (got != 1 || back[0] != b || replyLen != 0) abort();
    return 0;
}
