// The music player on the test machine: what the recording speaker heard, laid
// out on the virtual clock's timeline.
#include "music/music_play.h"
#include "platform/pc/clock.h"
#include "platform/pc/console.h"
#include "platform/pc/halt.h"
#include "platform/pc/keyboard.h"
#include "platform/testing/test_machine.h"
#include "wall/wall_main.h"
#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace MusicPlay;

namespace {

// One stretch of the speaker: a frequency (0 = off) and how long it lasted.
struct Sound {
    uint16_t Hz;
    uint64_t Ms;
    bool operator==(const Sound &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Sound &s) {
    return os << "{" << s.Hz << " Hz, " << s.Ms << " ms}";
}

class Music : public ::testing::Test {
  protected:
    Platform::Testing::TestMachine *Machine = nullptr;

    void SetUp() override {
        Machine = &Platform::Testing::StartTestMachine(0);
        WallMain::StartModules();
    }

    // Plays a string and returns what sounded, as stretches of speaker state
    // (stretches of no length are left out).
    std::vector<Sound> Play(const std::string &music) {
        Machine->Speaker->Events.clear();
        uint64_t start = Platform::Pc::ProgramTimeMs();
        PlayMusic(Platform::Dos::ShortStr(music));
        uint64_t end = Platform::Pc::ProgramTimeMs();
        const auto &ev = Machine->Speaker->Events;
        std::vector<Sound> out;
        uint64_t at = start;
        uint16_t hz = 0;
        for (size_t i = 0; i <= ev.size(); i++) {
            uint64_t next = i < ev.size() ? ev[i].AtMs : end;
            if (next > at) {
                if (!out.empty() && out.back().Hz == hz)
                    out.back().Ms += next - at;
                else
                    out.push_back({hz, next - at});
            }
            at = next;
            if (i < ev.size()) hz = ev[i].Hz;
        }
        return out;
    }

    // Plays a string and returns just the frequency of its first note.
    uint16_t FirstPitch(const std::string &music) {
        for (const Sound &s : Play(music))
            if (s.Hz != 0) return s.Hz;
        return 0;
    }

    bool SpeakerEndsOff() const {
        const auto &ev = Machine->Speaker->Events;
        return !ev.empty() && ev.back().Hz == 0 && ev.back().AtMs == Platform::Pc::ProgramTimeMs();
    }
};

TEST_F(Music, StartValuesPlayQuarterNotesInOctaveThree) {
    std::vector<Sound> expected = {{262, 438}, {0, 62}, {294, 438}, {0, 62}, {330, 438}, {0, 62}};
    EXPECT_EQ(Play("CDE"), expected);
    EXPECT_TRUE(SpeakerEndsOff());
    EXPECT_EQ(Platform::Pc::ProgramTimeMs(), 1500u);
}

// The key test after each note takes no time, even where looking for a key
// on an idle machine means waiting for input.
TEST_F(Music, TheKeyTestDoesNotLengthenNotes) {
    Machine->Clock->AdvanceOnWaitMs = 10;
    std::vector<Sound> expected = {{262, 438}, {0, 62}, {294, 438}, {0, 62}, {330, 438}, {0, 62}};
    EXPECT_EQ(Play("CDE"), expected);
    EXPECT_EQ(Play("MLCDE"), (std::vector<Sound>{{262, 500}, {294, 500}, {330, 500}}));
}

TEST_F(Music, ArticulationSetsTheSoundingPart) {
    EXPECT_EQ(Play("MSC"), (std::vector<Sound>{{262, 375}, {0, 125}}));
    EXPECT_EQ(Articulation, 6);
    EXPECT_EQ(Play("MNC"), (std::vector<Sound>{{262, 438}, {0, 62}}));
    EXPECT_EQ(Articulation, 7);

    // Legato: the speaker only changes frequency from note to note and is
    // switched off once, when the string ends.
    EXPECT_EQ(Play("MLCDE"), (std::vector<Sound>{{262, 500}, {294, 500}, {330, 500}}));
    EXPECT_EQ(Articulation, 8);
    const auto &ev = Machine->Speaker->Events;
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].Hz, 262);
    EXPECT_EQ(ev[1].Hz, 294);
    EXPECT_EQ(ev[2].Hz, 330);
    EXPECT_EQ(ev[3].Hz, 0);
    EXPECT_TRUE(SpeakerEndsOff());
}

