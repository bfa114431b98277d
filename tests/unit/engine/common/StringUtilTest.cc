/*
 * Checks the StringUtil helpers for splitting, stripping, prefix tests and URL coding, mostly by
 * tables of inputs and whole expected results. Two round-trip tests tie functions together: joined
 * parts must give back the split input, and url_decode must undo both encoders. url_decode works
 * in place on its argument, while the other helpers return their result.
 */
#include "workflow/StringUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Parts = std::vector<std::string>;

// N separators always give N + 1 parts, so ",," yields three empty ones. Empty input follows the
// same rule and yields one empty part, not an empty list.
TEST(StringUtil, SplitKeepsEmptyParts)
{
    struct Case
    {
        const char *input;
        char sep;
        Parts parts;
    };
    const Case cases[] = {
        // input      sep   parts
        {"", ',', {""}},
        {"a", ',', {"a"}},
        {"a,", ',', {"a", ""}},
        {",a", ',', {"", "a"}},
        {",,", ',', {"", "", ""}},
        {"a,b,c", ',', {"a", "b", "c"}},
        {"a,,b", ',', {"a", "", "b"}},
        {"a b", ' ', {"a", "b"}},
        {"a;b", ',', {"a;b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(StringUtil::split(c.input, c.sep), c.parts);
    }
}

TEST(StringUtil, SplitJoinRoundTrip)
{
    const char *inputs[] = {"", ",", "a,b", ",,x,,", "no separator"};
    for (const char *input : inputs) {
        SCOPED_TRACE(input);
        Parts parts = StringUtil::split(input, ',');
        std::string joined;
        // Puts a separator before each part but the first. This restores ",,x,," from "", "", "x",
        // "", "" only because split keeps the empty parts.
        for (size_t i = 0; i < parts.size(); i++)
            joined += (i ? "," : "") + parts[i];
        EXPECT_EQ(joined, input);
    }
}

// Here empty input gives no parts at all, unlike split, which gives one empty part.
TEST(StringUtil, SplitFilterEmptyDropsEmptyParts)
{
    struct Case
    {
        const char *input;
        Parts parts;
    };
    const Case cases[] = {
        {"", {}}, {",,", {}}, {"a,,b,", {"a", "b"}}, {",a", {"a"}}, {"abc", {"abc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(StringUtil::split_filter_empty(c.input, ','), c.parts);
    }
}

TEST(StringUtil, StripDropsCSpaceAtBothEnds)
{
    struct Case
    {
        // A std::string so that a row can hold a NUL, which needs the constructor with an explicit
        // length.
        std::string input;
        std::string stripped;
    };
    // White space between other characters stays, and a NUL is not space. The \x85 literal is
    // closed before the "a", since "a" is a hex digit and would be read as part of the escape.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"x", "x"},
        {" \t\n\v\f\ra b\r\n\t ", "a b"},
        {"a \t b", "a \t b"},
        {"\x85"
         "a\xA0",
         "\x85"
         "a\xA0"}, // no bytes from 0x80 are space
        {std::string("\0a", 2), std::string("\0a", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(StringUtil::strip(c.input), c.stripped);
    }
}

// The empty prefix matches, and a prefix longer than the text does not.
TEST(StringUtil, StartWithComparesPrefix)
{
    EXPECT_TRUE(StringUtil::start_with("abc", ""));
    EXPECT_TRUE(StringUtil::start_with("abc", "ab"));
    EXPECT_TRUE(StringUtil::start_with("abc", "abc"));
    EXPECT_FALSE(StringUtil::start_with("abc", "abcd"));
    EXPECT_FALSE(StringUtil::start_with("abc", "b"));
    EXPECT_FALSE(StringUtil::start_with("", "a"));
}

TEST(StringUtil, UrlDecodeInPlace)
{
    struct Case
    {
        std::string input;
        std::string decoded;
    };
    // A '%' without two hex digits after it is kept as it is. In "%%41" the first '%' is followed
    // by "%4" and stays, then %41 becomes 'A', giving "%A". Output is not decoded again: %2B turns
    // into a '+' that remains, while the bare '+' beside it becomes a space.
    const Case cases[] = {
        // input        decoded
        {"", ""},
        {"a%20b+c", "a b c"},
        {"%41%4a%4A", "AJJ"},
        {"100%", "100%"},
        {"ab%4", "ab%4"},
        {"%zz1", "%zz1"},
        {"%%41", "%A"},
        {"%2B+", "+ "},
        {"%00x", std::string("\0x", 2)},
        {"%e4%C3%a9", "\xE4\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // The row is const and decoding overwrites its argument, so it works on a copy.
        std::string s = c.input;
        StringUtil::url_decode(s);
        EXPECT_EQ(s, c.decoded);
    }
}

TEST(StringUtil, UrlEncodeKeepsItsSet)
{
    struct Case
    {
        std::string input;
        std::string url;
        std::string component;
    };
    // Both encoders must escape '+' and '%', as url_decode would otherwise read them as a space or
    // the start of an escape. They differ on the delimiters :/@?#&, which only url_encode keeps,
    // and on the space, written '+' by one and %20 by the other.
    const Case cases[] = {
        // input                 url_encode             url_encode_component
        {"", "", ""},
        {"aZ09", "aZ09", "aZ09"},
        {"-_.!~*'()", "-_.!~*'()", "-_.!~*'()"},
        {":/@?#&", ":/@?#&", "%3A%2F%40%3F%23%26"},
        {"a b", "a+b", "a%20b"},
        {"+%=", "%2B%25%3D", "%2B%25%3D"},
        {"\xC3\xA9\x01\x7F\xFF", "%C3%A9%01%7F%FF", "%C3%A9%01%7F%FF"},
        {std::string("\0", 1), "%00", "%00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(StringUtil::url_encode(c.input), c.url);
        EXPECT_EQ(StringUtil::url_encode_component(c.input), c.component);
    }
}

TEST(StringUtil, UrlDecodeUndoesEncodeForEveryByte)
{
    std::string all;
    // Appends byte by byte, so the NUL at index 0 is part of the string and does not end it.
    for (int c = 0; c < 256; c++)
        all.push_back(static_cast<char>(c));
    std::string url = StringUtil::url_encode(all);
    std::string component = StringUtil::url_encode_component(all);
    StringUtil::url_decode(url);
    StringUtil::url_decode(component);
    EXPECT_EQ(url, all);
    EXPECT_EQ(component, all);
}

} // namespace
