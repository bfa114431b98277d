/*
 * Checks StringPiece, a pointer and length over someone else's bytes, and the StrUtil functions
 * that trim, split and compare text through it. Many checks compare data() pointers as well as
 * contents, because results are meant to be views into the input rather than copies. The strings
 * behind the views must therefore stay alive while the views are used, which the case tables
 * ensure here. Null views and empty views with a pointer are told apart where the functions treat
 * them differently.
 */
#include "util/StrUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using morvel::StringPiece;
using morvel::StrUtil;

namespace
{

// Pair lists are read two characters at a time, opening then closing, so a quote that closes
// itself is written twice.
const char* k_quotes = "\"\"''";

std::string str(const StringPiece& p)
{
    return p.as_string();
}

}  // namespace

TEST(StringPiece, ConstructorsViewWithoutCopy)
{
    std::string s = "hello";
    StringPiece a(s);
    EXPECT_EQ(a.data(), s.data());
    EXPECT_EQ(a.size(), 5u);

    // The length decides what the view holds: without one it ends at the first NUL, giving 3,
    // while an explicit 7 takes in the NUL and "def".
    const char* lit = "abc\0def";
    EXPECT_EQ(StringPiece(lit).size(), 3u);
    EXPECT_EQ(StringPiece(lit, 7).size(), 7u);
    EXPECT_EQ(StringPiece(static_cast<const void*>(lit), 2).as_string(), "ab");

    StringPiece empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_TRUE(empty.empty());
    // A view without a pointer still has to convert to an empty string.
    EXPECT_EQ(empty.as_string(), "");
    EXPECT_EQ(empty.begin(), empty.end());
}

TEST(StringPiece, RebindAndNarrow)
{
    // The literal lives for the whole program, so the views may be pointed at it again and again.
    const char* text = "0123456789";
    StringPiece p;
    p.set(text, 4);
    EXPECT_EQ(str(p), "0123");
    p.set(text);
    EXPECT_EQ(p.size(), 10u);
    p.set(text + 2, static_cast<size_t>(3));
    EXPECT_EQ(str(p), "234");
    p.set(static_cast<const void*>(text + 5), 5);
    EXPECT_EQ(str(p), "56789");

    p.set(text);
    p.remove_prefix(2);
    EXPECT_EQ(str(p), "23456789");
    p.remove_suffix(3);
    EXPECT_EQ(str(p), "23456");
    // Takes one byte off each end, turning "23456" into "345"; indexes then count from the new
    // start, so p[0] is '3'.
    p.shrink(1, 1);
    EXPECT_EQ(str(p), "345");
    EXPECT_EQ(p[0], '3');
    EXPECT_EQ(p[2], '5');

    // Old contents show that copying replaces the target instead of appending to it.
    std::string target = "old";
    p.CopyToString(&target);
    EXPECT_EQ(target, "345");

    p.clear();
    EXPECT_TRUE(p.empty());
    EXPECT_EQ(p.data(), nullptr);
    // Copying from a null view must still empty the target, which holds "345" at this point.
    p.CopyToString(&target);
    EXPECT_EQ(target, "");
}

TEST(StringPiece, OrdersByteWiseShorterFirst)
{
    struct Case
    {
        std::string a, b;
        int sign;  // of compare(a, b)
    };
    // The long rows place the deciding byte at position 16, then in the length alone, then at
    // position 17. Values 0x90 and 0x80 are used because a signed comparison would sort them
    // before the ASCII bytes. The rows with a NUL inside show that comparison goes on past it.
    const Case cases[] = {
        {"abc", "abd", -1},
        {"ab", "abc", -1},
        {"abc", "abc", 0},
        {"", "", 0},
        {"", "a", -1},
        {"b", "abc", 1},
        {"\x80", "z", 1},  // bytes above 127 after all ASCII bytes
        {"\xff", "\x7f", 1},
        {std::string("a\0b", 3), std::string("a\0c", 3), -1},
        // Around the length where the comparison changes method.
        {"0123456789abcde\x90", "0123456789abcde\x10", 1},
        {"0123456789abcdef", "0123456789abcdefg", -1},
        {"0123456789abcdef\x01", "0123456789abcdef\x80", -1},
        {"0123456789abcdefgh", "0123456789abcdefgh", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.a + " vs " + c.b);
        StringPiece a(c.a), b(c.b);
        int r = a.compare(b);
        // Reduces the result to -1, 0 or 1, since only the sign of compare() is promised and not
        // its size.
        EXPECT_EQ((r > 0) - (r < 0), c.sign);
        EXPECT_EQ(a < b, c.sign < 0);
        EXPECT_EQ(a <= b, c.sign <= 0);
        EXPECT_EQ(a > b, c.sign > 0);
        EXPECT_EQ(a >= b, c.sign >= 0);
        EXPECT_EQ(a == b, c.sign == 0);
        EXPECT_EQ(a != b, c.sign != 0);
        // The same order as std::string's (char_traits<char> compares as
        // unsigned char).
        int s = c.a.compare(c.b);
        EXPECT_EQ((s > 0) - (s < 0), c.sign);
    }
    // Equality goes by length and bytes, so a view with no pointer equals an empty literal.
    EXPECT_TRUE(StringPiece() == StringPiece(""));
}