TEST_F(Music, LengthsAndDots) {
    struct Case {
        const char *Music;
        std::vector<Sound> Heard;
    };
    const Case cases[] = {
        {"C8", {{262, 219}, {0, 31}}},
        {"C.", {{262, 656}, {0, 94}}},    // 750 ms
        {"C..", {{262, 984}, {0, 141}}},  // 1125 ms
        {"C16.", {{262, 165}, {0, 23}}},  // 187.5 rounds to 188
        {"L8C", {{262, 219}, {0, 31}}},   // NoteLength
        {"L8C2", {{262, 875}, {0, 125}}}, // a length after a letter is for that note only
        {"C100", {{262, 18}, {0, 2}}},    // no range check after a letter: 20 ms
        {"P4", {{0, 480}}},               // (1000 div 120) x (240 div 4)
        {"P4.", {{0, 720}}},
        {"P", {{0, 480}}},
        {"P0", {{0, 480}}},
        {"P65", {{0, 480}}},
        {"L8P", {{0, 240}}},
        {"L8P0", {{0, 240}}},
        {"P64", {{0, 24}}},
        {"T255P4", {{0, 180}}}, // 1000 div 255 = 3
        {"T255C", {{262, 206}, {0, 29}}},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(Play(c.Music), c.Heard) << c.Music;
        EXPECT_TRUE(SpeakerEndsOff()) << c.Music;
    }
}

TEST_F(Music, SettingsFallBackOutsideTheirRanges) {
    struct Case {
        const char *Music;
        int16_t *Setting;
        int16_t Expected;
    };
    const Case cases[] = {
        {"L0", &NoteLength, 4}, {"L65", &NoteLength, 4}, {"L64", &NoteLength, 64},
        {"L1", &NoteLength, 1}, {"L", &NoteLength, 4},   {"L65537", &NoteLength, 1}, // wraps
        {"T31", &Tempo, 120},   {"T256", &Tempo, 120},   {"T32", &Tempo, 32},
        {"T255", &Tempo, 255},  {"T", &Tempo, 120},      {"O8", &Octave, 3},
        {"O0", &Octave, 0},     {"O7", &Octave, 7},      {"O", &Octave, 0},
        {"O65543", &Octave, 7}, // wraps to 7
    };
    for (const Case &c : cases) {
        SetUp();
        NoteLength = 8;
        Tempo = 200;
        Octave = 5;
        Play(c.Music);
        EXPECT_EQ(*c.Setting, c.Expected) << c.Music;
        // The other settings are untouched.
        EXPECT_EQ(NoteLength, &NoteLength == c.Setting ? c.Expected : 8) << c.Music;
        EXPECT_EQ(Tempo, &Tempo == c.Setting ? c.Expected : 200) << c.Music;
        EXPECT_EQ(Octave, &Octave == c.Setting ? c.Expected : 5) << c.Music;
    }
    SetUp();
    EXPECT_EQ(FirstPitch("O0C"), 33);
    EXPECT_EQ(FirstPitch("O8A"), 440);
}

TEST_F(Music, SettingsStayFromOneStringToTheNext) {
    Play("T200");
    EXPECT_EQ(Play("C"), (std::vector<Sound>{{262, 263}, {0, 37}})); // 300 ms
    Play("O4L8MS");
    EXPECT_EQ(Play("A"), (std::vector<Sound>{{880, 113}, {0, 37}})); // 150 ms
}

TEST_F(Music, SharpsAndFlats) {
    struct Case {
        const char *Music;
        uint16_t Hz;
    };
    const Case cases[] = {
        {"C", 262},     {"C-", 262},   {"C#", 277},    {"C+", 277},   {"D-", 277},
        {"E#", 349},    {"F", 349},    {"F-", 349},    {"B-", 466},   {"A#", 466},
        {"B#", 523},    {"A", 440},    {"O0C-", 33},   {"O0C", 33},   {"O0B", 62},
        {"O6G#", 3322}, {"O7G", 6272}, {"O7G#", 6645}, {"O7F", 5588}, {"O7A-", 6645},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(FirstPitch(c.Music), c.Hz) << c.Music;
    }
}

