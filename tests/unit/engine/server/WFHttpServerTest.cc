#include "workflow/WFHttpServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "ServerTestUtil.h"
#include "workflow/HttpUtil.h"
#include "workflow/WFTaskFactory.h"

using namespace server_test;

namespace
{

const char BAD_REQUEST[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char TOO_LARGE[] =
    "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Atomic because the handler runs on the server's threads while the test thread reads the count.
std::atomic<int> processed{0};

// GET /?name=X answers "Hello X !"; "/slow..." answers its URI after a
// 20 ms timer; "/close" answers with its own "Connection: close"; any other
// request echoes its decoded body if it has one, else its URI.
void handler(WFHttpTask *task)
{
    // Counted before any branch, so a count of 0 means that no request reached the handler,
    // whatever its URI.
    processed++;
    protocol::HttpRequest *req = task->get_req();
    protocol::HttpResponse *resp = task->get_resp();
    // A std::string must not be built from a null pointer, so a missing URI becomes an empty one.
    std::string uri = req->get_request_uri() ? req->get_request_uri() : "";

    if (uri.compare(0, 7, "/?name=") == 0)
        resp->append_output_body("Hello " + uri.substr(7) + " !");
    else if (uri.compare(0, 5, "/slow") == 0) {
        // The reply is sent once the series has finished, so a timer added to it delays the reply
        // without blocking a thread. The task, and resp with it, lives until then; uri is a local
        // and has to be captured by value.
        series_of(task)->push_back(WFTaskFactory::create_timer_task(
            0, 20 * 1000 * 1000, [resp, uri](WFTimerTask *) { resp->append_output_body(uri); }));
    } else if (uri == "/close") {
        resp->add_header_pair("Connection", "close");
        resp->append_output_body("bye");
    } else if (uri == "/code-only") {
        // Sets the code alone; the test expects the server to supply the phrase "Not Found".
        resp->set_status_code("404");
        resp->append_output_body("none");
    } else if (uri == "/chunked") {
        resp->add_header_pair("Transfer-Encoding", "chunked");
        // The handler writes the chunk framing itself: one chunk of 4 bytes, then the closing
        // chunk of size 0. The server has to pass it on as it stands and add no Content-Length.
        resp->append_output_body("4\r\nwiki\r\n0\r\n\r\n");
    } else if (uri == "/no-content")
        protocol::HttpUtil::set_response_status(resp, 204);
    else if (uri == "/own-length") {
        resp->add_header_pair("Content-Length", "3");
        resp->append_output_body("abc");
    } else {
        // Also used for bodies framed by Content-Length, which come back as they are. An empty
        // body falls back to the URI, so a GET can be recognised by its reply.
        std::string body = protocol::HttpUtil::decode_chunked_body(req);
        resp->append_output_body(body.empty() ? uri : body);
    }
}

// A running WFHttpServer on 127.0.0.1 and a free port.
class WFHttpServerTest : public ::testing::Test
{
protected:
    // Port 0 lets the system choose a free port, which is known only after the server has started.
    // The count is reset here, before the test opens its first connection.
    void start(const struct WFServerParams& params = SERVER_PARAMS_DEFAULT)
    {
        server_.reset(new WFHttpServer(&params, handler));
        ASSERT_EQ(server_->start(AF_INET, "127.0.0.1", 0), 0);
        port_ = port_of(*server_);
        processed = 0;
    }

    // Runs even when a failed ASSERT has left the test body early, so the server is stopped on
    // that path too. The check covers a test that never created one.
    void TearDown() override
    {
        if (server_)
            server_->stop();
    }

    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    int connect()
    {
        int fd = connect_to(port_);
        EXPECT_GE(fd, 0);
        return fd;
    }

    std::unique_ptr<WFHttpServer> server_;
    unsigned short port_ = 0;
};

} // namespace

TEST_F(WFHttpServerTest, AnswersGetWithCompletedReply)
{
    start();
    int fd = connect();
    ASSERT_TRUE(send_all(fd, "GET /?name=Ann HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string resp = read_response(fd, nullptr);
    // 17 is the length of the status line with its CRLF. The handler set no status, so 200 is the
    // server's default.
    EXPECT_EQ(resp.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(body_of(resp), "Hello Ann !");
    // "Hello Ann !" is 5 + 1 + 3 + 1 + 1 = 11 bytes; the handler left the length for the server to
    // fill in.
    EXPECT_EQ(header_of(resp, "Content-Length"), "11");
    EXPECT_EQ(header_of(resp, "Connection"), "Keep-Alive");
    close(fd);
}

// All cases share one connection, so a reply with wrong framing would also upset the ones after
// it.
TEST_F(WFHttpServerTest, CompletesWhatTheHandlerLeftOpen)
{
    start();
    struct Case
    {
        const char *uri;
        const char *status_line;
        const char *content_length; // "" = no such header
        const char *transfer_encoding;
        const char *body;
        // clang-format off
    } cases[] = {
        // uri           status line                      length  coding     body
        {"/code-only",   "HTTP/1.1 404 Not Found\r\n",    "4",    "",        "none"},
        {"/chunked",     "HTTP/1.1 200 OK\r\n",           "",     "chunked", "4\r\nwiki\r\n0\r\n\r\n"},
        {"/no-content",  "HTTP/1.1 204 No Content\r\n",   "",     "",        ""},
        {"/own-length",  "HTTP/1.1 200 OK\r\n",           "3",    "",        "abc"},
    };
    // clang-format on
    int fd = connect();
    std::string leftover;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        ASSERT_TRUE(send_all(fd, std::string("GET ") + c.uri + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string resp = read_response(fd, &leftover);
        EXPECT_EQ(resp.substr(0, strlen(c.status_line)), c.status_line);
        EXPECT_EQ(header_of(resp, "Content-Length"), c.content_length);
        EXPECT_EQ(header_of(resp, "Transfer-Encoding"), c.transfer_encoding);
        EXPECT_EQ(header_of(resp, "Connection"), "Keep-Alive");
        // For "/chunked" this is the raw text with its chunk framing, not the decoded "wiki".
        EXPECT_EQ(body_of(resp), c.body);
        // Exactly one Content-Length line at most.
        EXPECT_EQ(resp.find("Content-Length", resp.find("Content-Length") + 1), std::string::npos);
    }
    close(fd);
}

TEST_F(WFHttpServerTest, KeepAliveServesManyRequestsOnOneConnection)
{
    start();
    int fd = connect();
    std::string leftover;
    for (int i = 0; i < 50; i++) {
        std::string uri = "/r" + std::to_string(i);
        ASSERT_TRUE(send_all(fd, "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string resp = read_response(fd, &leftover);
        ASSERT_EQ(body_of(resp), uri) << i;
    }
    // Read while the client is still connected, so the one connection counted is the one that
    // carried all 50 requests.
    EXPECT_EQ(server_->get_conn_count(), 1u);
    close(fd);
}

TEST_F(WFHttpServerTest, PipelinedRequestsAreAnsweredInOrder)
{
    start();
    int fd = connect();
    // Fast and slow (asynchronous) requests mixed, all sent at once.
    std::string batch;
    std::vector<std::string> uris;
    for (int i = 0; i < 60; i++) {
        // Requests 3, 10, 17 and so on up to 59 are slow, each but the last followed by six fast
        // ones. A reply sent as soon as it is ready, ahead of an earlier slow one, would break the
        // order checked below.
        std::string uri = (i % 7 == 3 ? "/slow" : "/fast") + std::to_string(i);
        uris.push_back(uri);
        batch += "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ASSERT_TRUE(send_all(fd, batch));
    std::string leftover;
    for (const std::string& uri : uris) {
        std::string resp = read_response(fd, &leftover);
        ASSERT_EQ(body_of(resp), uri);
    }
    // Nothing may follow the last reply, such as a duplicate or surplus body bytes.
    EXPECT_TRUE(leftover.empty());
    close(fd);
}

TEST_F(WFHttpServerTest, RequestSentByteByByteIsParsed)
{
    start();
    int fd = connect();
    int one = 1;
    // Without this, Nagle's algorithm could join the small writes into larger segments. With it
    // and the short sleep, the server tends to see the request in tiny pieces, so parsing must be
    // able to pause anywhere, even between CR and LF or inside a chunk.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string req = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
    for (char c : req) {
        ASSERT_TRUE(send_all(fd, std::string(1, c)));
        usleep(200);
    }
    EXPECT_EQ(body_of(read_response(fd, nullptr)), "abcde");
    close(fd);
}

// The second chunk has an extension after its size, and its 6 bytes include the leading blank of "
// world". The trailer line after the last chunk has to be consumed with the first request;
// otherwise it would be taken for the start of "/next", which is sent in the same write.
TEST_F(WFHttpServerTest, ChunkedRequestBodyReachesHandler)
{
    start();
    int fd = connect();
    ASSERT_TRUE(send_all(fd, "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n"
                             "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string leftover;
    EXPECT_EQ(body_of(read_response(fd, &leftover)), "hello world");
    EXPECT_EQ(body_of(read_response(fd, &leftover)), "/next");
    close(fd);
}

TEST_F(WFHttpServerTest, EmptyLinesBetweenRequestsKeepConnectionIdle)
{
    // A short read timeout and the default keep-alive: stray CRLFs after a
    // request must not count as a request that never completes.
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.peer_response_timeout = 200;
    start(params);
    int fd = connect();
    ASSERT_TRUE(send_all(fd, "POST /one HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx\r\n"));
    std::string leftover;
    EXPECT_EQ(body_of(read_response(fd, &leftover)), "x");
    ASSERT_TRUE(send_all(fd, "\r\n\r\n"));
    usleep(500 * 1000);
    ASSERT_TRUE(send_all(fd, "GET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(body_of(read_response(fd, &leftover)), "/two");
    close(fd);
}

// read_response frames by Content-Length and would take the start of the second reply for the body
// of the HEAD reply, so this test collects raw bytes and splits them itself.
TEST_F(WFHttpServerTest, HeadReplyCarriesNoBody)
{
    start();
    int fd = connect();
    ASSERT_TRUE(send_all(fd, "HEAD /abcdef HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /after HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The HEAD reply announces the body's length; the next bytes on the
    // wire must be the second reply's status line.
    std::string buf;
    bool closed;
    std::string got;
    ASSERT_TRUE(wait_until(
        [&] {
            // The connection stays open, so each call runs to its timeout; short slices let the
            // loop end soon after the second body has come in.
            got += read_until_close(fd, 50, &closed);
            return got.find("/after") != std::string::npos || closed;
        },
        5000));
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    std::string head = got.substr(0, end + 4);
    // The length of "/abcdef", the body that a GET would have received.
    EXPECT_EQ(header_of(head, "Content-Length"), "7");
    EXPECT_EQ(got.compare(end + 4, 15, "HTTP/1.1 200 OK"), 0) << got;
    EXPECT_EQ(body_of(got.substr(end + 4)), "/after");
    close(fd);
}

TEST_F(WFHttpServerTest, ConnectionPersistenceFollowsRequestAndHandler)
{
    start();
    struct Case
    {
        const char *request;
        const char *connection; // reply's Connection header
        bool closes;            // server closes after the reply
        // clang-format off
    } cases[] = {
        // request                                              header        closes
        {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n",                    "Keep-Alive", false},
        {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",          "close",      true},
        {"GET /a HTTP/1.0\r\nHost: h\r\n\r\n",                               "close",      true},
        {"GET /a HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n",     "Keep-Alive", false},
        {"GET /close HTTP/1.1\r\nHost: x\r\n\r\n",                "close",      true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        int fd = connect();
        ASSERT_TRUE(send_all(fd, c.request));
        std::string leftover;
        std::string resp = read_response(fd, &leftover);
        EXPECT_EQ(header_of(resp, "Connection"), c.connection);
        if (c.closes) {
            EXPECT_TRUE(closes_within(fd, 3000));
        } else {
            ASSERT_TRUE(send_all(fd, "GET /again HTTP/1.1\r\nHost: x\r\n\r\n"));
            EXPECT_EQ(body_of(read_response(fd, &leftover)), "/again");
        }
        close(fd);
    }
}

TEST_F(WFHttpServerTest, BadFramingGets400AndClose)
{
    start();
    struct Case
    {
        const char *what;
        std::string request;
    } cases[] = {
        {"garbage request line", "GARBAGE\r\n\r\n"},
        {"blank before colon", "GET / HTTP/1.1\r\nHost: h\r\nX-A : x\r\n\r\n"},
        {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
        {"differing lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                              "Content-Length: 4\r\n\r\nabcd"},
        {"coding not chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"},
        {"bad chunk size", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "zz\r\nhello\r\n0\r\n\r\n"},
        {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"},
        {"NUL in header", std::string("GET / HTTP/1.1\r\nHost: h\r\nX: a\0b\r\n\r\n", 36)},
        {"obs-fold", "GET / HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n"},
        {"header value too long",
         "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"},
        {"request line too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"header name too long",
         "GET / HTTP/1.1\r\nHost: h\r\n" + std::string(100, 'n') + ": v\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect();
        ASSERT_TRUE(send_all(fd, c.request));
        bool closed;
        std::string got = read_until_close(fd, 3000, &closed);
        EXPECT_EQ(got, BAD_REQUEST);
        EXPECT_TRUE(closed);
        close(fd);
    }
    EXPECT_EQ(processed.load(), 0);
}

TEST_F(WFHttpServerTest, BadRequestAfterGoodOneOnSameConnection)
{
    start();
    int fd = connect();
    ASSERT_TRUE(send_all(fd, "GET /good HTTP/1.1\r\nHost: x\r\n\r\nBROKEN\r\n\r\n"));
    std::string leftover;
    EXPECT_EQ(body_of(read_response(fd, &leftover)), "/good");
    bool closed;
    // Part or all of the 400 may have been read along with the first reply, so leftover comes
    // first in the comparison.
    EXPECT_EQ(leftover + read_until_close(fd, 3000, &closed), BAD_REQUEST);
    EXPECT_TRUE(closed);
    close(fd);
}

TEST_F(WFHttpServerTest, RequestOverSizeLimitGets413WithoutItsBody)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.request_size_limit = 1000;
    start(params);
    struct Case
    {
        const char *what;
        std::string request;
    } cases[] = {
        {"declared length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"},
        {"header block", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(1200, 'a') + "\r\n\r\n"},
        {"chunked body", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "800\r\n" +
                             std::string(0x800, 'b') + "\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connect();
        ASSERT_TRUE(send_all(fd, c.request));
        bool closed;
        EXPECT_EQ(read_until_close(fd, 3000, &closed), TOO_LARGE);
        EXPECT_TRUE(closed);
        close(fd);
    }
    EXPECT_EQ(processed.load(), 0);
}

TEST_F(WFHttpServerTest, ExpectContinueIsAnsweredBeforeTheBody)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.request_size_limit = 1000;
    start(params);

    int fd = connect();
    ASSERT_TRUE(send_all(fd, "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                             "Content-Length: 5\r\n\r\n"));
    std::string leftover;
    EXPECT_EQ(read_response(fd, &leftover), CONTINUE);
    ASSERT_TRUE(send_all(fd, "hello"));
    std::string resp = read_response(fd, &leftover);
    EXPECT_EQ(body_of(resp), "hello");
    close(fd);

    // Announced over the limit: 413 instead of 100 Continue, and no body is
    // awaited.
    fd = connect();
    ASSERT_TRUE(send_all(fd, "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                             "Content-Length: 5000\r\n\r\n"));
    bool closed;
    EXPECT_EQ(read_until_close(fd, 3000, &closed), TOO_LARGE);
    EXPECT_TRUE(closed);
    close(fd);
}
