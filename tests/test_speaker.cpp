// The host speaker devices. Music is played through the real WAV device and
// the file is analysed: its header, the length of every tone and silence, and
// the pitch of every tone from the wave's rising edges.
#include "emu/ansi_emu.h"
#include "music/music_play.h"
#include "platform/host/host_machine.h"
#include "platform/host/host_modules.h"
#include "platform/host/host_signals.h"
#include "platform/host/host_speaker.h"
#include "platform/pc/clock.h"
#include "platform/pc/devices.h"
#include "platform/pc/halt.h"
#include "platform/pc/speaker.h"
#include "platform/testing/test_machine.h"
#include "tests/support/wav_analysis.h"
#include "wall/wall_main.h"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using TestSupport::MeasureHz;
using TestSupport::ReadWav;
using TestSupport::Stretch;
using TestSupport::Stretches;
using TestSupport::WavFile;

double Ms(size_t frames) {
    return TestSupport::FramesToMs(frames);
}

std::string TempPath(const std::string &name) {
    return testing::TempDir() + "brimlet_" + std::to_string(getpid()) + "_" + name;
}

class WavSpeaker : public ::testing::Test {
  protected:
    std::string Path;
    void SetUp() override {
        Platform::Testing::StartTestMachine(0);
        WallMain::StartModules();
        Path = TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name() +
                        std::string(".wav"));
        std::string error;
        Platform::Pc::CurrentMachine().Speaker =
            Platform::Host::OpenHostSpeaker("wav:" + Path, error);
        ASSERT_NE(Platform::Pc::CurrentMachine().Speaker, nullptr) << error;
    }
    void TearDown() override {
        Platform::Pc::CurrentMachine().Speaker.reset();
        unlink(Path.c_str());
    }
    void Finish() { Platform::Pc::CurrentMachine().Speaker->Finish(Platform::Pc::ProgramTimeMs()); }
};

// The door's own speaker path: ANSI music in the output stream, the
// emulator, PlayMusic, the platform speaker service, the WAV device. Every
// note of the scale has its pitch within 1% and its tone and silence within
// 2 ms.
TEST_F(WavSpeaker, ScaleHasTheRightPitchesAndLengths) {
    AnsiEmu::EmuReset();
    AnsiEmu::EmuString("\x1b[MT120O3L4CDEFGAB\x0e");
    Finish();
    WavFile wav = ReadWav(Path);
    ASSERT_EQ(wav.Problem, "");
    EXPECT_NEAR(Ms(wav.Samples.size()), 3500, 1);

    std::vector<Stretch> parts = Stretches(wav.Samples);
    const double pitch[7] = {262, 294, 330, 349, 392, 440, 494};
    ASSERT_EQ(parts.size(), 14u);
    for (int n = 0; n < 7; n++) {
        const Stretch &tone = parts[2 * n];
        const Stretch &rest = parts[2 * n + 1];
        ASSERT_TRUE(tone.Tone) << "note " << n;
        ASSERT_FALSE(rest.Tone) << "note " << n;
        EXPECT_NEAR(tone.Hz, pitch[n], pitch[n] * 0.01) << "note " << n;
        EXPECT_NEAR(Ms(tone.First), 500.0 * n, 2) << "note " << n;
        EXPECT_NEAR(Ms(tone.End - tone.First), 438, 2) << "note " << n;
        EXPECT_NEAR(Ms(rest.End - rest.First), 62, 2) << "note " << n;
    }
}

