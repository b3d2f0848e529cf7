// Any bytes typed into the line editor, from the caller and the local
// keyboard: no crash, the field never longer than its maximum, only bytes
// 32-165 kept, and the door either returns the text on Enter or ends through
// the watchdog.
#include "door/door_io.h"
#include "platform/pc/halt.h"
#include "platform/testing/test_machine.h"
#include "wall/wall_main.h"
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    Platform::Testing::TestMachine &t = Platform::Testing::StartTestMachine(1);
    WallMain::StartModules();
    DoorIO::Session.ComPort = 1;
    t.Clock->AdvanceOnWaitMs = 1000; // no input left: the watchdog ends the wait
    int16_t maxLen = int16_t(data[0] % 64);
    for (size_t i = 1; i < size; i++) {
        // Bytes with the top bit of the previous byte set come from the local side.
        if (data[i - 1] & 0x80)
            t.Keyboard->Keys.push_back(Platform::Pc::KeyEvent{data[i], 0, false});
        else
            t.Com[0]->Incoming.push_back(data[i]);
    }
    try {
        Platform::Dos::ShortStr s = DoorIO::EditLine(maxLen, Platform::Dos::ShortStr());
        if (s.Length > (maxLen > 0 ? maxLen : 0)) abort();
        for (int k = 1; k <= s.Length; k++)
            if (s.At(k) < 32 || s.At(k) > 165) abort();
    } catch (const Platform::Pc::HaltException &h) {
        if (h.Code != 0) abort();
    }
    return 0;
}
