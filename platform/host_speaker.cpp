// The speaker on the host: placeholder (silent) until the sound devices land.
#include "platform/host_machine.h"

namespace Platform {

namespace {
struct SilentSpeaker : SpeakerDevice {
    void SetTone(uint16_t, uint64_t) override {}
};
} // namespace

std::unique_ptr<SpeakerDevice> OpenHostSpeaker(const std::string&, std::string&) {
    return std::make_unique<SilentSpeaker>();
}

} // namespace Platform
