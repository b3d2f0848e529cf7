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
    case Platform::DosFileNotFound: return "file not found";
    case Platform::DosPathNotFound: return "path not found";
    case Platform::DosTooManyOpenFiles: return "too many open files";
    case Platform::DosAccessDenied: return "access denied";
    case Platform::DosInvalidHandle: return "invalid handle";
    case Platform::DosWriteFault: return "write fault";
    case Platform::DosReadFault: return "read fault";
    case Platform::DosLockViolation: return "lock violation";
    case Platform::DosFileExists: return "file exists";
    case Platform::DosWriteShort: return "disk full";
    case Platform::DosFileNotOpen: return "file not open";
    default: return "";
    }
}

} // namespace

[[noreturn]] void StopOnFileError(int dosError, const char *action, const ShortStr &path) {
    // For example: Error creating C:\WALL\brimlet.his: DOS error 3 (path not found)
    ShortStr head = ShortStr("Error ") + ShortStr(action) + ShortStr(" ");
    ShortStr tail = ShortStr(": DOS error ") + Platform::DecimalText(dosError);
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

    Platform::SetForeground(ReportColour);
    Platform::SetBackground(0);
    Platform::MoveCursor(1, Platform::TextWindow.Bottom - Platform::TextWindow.Top + 1);
    Platform::ClearToLineEnd();
    Platform::WriteText(report.View());
    Platform::SetExitNotice(reinterpret_cast<const char *>(report.Bytes), report.Length);
    // The same report on stderr, for a BBS's log and a headless node, with
    // the whole path.
    std::string line = "brimlet: " + head.Str() + path.Str() + tail.Str();
    Platform::SetStopLine(line);
    Platform::Halt(dosError);
}

} // namespace WallMain
