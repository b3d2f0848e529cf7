// Any file through the text-line reader behind the drop and wall files: no
// crash, every line at most 255 bytes, no CR inside a line, and after a Ctrl-Z
// every line is empty.
#include "platform/dos/dosfile.h"
#include "platform/testing/test_machine.h"
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::string path = [] {
        const char *dir = getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/fuzz-text-line-" + std::to_string(getpid());
    }();
    Platform::Testing::StartTestMachine(0);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return 0;
    if (write(fd, data, size) != ssize_t(size)) abort();
    close(fd);
    Platform::Dos::TextFile f;
    if (Platform::Dos::OpenTextRead(f, Platform::Dos::ShortStr(path)) != 0) abort();
    bool sawCtrlZ = false;
    for (int i = 0; i < 60; i++) {
        Platform::Dos::ShortStr line;
        if (Platform::Dos::ReadTextLine(f, line) != 0) abort();
        if (sawCtrlZ && line.Length != 0) abort();
        for (int k = 1; k <= line.Length; k++) {
            if (line.At(k) == 0x0D) abort();
            if (line.At(k) == 0x1A) abort();
        }
        sawCtrlZ = sawCtrlZ || f.AtCtrlZ;
    }
    Platform::Dos::CloseText(f);
    return 0;
}