// An empty prefix matches any text, including empty text, and a prefix longer than the text never
// matches.
TEST(StringPiece, StartsWith)
{
    struct Case
    {
        const char* s;
        const char* prefix;
        bool expected;
    };
    const Case cases[] = {
        {"img123", "img", true}, {"img", "img", true}, {"im", "img", false},
        {"abc", "", true},       {"", "", true},       {"xbc", "a", false},
    };
    for (const Case& c : cases)
    {
        // One side has to be a std::string, as two character pointers cannot be added.
        SCOPED_TRACE(std::string(c.s) + " / " + c.prefix);
        EXPECT_EQ(StringPiece(c.s).starts_with(c.prefix), c.expected);
    }
    EXPECT_TRUE(StringPiece().starts_with(StringPiece()));
}

TEST(StrUtil, TrimPairsRemovesOneMatchingPair)
{
    struct Case
    {
        std::string in;
        const char* pairs;
        std::string expected;
    };
    // Both ends must match the same pair. With "xyab", the pair "xy" fails on "ab" and the next
    // pair fits, leaving nothing between the ends. With the list "a" there is no complete pair to
    // try, so the text comes back whole.
    const Case cases[] = {
        {"\"abc\"", k_quotes, "abc"},
        {"'abc\"", k_quotes, "'abc\""},  // open and close from different pairs
        {"\"\"", k_quotes, ""},
        {"\"", k_quotes, "\""},      // shorter than two
        {"''x''", k_quotes, "'x'"},  // only one pair, never repeatedly
        {"'abc'", k_quotes, "abc"},
        {"(abc)", k_quotes, "(abc)"},  // not in the quote list
        {"(abc)", StrUtil::k_pairs_.c_str(), "abc"},
        {"{x}", StrUtil::k_pairs_.c_str(), "x"},
        {"`x`", StrUtil::k_pairs_.c_str(), "x"},
        {"<x>", StrUtil::k_pairs_.c_str(), "x"},
        {"[x]", StrUtil::k_pairs_.c_str(), "x"},
        {"[x)", StrUtil::k_pairs_.c_str(), "[x)"},
        {"ab", "a", "ab"},  // a pair without its second character ends the scan
        {"ab", "xyab", ""},
        {"", k_quotes, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.in);
        StringPiece in(c.in);
        StringPiece out = StrUtil::trim_pairs(in, c.pairs);
        EXPECT_EQ(out.as_string(), c.expected);
        // Two bytes fewer means a pair was removed, and the view must then start one byte into the
        // input. Otherwise it has to be the input view itself.
        if (out.size() + 2 == in.size())
            EXPECT_EQ(out.data(), in.data() + 1);
        else
            EXPECT_EQ(out.data(), in.data());
    }
    // Without a list the brackets, quotes and backquotes of k_pairs_ apply; its exact text is
    // fixed on the next line because its order defines the pairs.
    EXPECT_EQ(StrUtil::trim_pairs("{abc}").as_string(), "abc");
    EXPECT_EQ(StrUtil::k_pairs_, "{}[]()<>\"\"''``");
}

TEST(StrUtil, TrimDropsAsciiWhiteSpace)
{
    struct Case
    {
        std::string in;
        std::string l, r, both;
    };
    // The third row runs through the ASCII white space other than the plain space and tab, and
    // shows that the inner space of "a b" is kept. Byte 0xA0 is a no-break space in Latin-1 but
    // may also be part of a UTF-8 sequence, so cutting it off could damage text.
    const Case cases[] = {
        {" \tx ", "x ", " \tx", "x"},
        {"x", "x", "x", "x"},
        {"\r\n\v\fa b\f\v\n\r", "a b\f\v\n\r", "\r\n\v\fa b", "a b"},
        {"\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0", "\xa0x\xa0"},  // not ASCII white space
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(StrUtil::ltrim(c.in).as_string(), c.l);
        EXPECT_EQ(StrUtil::rtrim(c.in).as_string(), c.r);
        EXPECT_EQ(StrUtil::trim(c.in).as_string(), c.both);
    }
}

