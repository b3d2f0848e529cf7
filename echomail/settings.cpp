// brimlet.ftn, the sysop's settings for echomail, and where the files are.
#include "echomail/internal.h"
#include "platform/dos/args.h"
#include "platform/dos/sysop_file.h"
#include "platform/pc/halt.h"
#include <string>

namespace EchoMail {

EchoSettings Settings;

namespace {

uint8_t FileBytes[4096];

// Reads the sysop's settings file whole (any line ends); false when it is not
// there. A planted one (see OpenSysopSettings) stops the door with exit 2.
bool ReadSmallFile(const ShortStr &path, int &length) {
    Platform::TextFile f;
    length = 0;
    std::string why;
    int err = Platform::OpenSysopSettings(f, path, why);
    if (err == Platform::DosAccessDenied) {
        Platform::SetStopLine(why);
        Platform::Halt(2);
    }
    if (err != Platform::DosOk) return false;
    err = Platform::ReadTextBytes(f, FileBytes, sizeof FileBytes, length);
    Platform::CloseText(f);
    return err == Platform::DosOk;
}

bool IsAbsolute(const ShortStr &path) {
    return path.At(1) == '/' || path.At(1) == '\\';
}

} // namespace

ShortStr WallFolderFile(const char *name) {
    return Platform::Argument(2) + ShortStr("\\") + ShortStr(name);
}

ShortStr AreaFile(const ShortStr &name) {
    return Settings.Area + ShortStr("\\") + name;
}

// brimlet.ftn: "key = value" lines (any line ends); # or ; starts a comment.
//   area    = the *.msg folder of the echo area, an absolute path (required)
//   address = this system's address, zone:net/node[.point] (required)
//   origin  = the origin line's text (the address is added)
//   name    = a short name for this system, shown beside its entries on the
//             other boards (at most 8 characters)
void ReadSettings() {
    Settings = EchoSettings();
    Platform::ExactNamesIn(ShortStr());
    int length = 0;
    if (!ReadSmallFile(WallFolderFile("brimlet.ftn"), length)) return;
    Settings.On = true;
    int i = 0;
    while (i < length) {
        ShortStr line;
        while (i < length && FileBytes[i] != Cr && FileBytes[i] != Lf)
            line.Append(FileBytes[i++]);
        while (i < length && (FileBytes[i] == Cr || FileBytes[i] == Lf))
            i++;
        line = Trimmed(line);
        if (line.Empty() || line.At(1) == '#' || line.At(1) == ';') continue;
        int eq = 0;
        for (int k = 1; k <= line.Length && !eq; k++)
            if (line.At(k) == '=') eq = k;
        if (!eq) continue;
        ShortStr value = Printable(Trimmed(After(line, eq)));
        ShortStr key = Trimmed(Cut(line, eq - 1));
        for (int k = 0; k < key.Length; k++)
            key.Bytes[k] = Platform::UpCase(key.Bytes[k]);
        if (key == ShortStr("AREA"))
            Settings.Area = value;
        else if (key == ShortStr("ADDRESS"))
            Settings.AddressText = value;
        else if (key == ShortStr("ORIGIN"))
            Settings.Origin = value;
        else if (key == ShortStr("NAME"))
            Settings.Name = Cut(value, NameWidth);
    }
    Settings.Address = ParseAddress(Settings.AddressText);
    if (Settings.Area.Empty())
        Settings.Problem = ShortStr("brimlet.ftn names no area: echomail is off");
    else if (!IsAbsolute(Settings.Area))
        // A relative folder would depend on where the BBS starts the door.
        Settings.Problem = ShortStr("brimlet.ftn: the area \"") + Settings.Area +
                           ShortStr("\" is no absolute path: echomail is off");
    else if (!Settings.Address.Valid)
        Settings.Problem = ShortStr("brimlet.ftn: the address \"") + Settings.AddressText +
                           ShortStr("\" is no zone:net/node[.point]: echomail is off");
    else
        // The tossers write the area's names in one case; looking each name
        // up without case would read the whole folder every time.
        Platform::ExactNamesIn(Settings.Area);
}

} // namespace EchoMail
