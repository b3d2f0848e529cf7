// The echo area as a folder of numbered *.msg files.
#include "echomail/internal.h"
#include <algorithm>

namespace EchoMail {

namespace {

// The number of a message file's name ("123.msg", any case), or 0.
uint32_t NumberOf(const char *name) {
    uint64_t v = 0;
    int i = 0;
    while (name[i] >= '0' && name[i] <= '9') {
        v = v * 10 + uint64_t(name[i] - '0');
        if (v > 0xFFFFFFFFu) return 0;
        i++;
    }
    if (i == 0 || name[i] != '.') return 0;
    const char *ext = name + i + 1;
    bool msg =
        (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 's' && (ext[2] | 0x20) == 'g' && ext[3] == 0;
    return msg ? uint32_t(v) : 0;
}

void AddNumber(const char *name, void *context) {
    uint32_t n = NumberOf(name);
    if (n) static_cast<std::vector<uint32_t> *>(context)->push_back(n);
}

} // namespace

int ListMessages(std::vector<uint32_t> &numbers) {
    numbers.clear();
    return Platform::Dos::VisitNames(Settings.Area, AddNumber, &numbers);
}

// The name of message number as it is in the area: "N.msg", or "N.MSG" as
// DOS tossers write it; empty when neither is there.
ShortStr MessageFile(uint32_t number) {
    uint8_t attributes = 0;
    ShortStr lower = MessageName(number);
    if (Platform::Dos::GetFileAttributes(AreaFile(lower), attributes) == Platform::Dos::DosOk)
        return lower;
    ShortStr upper = Platform::Dos::DecimalText(long(number)) + ShortStr(".MSG");
    if (Platform::Dos::GetFileAttributes(AreaFile(upper), attributes) == Platform::Dos::DosOk)
        return upper;
    return ShortStr();
}

void NewMessages(uint32_t above, std::vector<uint32_t> &numbers) {
    numbers.clear();
    constexpr int MostGap = 2; // a tosser numbers on from the highest; allow one gone since
    int missed = 0;
    for (uint32_t n = above + 1; missed < MostGap && n != 0; n++) {
        if (MessageFile(n).Empty()) {
            missed++;
            continue;
        }
        numbers.push_back(n);
        missed = 0;
    }
}

bool ReadMessageFile(uint32_t number, uint8_t *bytes, int &length, LookReads *reads) {
    length = 0;
    if (reads)
        for (const auto &[n, kept] : reads->Messages)
            if (n == number) {
                std::copy(kept.begin(), kept.end(), bytes);
                length = int(kept.size());
                return true;
            }
    Platform::Dos::TextFile f;
    ShortStr name = MessageFile(number);
    if (name.Empty() || Platform::Dos::OpenSharedText(f, AreaFile(name)) != Platform::Dos::DosOk)
        return false;
    int err = Platform::Dos::ReadTextBytes(f, bytes, MaxMessageBytes + 1, length);
    Platform::Dos::CloseText(f);
    if (err != Platform::Dos::DosOk) return false;
    if (reads) reads->Messages.push_back({number, std::vector<uint8_t>(bytes, bytes + length)});
    return true;
}

} // namespace EchoMail
