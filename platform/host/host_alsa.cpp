// The sound card through ALSA: the sound module's device (the program loads
// it at the first tone, see host_modules.h; tests link it directly).
#include "platform/host/host_signals.h"
#include "platform/host/host_speaker.h"
#include <alsa/asoundlib.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace Platform::Host {

namespace {

struct SilentCard : Pc::SpeakerDevice {
    void SetTone(uint16_t, uint64_t) override {}
};

void QuietAlsaErrors(const char *, int, const char *, int, const char *, ...) {}

// The sound card. A thread of the device generates the wave and writes it to
// the PCM device, which paces it; SetTone only stores the frequency, so the
// door never waits for the sound card. After half a second of silence the
// thread stops the stream and sleeps until the next tone.
struct AlsaSpeaker : Pc::SpeakerDevice {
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

std::unique_ptr<Pc::SpeakerDevice> OpenAlsaSpeaker(const char *pcmName) {
    // ALSA reports a missing card on stderr, which is the sysop's terminal.
    snd_lib_error_set_handler(QuietAlsaErrors);
    snd_pcm_t *pcm = nullptr;
    // Opened without blocking, so a busy device does not hold up the start.
    if (snd_pcm_open(&pcm, pcmName, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return std::make_unique<SilentCard>();
    if (snd_pcm_nonblock(pcm, 0) < 0 ||
        snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
                           SpeakerSampleRate, 1, AlsaSpeaker::LatencyUs) < 0) {
        snd_pcm_close(pcm);
        return std::make_unique<SilentCard>();
    }
    return std::make_unique<AlsaSpeaker>(pcm);
}

} // namespace Platform::Host
