/*
 * Turns a StoredMessage into the bytes of a message file and back, and builds and splits the text
 * that goes in it. The header is four NUL-padded text fields, 164 bytes, then 13 words of two
 * bytes, 190 in all. Encoding and decoding agree only through this layout, so a field moved in one
 * must move in the other.
 */
#include "tests/support/ftn_message.h"

namespace TestSupport {

namespace {

void PutText(std::string &out, const std::string &s, size_t width) {
    // Keeps one byte for the NUL: a name of 40 characters in a field of 36 is cut to 35.
    std::string field = s.substr(0, width - 1);
    field.resize(width, '\0');
    out += field;
}

void PutWord(std::string &out, uint16_t v) {
    out += char(v & 0xFF);
    out += char(v >> 8);
}

std::string GetText(const std::string &bytes, size_t offset, size_t width) {
    std::string s = bytes.substr(offset, width);
    size_t nul = s.find('\0');
    return nul == std::string::npos ? s : s.substr(0, nul);
}

uint16_t GetWord(const std::string &bytes, size_t offset) {
    return uint16_t(uint8_t(bytes[offset]) | (uint8_t(bytes[offset + 1]) << 8));
}

} // namespace

std::string EncodeMessage(const StoredMessage &m) {
    std::string out;
    PutText(out, m.From, 36);
    PutText(out, m.To, 36);
    PutText(out, m.Subject, 72);
    PutText(out, m.Date, 20);
    // Word i, counted from 0, lands at offset 164 + 2 * i: OrigNode is word 2, so DecodeMessage
    // reads it at 168.
    uint16_t words[13] = {0,          0, m.OrigNode,  0, m.OrigNet,    0, 0,
                          m.OrigZone, 0, m.OrigPoint, 0, m.Attributes, 0};
    for (uint16_t w : words)
        PutWord(out, w);
    return out + m.Text + std::string(1, '\0');
}

bool DecodeMessage(const std::string &bytes, StoredMessage &m) {
    if (bytes.size() < 190) return false;
    m.From = GetText(bytes, 0, 36);
    m.To = GetText(bytes, 36, 36);
    m.Subject = GetText(bytes, 72, 72);
    m.Date = GetText(bytes, 144, 20);
    m.OrigNode = GetWord(bytes, 168);
    m.OrigNet = GetWord(bytes, 172);
    m.OrigZone = GetWord(bytes, 178);
    m.OrigPoint = GetWord(bytes, 182);
    m.Attributes = GetWord(bytes, 186);
    m.Text = GetText(bytes, 190, std::string::npos);
    return true;
}

std::string EchoText(const std::string &msgId, const std::vector<std::string> &lines,
                     const std::string &origin, const std::string &chrs) {
    std::string text;
    if (!msgId.empty()) text += "\x01MSGID: " + msgId + "\r";
    // CHRS has its own literal because C is a hex digit and would be taken into the \x01 escape.
    if (!chrs.empty())
        text += "\x01"
                "CHRS: " +
                chrs + "\r";
    for (const auto &l : lines)
        text += l + "\r";
    text += "--- test\r * Origin: " + origin + "\r";
    return text;
}

std::vector<std::string> TextLines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++)
        if (text[i] == '\r') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return lines;
}

} // namespace TestSupport