TEST_F(Music, LowerCaseActsLikeUpperCase) {
    std::vector<Sound> upper = Play("T150O2L8MSCD#E-P8MLF.G");
    SetUp();
    std::vector<Sound> lower = Play("t150o2l8mscd#e-p8mlf.g");
    EXPECT_EQ(lower, upper);
    EXPECT_EQ(Articulation, 8);
    SetUp();
    Play("ms");
    EXPECT_EQ(Articulation, 6);
}

TEST_F(Music, MConsumesTheNextCharacter) {
    Articulation = 6;
    Play("MX");
    EXPECT_EQ(Articulation, 6);
    EXPECT_EQ(Play("MFC"), (std::vector<Sound>{{262, 375}, {0, 125}}));
    EXPECT_EQ(Play("MBC"), (std::vector<Sound>{{262, 375}, {0, 125}}));
    // MC consumes the C: nothing plays.
    EXPECT_EQ(Play("MC"), std::vector<Sound>{});
    // An M at the end ends the string.
    EXPECT_EQ(Play("CM"), (std::vector<Sound>{{262, 375}, {0, 125}}));
    EXPECT_EQ(Articulation, 6);
    EXPECT_TRUE(SpeakerEndsOff());
}

TEST_F(Music, UnknownCharactersAreSkipped) {
    std::vector<Sound> quarterC = {{262, 438}, {0, 62}};
    EXPECT_EQ(Play("C4#"), quarterC);
    EXPECT_EQ(Play("C 8"), quarterC);
    EXPECT_EQ(Play("<>NX 12 ,;"), std::vector<Sound>{});
    EXPECT_EQ(Octave, 3);
    // An empty string plays nothing and leaves the speaker off.
    EXPECT_EQ(Play(""), std::vector<Sound>{});
    EXPECT_TRUE(SpeakerEndsOff());
}

TEST_F(Music, AWaitingKeyIsLeftInTheBuffer) {
    Machine->Keyboard->Type("x");
    std::vector<Sound> expected = {{262, 438}, {0, 62}, {294, 438}, {0, 62}};
    EXPECT_EQ(Play("CD"), expected);
    ASSERT_TRUE(Platform::Pc::KeyPressed());
    EXPECT_EQ(Platform::Pc::ReadKey(), 'x');
}

namespace {
int HookCalls = 0;
void StopAtOnce(bool &stop) {
    HookCalls++;
    stop = true;
}
} // namespace

TEST_F(Music, TheKeyHookMayStopTheString) {
    // Called after a note only while a key waits.
    HookCalls = 0;
    MusicKeyHook = StopAtOnce;
    Play("CD");
    EXPECT_EQ(HookCalls, 0);
    Machine->Keyboard->Type("x");
    EXPECT_EQ(Play("CDE"), (std::vector<Sound>{{262, 438}, {0, 62}}));
    EXPECT_EQ(HookCalls, 1);
    EXPECT_TRUE(SpeakerEndsOff());
    // The stop flag is fresh for every string.
    MusicKeyHook = DefaultKeyHook;
    EXPECT_EQ(Play("C").size(), 2u);
}

TEST_F(Music, CtrlBreakNoLongerEndsTheProgramAfterTheFirstString) {
    ASSERT_TRUE(Platform::Pc::BreakCheck);
    Machine->Keyboard->PressBreak();
    EXPECT_THROW(Platform::Pc::KeyPressed(), Platform::Pc::HaltException);

    Platform::Testing::StartTestMachine(0);
    ASSERT_TRUE(Platform::Pc::BreakCheck);
    Play("");
    EXPECT_FALSE(Platform::Pc::BreakCheck);
    Machine->Keyboard->PressBreak();
    EXPECT_NO_THROW(Play("C"));
    ASSERT_TRUE(Platform::Pc::KeyPressed());
    EXPECT_EQ(Platform::Pc::ReadKey(), 3);
}

