// The report left on the sysop's screen when a file operation fails. It goes
// to the local console only: the caller is sent nothing, and the program ends
// with the DOS error number as its exit code, so the BBS can log it.
#include "platform/dos/dosfile.h"
#include "platform/pc/console.h"
#include "platform/pc/devices.h"
#include "platform/pc/halt.h"
#include "wall/wall_main.h"
#include <cstring>
#include <string>

namespace WallMain {

namespace {

constexpr int ReportWidth = 79;      // one line, never wrapping into the status bar
constexpr uint8_t ReportColour = 12; // light red

const char *DosErrorMeaning(int dosError) {
    switch (dosError) {
    case Platform::Dos::DosFileNotFound: return "file not found";
    case Platform::Dos::DosPathNotFound: return "path not found";
    case Platform::Dos::DosTooManyOpenFiles: return "too many open files";
    case Platform::Dos::DosAccessDenied: return "access denied";
    case Platform::Dos::DosInvalidHandle: return "invalid handle";
    case Platform::Dos::DosWriteFault: return "write fault";
    case Platform::Dos::DosReadFault: return "read fault";
    case Platform::Dos::DosLockViolation: return "lock violation";
    case Platform::Dos::DosFileExists: return "file exists";
    case Platform::Dos::DosWriteShort: return "disk full";
    case Platform::Dos::DosFileNotOpen: return "file not open";
    default: return "";
    }
}

} // namespace

[[noreturn]] void StopOnFileError(int dosError, const char *action, const ShortStr &path) {
    // For example: Error creating C:\WALL\brimlet.his: DOS error 3 (path not found)
    ShortStr head = ShortStr("Error ") + ShortStr(action) + ShortStr(" ");
    ShortStr tail = ShortStr(": DOS error ") + Platform::Dos::DecimalText(dosError);
    const char *meaning = DosErrorMeaning(dosError);
    if (std::strlen(meaning) > 0) tail = tail + ShortStr(" (") + ShortStr(meaning) + ShortStr(")");
    // A long path loses its start, so the file's own name stays in view.
    int room = ReportWidth - head.Length - tail.Length;
    ShortStr shown = path;
    if (shown.Length > room && room > 3) {
        shown = ShortStr("...");
        for (int i = path.Length - (room - 3) + 1; i <= path.Length; i++)
            shown.Append(path.At(i));
    }
    ShortStr report = head + shown + tail;

    Platform::Pc::SetForeground(ReportColour);
    Platform::Pc::SetBackground(0);
    Platform::Pc::MoveCursor(1, Platform::Pc::TextWindow.Bottom - Platform::Pc::TextWindow.Top + 1);
    Platform::Pc::ClearToLineEnd();
    Platform::Pc::WriteText(report.View());
    Platform::Pc::SetExitNotice(reinterpret_cast<const char *>(report.Bytes), report.Length);
    // The same report on stderr, for a BBS's log and a headless node, with
    // the whole path.
    std::string line = "brimlet: " + head.Str() + path.Str() + tail.Str();
    Platform::Pc::SetStopLine(line);
    Platform::Pc::Halt(dosError);
}

} // namespace WallMain
