/*
 * Checks where HttpResponse ends a reply and what stays readable when it completes, fails or is
 * cut off. Wire text goes in through the feeding helpers, which return the last append result: 1
 * for complete, 0 for more wanted, -1 for an error named by errno. Cases with a known answer
 * compare bodies and byte counts directly. The split tests instead take one whole feed as the
 * reference and require every other feeding pattern to give an equal snapshot.
 */
#include "workflow/HttpMessage.h"

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"
#include "workflow/HttpUtil.h"

using protocol::HttpResponse;
using namespace http_test;

TEST(HttpResponse, FramesBodiesByStatusAndHeaders)
{
    struct Case
    {
        const char *name;
        std::string wire;
        bool zero_body;   // reply to HEAD
        // A row with 0 here has its body and leftover columns ignored, because the loop compares
        // them only after a result of 1.
        int ret;          // after feeding all of wire
        std::string body; // when complete
        size_t leftover;  // bytes of wire left for the next message
    };
    // Bodies are expected as raw wire bytes, so the chunked row keeps its size lines and final
    // chunk. The 204, 304 and HEAD rows announce a body that never comes and must still complete,
    // or a reader on a kept connection would wait for bytes that are not due.
    const Case cases[] = {
        {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcNEXT", false, 1, "abc",
         4},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         false, 1, "1\r\nx\r\n0\r\n\r\n", 0},
        {"no framing runs to close", "HTTP/1.1 200 OK\r\n\r\nabc", false, 0, "", 0},
        {"other coding runs to close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nz", false,
         0, "", 0},
        {"204 ignores length", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, 1,
         "", 0},
        {"304 ignores length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n", false, 1,
         "", 0},
        {"reply to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", true, 1, "", 0},
        {"reply to HEAD, chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 1,
         "", 0},
        {"101 ends the reply", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw", false,
         1, "", 3},
        {"empty reason", "HTTP/1.1 200 \r\nContent-Length: 0\r\n\r\n", false, 1, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse resp;
        // Must come before feeding: the reply's own bytes do not show that the request was HEAD,
        // and without this the row would return 0 waiting for 10 bytes.
        if (c.zero_body)
            resp.parse_zero_body();
        FeedResult r = feed_all(&resp, c.wire);
        ASSERT_EQ(r.ret, c.ret) << r.error;
        if (r.ret == 1) {
            // In the first row the wire has 45 bytes and NEXT is 4 of them, so 41 must be consumed
            // and the next message starts at offset 41.
            EXPECT_EQ(r.consumed, c.wire.size() - c.leftover);
            bool has;
            EXPECT_EQ(body_of(resp, &has), c.body);
            // An empty body still counts as present once the reply is complete, so this holds for
            // the 204 row too.
            EXPECT_TRUE(has);
        }
    }
}

TEST(HttpResponse, InterimRepliesAreSkipped)
{
    const std::string wire = "HTTP/1.1 100 Continue\r\n\r\n"
                             "HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                             "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
    HttpResponse whole;
    Snapshot want = snapshot(whole, feed_all(&whole, wire));
    ASSERT_EQ(want.result.ret, 1);
    EXPECT_EQ(want.result.consumed, wire.size());
    EXPECT_STREQ(whole.get_status_code(), "201");
    EXPECT_STREQ(whole.get_reason_phrase(), "Created");
    // The one header left is Content-Length; Link from the 103 reply must not leak into the final
    // one.
    EXPECT_EQ(headers_of(whole).size(), 1u);
    EXPECT_EQ(want.body, "ok");
    for (size_t cut = 1; cut < wire.size(); cut++) {
        HttpResponse resp;
        ASSERT_TRUE(snapshot(resp, feed(&resp, wire, {cut})) == want) << cut;
    }
    HttpResponse bytewise;
    EXPECT_TRUE(snapshot(bytewise, feed_bytewise(&bytewise, wire)) == want);

    // The size limit counts the skipped replies too.
    HttpResponse limited;
    // The last reply alone is only 45 bytes and would fit easily, so going over by one byte proves
    // that the earlier replies were counted.
    limited.set_size_limit(wire.size() - 1);
    FeedResult r = feed_all(&limited, wire);
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.error, EMSGSIZE);
}

