// The line editor: one line of text typed from either side inside a visible
// field, echoed on both channels, with the watchdog running on every pass.
#include "door/door_io.h"
#include "emu/ansi_emu.h"
#include "platform/pc/keyboard.h"

namespace DoorIO {

namespace {

constexpr uint8_t KeyEnter = 13, KeyBackspace = 8, KeyDelete = 127;
constexpr uint8_t FirstAccepted = 32, LastAccepted = 165;
constexpr int16_t MostBytes = 255; // a ShortStr holds no more

struct FieldEdit {
    ShortStr Text;
    int16_t Limit;
    bool Done;
};

// Handles one byte from either side; first matching rule only. DEL is what
// most terminals send for their Backspace key: it erases as Backspace does
// and is never stored.
void HandleByte(FieldEdit &field, uint8_t b) {
    if (b == KeyDelete) b = KeyBackspace;
    if (b == KeyEnter) {
        field.Done = true;
    } else if (b != KeyBackspace && int16_t(field.Text.Length) < field.Limit &&
               b >= FirstAccepted && b <= LastAccepted) {
        field.Text.Append(b);
        AnsiEmu::EmuChar(b);
        if (!Session.LocalOnly) SendChar(b);
    } else if (b == KeyBackspace && field.Text.Length > 0) {
        CursorLeft(1);
        if (!Session.LocalOnly) SendChar(' ');
        AnsiEmu::EmuChar(' ');
        CursorLeft(1);
        field.Text.Length--;
    }
}

} // namespace

ShortStr EditLine(int16_t maxLen, const ShortStr &prefill) {
    // The field can never hold more than a ShortStr does; accepting past that
    // would echo bytes the result cannot keep.
    int16_t limit = maxLen > MostBytes ? MostBytes : maxLen;

    ShortStr blanks = Platform::Dos::RepeatByte(' ', limit);
    PrintRemote(blanks);
    AnsiEmu::EmuString(blanks);
    // A field of no width has nothing to step back over.
    if (limit > 0) CursorLeft(limit);

    FieldEdit field{prefill, limit, false};
    PrintRemote(field.Text);
    AnsiEmu::EmuString(field.Text);

    MarkActivity();
    while (!field.Done) {
        uint8_t b;
        if (TakeRemoteKey(b)) HandleByte(field, b);
        if (TakeLocalKey(b)) {
            // An extended key (cursor, editing and function keys) is a 0 and
            // its scan code: the pair is one key the field has no use for,
            // not a letter to type.
            if (b == 0)
                Platform::Pc::ReadKey();
            else
                HandleByte(field, b);
        }
        CheckSession();
    }
    return field.Text;
}

} // namespace DoorIO
