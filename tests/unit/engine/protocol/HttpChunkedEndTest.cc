#include "workflow/HttpMessage.h"

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"

using protocol::HttpRequest;
using protocol::HttpResponse;
using namespace http_test;

// The end of a chunked body (last-chunk line, trailer, final CRLF) split
// across reads in every way. Beast, once it has read the last-chunk line,
// must not be handed that line again with only part of what follows.

namespace
{

const char kRequestHead[] = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
const char kResponseHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
const char kNext[] = "GET /next HTTP/1.1\r\nHost: n\r\n\r\n";

struct Case
{
    const char *name;
    std::string body; // chunked body after the header block
    int error;        // 0: parses; else the errno of the failure
};

// Every feeding pattern that matters for the end of a chunked body, which
// starts at offset body (the header block is parsed only once it is whole,
// so splits inside it are tried once each, not in pairs).
std::vector<std::vector<size_t>> patterns(size_t size, size_t body)
{
    std::vector<std::vector<size_t>> out;
    // Splits into three reads (empty reads included) with both cuts at or
    // after the last bytes of the header block.
    for (size_t a = body - 2; a <= size; a++) {
        for (size_t b = a; b <= size; b++)
            out.push_back({a, b - a, size - b});
    }
    // One read up to a cut, then one byte at a time.
    for (size_t cut = 1; cut < size; cut++) {
        std::vector<size_t> p(1, cut);
        p.resize(size - cut + 1, 1);
        out.push_back(p);
    }
    // One byte at a time, an empty read after each.
    std::vector<size_t> p;
    for (size_t i = 0; i < size; i++) {
        p.push_back(1);
        p.push_back(0);
    }
    out.push_back(p);
    return out;
}

template<class Msg>
void check_case(const std::string& head, const Case& c, size_t limit)
{
    const std::string message = head + c.body;
    for (int pipelined = 0; pipelined < 2; pipelined++) {
        SCOPED_TRACE(pipelined ? "pipelined" : "alone");
        const std::string wire = pipelined ? message + kNext : message;
        Msg whole;
        whole.set_size_limit(limit);
        Snapshot want = snapshot(whole, feed_all(&whole, wire));
        if (c.error) {
            ASSERT_EQ(want.result.ret, -1);
            ASSERT_EQ(want.result.error, c.error);
        } else {
            ASSERT_EQ(want.result.ret, 1) << "errno " << want.result.error;
            ASSERT_EQ(want.result.consumed, message.size());
            ASSERT_EQ(want.body, c.body);
        }
        for (const std::vector<size_t>& pieces : patterns(wire.size(), head.size())) {
            Msg msg;
            msg.set_size_limit(limit);
            Snapshot got = snapshot(msg, feed(&msg, wire, pieces));
            if (!(got == want)) {
                std::string desc;
                for (size_t n : pieces)
                    desc += std::to_string(n) + " ";
                FAIL() << "pieces " << desc << "ret " << got.result.ret << " errno "
                       << got.result.error << " consumed " << got.result.consumed;
            }
        }
        if (pipelined && !c.error) {
            // What was left over is the next request, whole.
            HttpRequest next;
            FeedResult r = feed_all(&next, wire.substr(want.result.consumed));
            ASSERT_EQ(r.ret, 1);
            EXPECT_EQ(r.consumed, sizeof kNext - 1);
            EXPECT_STREQ(next.get_request_uri(), "/next");
        }
    }
}

const std::vector<Case>& common_cases()
{
    static const std::vector<Case> cases = {
        {"empty body", "0\r\n\r\n", 0},
        {"empty body, zeros and extension", "000;e=\"q\"\r\n\r\n", 0},
        {"empty body with trailer", "0\r\nX-T: 1\r\nY: two\r\n\r\n", 0},
        {"empty body, empty trailer value", "0\r\nX:\r\n\r\n", 0},
        {"data then last chunk", "3\r\nabc\r\n0\r\n\r\n", 0},
        {"data, extension, trailer", "1;a=b\r\nz\r\n2\r\nyz\r\n00;x\r\nT: v\r\n\r\n", 0},
        {"trailer without colon", "0\r\nBad Trailer\r\n\r\n", EBADMSG},
        {"bad last-chunk extension", "0;=\r\n\r\n", EBADMSG},
        {"bare CR in trailer", "0\r\nX: a\rb\r\n\r\n", EBADMSG},
        {"data after last chunk line", "0\r\nx\r\n\r\n", EBADMSG},
        // The CRLF after the data is missing: "0\r\n" there is no last chunk.
        {"data not ended by CRLF", "3\r\nabc0\r\nX: y\r\n", EBADMSG},
        {"data not ended by CRLF, then an end", "3\r\nabc0\r\n\r\n", EBADMSG},
    };
    return cases;
}

} // namespace

TEST(HttpChunkedEnd, LastChunkLineThenEndOneByteAtATime)
{
    // "0\r\n" ends one read; the final CRLF follows a byte at a time, with
    // empty reads in between.
    for (int with_data = 0; with_data < 2; with_data++) {
        SCOPED_TRACE(with_data ? "after a data chunk" : "first chunk is the last");
        const std::string first =
            std::string(kRequestHead) + (with_data ? "1\r\nz\r\n0\r\n" : "0\r\n");
        HttpRequest req;
        size_t size = first.size();
        ASSERT_EQ(req.append(first.data(), &size), 0);
        ASSERT_EQ(size, first.size());
        size = 0;
        ASSERT_EQ(req.append("", &size), 0);
        size = 1;
        ASSERT_EQ(req.append("\r", &size), 0);
        ASSERT_EQ(size, 1u);
        size = 0;
        ASSERT_EQ(req.append("", &size), 0);
        size = 1;
        ASSERT_EQ(req.append("\n", &size), 1);
        EXPECT_EQ(size, 1u);
        bool has;
        EXPECT_EQ(body_of(req, &has), with_data ? "1\r\nz\r\n0\r\n\r\n" : "0\r\n\r\n");
        EXPECT_TRUE(has);
    }
}

TEST(HttpChunkedEnd, RequestEverySplitParsesTheSame)
{
    for (const Case& c : common_cases()) {
        SCOPED_TRACE(c.name);
        check_case<HttpRequest>(kRequestHead, c, (size_t)-1);
    }
    // Folded trailer lines are refused in a request as in its header.
    check_case<HttpRequest>(kRequestHead, {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", EBADMSG},
                            (size_t)-1);
}

TEST(HttpChunkedEnd, ResponseEverySplitParsesTheSame)
{
    for (const Case& c : common_cases()) {
        SCOPED_TRACE(c.name);
        check_case<HttpResponse>(kResponseHead, c, (size_t)-1);
    }
    check_case<HttpResponse>(kResponseHead, {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n", 0},
                             (size_t)-1);
}

TEST(HttpChunkedEnd, SizeLimitAppliesWhileTheEndIsAwaited)
{
    const Case c = {"trailer", "0\r\nX-T: 1\r\n\r\n", 0};
    const size_t size = sizeof kRequestHead - 1 + c.body.size();
    {
        SCOPED_TRACE("limit is the message size");
        check_case<HttpRequest>(kRequestHead, c, size);
    }
    for (size_t cut : {size_t(1), size_t(2), size_t(5), c.body.size() - 1}) {
        SCOPED_TRACE("limit " + std::to_string(cut) + " short");
        check_case<HttpRequest>(kRequestHead, {"trailer", c.body, EMSGSIZE}, size - cut);
    }
}
