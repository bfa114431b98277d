/*
 * Checks the hex helpers over all 256 byte values against a plain search through the spelled-out
 * digits, then checks that the digit table reads back through hex_value().
 */
#include "common/detail/Hex.h"

#include <string.h>

#include <gtest/gtest.h>

namespace
{

using common_detail::HEX_DIGITS;
using common_detail::hex_value;
using common_detail::is_hex;

// The value of c as a digit of either case, from the spelled-out digits.
int expected_value(int c)
{
    static const char lower[] = "0123456789abcdef";
    static const char upper[] = "0123456789ABCDEF";
    for (int v = 0; v < 16; v++) {
        // At most one v matches, as no character occurs twice in the two strings.
        if (c == lower[v] || c == upper[v])
            return v;
    }
    return -1;
}

TEST(Hex, EveryByteHasItsDigitValueOrNone)
{
    int digits = 0;
    for (int c = 0; c < 256; c++) {
        unsigned char byte = static_cast<unsigned char>(c);
        EXPECT_EQ(hex_value(byte), expected_value(c)) << "byte " << c;
        EXPECT_EQ(is_hex(byte), expected_value(c) >= 0) << "byte " << c;
        digits += is_hex(byte);
    }
    // Ten decimal digits plus six letters in two cases.
    EXPECT_EQ(digits, 22);
}

TEST(Hex, DigitTableIsUpperCaseAndReadsBack)
{
    EXPECT_EQ(strlen(HEX_DIGITS), 16u);
    EXPECT_STREQ(HEX_DIGITS, "0123456789ABCDEF");
    for (int v = 0; v < 16; v++)
        EXPECT_EQ(hex_value(static_cast<unsigned char>(HEX_DIGITS[v])), v);
}

} // namespace
