#include "workflow/HttpMessage.h"

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "workflow/HttpUtil.h"

using protocol::HttpRequest;
using namespace http_test;

namespace
{

// Records what a message writes back to the peer while it is parsed.
class RecordingFeedback : public CommMessageIn::Feedback
{
public:
    // Reports the full size as written, so the parser sees a peer that took the whole reply.
    int feedback(const void *buf, size_t size) override
    {
        writes.emplace_back(static_cast<const char *>(buf), size);
        return static_cast<int>(size);
    }
    // One entry for each call, which lets a test check how often something was written as well as
    // what.
    std::vector<std::string> writes;
};

const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

} // namespace

TEST(HttpRequest, ParsesStartLineHeadersAndBody)
{
    HttpRequest req;
    std::string wire = "POST /submit?a=1 HTTP/1.1\r\n"
                       "Host: example.com\r\n"
                       "X-Pad:   spaced value \t \r\n"
                       "x-lower: \xc3\xa9t\xc3\xa9\r\n"
                       "Empty:\r\n"
                       "X-Pad: again\r\n"
                       "Content-Length: 5\r\n"
                       "\r\n"
                       "hello";
    FeedResult r = feed_all(&req, wire);
    ASSERT_EQ(r.ret, 1);
    EXPECT_EQ(r.consumed, wire.size());
    EXPECT_STREQ(req.get_method(), "POST");
    EXPECT_STREQ(req.get_request_uri(), "/submit?a=1");
    EXPECT_STREQ(req.get_http_version(), "HTTP/1.1");
    std::string method;
    EXPECT_TRUE(req.get_method(method));
    EXPECT_EQ(method, "POST");

    std::vector<std::pair<std::string, std::string>> want = {
        {"Host", "example.com"}, {"X-Pad", "spaced value"}, {"x-lower", "\xc3\xa9t\xc3\xa9"},
        {"Empty", ""},           {"X-Pad", "again"},        {"Content-Length", "5"}};
    EXPECT_EQ(headers_of(req), want);

    // Values handed out by the cursor end with a NUL.
    protocol::HttpHeaderCursor cursor(&req);
    protocol::HttpMessageHeader h;
    while (cursor.next(&h))
        EXPECT_EQ(static_cast<const char *>(h.value)[h.value_len], '\0');

    const void *body;
    size_t size;
    ASSERT_TRUE(req.get_parsed_body(&body, &size));
    EXPECT_EQ(std::string(static_cast<const char *>(body), size), "hello");
    EXPECT_EQ(static_cast<const char *>(body)[size], '\0');
}

TEST(HttpRequest, EverySplitParsesTheSame)
{
    const std::vector<std::string> messages = {
        "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "\r\n\r\nGET /x HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n",
        "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\nX: y\r\n\r\nhello world",
        "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: t\r\n\r\n",
        "GET /long HTTP/1.1\r\nHost: h\r\n" + std::string("Cookie: ") + std::string(3000, 'c') +
            "\r\nConnection: close\r\n\r\n",
        "DELETE /d HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n",
        // Failures must fail the same way too.
        "GET / HTTP/1.1\r\nHost: h\r\nBad Header: x\r\n\r\n",
        "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX",
    };
    for (size_t m = 0; m < messages.size(); m++) {
        const std::string& wire = messages[m];
        SCOPED_TRACE("message " + std::to_string(m));
        HttpRequest whole;
        Snapshot want = snapshot(whole, feed_all(&whole, wire));
        {
            HttpRequest req;
            EXPECT_TRUE(snapshot(req, feed_bytewise(&req, wire)) == want) << "bytewise";
        }
        for (size_t cut = 1; cut < wire.size(); cut++) {
            HttpRequest req;
            Snapshot got = snapshot(req, feed(&req, wire, {cut}));
            ASSERT_TRUE(got == want) << "split at " << cut;
        }
        for (unsigned seed = 1; seed <= 20; seed++) {
            HttpRequest req;
            Snapshot got = snapshot(req, feed(&req, wire, random_pieces(wire.size(), seed)));
            ASSERT_TRUE(got == want) << "seed " << seed;
        }
    }
}

