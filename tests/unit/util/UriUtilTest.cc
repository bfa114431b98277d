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

const SplitCase k_split_cases[] = {
    // input                 expected map
    {"", {}},
    {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
    {"a=1&a=2", {{"a", "1"}}},               // first occurrence wins
    {"a&b=", {{"a", ""}, {"b", ""}}},
    {"=1&b=2", {{"b", "2"}}},                // empty key skipped
    {"a=b=c", {{"a", "b"}}},                 // text after a second '=' dropped
    {"&&a=1&", {{"a", "1"}}},
    {"&", {}},
    {"=", {}},
    {"name=John%20Doe", {{"name", "John%20Doe"}}},
    {"q=a+b", {{"q", "a+b"}}},               // not decoded
    {" a = 1 ", {{" a ", " 1 "}}},           // not trimmed
    {"A=1&a=2", {{"A", "1"}, {"a", "2"}}},   // not case-folded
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
    StringPiece view(text.data(), 5);  // "a=1&b"
    EXPECT_EQ(UriUtil::split_query(view), (KV{{"a", "1"}, {"b", ""}}));
    std::string with_nul("a=1\0x&b=2", 9);
    EXPECT_EQ(UriUtil::split_query(with_nul), (KV{{"a", std::string("1\0x", 3)}, {"b", "2"}}));
}
