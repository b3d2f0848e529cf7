// Stored echomail messages (*.msg) as tests write and read them: the 190-byte
// header and the text up to its NUL, with the fields a test looks at.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace TestSupport {

struct StoredMessage {
    std::string From, To, Subject, Date; // Date: "DD Mon YY  HH:MM:SS"
    uint16_t OrigZone = 0, OrigNet = 0, OrigNode = 0, OrigPoint = 0;
    uint16_t Attributes = 0;
    std::string Text; // kludges and lines, each ended by CR; no NUL
};

constexpr uint16_t MsgLocal = 0x0100, MsgSent = 0x0008;

std::string EncodeMessage(const StoredMessage &m);
// False when bytes are shorter than a header.
bool DecodeMessage(const std::string &bytes, StoredMessage &m);

// The text of an echomail message from another system: MSGID (none when
// msgId is empty), optional CHRS, the lines, a tear line and an origin line.
std::string EchoText(const std::string &msgId, const std::vector<std::string> &lines,
                     const std::string &origin, const std::string &chrs = "");

// The CR-ended lines of a message's text (kludges keep their 01h).
std::vector<std::string> TextLines(const std::string &text);

} // namespace TestSupport