TEST_F(WavSpeaker, LegatoNotesJoinWithoutAGap) {
    MusicPlay::PlayMusic("MLO4CEG");
    Finish();
    WavFile wav = ReadWav(Path);
    ASSERT_EQ(wav.Problem, "");
    std::vector<Stretch> parts = Stretches(wav.Samples);
    ASSERT_EQ(parts.size(), 1u); // one unbroken tone
    EXPECT_NEAR(Ms(parts[0].End), 1500, 1);
    const double pitch[3] = {523, 659, 784};
    for (int n = 0; n < 3; n++) {
        size_t first = size_t(Platform::Host::SpeakerSampleRate * 0.5 * n);
        size_t end = size_t(Platform::Host::SpeakerSampleRate * 0.5 * (n + 1));
        EXPECT_NEAR(MeasureHz(wav.Samples, first, end), pitch[n], pitch[n] * 0.01);
    }
    // The wave runs on through each change of note: no half cycle longer
    // than the lowest note's.
    size_t run = 0, longest = 0;
    for (size_t i = 1; i < wav.Samples.size(); i++) {
        run = (wav.Samples[i] > 0) == (wav.Samples[i - 1] > 0) ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    EXPECT_LE(longest, Platform::Host::SpeakerSampleRate / 523 / 2 + 1);
}

// Silence before the first note and between strings is on the timeline too,
// and the file is valid before Finish: a program that is killed leaves a
// playable recording of everything up to the speaker's last change.
TEST_F(WavSpeaker, TimelineSilencesAndAValidFileAtEveryMoment) {
    Platform::Pc::Delay(1000);
    MusicPlay::PlayMusic("L8C");
    {
        WavFile wav = ReadWav(Path);
        ASSERT_EQ(wav.Problem, "");
        EXPECT_NEAR(Ms(wav.Samples.size()), 1250, 1);
        std::vector<Stretch> parts = Stretches(wav.Samples);
        ASSERT_EQ(parts.size(), 3u);
        EXPECT_NEAR(Ms(parts[0].End), 1000, 1);
        EXPECT_NEAR(Ms(parts[1].End - parts[1].First), 219, 1);
        EXPECT_NEAR(parts[1].Hz, 262, 2.62);
    }
    Platform::Pc::Delay(2000);
    MusicPlay::PlayMusic("L8G");
    Platform::Pc::Delay(500);
    Finish();
    WavFile wav = ReadWav(Path);
    ASSERT_EQ(wav.Problem, "");
    EXPECT_NEAR(Ms(wav.Samples.size()), 4000, 1);
    std::vector<Stretch> parts = Stretches(wav.Samples);
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_NEAR(Ms(parts[3].First), 3250, 1);
    EXPECT_NEAR(parts[3].Hz, 392, 3.92);
    // After Finish the device takes nothing more.
    Platform::Pc::StartTone(440);
    Platform::Pc::Delay(100);
    Platform::Pc::StopTone();
    EXPECT_NEAR(Ms(ReadWav(Path).Samples.size()), 4000, 1);
}

// Runs body in a child process and returns its wait status.
template <typename Body> int InChild(Body body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A session of its own, without a controlling terminal: the host
        // machine finds no sysop's terminal to draw on and runs headless.
        setsid();
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        body();
        _exit(99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(WavSpeakerProcess, KilledMidSessionLeavesAValidFile) {
    std::string path = TempPath("killed.wav");
    int status = InChild([&] {
        Platform::Testing::StartTestMachine(0);
        WallMain::StartModules();
        std::string error;
        Platform::Pc::CurrentMachine().Speaker =
            Platform::Host::OpenHostSpeaker("wav:" + path, error);
        MusicPlay::PlayMusic("CDE");
        Platform::Pc::StartTone(440);
        Platform::Pc::Delay(300);
        raise(SIGKILL);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    WavFile wav = ReadWav(path);
    unlink(path.c_str());
    ASSERT_EQ(wav.Problem, "");
    // Recorded up to the last change of the speaker, the 440 Hz tone's start.
    EXPECT_NEAR(Ms(wav.Samples.size()), 1500, 1);
    EXPECT_EQ(Stretches(wav.Samples).size(), 6u);
}

// The real host machine: BRIMLET_SPEAKER picks the device, and Halt finishes
// the file through the platform's exit hooks, with the tone that was still
// sounding recorded up to the moment of the Halt.
TEST(WavSpeakerProcess, HaltOnTheHostMachineCompletesTheFile) {
    std::string path = TempPath("halt.wav");
    int status = InChild([&] {
        // Every port on a socket of our own, so no real serial device is opened.
        for (int port = 1; port <= 4; port++) {
            int sv[2];
            socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
            setenv(("BRIMLET_COM" + std::to_string(port)).c_str(),
                   ("fd:" + std::to_string(sv[0])).c_str(), 1);
        }
        setenv("BRIMLET_SPEAKER", ("wav:" + path).c_str(), 1);
        WallMain::ResetModules();
        const char *argv[] = {"brimlet", nullptr};
        Platform::Host::StartHostMachine(1, argv);
        MusicPlay::PlayMusic("L8CE");
        Platform::Pc::StartTone(880);
        Platform::Pc::Delay(200);
        Platform::Pc::Halt(7);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    WavFile wav = ReadWav(path);
    unlink(path.c_str());
    ASSERT_EQ(wav.Problem, "");
    std::vector<Stretch> parts = Stretches(wav.Samples);
    // The recording starts at the timeline's 0; this child inherited the
    // test program's timeline, so a silence comes first.
    if (!parts.empty() && !parts[0].Tone) parts.erase(parts.begin());
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_NEAR(parts[0].Hz, 262, 2.62);
    EXPECT_NEAR(parts[2].Hz, 330, 3.3);
    EXPECT_NEAR(parts[4].Hz, 880, 8.8);
    EXPECT_NEAR(Ms(parts[0].End - parts[0].First), 219, 2);
    EXPECT_NEAR(Ms(parts[2].End - parts[2].First), 219, 2);
    // On the real host too the key test after a note adds nothing to it.
    EXPECT_NEAR(Ms(parts[1].End - parts[1].First), 31, 2);
    EXPECT_NEAR(Ms(parts[3].End - parts[3].First), 31, 2);
    // The 880 Hz tone lasts from its start to the Halt: 200 ms, give or take
    // the real waits for keys that the timeline also counts.
    EXPECT_NEAR(Ms(parts[4].End - parts[4].First), 200, 5);
}

TEST(HostSpeaker, BadSettingsAreRefusedWithOneLine) {
    const char *bad[] = {"", "wav:", "on", "AUTO", "wav", "wav:/nonexistent-dir/x.wav"};
    for (const char *setting : bad) {
        std::string error;
        EXPECT_EQ(Platform::Host::OpenHostSpeaker(setting, error), nullptr) << setting;
        EXPECT_FALSE(error.empty()) << setting;
        EXPECT_EQ(error.find('\n'), std::string::npos) << setting;
    }
    for (const char *good : {"auto", "off"}) {
        std::string error;
        EXPECT_NE(Platform::Host::OpenHostSpeaker(good, error), nullptr) << good;
    }
}

// The sound card device never holds the door up for longer than the notes:
// SetTone only hands the frequency to the device's thread. 1000 notes of 1 ms
// each must be handed over well within their own second. Here with ALSA's
// null PCM and, where there is no card, the silent fallback.
TEST(HostSpeaker, SoundCardDeviceNeverWaits) {
    for (const char *name : {"null", "default", "no-such-device"}) {
        auto speaker = Platform::Host::OpenAlsaSpeaker(name);
        ASSERT_NE(speaker, nullptr) << name;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; i++)
            speaker->SetTone(uint16_t(200 + i), uint64_t(i));
        speaker->SetTone(0, 1000);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 1000)
            << name;
        speaker->Finish(1000);
        speaker->Finish(1000); // a second Finish is harmless
    }
}

// The sound module as the door loads it: its entry point, given the host's
// services, opens the card, and the device plays the tone (caught by ALSA's
// file plugin).
TEST(HostSpeaker, SoundModuleOpensTheCardAndPlaysTheTone) {
    void *module = dlopen(BRIMLET_SOUND_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<Platform::Host::SoundModuleEntry>(
        dlsym(module, Platform::Host::SoundModuleSymbol));
    ASSERT_NE(entry, nullptr);
    const Platform::Host::HostServices services{
        Platform::Pc::ExitNotice,
        Platform::Pc::WriteStopLine,
        Platform::Pc::StopLine,
        Platform::Host::ExitingOnSignal,
        Platform::Host::IsLocalTerminalDevice,
        Platform::Host::NoteCallerLine,
        Platform::Host::NoteCallerKnown,
        Platform::Host::ChooseLocalTerminal,
    };
    const Platform::Host::SoundModule *sound = entry(&services);
    ASSERT_NE(sound, nullptr);
    std::string raw = TempPath("module.raw");
    {
        std::unique_ptr<Platform::Pc::SpeakerDevice> speaker(
            sound->Open(("file:'" + raw + "',raw").c_str()));
        ASSERT_NE(speaker, nullptr);
        speaker->SetTone(440, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        speaker->SetTone(0, 200);
        speaker->Finish(200);
    }
    std::vector<int16_t> samples = TestSupport::ReadRawSamples(raw);
    unlink(raw.c_str());
    std::vector<Stretch> parts = Stretches(samples);
    ASSERT_GE(parts.size(), 1u);
    EXPECT_TRUE(parts[0].Tone);
    EXPECT_NEAR(parts[0].Hz, 440, 5);
}

// What the device thread sends to the sound card, caught by ALSA's file
// plugin: the tone at its pitch, then silence.
TEST(HostSpeaker, SoundCardDeviceSendsTheTone) {
    std::string raw = TempPath("alsa.raw");
    {
        auto speaker = Platform::Host::OpenAlsaSpeaker(("file:'" + raw + "',raw").c_str());
        ASSERT_NE(speaker, nullptr);
        speaker->SetTone(440, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        speaker->SetTone(0, 300);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        speaker->Finish(400);
    }
    std::vector<int16_t> samples = TestSupport::ReadRawSamples(raw);
    unlink(raw.c_str());
    std::vector<Stretch> parts = Stretches(samples);
    ASSERT_GE(parts.size(), 2u);
    ASSERT_TRUE(parts[0].Tone);
    EXPECT_NEAR(parts[0].Hz, 440, 4.4);
    // The tone lasted about as long as it was on (the thread follows the
    // clock in periods of a few milliseconds).
    EXPECT_GT(Ms(parts[0].End - parts[0].First), 200);
    EXPECT_FALSE(parts[1].Tone);
}

} // namespace
