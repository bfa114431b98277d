#include "core/HttpContent.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "util/UriUtil.h"

using namespace morvel;
using KV = std::map<std::string, std::string>;

TEST(Urlencode, ParsePostKvFollowsQueryRules)
{
    struct Case
    {
        std::string body;
        KV expected;
    };
    const Case cases[] = {
        // body                      expected map
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"a=1&a=2", {{"a", "1"}}},
        {"a&b=", {{"a", ""}, {"b", ""}}},
        {"=1&b=2", {{"b", "2"}}},
        {"a=b=c", {{"a", "b"}}},
        {"&&a=1&", {{"a", "1"}}},
        {"name=John%20Doe", {{"name", "John%20Doe"}}},
        {"q=a+b", {{"q", "a+b"}}},
        {"name=John%20Doe&q=a+b", {{"name", "John%20Doe"}, {"q", "a+b"}}},
        {" k = v ", {{" k ", " v "}}},
        {"=", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.body);
        KV got = Urlencode::parse_post_kv(c.body);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(got, UriUtil::split_query(c.body));
    }
}
