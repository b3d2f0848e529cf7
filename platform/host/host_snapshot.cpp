// BRIMLET_SNAPSHOT: the local screen as 4,000 bytes (character, attribute;
// row 1 first), replaced whole after every flush that changed a cell. The new
// picture goes to a file of its own beside the snapshot, made under a name
// nobody else can have put there and never through a link, then renamed over
// the snapshot: a link someone plants in the folder is never written through.
#include "platform/host/host_machine.h"
#include "platform/pc/file_system.h"
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Platform::Host {

namespace {

constexpr size_t SnapshotBytes = 4000;

struct SnapshotWriter : Pc::DisplayDevice {
    std::string Path;

    void Present(const Pc::ScreenPicture &picture) override {
        std::string temp;
        int fd = Pc::Files().CreateBeside(Path, temp, 0644);
        if (fd < 0) return; // a snapshot that cannot be written is skipped
        bool ok = write(fd, picture.Cells, SnapshotBytes) == ssize_t(SnapshotBytes);
        ok = close(fd) == 0 && ok;
        if (!ok || rename(temp.c_str(), Path.c_str()) != 0) unlink(temp.c_str());
    }
};

} // namespace

std::unique_ptr<Pc::DisplayDevice> OpenHostSnapshot(const std::string &path) {
    auto snapshot = std::make_unique<SnapshotWriter>();
    snapshot->Path = path;
    return snapshot;
}

} // namespace Platform::Host
