// The PC itself: firmware answers, the console layer and the devices.
#include "platform/console.h"
#include "platform/firmware.h"
#include "platform/interrupts.h"
#include "platform/memory.h"
#include "platform/test_machine.h"
#include <gtest/gtest.h>

using namespace Platform;

namespace {

Registers Call(uint8_t vector, uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
    Registers r;
    r.AX = ax;
    r.BX = bx;
    r.CX = cx;
    r.DX = dx;
    Intr(vector, r);
    return r;
}

} // namespace

TEST(Console, WrapsAndScrollsAtWindowBottom) {
    StartTestMachine();
    SetTextWindow(11, 3, 20, 5); // 10 columns, 3 rows
    CurrentAttr = 0x1E;
    WriteText("0123456789abcdefghijABCDEFGHIJxyz");
    // Three full rows and a wrap past the bottom: the first row scrolled away.
    EXPECT_EQ(ScreenRowText(3).substr(10, 10), "abcdefghij");
    EXPECT_EQ(ScreenRowText(4).substr(10, 10), "ABCDEFGHIJ");
    EXPECT_EQ(ScreenRowText(5).substr(10, 10), "xyz       ");
    EXPECT_EQ(ScreenAttr(14, 5), 0x1E); // the blank line came in CurrentAttr
    EXPECT_EQ(CursorCol(), 4);
    EXPECT_EQ(CursorRow(), 3);
    // Nothing outside the window was touched.
    EXPECT_EQ(ScreenChar(10, 3), ' ');
    EXPECT_EQ(ScreenChar(21, 3), ' ');
    EXPECT_EQ(ScreenRowText(2), std::string(80, ' '));
    EXPECT_EQ(ScreenRowText(6), std::string(80, ' '));
}

TEST(Firmware, PlainVgaOnPlainDos) {
    StartTestMachine();
    Registers r = Call(0x10, 0x1A00);
    EXPECT_EQ(r.AL, 0x1A);
    EXPECT_EQ(r.BL, 0x08);
    r = Call(0x10, 0x0F00);
    EXPECT_EQ(r.AH, 80);
    EXPECT_EQ(r.AL, 3);
    EXPECT_EQ(ReadMemoryByte(0x40, 0x84), 24);
    r = Call(0x21, 0x3000);
    EXPECT_EQ(r.AL, 6);
}
