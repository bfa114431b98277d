#include "workflow/HttpMessage.h"

#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HttpTestSupport.h"

using protocol::HttpBodySink;
using protocol::HttpMessage;
using protocol::HttpRequest;
using protocol::HttpResponse;
using namespace http_test;

namespace
{

// Keeps what a message hands out; holds after every piece when asked to,
// fails at a piece or at the end when told which.
class RecordingSink : public HttpBodySink
{
public:
    int body_piece(const void *data, size_t size) override
    {
        EXPECT_FALSE(ended) << "piece after the end";
        EXPECT_GT(size, 0u);
        body.append(static_cast<const char *>(data), size);
        pieces++;
        if (fail_at_piece && pieces == fail_at_piece) {
            errno = ENOSPC;
            return -1;
        }
        return hold ? BODY_HOLD : BODY_CONTINUE;
    }
    int body_end() override
    {
        EXPECT_FALSE(ended) << "two ends";
        ended = true;
        if (fail_end) {
            errno = EMSGSIZE;
            return -1;
        }
        return 0;
    }
    void body_abort(int error) override
    {
        EXPECT_EQ(aborted, 0) << "two aborts";
        aborted = error;
    }

    std::string body;
    int pieces = 0;
    bool ended = false;
    int aborted = 0;
    bool hold = false;
    int fail_at_piece = 0;
    bool fail_end = false;
};

// Counts the connection's resume calls.
class ResumeCounter : public CommMessageIn::Feedback
{
public:
    int feedback(const void *, size_t size) override
    {
        writes++;
        return static_cast<int>(size);
    }
    void resume_input() override { resumes++; }
    int writes = 0;
    int resumes = 0;
};

// Feeds data in pieces like http_test::feed, but as a connection does
// under flow control: a short 0 must come with input_held(); the message
// is resumed and offered the rest again.
FeedResult feed_held(HttpMessage *msg, const std::string& data, const std::vector<size_t>& pieces,
                     int *holds)
{
    FeedResult r;
    size_t off = 0;
    size_t i = 0;
    while (off < data.size()) {
        size_t n = i < pieces.size() ? pieces[i] : data.size() - off;
        n = std::min(n, data.size() - off);
        i++;
        size_t left = n;
        while (left > 0) {
            size_t size = left;
            errno = 0;
            r.ret = msg->append(data.data() + off, &size);
            if (r.ret < 0) {
                r.error = errno;
                return r;
            }
            off += size;
            left -= size;
            if (r.ret == 1) {
                r.consumed = off;
                return r;
            }
            if (left > 0) {
                if (!msg->input_held()) {
                    r.ret = -2; // short without a hold
                    return r;
                }
                ++*holds;
            }
            msg->resume_body();
            EXPECT_FALSE(msg->input_held());
        }
    }
    r.consumed = off;
    return r;
}

struct Outcome
{
    FeedResult result;
    std::string body;
    bool ended;
    int aborted;
    bool operator==(const Outcome& o) const
    {
        return result == o.result && body == o.body && ended == o.ended && aborted == o.aborted;
    }
};

template<class Msg>
Outcome sunk(const std::string& wire, const std::vector<size_t>& pieces, bool hold, int *holds)
{
    RecordingSink sink;
    Msg msg;
    sink.hold = hold;
    msg.set_body_sink(&sink);
    Outcome o;
    o.result = feed_held(&msg, wire, pieces, holds);
    if (o.result.ret == 1) {
        // Nothing of the body is kept.
        const void *body;
        size_t size = 1;
        EXPECT_TRUE(msg.get_parsed_body(&body, &size));
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(msg.body_received(), sink.body.size());
    }
    o.body = sink.body;
    o.ended = sink.ended;
    o.aborted = sink.aborted;
    return o;
}

const std::string kNext = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";

} // namespace