TEST(MusicTables, EqualTemperamentRoundedHalfUp) {
    static const int WhiteOffset[7] = {9, 11, 0, 2, 4, 5, 7}; // A B C D E F G from C
    for (int k = 1; k <= 56; k++) {
        int letter = (k - 1) % 7;     // 0 = A
        int octave = (k - 1 + 5) / 7; // A0 and B0 are in octave 0
        int midi = 12 * (octave + 1) + WhiteOffset[letter];
        auto hz = [](int m) {
            return int(std::floor(440.0 * std::pow(2.0, (m - 69) / 12.0) + 0.5));
        };
        EXPECT_EQ(NaturalFreq[k], hz(midi)) << "k = " << k;
        EXPECT_EQ(SharpFreq[k], hz(midi + 1)) << "k = " << k;
    }
    EXPECT_EQ(NaturalFreq[1], 28);
    EXPECT_EQ(SharpFreq[1], 29);
    EXPECT_EQ(NaturalFreq[2], 31);
    EXPECT_EQ(SharpFreq[2], 33);
    EXPECT_EQ(NaturalFreq[3], 33);
    EXPECT_EQ(SharpFreq[3], 35);
    EXPECT_EQ(NaturalFreq[24], 262);
    EXPECT_EQ(SharpFreq[24], 277);
    EXPECT_EQ(NaturalFreq[29], 440);
    EXPECT_EQ(SharpFreq[29], 466);
    EXPECT_EQ(NaturalFreq[56], 6272);
    EXPECT_EQ(SharpFreq[56], 6645);
}

// Cases the notation leaves open, and how this player settles them.
TEST_F(Music, NotesAboveTheTablesPlayTheirOwnPitches) {
    struct Case {
        const char *Music;
        uint16_t Hz;
    };
    const Case cases[] = {
        {"O7A", 7040},  {"O7B", 7902},  {"O7A#", 7459},
        {"O7B-", 7459}, {"O7B#", 8372}, {"O7B+", 8372},
    };
    for (const Case &c : cases) {
        SetUp();
        EXPECT_EQ(Play(c.Music), (std::vector<Sound>{{c.Hz, 438}, {0, 62}})) << c.Music;
    }
}

TEST_F(Music, ALengthOfZeroOrBelowAfterANoteTakesNoteLength) {
    const char *cases[] = {"C0", "C00", "C65536", "C131072", "C32768", "C65535", "C40000"};
    for (const char *music : cases) {
        SetUp();
        NoteLength = 8;
        EXPECT_EQ(Play(music), (std::vector<Sound>{{262, 219}, {0, 31}})) << music;
    }
    // 32767 is a length like any other: 1000/120/32767 x 240 rounds to 0 ms.
    SetUp();
    Play("C32767");
    EXPECT_EQ(Platform::Pc::ProgramTimeMs(), 0u);
}

TEST_F(Music, AnOctaveThatWrapsNegativeFallsBack) {
    const char *cases[] = {"O32768C", "O65535C", "O40000C", "O99999C"};
    for (const char *music : cases) {
        SetUp();
        Octave = 5;
        EXPECT_EQ(FirstPitch(music), 262) << music;
        EXPECT_EQ(Octave, 3) << music;
    }
}

TEST_F(Music, VeryLongDurations) {
    // Each delay is given the low 16 bits of its duration: at T32 a whole note
    // with six dots is 85418 ms (74741 tone, 10677 silence).
    EXPECT_EQ(Play("T32L1C......"), (std::vector<Sound>{{262, 74741 - 65536}, {0, 10677}}));

    // With so many dots that the duration would pass 32 bits, it stays at the
    // largest 32-bit duration: 2147483647 ms, of which 1879048191 sound
    // (low 16 bits 65535) and 268435456 are silent (low 16 bits 0).
    std::string dots(250, '.');
    EXPECT_EQ(Play("C" + dots), (std::vector<Sound>{{262, 65535}}));
    EXPECT_TRUE(SpeakerEndsOff());
    EXPECT_EQ(Play("P" + dots), (std::vector<Sound>{{0, 65535}}));
    EXPECT_EQ(Play("C" + std::string(40, '.')), (std::vector<Sound>{{262, 65535}}));
}

} // namespace