// When nothing is left the result has a null pointer, not a position at the end of the input, so
// callers should test empty() before using data().
TEST(StrUtil, TrimOfWhiteSpaceOnlyIsNullView)
{
    for (const char* in : {"   ", " \t\r\n", "\v"})
    {
        SCOPED_TRACE(in);
        for (StringPiece out : {StrUtil::trim(in), StrUtil::ltrim(in), StrUtil::rtrim(in)})
        {
            EXPECT_TRUE(out.empty());
            EXPECT_EQ(out.data(), nullptr);
        }
    }
    std::string s = "abc";
    StringPiece empty_with_ptr(s.data(), static_cast<size_t>(0));
    // An input that is already empty is where the three differ: rtrim hands the view back with its
    // pointer, while ltrim and trim return a null view.
    EXPECT_EQ(StrUtil::rtrim(empty_with_ptr).data(), s.data());
    EXPECT_EQ(StrUtil::ltrim(empty_with_ptr).data(), nullptr);
    EXPECT_EQ(StrUtil::trim(empty_with_ptr).data(), nullptr);
}

// There is one part more than there are separators, so ",,," gives four empty parts. Empty input
// is the exception and gives no parts, rather than one empty part.
TEST(StrUtil, SplitPieceKeepsEmptyParts)
{
    struct Case
    {
        std::string in;
        std::vector<std::string> parts;
    };
    // clang-format off
    const Case cases[] = {
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a", ""}},
        {"", {}},
        {",", {"", ""}},
        {"abc", {"abc"}},
        {",a", {"", "a"}},
        {",,,", {"", "", "", ""}},
    };
    // clang-format on
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(StrUtil::split_piece<std::string>(c.in, ','), c.parts);
        std::vector<StringPiece> views = StrUtil::split_piece<StringPiece>(c.in, ',');
        // Stops the test on a wrong count, since the loop below uses the same index for both
        // vectors.
        ASSERT_EQ(views.size(), c.parts.size());
        for (size_t i = 0; i < views.size(); ++i)
        {
            EXPECT_EQ(views[i].as_string(), c.parts[i]);
            // Views point into the input.
            EXPECT_GE(views[i].data(), c.in.data());
            // The end may equal the end of the input: the empty last part of "a," lies exactly
            // there.
            EXPECT_LE(views[i].end(), c.in.data() + c.in.size());
        }
    }
}

TEST(StrUtil, SplitPieceJoinsBackToInput)
{
    // Empty input is left out because the comparison with split() below is meant only for
    // non-empty text.
    const std::string inputs[] = {"a&b&&c", "&", "x", "&&x&", "k=v&k2=v2"};
    for (const std::string& in : inputs)
    {
        SCOPED_TRACE(in);
        std::vector<std::string> parts = StrUtil::split_piece<std::string>(in, '&');
        std::string joined;
        // Puts a separator before each part but the first, so "&&x&", split into "", "", "x" and
        // "", is rebuilt exactly. A lost empty part would shorten the result.
        for (size_t i = 0; i < parts.size(); ++i)
            joined += (i ? "&" : "") + parts[i];
        EXPECT_EQ(joined, in);
        // The engine's split agrees on every non-empty input.
        EXPECT_EQ(parts, StrUtil::split(in, '&'));
    }
}

// Because this value is empty, its content alone cannot tell "not found" from a value that was
// found but is empty.
TEST(StrUtil, StringNotFoundIsEmpty)
{
    EXPECT_TRUE(morvel::string_not_found.empty());
}

TEST(StrUtil, IequalsFoldsOnlyAsciiLetters)
{
    struct Case
    {
        std::string a;
        std::string b;
        bool equal;
    };
    // '[' is 0x5B and '{' is 0x7B, so folding by setting bit 0x20 without checking for a letter
    // would make them equal. The last row compares beyond a NUL, which needs lengths rather than C
    // strings.
    const Case cases[] = {
        {"Content-Type", "content-TYPE", true},
        {"", "", true},
        {"Host", "Hos", false},
        {"Host", "Hosx", false},
        // Bytes that differ by 0x20 but are no letters stay different.
        {"[", "{", false},
        {"@", "`", false},
        {"\xC1", "\xE1", false},
        {std::string("a\0b", 3), std::string("A\0B", 3), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.a + " / " + c.b);
        EXPECT_EQ(morvel::StrUtil::iequals(c.a, c.b), c.equal);
        // Asked both ways round, so that folding just one of the arguments would be noticed.
        EXPECT_EQ(morvel::StrUtil::iequals(c.b, c.a), c.equal);
    }
}
