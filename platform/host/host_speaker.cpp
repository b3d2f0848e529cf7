// The speaker on the host (BRIMLET_SPEAKER): "auto" plays on the sound card
// through ALSA when a PCM device opens and is silent otherwise, "off" is
// silent, "wav:PATH" records everything the speaker did as a WAV file.
#include "platform/host/host_speaker.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_signals.h"
#include <alsa/asoundlib.h>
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

namespace Platform {

namespace {

struct SilentSpeaker : SpeakerDevice {
    void SetTone(uint16_t, uint64_t) override {}
};

// Square wave generator at the exact frequency: the phase is kept in
// 1/SpeakerSampleRate parts of a cycle, so it advances by hz every frame with
// no rounding drift, and a change of frequency keeps it (legato notes join
// without a gap or a click).
struct SquareWave {
    uint32_t Phase = 0;
    uint16_t Hz = 0;

    void Set(uint16_t hz) {
        if (Hz == 0) Phase = 0; // every tone starts on a rising edge
        Hz = hz;
    }
    int16_t Next() {
        if (Hz == 0) return 0;
        int16_t v = Phase < SpeakerSampleRate / 2 ? SpeakerAmplitude : int16_t(-SpeakerAmplitude);
        Phase = (Phase + Hz) % SpeakerSampleRate;
        return v;
    }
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
struct WavSpeaker : SpeakerDevice {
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

void QuietAlsaErrors(const char *, int, const char *, int, const char *, ...) {}

// The sound card. A thread of the device generates the wave and writes it to
// the PCM device, which paces it; SetTone only stores the frequency, so the
// door never waits for the sound card. After half a second of silence the
// thread stops the stream and sleeps until the next tone.
struct AlsaSpeaker : SpeakerDevice {
    static constexpr size_t PeriodFrames = 256; // about 6 ms
    static constexpr unsigned LatencyUs = 30000;

    snd_pcm_t *Pcm;
    std::atomic<uint16_t> Hz{0};
    std::atomic<bool> Quit{false};
    std::mutex Lock;
    std::condition_variable Wake;
    std::thread Writer;

    explicit AlsaSpeaker(snd_pcm_t *pcm) : Pcm(pcm) {
        Writer = std::thread([this] { Run(); });
    }
    ~AlsaSpeaker() override {
        Finish(0);
        snd_pcm_close(Pcm);
    }

    void SetTone(uint16_t hz, uint64_t) override {
        Hz.store(hz);
        if (hz != 0) {
            { std::lock_guard<std::mutex> g(Lock); }
            Wake.notify_one();
        }
    }

    void Finish(uint64_t) override {
        if (!Writer.joinable()) return;
        Quit.store(true);
        // In a signal handler the process ends at once, and the thread with it;
        // waiting for it there is not safe.
        if (ExitingOnSignal()) return;
        { std::lock_guard<std::mutex> g(Lock); }
        Wake.notify_one();
        Writer.join();
    }

    // Writes one period; false when the device is gone for good.
    bool WritePeriod(const int16_t *frames) {
        size_t done = 0;
        while (done < PeriodFrames && !Quit.load()) {
            snd_pcm_sframes_t n = snd_pcm_writei(Pcm, frames + done, PeriodFrames - done);
            if (n < 0) {
                if (snd_pcm_recover(Pcm, int(n), 1) < 0) return false;
                continue;
            }
            done += size_t(n);
        }
        return true;
    }

    void Run() {
        int16_t period[PeriodFrames];
        SquareWave wave;
        bool streaming = false;
        size_t silentFrames = 0;
        // A device that takes frames faster than it plays them (such as the
        // null PCM) is paced by the clock, so the thread never spins.
        std::chrono::steady_clock::time_point streamStart;
        uint64_t streamFrames = 0;
        while (!Quit.load()) {
            if (!streaming) {
                std::unique_lock<std::mutex> lk(Lock);
                Wake.wait(lk, [this] { return Quit.load() || Hz.load() != 0; });
                if (Quit.load()) break;
                lk.unlock();
                if (snd_pcm_prepare(Pcm) < 0) return;
                streaming = true;
                silentFrames = 0;
                streamStart = std::chrono::steady_clock::now();
                streamFrames = 0;
            }
            uint16_t hz = Hz.load();
            if (hz != wave.Hz) wave.Set(hz);
            for (auto &f : period)
                f = wave.Next();
            silentFrames = hz == 0 ? silentFrames + PeriodFrames : 0;
            if (!WritePeriod(period)) return; // the device failed: silent from now on
            streamFrames += PeriodFrames;
            auto due =
                streamStart + std::chrono::microseconds(streamFrames * 1000000 / SpeakerSampleRate);
            if (due - std::chrono::steady_clock::now() > std::chrono::microseconds(2 * LatencyUs))
                std::this_thread::sleep_until(due - std::chrono::microseconds(LatencyUs));
            if (silentFrames >= SpeakerSampleRate / 2) {
                snd_pcm_drop(Pcm);
                streaming = false;
            }
        }
        snd_pcm_drop(Pcm);
    }
};

} // namespace

std::unique_ptr<SpeakerDevice> OpenSilentSpeaker() {
    return std::make_unique<SilentSpeaker>();
}

std::unique_ptr<SpeakerDevice> OpenWavSpeaker(const std::string &path, std::string &error) {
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

std::unique_ptr<SpeakerDevice> OpenAlsaSpeaker(const char *pcmName) {
    // ALSA reports a missing card on stderr, which is the sysop's terminal.
    snd_lib_error_set_handler(QuietAlsaErrors);
    snd_pcm_t *pcm = nullptr;
    // Opened without blocking, so a busy device does not hold up the start.
    if (snd_pcm_open(&pcm, pcmName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return OpenSilentSpeaker();
    if (snd_pcm_nonblock(pcm, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           SpeakerSampleRate, 1, AlsaSpeaker::LatencyUs) < 0) {
        snd_pcm_close(pcm);
        return OpenSilentSpeaker();
    }
    return std::make_unique<AlsaSpeaker>(pcm);
}

std::unique_ptr<SpeakerDevice> OpenHostSpeaker(const std::string &setting, std::string &error) {
    if (setting == "auto") return OpenAlsaSpeaker("default");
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

} // namespace Platform
