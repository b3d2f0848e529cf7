// The speaker on the host (BRIMLET_SPEAKER): "auto" plays on the sound card
// through ALSA (the sound module, host_alsa.cpp, loaded at the first tone)
// when a PCM device opens and is silent otherwise, "off" is
// silent, "wav:PATH" records everything the speaker did as a WAV file.
#include "platform/host/host_speaker.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_modules.h"
#include "platform/host/host_signals.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Platform::Host {

namespace {

struct SilentSpeaker : Pc::SpeakerDevice {
    void SetTone(uint16_t, uint64_t) override {}
};

void PutLe16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++)
        p[i] = uint8_t(v >> (8 * i));
}

bool WriteAllAt(int fd, const uint8_t *data, size_t size, uint64_t offset) {
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, off_t(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

// The WAV recording. Frames are laid down up to each SetTone moment with the
// tone that was sounding; silence is left as a hole in the file (it reads as
// zero samples), so a long idle session costs no writing. After every change
// the file is cut to its length and the header sizes are rewritten, so the
// file is complete at any moment, even if the process is killed.
struct WavSpeaker : Pc::SpeakerDevice {
    static constexpr uint32_t HeaderBytes = 44;
    // The RIFF sizes are 32-bit: the recording stops growing at that limit
    // (about 13 hours at 44.1 kHz).
    static constexpr uint64_t MaxFrames = (uint64_t(UINT32_MAX) - (HeaderBytes - 8)) / 2;
    static constexpr size_t ChunkFrames = 4096;

    int Fd;
    uint64_t Frames = 0;       // frames recorded so far
    uint64_t HeaderFrames = 0; // frames the header and the file length account for
    SquareWave Wave;
    bool Failed = false; // a write failed: keep what is there, stop recording
    // Set while SetTone records: a signal arriving then only commits what is
    // already in the file.
    volatile sig_atomic_t Busy = 0;
    uint8_t Chunk[ChunkFrames * 2];

    explicit WavSpeaker(int fd) : Fd(fd) {}
    ~WavSpeaker() override {
        if (Fd >= 0) close(Fd);
    }

    bool WriteHeader() {
        uint8_t h[HeaderBytes];
        uint32_t dataBytes = uint32_t(HeaderFrames * 2);
        std::memcpy(h, "RIFF", 4);
        PutLe32(h + 4, HeaderBytes - 8 + dataBytes);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        PutLe32(h + 16, 16);                    // format chunk size
        PutLe16(h + 20, 1);                     // PCM
        PutLe16(h + 22, 1);                     // mono
        PutLe32(h + 24, SpeakerSampleRate);     // frames per second
        PutLe32(h + 28, SpeakerSampleRate * 2); // bytes per second
        PutLe16(h + 32, 2);                     // bytes per frame
        PutLe16(h + 34, 16);                    // bits per sample
        std::memcpy(h + 36, "data", 4);
        PutLe32(h + 40, dataBytes);
        return WriteAllAt(Fd, h, sizeof h, 0);
    }

    static uint64_t FrameAt(uint64_t ms) { return ms * SpeakerSampleRate / 1000; }

    void RecordUntil(uint64_t atMs) {
        uint64_t end = FrameAt(atMs);
        if (end > MaxFrames) end = MaxFrames;
        if (Failed || end <= Frames) return;
        if (Wave.Hz == 0) {
            Frames = end;
            return;
        }
        while (Frames < end) {
            size_t n = size_t(end - Frames < ChunkFrames ? end - Frames : ChunkFrames);
            for (size_t i = 0; i < n; i++)
                PutLe16(Chunk + 2 * i, uint16_t(Wave.Next()));
            if (!WriteAllAt(Fd, Chunk, n * 2, HeaderBytes + Frames * 2)) {
                Failed = true;
                return;
            }
            Frames += n;
        }
    }

    // Brings the file length and the header to the frames recorded.
    void Commit() {
        if (Fd < 0 || Frames == HeaderFrames) return;
        if (ftruncate(Fd, off_t(HeaderBytes + Frames * 2)) != 0) {
            Failed = true;
            return;
        }
        uint64_t before = HeaderFrames;
        HeaderFrames = Frames;
        if (!WriteHeader()) {
            HeaderFrames = before;
            Failed = true;
        }
    }

    void SetTone(uint16_t hz, uint64_t atMs) override {
        if (Fd < 0) return;
        Busy = 1;
        RecordUntil(atMs);
        Wave.Set(hz);
        Commit();
        Busy = 0;
    }

    void Finish(uint64_t atMs) override {
        // Only write, ftruncate and close here: this also runs in a signal handler.
        if (Fd < 0) return;
        if (!Busy) RecordUntil(atMs);
        Commit();
        close(Fd);
        Fd = -1;
    }
};

} // namespace

std::unique_ptr<Pc::SpeakerDevice> OpenSilentSpeaker() {
    return std::make_unique<SilentSpeaker>();
}

std::unique_ptr<Pc::SpeakerDevice> OpenWavSpeaker(const std::string &path, std::string &error) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + path + ": " + strerror(errno);
        return nullptr;
    }
    auto wav = std::make_unique<WavSpeaker>(fd);
    if (!wav->WriteHeader()) {
        error = "cannot write " + path + ": " + strerror(errno);
        return nullptr;
    }
    return wav;
}

std::unique_ptr<Pc::SpeakerDevice> OpenHostSpeaker(const std::string &setting, std::string &error) {
    if (setting == "auto") return OpenSoundCardSpeaker("default");
    if (setting == "off") return OpenSilentSpeaker();
    if (setting.rfind("wav:", 0) == 0) {
        std::string path = setting.substr(4);
        if (path.empty()) {
            error = "wav: needs a file name, as in wav:/tmp/brimlet.wav";
            return nullptr;
        }
        return OpenWavSpeaker(path, error);
    }
    error = "unknown speaker setting; use auto, off or wav:PATH";
    return nullptr;
}

} // namespace Platform::Host
