// Reading and analysing the speaker's WAV recordings in tests: the header is
// checked against the file, the samples are cut into tones (no sample 0) and
// silences (all 0), and a tone's pitch is measured from its rising edges.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

struct WavFile {
    std::string Problem; // empty when the file is a valid mono 16-bit 44.1 kHz WAV
    std::vector<int16_t> Samples;
};

WavFile ReadWav(const std::string &path);
// Little-endian 16-bit samples of a raw file.
std::vector<int16_t> ReadRawSamples(const std::string &path);

double FramesToMs(size_t frames);

// A stretch of the recording: a tone (samples never 0) or a silence (all 0).
struct Stretch {
    bool Tone;
    size_t First, End; // frames [First, End)
    double Hz;         // measured from the rising edges; 0 for a silence
    double Ms() const { return FramesToMs(End - First); }
};

// Frequency from the rising edges in frames [first, end); 0 with fewer than two.
double MeasureHz(const std::vector<int16_t> &s, size_t first, size_t end);
std::vector<Stretch> Stretches(const std::vector<int16_t> &s);

} // namespace TestSupport
