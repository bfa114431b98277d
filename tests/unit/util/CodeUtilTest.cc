#include "util/CodeUtil.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using morvel::CodeUtil;

TEST(CodeUtil, UrlEncodeEscapesAllButUnreserved)
{
    struct Case
    {
        std::string in;
        std::string expected;
    };
    const Case cases[] = {
        {"/a b/c~", "/a%20b/c~"},
        {"\xE4", "%E4"},
        {"*", "%2A"},
        {"%", "%25"},
        {"+", "%2B"},
        {"", ""},
        {"AZaz09-._~/", "AZaz09-._~/"},
        {std::string("\0", 1), "%00"},
        {"\xff\x7f", "%FF%7F"},
        {"\xE4\xB8\xAD", "%E4%B8%AD"},
        {"?a=1&b", "%3Fa%3D1%26b"},
        {"{id}", "%7Bid%7D"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CodeUtil::url_encode(c.in), c.expected);
        // The form with an output string gives the same text, and hands back
        // the input itself when nothing was escaped.
        std::string in = c.in;
        // Filled beforehand so that a result appended to old contents would show up as "stale%2A"
        // instead of "%2A".
        std::string out = "stale";
        const std::string& encoded = CodeUtil::url_encode(in, out);
        EXPECT_EQ(encoded, c.expected);
        // Compares addresses, not text: callers may get a reference to their own input, so that
        // input has to outlive the use of the result.
        EXPECT_EQ(&encoded == &in, c.expected == c.in);
    }
}

TEST(CodeUtil, UrlEncodeKeepsExactlyTheUnreservedBytes)
{
    // The slash is in this set, so whole paths can be encoded without losing their separators.
    const std::string unreserved =
        "-./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~";
    // The counter is an int because an 8-bit type could never reach 256 and the loop would not
    // end.
    for (int b = 0; b < 256; ++b)
    {
        std::string in(1, static_cast<char>(b));
        std::string out = CodeUtil::url_encode(in);
        SCOPED_TRACE(b);
        if (unreserved.find(static_cast<char>(b)) != std::string::npos)
        {
            EXPECT_EQ(out, in);
        }
        else
        {
            // Room for '%', two hex digits and the closing NUL; byte 10 gives "%0A", with
            // upper-case digits and a leading zero.
            char expected[4];
            snprintf(expected, sizeof expected, "%%%02X", b);
            EXPECT_EQ(out, expected);
        }
    }
}

TEST(CodeUtil, UrlDecodeReadsEscapesLikeStrtol)
{
    struct Case
    {
        std::string in;
        std::string expected;
    };
    // A '%' with at least two characters after it uses up all three, whatever they are: "%zz1"
    // becomes byte 0 and then '1'. With fewer than two left it is copied as it stands, as in
    // "ab%4". The literals are split because "\01" would be read as a single octal escape, and the
    // length 2 keeps the string from ending at its NUL.
    const Case cases[] = {
        {"a%20b+c", "a b c"},
        {"%41%4a", "AJ"},
        {"100%", "100%"},
        {"ab%4", "ab%4"},
        {"%zz1", std::string("\0"
                             "1",
                             2)},
        {"%", "%"},
        {"%%", "%%"},
        {"%%41", std::string("\0"
                             "1",
                             2)},  // "%4" has no digit first: 0, then "1"
        {"% f", "\x0f"},           // leading white space allowed
        {"%-1", "\xff"},           // a sign too; the low 8 bits
        {"%+f", "\x0f"},
        {"%0x", std::string("\0", 1)},
        {"%e4%B8%ad", "\xE4\xB8\xAD"},
        {"+++", "   "},
        {"", ""},
        {"plain", "plain"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CodeUtil::url_decode(c.in), c.expected);
    }
}

