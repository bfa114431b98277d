/*
 * Pins the numeric values, message texts and size of the error codes, so that renumbering or
 * rewording one fails a test. Misspelled names and messages are part of what is checked.
 */
#include "base/ErrorCode.h"

#include <gtest/gtest.h>

#include <string>

using namespace morvel;

TEST(ErrorCode, MessagesLetterForLetter)
{
    struct Case
    {
        int code;
        const char* message;
    };
    const Case cases[] = {
        {StatusOK, "OK"},
        {StatusNotFound, "404 Not Found"},
        {StatusCompressError, "Compress Error"},
        {StatusCompressNotSupport, "Compress Not Support"},
        {StatusNoComrpess, "No Comrpession"},
        {StatusUncompressError, "Uncompress Error"},
        {StatusUncompressNotSupport, "Uncompress Not Support"},
        {StatusNoUncomrpess, "No Uncomrpess"},
        {StatusFileRangeInvalid, "File Range Invalid"},
        {StatusFileReadError, "File Read Error"},
        {StatusFileWriteError, "File Write Error"},
        {StatusJsonInvalid, "Invalid Json Syntax"},
        {StatusProxyError, "Http Proxy Error"},
        {StatusRouteVerbNotImplment, "Route Http Method not implement"},
        {StatusRouteNotFound, "Route Not Found"},
    };
    // Rows must stay in numeric order, since the counter expects 0 for StatusOK and one more for
    // each row after it.
    int expected_code = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(c.code, expected_code++);  // values 0..14 in order
        EXPECT_STREQ(error_code_to_str(c.code), c.message);
    }
    EXPECT_EQ(error_code_table.size(), 15u);
}

TEST(ErrorCode, UnlistedCodeIsUnknown)
{
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, and the
    // list needs one common type.
    for (int code : {15, -1, 1000, -2147483647 - 1, 2147483647})
    {
        SCOPED_TRACE(code);
        EXPECT_STREQ(error_code_to_str(code), "unknown");
    }
}

TEST(ErrorCode, IsFourBytesWide)
{
    EXPECT_EQ(sizeof(ErrorCode), 4u);
}
