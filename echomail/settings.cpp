// brimlet.ftn, the sysop's settings for echomail, and where the files are.
#include "echomail/internal.h"
#include "platform/dos/args.h"
#include "platform/dos/sysop_file.h"
#include <string>

namespace EchoMail {

EchoSettings Settings;

namespace {

constexpr int MaxSettings = 32;
Platform::Dos::SysopSetting Lines[MaxSettings];

bool IsAbsolute(const ShortStr &path) {
    return path.At(1) == '/' || path.At(1) == '\\';
}

} // namespace

ShortStr WallFolderFile(const char *name) {
    return Platform::Dos::Argument(2) + ShortStr("\\") + ShortStr(name);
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
    Platform::Dos::ExactNamesIn(ShortStr());
    int count = 0;
    if (Platform::Dos::ReadSysopSettings(WallFolderFile("brimlet.ftn"), Lines, MaxSettings,
                                         count) != Platform::Dos::DosOk)
        return;
    Settings.On = true;
    for (int i = 0; i < count; i++) {
        const ShortStr &key = Lines[i].Key, &value = Lines[i].Value;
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
        Platform::Dos::ExactNamesIn(Settings.Area);
}

} // namespace EchoMail