// The sink sees exactly the decoded body, once ended, whatever the split,
// with or without a hold after every piece; bytes of the next message are
// left to the caller.
TEST(HttpBodySink, ReceivesExactlyTheBodyAtEverySplit)
{
    struct Case
    {
        const char *name;
        std::string wire; // a request, then kNext
        std::string body;
    };
    const Case cases[] = {
        {"content-length", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
         "hello world"},
        {"chunked, extensions and trailers",
         "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
         "5;ext=1;q=\"a b\"\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n"
         "0;end\r\nTrailer-One: t\r\nTrailer-Two: u\r\n\r\n",
         "helloabcdefghijklmnopqrstuvwxyz"},
        {"chunked, empty",
         "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wire = c.wire + kNext;
        const size_t end = c.wire.size();
        int holds = 0;
        Outcome want = sunk<HttpRequest>(wire, {}, false, &holds);
        EXPECT_EQ(want.result.ret, 1);
        EXPECT_EQ(want.result.consumed, end);
        EXPECT_EQ(want.body, c.body);
        EXPECT_TRUE(want.ended);
        EXPECT_EQ(want.aborted, 0);
        for (bool hold : {false, true}) {
            SCOPED_TRACE(hold ? "holding" : "not holding");
            holds = 0;
            EXPECT_TRUE(
                sunk<HttpRequest>(wire, std::vector<size_t>(wire.size(), 1), hold, &holds) == want)
                << "bytewise";
            for (size_t cut = 1; cut < wire.size(); cut++) {
                ASSERT_TRUE(sunk<HttpRequest>(wire, {cut}, hold, &holds) == want)
                    << "split at " << cut;
            }
            for (unsigned seed = 1; seed <= 10; seed++) {
                ASSERT_TRUE(
                    sunk<HttpRequest>(wire, random_pieces(wire.size(), seed), hold, &holds) == want)
                    << "seed " << seed;
            }
            // Several pieces in one read: a hold gives back the rest.
            if (hold && c.body.size() > 11) {
                EXPECT_GT(holds, 0);
            }
        }
    }
}

// A response read until close ends at end_parsing; one cut short in a
// chunked body aborts the sink.
TEST(HttpBodySink, ResponseBodyEndsWithTheConnection)
{
    {
        RecordingSink sink;
        HttpResponse resp;
        resp.set_body_sink(&sink);
        EXPECT_EQ(feed_all(&resp, "HTTP/1.1 200 OK\r\n\r\nuntil close").ret, 0);
        EXPECT_TRUE(resp.end_parsing());
        EXPECT_EQ(sink.body, "until close");
        EXPECT_TRUE(sink.ended);
    }
    {
        RecordingSink sink;
        HttpResponse resp;
        resp.set_body_sink(&sink);
        EXPECT_EQ(
            feed_all(&resp, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab").ret, 0);
        EXPECT_FALSE(resp.end_parsing());
        EXPECT_EQ(sink.body, "ab");
        EXPECT_FALSE(sink.ended);
        EXPECT_EQ(sink.aborted, ECONNRESET);
    }
    {
        SCOPED_TRACE("interim replies are not the body");
        RecordingSink sink;
        HttpResponse resp;
        resp.set_body_sink(&sink);
        EXPECT_EQ(feed_all(&resp, "HTTP/1.1 100 Continue\r\n\r\n"
                                  "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
                      .ret,
                  1);
        EXPECT_EQ(sink.body, "ok");
    }
}

// The body limit counts decoded bytes: at the limit a body passes, one
// byte over it fails with EMSGSIZE, with and without a sink.
TEST(HttpBodySink, BodyLimitAtOneByteEitherSide)
{
    struct Case
    {
        const char *name;
        std::string wire;
        size_t limit;
        int ret;
        int error;
    };
    const std::string length =
        "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n0123456789";
    const std::string chunked = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "4;x=y\r\n0123\r\n6\r\n456789\r\n0\r\nT: t\r\n\r\n";
    const Case cases[] = {
        // name                 wire     limit ret error
        {"length at the limit", length, 10, 1, 0},
        {"length over it", length, 9, -1, EMSGSIZE},
        {"chunked at the limit", chunked, 10, 1, 0},
        {"chunked over it", chunked, 9, -1, EMSGSIZE},
        {"chunked, first chunk over", chunked, 3, -1, EMSGSIZE},
    };
    for (const Case& c : cases) {
        for (bool with_sink : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (with_sink ? ", sink" : ", kept"));
            for (size_t cut = 1; cut <= c.wire.size(); cut++) {
                RecordingSink sink;
                HttpRequest req;
                if (with_sink)
                    req.set_body_sink(&sink);
                req.set_body_limit(c.limit);
                FeedResult r = feed(&req, c.wire, {cut});
                ASSERT_EQ(r.ret, c.ret) << "split at " << cut;
                ASSERT_EQ(r.error, c.error) << "split at " << cut;
                if (with_sink && c.ret < 0) {
                    EXPECT_EQ(sink.aborted, EMSGSIZE);
                }
                // The limit is never passed, not even by a piece.
                EXPECT_LE(sink.body.size(), c.limit);
            }
        }
    }
}

// A Content-Length over the body limit fails at the head: nothing of the
// body is read, no 100 Continue goes out, and the failure reply is 413.
TEST(HttpBodySink, DeclaredLengthOverBodyLimitFailsBeforeContinue)
{
    HttpRequest req;
    ResumeCounter conn;
    req.set_feedback(&conn);
    req.set_body_limit(4);
    const std::string head =
        "POST /p HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n";
    std::string wire = head + "hello";
    size_t size = wire.size();
    EXPECT_EQ(req.append(wire.data(), &size), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_LE(size, head.size());
    EXPECT_EQ(req.body_received(), 0u);
    EXPECT_EQ(conn.writes, 0);
    const void *reply;
    size_t len = req.failure_reply(EMSGSIZE, &reply);
    EXPECT_EQ(
        std::string(static_cast<const char *>(reply), len),
        "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(HttpBodySink, FailureReplies)
{
    struct Case
    {
        int error;
        const char *status;
    };
    const Case cases[] = {
        {EMSGSIZE, "413 Request Entity Too Large"},
        {ENOSPC, "503 Service Unavailable"},
        {EBADMSG, "400 Bad Request"},
        {EIO, "400 Bad Request"},
    };
    for (bool expect : {false, true}) {
        HttpRequest req;
        ResumeCounter conn;
        req.set_feedback(&conn);
        std::string head = std::string("POST /p HTTP/1.1\r\nHost: h\r\n") +
                           (expect ? "Expect: 100-continue\r\n" : "") + "Content-Length: 5\r\n\r\n";
        EXPECT_EQ(feed_all(&req, head).ret, 0);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.status) + (expect ? " after Expect" : ""));
            const void *reply;
            size_t len = req.failure_reply(c.error, &reply);
            EXPECT_EQ(std::string(static_cast<const char *>(reply), len),
                      std::string("HTTP/1.1 ") + c.status +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }
    }
}

// The head hook sees the complete header and decides the limits and the
// sink; an error it returns fails the message with that error.
TEST(HttpBodySink, HeadHookSetsLimitAndSinkOrFails)
{
    struct Choice
    {
        RecordingSink *sink;
        size_t body_limit;
        size_t size_limit;
        int error;
        int calls;
        bool expected;
        std::string uri;
    };
    auto hook = [](HttpMessage *msg, void *ctx) {
        auto *choice = static_cast<Choice *>(ctx);
        auto *req = static_cast<HttpRequest *>(msg);
        choice->calls++;
        choice->uri = req->get_request_uri();
        choice->expected = msg->body_expected();
        msg->set_body_sink(choice->sink);
        msg->set_body_limit(choice->body_limit);
        msg->set_size_limit(choice->size_limit);
        return choice->error;
    };
    const std::string head = "POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                             "Content-Length: 5\r\n\r\n";
    struct Case
    {
        const char *name;
        bool sink;
        size_t body_limit;
        size_t size_limit;
        int error;
        int ret;       // append's result over head + "hello"
        int errno_;    // when it failed
        int continues; // 100 Continue written
    };
    const Case cases[] = {
        // name            sink   body     size              error   ret errno     100
        {"sink chosen", true, SIZE_MAX, SIZE_MAX, 0, 1, 0, 1},
        {"body limit set", false, 4, SIZE_MAX, 0, -1, EMSGSIZE, 0},
        {"size limit set", true, SIZE_MAX, head.size() + 4, 0, -1, EMSGSIZE, 0},
        {"hook fails", true, SIZE_MAX, SIZE_MAX, ENOSPC, -1, ENOSPC, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        Choice choice{c.sink ? &sink : nullptr, c.body_limit, c.size_limit, c.error, 0, false, ""};
        HttpRequest req;
        ResumeCounter conn;
        req.set_feedback(&conn);
        req.set_head_hook(hook, &choice);
        FeedResult r = feed_all(&req, head);
        if (r.ret == 0)
            r = feed_all(&req, "hello");
        EXPECT_EQ(r.ret, c.ret);
        EXPECT_EQ(r.error, c.errno_);
        EXPECT_EQ(conn.writes, c.continues);
        EXPECT_EQ(choice.calls, 1);
        EXPECT_EQ(choice.uri, "/up");
        EXPECT_TRUE(choice.expected);
        EXPECT_EQ(sink.body, c.ret == 1 ? "hello" : "");
        EXPECT_EQ(sink.ended, c.ret == 1);
        // A sink whose hook failed never started: no abort.
        EXPECT_EQ(sink.aborted, c.sink && c.ret < 0 && !c.error ? EMSGSIZE : 0);
    }
    {
        SCOPED_TRACE("a request without a body");
        RecordingSink sink;
        Choice choice{&sink, SIZE_MAX, SIZE_MAX, 0, 0, false, ""};
        HttpRequest req;
        req.set_head_hook(hook, &choice);
        EXPECT_EQ(feed_all(&req, "GET / HTTP/1.1\r\nHost: h\r\n\r\n").ret, 1);
        EXPECT_EQ(choice.calls, 1);
        EXPECT_FALSE(choice.expected);
        EXPECT_FALSE(sink.ended);
    }
}

// A sink's failure fails the message with its errno; the sink is not told
// of its own failure again.
TEST(HttpBodySink, SinkFailureFailsTheMessage)
{
    const std::string wire = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "2\r\nab\r\n2\r\ncd\r\n0\r\n\r\n";
    {
        RecordingSink sink;
        HttpRequest req;
        sink.fail_at_piece = 2;
        req.set_body_sink(&sink);
        FeedResult r = feed_all(&req, wire);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.error, ENOSPC);
        EXPECT_EQ(sink.aborted, 0);
    }
    {
        RecordingSink sink;
        HttpRequest req;
        sink.fail_end = true;
        req.set_body_sink(&sink);
        FeedResult r = feed_bytewise(&req, wire);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.error, EMSGSIZE);
        EXPECT_EQ(sink.body, "abcd");
        EXPECT_EQ(sink.aborted, 0);
    }
    {
        SCOPED_TRACE("malformed framing after a piece: aborted with the parse error");
        RecordingSink sink;
        HttpRequest req;
        req.set_body_sink(&sink);
        FeedResult r = feed_all(&req, "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
                                      "chunked\r\n\r\n2\r\nabXXXX\r\n");
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.error, EBADMSG);
        EXPECT_EQ(sink.aborted, EBADMSG);
    }
    {
        SCOPED_TRACE("destroyed part-way");
        RecordingSink sink;
        {
            HttpRequest req;
            req.set_body_sink(&sink);
            EXPECT_EQ(
                feed_all(&req, "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nab").ret,
                0);
        }
        EXPECT_EQ(sink.aborted, ECONNRESET);
    }
}

// A hold stops the parse after the piece, keeps the rest for the caller
// and is ended by resume_body, which tells the connection once.
TEST(HttpBodySink, HoldStopsUntilResume)
{
    const std::string head = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string wire = head + "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n";
    RecordingSink sink;
    HttpRequest req;
    sink.hold = true;
    ResumeCounter conn;
    req.set_feedback(&conn);
    req.set_body_sink(&sink);
    size_t size = wire.size();
    EXPECT_EQ(req.append(wire.data(), &size), 0);
    EXPECT_EQ(size, head.size() + 6); // up to the end of the first chunk's data
    EXPECT_TRUE(req.input_held());
    EXPECT_EQ(sink.body, "abc");
    EXPECT_EQ(req.body_received(), 3u);
    req.resume_body();
    req.resume_body(); // not held: nothing
    EXPECT_EQ(conn.resumes, 1);
    EXPECT_FALSE(req.input_held());

    // Offered more while held (a feeder that cannot wait), it goes on.
    size_t off = size;
    size = wire.size() - off;
    EXPECT_EQ(req.append(wire.data() + off, &size), 0);
    EXPECT_TRUE(req.input_held());
    off += size;
    size = wire.size() - off;
    EXPECT_EQ(req.append(wire.data() + off, &size), 1);
    EXPECT_EQ(sink.body, "abcdef");
    EXPECT_TRUE(sink.ended);
    // Complete: the hold is over; a late resume is harmless.
    EXPECT_FALSE(req.input_held());
    req.resume_body();
    EXPECT_EQ(conn.resumes, 1);
}

// The size limit still counts every raw byte of a body that went to a
// sink, framing included.
TEST(HttpBodySink, SizeLimitCountsSunkBytes)
{
    const std::string wire = "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5\r\nhello\r\n5\r\nworld\r\n0\r\n\r\n";
    for (size_t limit : {wire.size(), wire.size() - 1}) {
        SCOPED_TRACE(limit);
        for (size_t cut = 1; cut <= wire.size(); cut++) {
            RecordingSink sink;
            HttpRequest req;
            req.set_body_sink(&sink);
            req.set_size_limit(limit);
            FeedResult r = feed(&req, wire, {cut});
            ASSERT_EQ(r.ret, limit == wire.size() ? 1 : -1) << "split at " << cut;
            if (r.ret < 0) {
                ASSERT_EQ(r.error, EMSGSIZE);
            }
        }
    }
}
