/*
 * Checks that ShortStr cuts 300 characters to 255 and DecimalText formats -12 and 0.
 */
#include "platform/dos/shortstr.h"
#include <gtest/gtest.h>

TEST(ShortStr, CutsAt255) {
    std::string big(300, 'x');
    Platform::ShortStr s(big);
    EXPECT_EQ(s.Length, 255);
    EXPECT_EQ(Platform::DecimalText(-12).Str(), "-12");
    EXPECT_EQ(Platform::DecimalText(0).Str(), "0");
}
