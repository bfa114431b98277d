#include "workflow/HttpUtil.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"

using protocol::HttpHeaderCursor;
using protocol::HttpMessageHeader;
using protocol::HttpRequest;
using namespace http_test;

namespace
{

// Parsed lines first, then lines added by code (a request arrives with one
// Host line; more are added).
void make_request(HttpRequest *req)
{
    ASSERT_EQ(feed_all(req, "GET / HTTP/1.1\r\nHost: a\r\nAccept: x\r\n\r\n").ret, 1);
    req->add_header_pair("host", "A");
    req->add_header_pair("X-Added", "1");
    req->add_header_pair("HOST", "c");
}

} // namespace

TEST(HttpHeaderCursor, NextWalksStoredOrder)
{
    HttpRequest req;
    make_request(&req);
    HttpHeaderCursor cursor(&req);
    std::vector<std::string> seen;
    HttpMessageHeader h;
    while (cursor.next(&h)) {
        seen.push_back(std::string(static_cast<const char *>(h.name), h.name_len) + "=" +
                       std::string(static_cast<const char *>(h.value), h.value_len));
    }
    std::vector<std::string> want = {"Host=a", "Accept=x", "host=A", "X-Added=1", "HOST=c"};
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(cursor.next(&h));
    cursor.rewind();
    std::string name, value;
    ASSERT_TRUE(cursor.next(name, value));
    EXPECT_EQ(name, "Host");
    EXPECT_EQ(value, "a");
}

TEST(HttpHeaderCursor, FindMatchesWholeNameForward)
{
    HttpRequest req;
    make_request(&req);
    HttpHeaderCursor cursor(&req);
    struct Step
    {
        const char *name;
        bool found;
        const char *value;
    };
    // Each find continues after the previous hit.
    const Step steps[] = {
        {"hOsT", true, "a"},
        {"host", true, "A"},
        {"Host", true, "c"},
        {"Host", false, ""},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        std::string value;
        EXPECT_EQ(cursor.find(s.name, value), s.found);
        if (s.found) {
            EXPECT_EQ(value, s.value);
        }
    }
    cursor.rewind();
    // Hos is a prefix of Host and must not match. The miss must also leave the lines ahead within
    // reach, because the search for Accept succeeds without another rewind.
    HttpMessageHeader h = {"Hos", 3, nullptr, 0};
    EXPECT_FALSE(cursor.find(&h));
    h = {"Accept", 6, nullptr, 0};
    ASSERT_TRUE(cursor.find(&h));
    EXPECT_EQ(std::string(static_cast<const char *>(h.value), h.value_len), "x");
    // next goes on after the found line.
    std::string name, value;
    ASSERT_TRUE(cursor.next(name, value));
    EXPECT_EQ(name, "host");
}

TEST(HttpHeaderCursor, EraseRemovesLineLastReturned)
{
    HttpRequest req;
    make_request(&req);
    HttpHeaderCursor cursor(&req);
    EXPECT_FALSE(cursor.erase()); // nothing returned yet
    std::string name, value;
    ASSERT_TRUE(cursor.next(name, value)); // Host: a
    EXPECT_TRUE(cursor.erase());
    EXPECT_FALSE(cursor.erase());          // once per returned line
    ASSERT_TRUE(cursor.next(name, value)); // the line after the erased one
    EXPECT_EQ(name, "Accept");
    // The search goes on from Accept, so it takes host: A, and the next one passes X-Added to
    // reach HOST: c.
    EXPECT_TRUE(cursor.find_and_erase(std::string("HOST"))); // host: A
    HttpMessageHeader h = {"host", 4, nullptr, 0};
    EXPECT_TRUE(cursor.find_and_erase(&h)); // HOST: c
    EXPECT_FALSE(cursor.find_and_erase(std::string("Host")));

    std::vector<std::pair<std::string, std::string>> want = {{"Accept", "x"}, {"X-Added", "1"}};
    EXPECT_EQ(headers_of(req), want);
    EXPECT_EQ(encoded(&req), "GET / HTTP/1.1\r\nAccept: x\r\nX-Added: 1\r\n\r\n");
}

TEST(HttpHeaderCursor, EraseBeyondInlineStorage)
{
    HttpRequest req;
    req.set_method("GET");
    req.set_request_uri("/");
    req.set_http_version("HTTP/1.1");
    // i % 3 is zero for 0, 3 and so on up to 27, which makes 10 Drop lines and 20 Keep lines.
    for (int i = 0; i < 30; i++)
        req.add_header_pair(i % 3 ? "Keep" : "Drop", std::to_string(i));
    HttpHeaderCursor cursor(&req);
    int erased = 0;
    while (cursor.find_and_erase(std::string("drop")))
        erased++;
    EXPECT_EQ(erased, 10);
    auto left = headers_of(req);
    ASSERT_EQ(left.size(), 20u);
    for (const auto& line : left)
        EXPECT_EQ(line.first, "Keep");
}

TEST(HttpHeaderMap, LooksUpAllValues)
{
    HttpRequest req;
    make_request(&req);
    protocol::HttpHeaderMap map(&req);
    EXPECT_TRUE(map.key_exists("HOST"));
    EXPECT_FALSE(map.key_exists("Missing"));
    EXPECT_EQ(map.get("host"), "a");
    EXPECT_EQ(map.get("missing"), "");
    std::string value;
    EXPECT_TRUE(map.get("accept", value));
    EXPECT_EQ(value, "x");
    std::vector<std::string> want = {"a", "A", "c"};
    // Where get returned the first Host value alone, get_strict returns the values of all three
    // spellings in stored order.
    EXPECT_EQ(map.get_strict("Host"), want);
    std::vector<std::string> values;
    EXPECT_FALSE(map.get_strict("none", values));
    // The same vector went through the failed lookup and must now hold just the one value.
    EXPECT_TRUE(map.get_strict("x-added", values));
    EXPECT_EQ(values, std::vector<std::string>{"1"});
}