TEST(HttpRequest, RejectsAmbiguousFraming)
{
    struct Case
    {
        const char *name;
        std::string wire;
    };
    // Each request is malformed or ambiguously framed: EBADMSG.
    const Case cases[] = {
        {"length then chunked",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"chunked then length",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"},
        {"length with other coding",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"},
        {"differing lengths",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello"},
        {"differing length list",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 6\r\n\r\nhello"},
        {"length not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: abc\r\n\r\n"},
        {"length negative", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n"},
        {"length empty", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length:\r\n\r\n"},
        {"length overflow",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999\r\n\r\n"},
        {"coding not chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"identity coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n"},
        {"chunked not last",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"},
        {"chunked twice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                          "chunked\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"coding in HTTP/1.0",
         "POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"chunk size not hex", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                               "chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"},
        {"chunk size negative", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                                "chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n"},
        {"chunk size 0x prefix", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                                 "chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n"},
        {"chunk size overflow", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "10000000000000005\r\nhello\r\n0\r\n\r\n"},
        {"chunk size missing",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n\r\nhello\r\n0\r\n\r\n"},
        {"chunk data too long", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                                "chunked\r\n\r\n5\r\nhelloX\r\n0\r\n\r\n"},
        {"chunk line too long",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;" +
             std::string(2000, 'e') + "\r\nhello\r\n0\r\n\r\n"},
        {"chunk line never ends",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(2000, '0')},
        {"chunk line of zeros too long",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" +
             std::string(1020, '0') + "5;abc\r\nhello\r\n0\r\n\r\n"},
        {"second chunk line never ends",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n" +
             std::string(2000, '1')},
        {"obs-fold", "GET / HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n"},
        {"obs-fold after empty value", "GET / HTTP/1.1\r\nHost: h\r\nX-A:\r\n two\r\n\r\n"},
        {"NUL in value", std::string("GET / HTTP/1.1\r\nHost: h\r\nX-A: a\0b\r\n\r\n", 37)},
        {"NUL in target", std::string("GET /a\0b HTTP/1.1\r\nHost: h\r\n\r\n", 30)},
        {"bare CR in value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n"},
        {"bare CR ending line", "GET / HTTP/1.1\rX-A: a\r\n\r\n"},
        {"bare LF ending line", "GET / HTTP/1.1\nHost: a\n\n"},
        {"bare CR before start", "\rGET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"blank before colon", "GET / HTTP/1.1\r\nHost: h\r\nHost : a\r\n\r\n"},
        {"two Host lines naming different hosts",
         "GET / HTTP/1.1\r\nHost: a.example\r\nX: 1\r\nhost: b.example\r\n\r\n"},
        {"two identical Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n"},
        {"Host lines differing in case", "GET / HTTP/1.1\r\nHost: a\r\nHOST: A\r\n\r\n"},
        {"second Host line empty", "GET / HTTP/1.1\r\nHost: a\r\nHost:\r\n\r\n"},
        {"no Host", "GET / HTTP/1.1\r\nX: 1\r\n\r\n"},
        {"no Host in HTTP/1.0", "GET / HTTP/1.0\r\n\r\n"},
        {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n"},
        {"Host of blanks", "GET / HTTP/1.1\r\nHost:  \t \r\n\r\n"},
        // Refused at the end of the head: the body is never awaited.
        {"no Host, body declared", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n"},
        {"no Host, chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"empty name", "GET / HTTP/1.1\r\nHost: h\r\n: a\r\n\r\n"},
        {"control in value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01z\r\n\r\n"},
        {"name too long", "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(64, 'n') + ": v\r\n\r\n"},
        {"value too long",
         "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(8193, 'v') + "\r\n\r\n"},
        {"request line too long", "GET /" + std::string(8200, 'u') + " HTTP/1.1\r\n\r\n"},
        {"header block too big", "GET / HTTP/1.1\r\nHost: h\r\n" +
                                     [] {
                                         std::string s;
                                         for (int i = 0; i < 40; i++)
                                             s += "X-" + std::to_string(i) + ": " +
                                                  std::string(2000, 'v') + "\r\n";
                                         return s;
                                     }() +
                                     "\r\n"},
        {"two blanks in start line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"version 2", "GET / HTTP/2.0\r\n\r\n"},
        {"version 0.9", "GET / HTTP/0.9\r\n\r\n"},
        {"no version", "GET /\r\n\r\n"},
        {"lower-case version", "GET / http/1.1\r\n\r\n"},
        {"method not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int mode = 0; mode < 2; mode++) {
            HttpRequest req;
            FeedResult r = mode ? feed_bytewise(&req, c.wire) : feed_all(&req, c.wire);
            EXPECT_EQ(r.ret, -1) << (mode ? "bytewise" : "whole");
            EXPECT_EQ(r.error, EBADMSG) << (mode ? "bytewise" : "whole");
            // A failed message stays failed.
            size_t size = 1;
            errno = 0;
            EXPECT_EQ(req.append("x", &size), -1);
            EXPECT_EQ(errno, EBADMSG);
        }
    }
}

TEST(HttpRequest, AcceptsUnambiguousFraming)
{
    struct Case
    {
        const char *name;
        std::string wire;
        std::string body; // raw parsed body
    };
    const Case cases[] = {
        {"same length twice",
         "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         "hello"},
        {"same length list", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\nhello",
         "hello"},
        {"chunked after gzip",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, "
         "chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
         "1\r\nz\r\n0\r\n\r\n"},
        {"chunked any case",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ChUnKeD\r\n\r\n0\r\n\r\n", "0\r\n\r\n"},
        {"upper-case hex",
         "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "A\r\n0123456789\r\n0\r\n\r\n",
         "A\r\n0123456789\r\n0\r\n\r\n"},
        {"no framing means no body", "POST / HTTP/1.1\r\nHost: a\r\n\r\n", ""},
        {"name of 63 bytes", "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(63, 'n') + ": v\r\n\r\n",
         ""},
        {"value of 8192 bytes",
         "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(8192, 'v') + "\r\n\r\n", ""},
        {"tab in value", "GET / HTTP/1.1\r\nHost: h\r\nX: a\tb\r\n\r\n", ""},
        {"leading empty lines", "\r\n\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest req;
        FeedResult r = feed_all(&req, c.wire);
        ASSERT_EQ(r.ret, 1) << "errno " << r.error;
        EXPECT_EQ(r.consumed, c.wire.size());
        bool has;
        EXPECT_EQ(body_of(req, &has), c.body);
        EXPECT_TRUE(has);
    }
}

TEST(HttpRequest, PipelinedMessagesSplitExactly)
{
    const std::string first = "GET /1 HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string second = "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc";
    const std::string third = "PUT /3 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nxyz\r\n0\r\n\r\n";
    const std::string wire = first + second + "\r\n" + third;
    const char *uris[] = {"/1", "/2", "/3"};
    const char *bodies[] = {"", "abc", "3\r\nxyz\r\n0\r\n\r\n"};

    // Whole buffer offered to each message in turn, then byte by byte.
    for (int bytewise = 0; bytewise < 2; bytewise++) {
        SCOPED_TRACE(bytewise ? "bytewise" : "whole");
        size_t off = 0;
        for (int i = 0; i < 3; i++) {
            HttpRequest req;
            std::string rest = wire.substr(off);
            FeedResult r = bytewise ? feed_bytewise(&req, rest) : feed_all(&req, rest);
            ASSERT_EQ(r.ret, 1) << "message " << i;
            off += r.consumed;
            EXPECT_STREQ(req.get_request_uri(), uris[i]);
            bool has;
            EXPECT_EQ(body_of(req, &has), bodies[i]);
            // Complete: more bytes are not taken.
            size_t size = 3;
            EXPECT_EQ(req.append("GET", &size), 1);
            EXPECT_EQ(size, 0u);
        }
        EXPECT_EQ(off, wire.size());
    }
}

TEST(HttpRequest, ChunkedBodyKeptRawAndDecoded)
{
    const std::string body = "4;name=value;other=\"quoted\"\r\nWiki\r\n"
                             "5\r\npedia\r\n"
                             "E\r\n in\r\n\r\nchunks.\r\n"
                             "0;last\r\nExpires: never\r\nX-T: 1\r\n\r\n";
    HttpRequest req;
    FeedResult r =
        feed_all(&req, "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
    ASSERT_EQ(r.ret, 1) << r.error;
    EXPECT_TRUE(req.is_chunked());
    bool has;
    EXPECT_EQ(body_of(req, &has), body);
    EXPECT_EQ(protocol::HttpUtil::decode_chunked_body(&req), "Wikipedia in\r\n\r\nchunks.");
    // Trailer lines are not header lines.
    EXPECT_EQ(headers_of(req).size(), 2u);
}

TEST(HttpRequest, SizeLimitCountsWholeMessage)
{
    const std::string get = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    const std::string post = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello";
    const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\nhello\r\n0\r\n\r\n";
    struct Case
    {
        const char *name;
        std::string wire;
        size_t limit;
        int ret;
        int error;
    };
    const Case cases[] = {
        {"get at limit", get, get.size(), 1, 0},
        {"get over limit", get, get.size() - 1, -1, EMSGSIZE},
        {"post at limit", post, post.size(), 1, 0},
        {"post over limit", post, post.size() - 1, -1, EMSGSIZE},
        {"chunked at limit", chunked, chunked.size(), 1, 0},
        {"chunked over limit", chunked, chunked.size() - 1, -1, EMSGSIZE},
        {"leading lines count", "\r\n" + get, get.size() + 1, -1, EMSGSIZE},
        {"small limit, huge header", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(70000, 'v'),
         100, -1, EMSGSIZE},
        {"unlimited", post, (size_t)-1, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int bytewise = 0; bytewise < 2; bytewise++) {
            HttpRequest req;
            req.set_size_limit(c.limit);
            EXPECT_EQ(req.get_size_limit(), c.limit);
            FeedResult r = bytewise ? feed_bytewise(&req, c.wire) : feed_all(&req, c.wire);
            EXPECT_EQ(r.ret, c.ret);
            EXPECT_EQ(r.error, c.error);
        }
    }
}

TEST(HttpRequest, DeclaredLengthOverLimitFailsAtHeader)
{
    // The body never arrives: the header alone decides.
    const std::string header =
        "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000000\r\n\r\n";
    HttpRequest req;
    req.set_size_limit(1 << 20);
    FeedResult r = feed_all(&req, header);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.error, EMSGSIZE);
    EXPECT_FALSE(req.expect_continue());

    HttpRequest plain; // default limit: unlimited, and no 1 MB leak-through
    std::string big(3 << 20, 'b');
    r = feed_all(&plain, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                             std::to_string(big.size()) + "\r\n\r\n" + big);
    EXPECT_EQ(r.ret, 1);
    bool has;
    EXPECT_EQ(body_of(plain, &has).size(), big.size());
}

TEST(HttpRequest, ExpectContinueFeedback)
{
    const std::string header =
        "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n";
    {
        SCOPED_TRACE("header first, then body");
        HttpRequest req;
        RecordingFeedback sink;
        req.set_feedback(&sink);
        EXPECT_EQ(feed_all(&req, header).ret, 0);
        ASSERT_EQ(sink.writes.size(), 1u);
        EXPECT_EQ(sink.writes[0], kContinue);
        EXPECT_TRUE(req.expect_continue());
        EXPECT_EQ(feed_all(&req, "he").ret, 0);
        EXPECT_EQ(feed_all(&req, "llo").ret, 1);
        EXPECT_EQ(sink.writes.size(), 1u);
    }
    {
        SCOPED_TRACE("byte by byte: once");
        HttpRequest req;
        RecordingFeedback sink;
        req.set_feedback(&sink);
        EXPECT_EQ(feed_bytewise(&req, header + "hello").ret, 1);
        EXPECT_EQ(sink.writes.size(), 1u);
    }
    {
        SCOPED_TRACE("body already here: no interim reply");
        HttpRequest req;
        RecordingFeedback sink;
        req.set_feedback(&sink);
        EXPECT_EQ(feed_all(&req, header + "hello").ret, 1);
        EXPECT_TRUE(sink.writes.empty());
        EXPECT_TRUE(req.expect_continue());
    }
    {
        SCOPED_TRACE("declared length over the limit: EMSGSIZE, no 100");
        HttpRequest req;
        RecordingFeedback sink;
        req.set_feedback(&sink);
        req.set_size_limit(header.size() + 4);
        FeedResult r = feed_all(&req, header);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.error, EMSGSIZE);
        EXPECT_TRUE(sink.writes.empty());
        EXPECT_TRUE(req.expect_continue());
    }
    {
        SCOPED_TRACE("HTTP/1.0 ignores the expectation");
        HttpRequest req;
        RecordingFeedback sink;
        req.set_feedback(&sink);
        EXPECT_EQ(feed_all(&req, "PUT /f HTTP/1.0\r\nHost: h\r\nExpect: 100-continue\r\n"
                                 "Content-Length: 5\r\n\r\n")
                      .ret,
                  0);
        EXPECT_TRUE(sink.writes.empty());
        EXPECT_FALSE(req.expect_continue());
    }
    {
        SCOPED_TRACE("chunked body");
        HttpRequest req;
        RecordingFeedback sink;
        req.set_feedback(&sink);
        EXPECT_EQ(feed_all(&req, "PUT /f HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n")
                      .ret,
                  0);
        EXPECT_EQ(sink.writes.size(), 1u);
    }
    {
        SCOPED_TRACE("no Host: refused at the head, no 100");
        HttpRequest req;
        RecordingFeedback sink;
        req.set_feedback(&sink);
        FeedResult r = feed_all(&req, "PUT /f HTTP/1.1\r\nExpect: 100-continue\r\n"
                                      "Content-Length: 5\r\n\r\n");
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.error, EBADMSG);
        EXPECT_TRUE(sink.writes.empty());
    }
    {
        SCOPED_TRACE("no sink set: parse goes on");
        HttpRequest req;
        EXPECT_EQ(feed_all(&req, header).ret, 0);
        EXPECT_EQ(feed_all(&req, "hello").ret, 1);
    }
}

TEST(HttpRequest, FlagsFromParsedHeaders)
{
    struct Case
    {
        std::string head; // after the method and URI
        bool keep_alive;
        bool connection;
        bool content_length;
        bool keep_alive_header;
        bool chunked;
    };
    const Case cases[] = {
        // head                                          ka     conn   cl     kah    chunk
        {"HTTP/1.1\r\n", true, false, false, false, false},
        {"HTTP/1.0\r\n", false, false, false, false, false},
        {"HTTP/1.0\r\nConnection: keep-alive\r\n", true, true, false, false, false},
        {"HTTP/1.1\r\nConnection: CLOSE\r\n", false, true, false, false, false},
        {"HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n", true, true, false, false, false},
        {"HTTP/1.0\r\nConnection: keep-alive, Upgrade\r\n", false, true, false, false, false},
        {"HTTP/1.1\r\nConnection: close\r\nConnection: Keep-Alive\r\n", true, true, false, false,
         false},
        {"HTTP/1.1\r\nKeep-Alive: timeout=5\r\n", true, false, false, true, false},
        {"HTTP/1.1\r\ncontent-length: 0\r\n", true, false, true, false, false},
        {"HTTP/1.1\r\nTransfer-Encoding: chunked\r\n", true, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        HttpRequest req;
        std::string wire = "GET / " + c.head + "Host: h\r\n\r\n";
        if (c.chunked)
            wire += "0\r\n\r\n";
        ASSERT_EQ(feed_all(&req, wire).ret, 1);
        EXPECT_EQ(req.is_keep_alive(), c.keep_alive);
        EXPECT_EQ(req.has_connection_header(), c.connection);
        EXPECT_EQ(req.has_content_length_header(), c.content_length);
        EXPECT_EQ(req.has_keep_alive_header(), c.keep_alive_header);
        EXPECT_EQ(req.is_chunked(), c.chunked);
        EXPECT_TRUE(req.is_header_complete());
    }
}

TEST(HttpRequest, IncompleteMessageHasNoParsedBody)
{
    HttpRequest req;
    const void *body;
    size_t size;
    EXPECT_FALSE(req.get_parsed_body(&body, &size));
    EXPECT_EQ(feed_all(&req, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhe").ret, 0);
    EXPECT_TRUE(req.is_header_complete());
    EXPECT_FALSE(req.get_parsed_body(&body, &size));
    // A request body never ends at close: cut short.
    EXPECT_FALSE(req.end_parsing());
    ASSERT_TRUE(req.get_parsed_body(&body, &size));
    EXPECT_EQ(std::string(static_cast<const char *>(body), size), "he");
}

TEST(HttpRequest, MoveInTheMiddleOfAParseGoesOn)
{
    const std::string wire = "POST /m HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "3\r\nabc\r\n0\r\n\r\n";
    for (size_t cut = 1; cut < wire.size(); cut++) {
        SCOPED_TRACE(cut);
        HttpRequest first;
        ASSERT_EQ(feed(&first, wire.substr(0, cut), {}).ret, 0);
        HttpRequest moved(std::move(first));
        HttpRequest assigned;
        assigned = std::move(moved);
        FeedResult r = feed_all(&assigned, wire.substr(cut));
        ASSERT_EQ(r.ret, 1);
        EXPECT_STREQ(assigned.get_request_uri(), "/m");
        bool has;
        EXPECT_EQ(body_of(assigned, &has), "3\r\nabc\r\n0\r\n\r\n");
        EXPECT_EQ(headers_of(assigned).size(), 2u);
        // The source is a fresh message again.
        EXPECT_EQ(first.get_method(), nullptr);
        EXPECT_EQ(feed_all(&first, "GET /again HTTP/1.1\r\nHost: h\r\n\r\n").ret, 1);
        EXPECT_STREQ(first.get_request_uri(), "/again");
    }
}
