/*
 * Checks the HTTP helpers on messages held in memory, with no server or socket. Raw wire text goes
 * through feed_all, whose ret is 1 here once a response is complete and 0 while it still wants
 * bytes; the parsed response then goes to the decoder or the chunk cursor. Setting a status needs
 * no parsing, so that test starts from fresh responses.
 */
#include "workflow/HttpUtil.h"

#include <string>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"

using protocol::HttpResponse;
using protocol::HttpUtil;
using namespace http_test;

TEST(HttpUtil, SetResponseStatusPhrases)
{
    struct Case
    {
        int code;
        const char *text;
        const char *phrase;
    };
    // Phrases are compared byte for byte, spelling included. The last three rows have no phrase of
    // their own: the number is still written out as given, even -1, and the phrase becomes
    // "Unknown".
    const Case cases[] = {
        {100, "100", "Continue"},
        {200, "200", "OK"},
        {204, "204", "No Content"},
        {301, "301", "Moved Permanently"},
        {304, "304", "Not Modified"},
        {306, "306", "Switch Proxy"},
        {400, "400", "Bad Request"},
        {404, "404", "Not Found"},
        {413, "413", "Request Entity Too Large"},
        {414, "414", "Request-URI Too Long"},
        {416, "416", "Requested Range Not Satisfiable"},
        {417, "417", "Expectation Failed"},
        {418, "418", "I'm a teapot"},
        {420, "420", "Enhance Your Caim"},
        {444, "444", "No Response"},
        {450, "450", "Blocked by Windows Parental Controls"},
        {494, "494", "Request Header Too Large"},
        {500, "500", "Internal Server Error"},
        {503, "503", "Service Unavailable"},
        {505, "505", "HTTP Version Not Supported"},
        {299, "299", "Unknown"},
        {600, "600", "Unknown"},
        {-1, "-1", "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        HttpResponse resp;
        // Old values go in first, so a call that left either field alone would fail the
        // comparison.
        resp.set_status_code("999");
        resp.set_reason_phrase("Old");
        HttpUtil::set_response_status(&resp, c.code);
        EXPECT_STREQ(resp.get_status_code(), c.text);
        EXPECT_STREQ(resp.get_reason_phrase(), c.phrase);
    }
    HttpUtil::set_response_status(nullptr, 200); // no-op
}

TEST(HttpUtil, DecodeChunkedBody)
{
    struct Case
    {
        const char *name;
        std::string wire;
        std::string decoded;
    };
    // In the first case "3;x=y" carries a chunk extension and "T: 1" is a trailer; neither may
    // reach the result, so 3 + 2 data bytes give "abcde". The "not chunked" body only looks like
    // chunk framing: its 5 bytes must come back untouched.
    const Case cases[] = {
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n",
         "abcde"},
        {"empty chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
        {"not chunked", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n3\r\nab", "3\r\nab"},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse resp;
        ASSERT_EQ(feed_all(&resp, c.wire).ret, 1);
        EXPECT_EQ(HttpUtil::decode_chunked_body(&resp), c.decoded);
    }

    HttpResponse built; // nothing parsed
    built.append_output_body("x");
    EXPECT_EQ(HttpUtil::decode_chunked_body(&built), "");

    // Cut short by a close: what arrived of the data.
    HttpResponse cut;
    // The second chunk announces 8 bytes and only 2 arrive, hence 0 rather than 1.
    ASSERT_EQ(feed_all(&cut, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n8\r\nde")
                  .ret,
              0);
    cut.end_parsing();
    EXPECT_EQ(HttpUtil::decode_chunked_body(&cut), "abcde");
}

TEST(HttpChunkCursor, WalksChunksAndRewinds)
{
    HttpResponse resp;
    ASSERT_EQ(feed_all(&resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n")
                  .ret,
              1);
    protocol::HttpChunkCursor cursor(&resp);
    // The second round repeats the checks after a rewind from the exhausted state.
    for (int round = 0; round < 2; round++) {
        const void *chunk;
        size_t size;
        ASSERT_TRUE(cursor.next(&chunk, &size));
        EXPECT_EQ(std::string(static_cast<const char *>(chunk), size), "a");
        ASSERT_TRUE(cursor.next(&chunk, &size));
        EXPECT_EQ(std::string(static_cast<const char *>(chunk), size), "bc");
        EXPECT_FALSE(cursor.next(&chunk, &size));
        cursor.rewind();
    }
}
