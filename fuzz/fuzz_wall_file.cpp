// Any bytes as the wall file: the load reads the lines the wall's text-line
// rules give, a save puts a new entry on top of them, and the wall read back is
// exactly that new entry followed by the first 38 lines, each as it was.
#include "platform/dos/args.h"
#include "platform/pc/halt.h"
#include "platform/testing/test_machine.h"
#include "wall/wall_main.h"
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The text-line rules of the wall, written out plainly: lines 1-40 of
// bytes. CR LF, CR and LF each end a line, mixed in any order; a line longer
// than 255 bytes keeps its first 255. A Ctrl-Z ends the file.
void ModelLines(const uint8_t *data, size_t size, std::string (&lines)[41]) {
    size_t at = 0;
    bool ctrlZ = false;
    for (int i = 1; i <= 40; i++) {
        lines[i].clear();
        while (!ctrlZ && at < size) {
            uint8_t b = data[at];
            if (b == 0x1A) {
                ctrlZ = true;
                break;
            }
            at++;
            if (b == 0x0A) break;
            if (b == 0x0D) {
                if (at < size && data[at] == 0x0A) at++;
                break;
            }
            if (lines[i].size() < 255) lines[i].push_back(char(b));
        }
    }
}

void Load() {
    try {
        WallMain::LoadWall();
    } catch (const Platform::Pc::HaltException &) {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string dir = [] {
        const char *tmp = getenv("TMPDIR");
        std::string d =
            std::string(tmp ? tmp : "/tmp") + "/fuzz-wall-file-" + std::to_string(getpid());
        mkdir(d.c_str(), 0700);
        return d;
    }();
    static std::string arg0 = "brimlet";
    Platform::Testing::StartTestMachine(0);
    const char *argv[] = {arg0.c_str(), dir.c_str(), dir.c_str()};
    Platform::Dos::SetArguments(3, argv);
    std::string wall = dir + "/brimlet.his";
    int fd = open(wall.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    if (write(fd, data, size) != ssize_t(size)) abort();
    close(fd);

    std::string expected[41];
    ModelLines(data, size, expected);
    Load();
    for (int i = 1; i <= 40; i++)
        if (WallMain::WallLines[i].Str() != expected[i]) abort();

    try {
        WallMain::SaveWall(Platform::Dos::ShortStr("FUZZ"), Platform::Dos::ShortStr("one-liner"));
    } catch (const Platform::Pc::HaltException &) {
        abort();
    }
    Load();
    if (WallMain::WallLines[1].Str() != "FUZZ" || WallMain::WallLines[2].Str() != "one-liner")
        abort();
    for (int i = 3; i <= 40; i++)
        if (WallMain::WallLines[i].Str() != expected[i - 2]) abort();
    return 0;
}
