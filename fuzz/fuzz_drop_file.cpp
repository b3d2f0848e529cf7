// Any bytes as each kind of drop file (the first byte picks DORINFO1.DEF,
// DORINFO7.DEF, DOOR32.SYS or DOOR.SYS): no crash; the reader answers with
// lines, a DOS error or a layout it does not know, and its reason is one
// line; no CR ever stands inside a line.
#include "door/door_io.h"
#include "platform/testing/test_machine.h"
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string dir = [] {
        const char *tmp = getenv("TMPDIR");
        std::string d = std::string(tmp ? tmp : "/tmp") + "/fuzz-drop-" + std::to_string(getpid());
        mkdir(d.c_str(), 0700);
        return d;
    }();
    if (size == 0) return 0;
    const char *names[] = {"DORINFO1.DEF", "DORINFO7.DEF", "DOOR32.SYS", "DOOR.SYS"};
    std::string path = dir + "/" + names[data[0] % 4];
    Platform::Testing::StartTestMachine(0);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    if (write(fd, data + 1, size - 1) != ssize_t(size - 1)) abort();
    close(fd);
    DoorIO::DropRecord rec;
    bool opened = false;
    char why[768] = {};
    int result =
        DoorIO::ReadDropRecord(Platform::Dos::ShortStr(path), rec, opened, why, sizeof why);
    if (!opened) abort();
    if (result != 0 && result != DoorIO::DropLayoutUnknown) abort();
    if (result == DoorIO::DropLayoutUnknown &&
        (strncmp(why, "brimlet: ", 9) != 0 || strchr(why, '\n') != nullptr))
        abort();
    for (const Platform::Dos::ShortStr *text :
         {&rec.BbsName, &rec.SysopFirstName, &rec.SysopLastName, &rec.PortLineText, &rec.PortText,
          &rec.SpeedLine, &rec.CallerFirstName, &rec.CallerLastName, &rec.CallerCity,
          &rec.SecurityText, &rec.TimeLeftText})
        for (int k = 1; k <= text->Length; k++)
            if (text->At(k) == 0x0D || text->At(k) == 0x1A) abort();
    unlink(path.c_str());
    return 0;
}