TEST(CodeUtil, DecodeUndoesEncode)
{
    // The fixed seed makes a failing round come up again on the next run.
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> byte(0, 255), len(0, 64);
    for (int round = 0; round < 2000; ++round)
    {
        std::string s(static_cast<size_t>(len(rng)), '\0');
        for (char& c : s)
            c = static_cast<char>(byte(rng));
        // Holds for arbitrary bytes because encoding escapes '%' and '+' themselves, so decoding
        // meets no escape that encoding did not write.
        ASSERT_EQ(CodeUtil::url_decode(CodeUtil::url_encode(s)), s) << "round " << round;
    }
    // The other way round is not an identity: '+' comes back as %20.
    EXPECT_EQ(CodeUtil::url_encode(CodeUtil::url_decode("a+b")), "a%20b");
}

// Only the presence of either character counts, not a valid escape: "%zz" is true. Plain text
// containing a literal '+' is therefore reported as encoded too.
TEST(CodeUtil, IsUrlEncodeLooksForPercentOrPlus)
{
    struct Case
    {
        std::string in;
        bool expected;
    };
    // clang-format off
    const Case cases[] = {
        {"a+b", true}, {"50%", true}, {"plain text", false}, {"", false}, {"%zz", true}, {"/a/b", false},
    };
    // clang-format on
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(CodeUtil::is_url_encode(c.in), c.expected);
    }
}

TEST(CodeUtil, CanonicalPathTable)
{
    struct Case
    {
        std::string in;
        std::string canonical;
        std::string decoded;  // path_decode of the canonical form
    };
    const Case cases[] = {
        {"/", "/", "/"},
        {"", "", ""},
        {"/a/b-c.d_e~f", "/a/b-c.d_e~f", "/a/b-c.d_e~f"},
        {"/John%20Doe", "/John%20Doe", "/John Doe"},
        {"/a b", "/a%20b", "/a b"},
        {"/caf\xc3\xa9", "/caf%C3%A9", "/caf\xc3\xa9"},
        {"/caf%c3%a9", "/caf%C3%A9", "/caf\xc3\xa9"},
        {"/%7E%41%2d", "/~A-", "/~A-"},
        // An escaped slash stays an escape; a raw one stays a separator.
        {"/a%2fb/c", "/a%2Fb/c", "/a/b/c"},
        {"/a+b", "/a%2Bb", "/a+b"},
        {"/%2B", "/%2B", "/+"},
        // A '%' that starts no escape stands for itself.
        {"/100%", "/100%25", "/100%"},
        {"/%4", "/%254", "/%4"},
        {"/%zz", "/%25zz", "/%zz"},
        {"/%%41", "/%25A", "/%A"},
        // Decoded once: an escaped '%' is a '%' of the name.
        {"/%252e%252e", "/%252e%252e", "/%2e%2e"},
        {"/%2e%2e", "/..", "/.."},
        {std::string("/a\0b", 4), "/a%00b", std::string("/a\0b", 4)},
        {"/%00", "/%00", std::string("/\0", 2)},
        {"/{id}*", "/%7Bid%7D%2A", "/{id}*"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.in);
        std::string in = c.in;
        std::string out = "stale";
        const std::string& canonical = CodeUtil::canonical_path(in, out);
        EXPECT_EQ(canonical, c.canonical);
        // The input itself when it is in the form already.
        EXPECT_EQ(&canonical == &in, c.canonical == c.in && c.in.find('%') == std::string::npos);
        EXPECT_EQ(CodeUtil::path_decode(canonical.data(), canonical.size()), c.decoded);
    }
}

// The form of the form is itself, and decoding it gives back the bytes the
// path spelt, with every escape undone once.
TEST(CodeUtil, CanonicalPathIsStableAndDecodesToTheSpeltBytes)
{
    std::mt19937 rng(7);
    const char alphabet[] = "%2fFaA/+.~ \xc3\xa9\x00"
                            "0123456789abcdefABCDEF";
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2), len(0, 24);
    for (int round = 0; round < 3000; ++round)
    {
        std::string s(len(rng), '\0');
        for (char& c : s)
            c = alphabet[pick(rng)];
        std::string out;
        const std::string canonical = CodeUtil::canonical_path(s, out);
        std::string again;
        ASSERT_EQ(CodeUtil::canonical_path(canonical, again), canonical) << "round " << round;
        ASSERT_EQ(CodeUtil::path_decode(canonical.data(), canonical.size()),
                  CodeUtil::path_decode(s.data(), s.size()))
            << "round " << round;
    }
}
