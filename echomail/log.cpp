// brimecho.log: one dated line per message taken, sent or skipped and why,
// and for broken settings.
#include "echomail/internal.h"

namespace EchoMail {

namespace {
constexpr uint32_t MaxLogBytes = 1024 * 1024; // some ten thousand lines: a burst of a toss, counted
}

// The log is kept under 1 MB: a full one becomes brimecho.old and a new one
// is started. Written under the wall's lock; a log that cannot be written is
// no reason to stop.
void Log(const ShortStr &text) {
    Platform::Pc::DateAndTime t = Platform::Pc::GetDateAndTime();
    ShortStr line = Platform::Dos::DecimalText(t.Year) + ShortStr("-") + TwoDigits(t.Month) +
                    ShortStr("-") + TwoDigits(t.Day) + ShortStr(" ") + TwoDigits(t.Hour) +
                    ShortStr(":") + TwoDigits(t.Minute) + ShortStr(":") + TwoDigits(t.Second) +
                    ShortStr(" ") + text;
    ShortStr path = WallFolderFile("brimecho.log");
    Platform::Dos::TextFile f;
    uint32_t size = 0;
    if (Platform::Dos::OpenTextAppend(f, path, size) != Platform::Dos::DosOk) return;
    if (size >= MaxLogBytes) {
        Platform::Dos::CloseText(f);
        Platform::Dos::DeleteFile(WallFolderFile("brimecho.old"));
        if (Platform::Dos::RenameFile(path, WallFolderFile("brimecho.old")) != Platform::Dos::DosOk)
            return;
        if (Platform::Dos::OpenTextAppend(f, path, size) != Platform::Dos::DosOk) return;
    }
    Platform::Dos::WriteTextLine(f, line);
    Platform::Dos::CloseText(f);
}

ShortStr MessageName(uint32_t number) {
    return Platform::Dos::DecimalText(long(number)) + ShortStr(".msg");
}

void LogMessage(uint32_t number, const ShortStr &what) {
    Log(MessageName(number) + ShortStr(": ") + what);
}

} // namespace EchoMail
