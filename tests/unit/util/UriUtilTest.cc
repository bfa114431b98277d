/*
 * Checks how request targets are read: splitting a query into a map, spotting absolute http and
 * https targets, and parsing a target together with the Host value into URI parts. Query cases sit
 * in one shared table that is run through both UriUtil::split_query and URIParser::split_query, so
 * the two cannot drift apart unnoticed. The parsing table covers relative, absolute, malformed and
 * null targets.
 */
#include "util/UriUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

using morvel::StringPiece;
using morvel::UriUtil;
using KV = std::map<std::string, std::string>;

namespace
{

// Shared with the form-body splitter, which follows the same rules.
struct SplitCase
{
    std::string in;
    KV expected;
};

// Items are cut at '&', then at '='. For "a=b=c" the value ends at the second '=', leaving "b",
// and for "x==1" it is empty. A key without '=' is kept with an empty value, while an item with an
// empty key vanishes.
const SplitCase k_split_cases[] = {
    // input                 expected map
    {"", {}},
    {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
    {"a=1&a=2", {{"a", "1"}}},  // first occurrence wins
    {"a&b=", {{"a", ""}, {"b", ""}}},
    {"=1&b=2", {{"b", "2"}}},  // empty key skipped
    {"a=b=c", {{"a", "b"}}},   // text after a second '=' dropped
    {"&&a=1&", {{"a", "1"}}},
    {"&", {}},
    {"=", {}},
    {"name=John%20Doe", {{"name", "John%20Doe"}}},
    {"q=a+b", {{"q", "a+b"}}},              // not decoded
    {" a = 1 ", {{" a ", " 1 "}}},          // not trimmed
    {"A=1&a=2", {{"A", "1"}, {"a", "2"}}},  // not case-folded
    {"x==1", {{"x", ""}}},
    {"k=v&&k=w&z", {{"k", "v"}, {"z", ""}}},
};

}  // namespace

TEST(UriUtil, SplitQueryFollowsItemRules)
{
    for (const SplitCase& c : k_split_cases)
    {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(UriUtil::split_query(c.in), c.expected);
        // The engine's splitter has the same rules.
        EXPECT_EQ(UriUtil::URIParser::split_query(c.in), c.expected);
    }
}

TEST(UriUtil, SplitQueryReadsOnlyTheView)
{
    std::string text = "a=1&b=2&c=3";
    // The view ends before the "=2" that follows in memory, so reading too far would give b the
    // value "2" instead of an empty one.
    StringPiece view(text.data(), 5);  // "a=1&b"
    EXPECT_EQ(UriUtil::split_query(view), (KV{{"a", "1"}, {"b", ""}}));
    // The length 9 is needed to keep the bytes after the NUL, which belong to the value of a.
    std::string with_nul("a=1\0x&b=2", 9);
    EXPECT_EQ(UriUtil::split_query(with_nul), (KV{{"a", std::string("1\0x", 3)}, {"b", "2"}}));
}

TEST(UriUtil, AbsoluteHttpTargets)
{
    struct Case
    {
        const char* target;
        bool absolute;
    };
    const Case cases[] = {
        {"http://h/x", true},  {"https://h", true},  {"HTTP://h", true},
        {"hTtPs://", true},    {"http://", true},    {"/http://h", false},
        {"http:/h", false},    {"http:h", false},    {"https:/", false},
        {"httpss://h", false}, {"ftp://h", false},   {"http", false},
        {"htt", false},        {"", false},          {"*", false},
        {" http://h", false},  {"http ://h", false}, {"h\xe4tp://x", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.target);
        // Exactly the bytes of the text: no read past its end.
        std::string copy(c.target);
        EXPECT_EQ(UriUtil::is_absolute_http(copy.c_str()), c.absolute);
    }
    EXPECT_FALSE(UriUtil::is_absolute_http(nullptr));
}

TEST(UriUtil, ParseTargetTable)
{
    struct Case
    {
        const char* host;
        const char* target;
        int ret;
        // Components, "-" for none.
        const char* scheme;
        const char* uri_host;
        const char* port;
        const char* path;
        const char* query;
    };
    const Case cases[] = {
        {"h:81", "/a/b?c=1", 0, "http", "h", "81", "/a/b", "c=1"},
        {"h", "?q", 0, "http", "h", "-", "-", "q"},
        {"h", "*", 0, "http", "h*", "-", "-", "-"},
        // The absolute form names its own host; Host is not looked at.
        {"h", "https://o.example:8443/p?x#f", 0, "https", "o.example", "8443", "/p", "x"},
        {"", "HTTP://o/p", 0, "HTTP", "o", "-", "/p", "-"},
        {"h", "http://o", 0, "http", "o", "-", "-", "-"},
        {"h", "http://o:8o/p", -1, "-", "-", "-", "-", "-"},
        // Other schemes are relative to Host.
        {"h", "ftp://o/p", 0, "http", "hftp", "-", "//o/p", "-"},
        {"", "/x", 0, "http", "-", "-", "/x", "-"},
        {"h", nullptr, 0, "http", "h", "-", "-", "-"},
    };
    // Missing parts are null pointers, which cannot be made into a std::string, so they are turned
    // into the "-" of the table.
    auto text = [](const char* part) { return std::string(part ? part : "-"); };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.host) + " " + (c.target ? c.target : "(null)"));
        // A new object for each row keeps the parts of one parse from showing up in the next.
        ParsedURI uri;
        ASSERT_EQ(UriUtil::parse_target(c.host, c.target, uri), c.ret);
        // After a failure only the state is checked; the components in such a row are not
        // compared.
        if (c.ret != 0)
        {
            EXPECT_EQ(uri.state, URI_STATE_INVALID);
            continue;
        }
        EXPECT_EQ(text(uri.scheme), c.scheme);
        EXPECT_EQ(text(uri.host), c.uri_host);
        EXPECT_EQ(text(uri.port), c.port);
        EXPECT_EQ(text(uri.path), c.path);
        EXPECT_EQ(text(uri.query), c.query);
    }
}
