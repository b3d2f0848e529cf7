/*
 * Loads 16-bit samples from a WAV or raw file and measures the sound in them. Stretches cuts the
 * samples into runs of silence and tone and has MeasureHz find the pitch of each tone. Positions
 * are sample indexes with an exclusive end, and FramesToMs turns a number of them into time.
 */
#include "tests/support/wav_analysis.h"
#include "platform/host/host_speaker.h"
#include <fstream>
#include <iterator>

namespace TestSupport {

namespace {
// A file that can't be opened reads as empty: ReadWav then reports a size of 0, ReadRawSamples
// returns no samples.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
uint32_t Le32(const std::string &b, size_t at) {
    // Without the uint8_t casts a byte from 80h up could be sign-extended and spoil the higher
    // bits.
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t Le16(const std::string &b, size_t at) {
    return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8);
}
} // namespace

WavFile ReadWav(const std::string &path) {
    WavFile w;
    std::string b = ReadAll(path);
    // The fixed offsets read below all lie within these 44 bytes.
    if (b.size() < 44) {
        w.Problem = "shorter than a header: " + std::to_string(b.size());
        return w;
    }
    // The first failed check names the problem, and Samples then stays empty. For a 1,044-byte
    // file the sizes must be 1,036 and 1,000.
    if (b.compare(0, 4, "RIFF") || b.compare(8, 8, "WAVEfmt ") || b.compare(36, 4, "data"))
        w.Problem = "chunk names";
    else if (Le32(b, 4) != b.size() - 8)
        w.Problem =
            "RIFF size " + std::to_string(Le32(b, 4)) + " for file of " + std::to_string(b.size());
    else if (Le32(b, 40) != b.size() - 44)
        w.Problem =
            "data size " + std::to_string(Le32(b, 40)) + " for file of " + std::to_string(b.size());
    else if (Le32(b, 16) != 16 || Le16(b, 20) != 1 || Le16(b, 22) != 1 ||
             Le32(b, 24) != Platform::Host::SpeakerSampleRate ||
             Le32(b, 28) != Platform::Host::SpeakerSampleRate * 2 || Le16(b, 32) != 2 ||
             Le16(b, 34) != 16)
        w.Problem = "format";
    if (!w.Problem.empty()) return w;
    for (size_t i = 44; i + 1 < b.size(); i += 2)
        w.Samples.push_back(int16_t(Le16(b, i)));
    return w;
}

std::vector<int16_t> ReadRawSamples(const std::string &path) {
    std::string b = ReadAll(path);
    std::vector<int16_t> samples;
    for (size_t i = 0; i + 1 < b.size(); i += 2)
        samples.push_back(int16_t(Le16(b, i)));
    return samples;
}

double FramesToMs(size_t frames) {
    return frames * 1000.0 / Platform::Host::SpeakerSampleRate;
}

double MeasureHz(const std::vector<int16_t> &s, size_t first, size_t end) {
    size_t firstEdge = 0, lastEdge = 0, edges = 0;
    for (size_t i = first + 1; i < end && i < s.size(); i++)
        if (s[i - 1] < 0 && s[i] > 0) {
            if (edges == 0) firstEdge = i;
            lastEdge = i;
            edges++;
        }
    if (edges < 2) return 0;
    // Edges enclose one period fewer than their number: edges at 10, 110 and 210 are 2 periods in
    // 200 samples, a hundredth of the sample rate.
    return double(edges - 1) * Platform::Host::SpeakerSampleRate / double(lastEdge - firstEdge);
}

std::vector<Stretch> Stretches(const std::vector<int16_t> &s) {
    std::vector<Stretch> out;
    size_t i = 0;
    while (i < s.size()) {
        bool tone = s[i] != 0;
        size_t j = i;
        // s[i] itself matches, so j moves at least one on and the outer loop ends. Samples 0, 0,
        // 5, -5 give silence 0-2 and tone 2-4.
        while (j < s.size() && (s[j] != 0) == tone)
            j++;
        out.push_back({tone, i, j, tone ? MeasureHz(s, i, j) : 0});
        i = j;
    }
    return out;
}

} // namespace TestSupport
