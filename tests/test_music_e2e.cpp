// ANSI music end to end: the built door shows a wall whose one-liner carries
// a music sequence, the door's own emulator hands it to the player, and the
// speaker records it as a WAV file (BRIMLET_SPEAKER=wav:PATH). The recording
// must hold the C major scale at its pitches and lengths.
#include "tests/support/door_run.h"
#include "tests/support/wav_analysis.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace TestSupport;

TEST(MusicEndToEnd, TheDoorPlaysAScaleFromTheWallIntoTheWavFile) {
    DoorRun door;
    door.WriteDropFile({});
    door.WriteWallLines({"ALICE", "\x1b[MT120O3L4CDEFGAB\x0e scale"});
    std::string wavPath = door.Root + "/speaker.wav";
    DoorRunOptions options;
    options.Speaker = "wav:" + wavPath;
    door.Start(options);
    // The menu comes after the wall, so only once the scale has played.
    const std::string menuWait = "\x1b[24;1H\x1b[0;1;30;40m";
    ASSERT_TRUE(door.WaitFor(menuWait, 15000ms)) << door.Diagnostics();
    door.Send("q");
    ASSERT_EQ(door.WaitExit(10000ms), 0) << door.Diagnostics();

    WavFile wav = ReadWav(wavPath);
    ASSERT_EQ(wav.Problem, "");
    std::vector<Stretch> tones;
    for (const Stretch &s : Stretches(wav.Samples))
        if (s.Tone) tones.push_back(s);
    const double pitch[7] = {262, 294, 330, 349, 392, 440, 494};
    ASSERT_EQ(tones.size(), 7u);
    for (int n = 0; n < 7; n++) {
        EXPECT_NEAR(tones[n].Hz, pitch[n], pitch[n] * 0.01) << "note " << n;
        EXPECT_NEAR(tones[n].Ms(), 438, 2) << "note " << n;
        if (n > 0) {
            // Each note starts 500 ms after the one before: 62 ms of silence.
            EXPECT_NEAR(FramesToMs(tones[n].First - tones[n - 1].First), 500, 2) << "note " << n;
        }
    }
    // The speaker is off after the string: silence follows the last note.
    EXPECT_GT(wav.Samples.size(), tones[6].End);
}