TEST(HttpResponse, EverySplitParsesTheSame)
{
    // Not all of these complete: the 999 reply has no framing and stays at 0, and the last one is
    // rejected. Their results, errno and parsed state must not depend on the split either. The
    // folding check below picks its message by index 3, so keep that position when adding entries.
    const std::vector<std::string> messages = {
        "HTTP/1.1 200 OK\r\nServer: s\r\nContent-Length: 4\r\n\r\nbody",
        "HTTP/1.0 404 Not Found At All\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3\r\nabc\r\n0\r\nX-Trailer: v\r\n\r\n",
        // Folded lines are joined by one blank in a reply.
        "HTTP/1.1 200 OK\r\nX-Fold: one\r\n  two\r\n\tthree\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 999 Odd\r\n\r\n",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
    };
    for (size_t m = 0; m < messages.size(); m++) {
        const std::string& wire = messages[m];
        SCOPED_TRACE("message " + std::to_string(m));
        HttpResponse whole;
        Snapshot want = snapshot(whole, feed_all(&whole, wire));
        HttpResponse bytewise;
        EXPECT_TRUE(snapshot(bytewise, feed_bytewise(&bytewise, wire)) == want);
        // Starts at 1 and stops before the full size so that both pieces are non-empty; each cut
        // needs a fresh response because parsing state carries over between appends.
        for (size_t cut = 1; cut < wire.size(); cut++) {
            HttpResponse resp;
            ASSERT_TRUE(snapshot(resp, feed(&resp, wire, {cut})) == want) << cut;
        }
    }
    HttpResponse folded;
    ASSERT_EQ(feed_all(&folded, messages[3]).ret, 1);
    std::string value;
    protocol::HttpHeaderCursor cursor(&folded);
    // The lower-case name also shows that lookup ignores case.
    ASSERT_TRUE(cursor.find("x-fold", value));
    EXPECT_EQ(value, "one two three");
}

TEST(HttpResponse, RejectsBadFraming)
{
    struct Case
    {
        const char *name;
        std::string wire;
    };
    // Each row must fail with EBADMSG, which keeps malformed input apart from the EMSGSIZE of an
    // exceeded limit. A status with no blank after it is refused, while the same line with a blank
    // and an empty reason is accepted in the framing test. The NUL row passes its length of 20
    // because a plain literal would be cut at the NUL.
    const Case cases[] = {
        {"length and chunked",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"other coding and length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\n"},
        {"differing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n"},
        {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n"},
        {"status too small", "HTTP/1.1 099 Low\r\n\r\n"},
        {"status not digits", "HTTP/1.1 2x0 OK\r\n\r\n"},
        {"no blank after status", "HTTP/1.1 200\r\n\r\n"},
        {"version 2", "HTTP/2 200 OK\r\n\r\n"},
        {"NUL in reason", std::string("HTTP/1.1 200 O\0K\r\n\r\n", 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpResponse resp;
        FeedResult r = feed_all(&resp, c.wire);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.error, EBADMSG);
    }
}

TEST(HttpResponse, EndParsingAtClose)
{
    {
        SCOPED_TRACE("body until close");
        HttpResponse resp;
        EXPECT_EQ(feed_all(&resp, "HTTP/1.0 200 OK\r\n\r\nfirst ").ret, 0);
        // A second feed on the same object continues the message, so the body grows across calls.
        EXPECT_EQ(feed_all(&resp, "second").ret, 0);
        // With no length or chunking, only the close marks the end, and this call turns the
        // pending reply into a complete one.
        EXPECT_TRUE(resp.end_parsing());
        bool has;
        EXPECT_EQ(body_of(resp, &has), "first second");
        EXPECT_FALSE(resp.is_keep_alive());
    }
    {
        SCOPED_TRACE("length cut short: readable, not complete");
        HttpResponse resp;
        EXPECT_EQ(feed_all(&resp, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc").ret, 0);
        // Only 3 of the 10 promised bytes came, so the close cannot complete the reply, yet those
        // 3 remain readable.
        EXPECT_FALSE(resp.end_parsing());
        bool has;
        EXPECT_EQ(body_of(resp, &has), "abc");
        EXPECT_TRUE(has);
    }
    {
        SCOPED_TRACE("header cut short: nothing to read");
        HttpResponse resp;
        EXPECT_EQ(feed_all(&resp, "HTTP/1.1 200 OK\r\nContent-").ret, 0);
        EXPECT_FALSE(resp.end_parsing());
        bool has;
        body_of(resp, &has);
        EXPECT_FALSE(has);
    }
    {
        SCOPED_TRACE("over the limit: header stays readable");
        HttpResponse resp;
        // The header block takes 47 bytes and fits under 50; the whole message takes 74. The
        // failure therefore falls in the body, after the status and headers were parsed.
        resp.set_size_limit(50);
        FeedResult r = feed_all(&resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                       "10\r\n0123456789abcdef\r\n0\r\n\r\n");
        EXPECT_EQ(r.error, EMSGSIZE);
        EXPECT_FALSE(resp.end_parsing());
        EXPECT_STREQ(resp.get_status_code(), "200");
        bool has;
        body_of(resp, &has);
        EXPECT_TRUE(has);
    }
    {
        SCOPED_TRACE("already complete");
        HttpResponse resp;
        EXPECT_EQ(feed_all(&resp, "HTTP/1.1 204 No Content\r\n\r\n").ret, 1);
        EXPECT_TRUE(resp.end_parsing());
    }
    {
        SCOPED_TRACE("nothing received");
        HttpResponse resp;
        EXPECT_FALSE(resp.end_parsing());
    }
}
