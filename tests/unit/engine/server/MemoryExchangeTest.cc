// Exchanges run through a server in memory (WFServerBase::exchange): the
// bytes they produce are those a socket client of the same server reads,
// and their ends (disconnect, streams, stop, bad input) are a
// connection's.
#include "workflow/WFMemoryExchange.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "ServerTestUtil.h"
#include "TempDir.h"
#include "workflow/WFHttpServer.h"
#include "workflow/WFTaskFactory.h"

using morvel_test::TempDir;
using namespace server_test;

namespace
{

std::atomic<int> processed{0};
std::atomic<int> last_state{-1};
std::atomic<int> last_error{-1};
std::string file_path; // 1000 bytes '0'..'9' repeated

std::string peer_text(WFHttpTask *task)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (task->get_peer_addr((struct sockaddr *)&ss, &len) < 0)
        return "none";
    char text[64] = "?";
    auto *sin = (struct sockaddr_in *)&ss;
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(sin->sin_port));
}

// A series that writes "open\n" with push() and then "tick\n" each time the
// conditional "mem-stream" is signalled, until a push fails.
void stream(WFHttpTask *task)
{
    task->noreply();
    auto next = std::make_shared<std::function<SubTask *()>>();
    *next = [task, next]() -> SubTask * {
        auto *go = WFTaskFactory::create_go_task("mem-stream", [task, next] {
            if (task->push("tick\n", 5) == 5)
                series_of(task)->push_back((*next)());
        });
        return WFTaskFactory::create_conditional("mem-stream", go);
    };
    // Registered before "open" is out: a signal sent on seeing it is kept.
    SubTask *first = (*next)();
    task->push("open\n", 5);
    series_of(task)->push_back(first);
    task->set_callback([next](WFHttpTask *) { *next = nullptr; });
}

// "/?name=X": "Hello X !"; "/close": its own Connection: close; "/peer":
// the peer address; "/file/OFF/LEN": that region of file_path between two
// memory blocks; "/hold": waits on the conditional "mem-hold" first;
// "/stream": a push stream; anything else echoes its body.
void handler(WFHttpTask *task)
{
    processed++;
    protocol::HttpRequest *req = task->get_req();
    protocol::HttpResponse *resp = task->get_resp();
    std::string uri = req->get_request_uri() ? req->get_request_uri() : "";
    task->set_callback([](WFHttpTask *t) {
        last_state = t->get_state();
        last_error = t->get_error();
    });

    if (uri.compare(0, 7, "/?name=") == 0)
        resp->append_output_body("Hello " + uri.substr(7) + " !");
    else if (uri == "/close") {
        resp->add_header_pair("Connection", "close");
        resp->append_output_body("bye");
    } else if (uri == "/peer")
        resp->append_output_body(peer_text(task));
    else if (uri.compare(0, 6, "/file/") == 0) {
        long off = strtol(uri.c_str() + 6, nullptr, 10);
        long len = strtol(strchr(uri.c_str() + 6, '/') + 1, nullptr, 10);
        int fd = open(file_path.c_str(), O_RDONLY | O_CLOEXEC);
        resp->append_output_body("<");
        resp->append_output_body_file(fd, off, len);
        resp->append_output_body(">");
        task->set_callback([fd](WFHttpTask *t) {
            close(fd);
            last_state = t->get_state();
            last_error = t->get_error();
        });
    } else if (uri == "/hold") {
        auto *go =
            WFTaskFactory::create_go_task("mem-hold", [resp] { resp->append_output_body("held"); });
        series_of(task)->push_back(WFTaskFactory::create_conditional("mem-hold", go));
    } else if (uri == "/stream")
        stream(task);
    else {
        const void *body;
        size_t size;
        if (req->get_parsed_body(&body, &size))
            resp->append_output_body(body, size);
    }
}

WFServerParams small_limit()
{
    WFServerParams params = HTTP_SERVER_PARAMS_DEFAULT;
    params.request_size_limit = 100 * 1024;
    return params;
}

// Reads from fd until want bytes have come, the peer closes, or 5 s pass.
std::string read_up_to(int fd, size_t want)
{
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < want) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        struct pollfd pfd = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&pfd, 1, (int)left.count()) <= 0)
            break;
        char buf[65536];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

class MemoryExchangeTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        std::string data;
        for (int i = 0; i < 1000; i++)
            data += (char)('0' + i % 10);
        file_path = dir_->write("digits", data);
        ASSERT_FALSE(file_path.empty());
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }

    static TempDir *dir_;

    WFServerParams params_ = small_limit();
    WFHttpServer server_{&params_, handler};
};

TempDir *MemoryExchangeTest::dir_ = nullptr;

struct Case
{
    const char *name;
    std::string input;
    int error;
    bool kept_alive;
    long long requests;
};

std::string get(const std::string& target, const std::string& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n";
}

std::string post(const std::string& body, const std::string& extra = "")
{
    return "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

TEST_F(MemoryExchangeTest, OutputIsWhatASocketClientReads)
{
    ASSERT_EQ(server_.start("127.0.0.1", 0), 0);
    unsigned short port = port_of(server_);
    const std::string big(70 * 1024, 'b'); // past one 64 KiB piece

    const Case cases[] = {
        {"one request", get("/?name=Ann"), 0, true, 1},
        {"pipelined, the last closes",
         get("/?name=a") + post("xyz") + get("/close") + get("/?name=never"), 0, false, 3},
        {"blank lines before a request", "\r\n\r\n" + get("/?name=b"), 0, true, 1},
        {"HTTP/1.0", "GET /?name=old HTTP/1.0\r\nHost: h\r\n\r\n", 0, false, 1},
        {"not HTTP", "NOT A REQUEST\r\n\r\n", EBADMSG, false, 0},
        {"two lengths",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n"
         "Content-Length: 2\r\n\r\nab",
         EBADMSG, false, 0},
        {"over the size limit", post(std::string(200 * 1024, 'o')), EMSGSIZE, false, 0},
        {"100-continue", post("body", "Expect: 100-continue\r\n"), 0, true, 1},
        {"100-continue over the limit",
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 999999\r\n"
         "Expect: 100-continue\r\n\r\n",
         EMSGSIZE, false, 0},
        {"chunked body",
         "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
         0, true, 1},
        {"body across pieces", post(big), 0, true, 1},
        {"file region", get("/file/10/25"), 0, true, 1},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WFMemoryExchange ex = server_.exchange(c.input);
        ASSERT_TRUE(ex.wait(10000));
        std::string memory = ex.output();
        EXPECT_EQ(ex.error(), c.error);
        EXPECT_EQ(ex.kept_alive(), c.kept_alive);
        EXPECT_EQ(ex.requests(), c.requests);
        EXPECT_FALSE(memory.empty());

        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.input));
        std::string wire = read_up_to(fd, memory.size());
        close(fd);
        EXPECT_EQ(memory, wire);
    }
    server_.stop();
}

TEST_F(MemoryExchangeTest, AServerThatNeverStartedAnswersWithThePeerGiven)
{
    WFMemoryExchange ex = server_.exchange(get("/peer"));
    ASSERT_TRUE(ex.wait(10000));
    EXPECT_EQ(ex.output(), "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: Keep-Alive\r\n"
                           "\r\n127.0.0.1:0");

    struct sockaddr_in peer = {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(4321);
    inet_pton(AF_INET, "10.1.2.3", &peer.sin_addr);
    ex = server_.exchange(get("/peer"), (struct sockaddr *)&peer, sizeof peer);
    ASSERT_TRUE(ex.wait(10000));
    EXPECT_NE(ex.output().find("\r\n\r\n10.1.2.3:4321"), std::string::npos) << ex.output();
    EXPECT_EQ(server_.get_conn_count(), 0u);
}

TEST_F(MemoryExchangeTest, InputEndingInsideARequestIsDroppedUnanswered)
{
    int before = processed;
    for (const std::string& input :
         {std::string("GET / HTTP/1.1\r\nHost: x\r\n"), post("abc").substr(0, 50),
          get("/?name=first") + "GET /?name=second HTTP/1.1\r\nHost: h\r\n"}) {
        WFMemoryExchange ex = server_.exchange(input);
        ASSERT_TRUE(ex.wait(10000));
        EXPECT_EQ(ex.error(), ENODATA);
        EXPECT_EQ(ex.output().find("second"), std::string::npos);
    }
    // Only the complete first request of the last input was processed.
    EXPECT_EQ(processed - before, 1);
}

TEST_F(MemoryExchangeTest, DisconnectDropsAReplyNotYetWritten)
{
    int before = processed;
    WFMemoryExchange ex = server_.exchange(get("/hold") + get("/?name=next"));
    ASSERT_TRUE(wait_until([&] { return processed - before == 1; }, 5000));
    ex.disconnect();
    EXPECT_FALSE(ex.wait(50)); // the held series has not ended
    // processed counts the request before its conditional exists.
    ASSERT_TRUE(wait_until([] { return WFTaskFactory::signal_by_name("mem-hold") == 1; }, 5000));
    ASSERT_TRUE(ex.wait(10000));
    EXPECT_EQ(ex.output(), "");
    EXPECT_EQ(ex.error(), ECONNABORTED);
    EXPECT_EQ(ex.requests(), 1);
    EXPECT_EQ(last_state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(last_error, ENOENT);
}

TEST_F(MemoryExchangeTest, AFileShorterThanItsRegionEndsTheReplyShort)
{
    WFMemoryExchange ex = server_.exchange(get("/file/990/20") + get("/?name=next"));
    ASSERT_TRUE(ex.wait(10000));
    EXPECT_EQ(ex.error(), EIO);
    std::string out = ex.output();
    EXPECT_NE(out.find("Content-Length: 22\r\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "<0123456789");
    EXPECT_EQ(last_state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(last_error, EIO);
}

TEST_F(MemoryExchangeTest, AStreamWritesAsItGoesAndEndsOnDisconnect)
{
    WFMemoryExchange ex = server_.exchange(get("/stream"));
    ASSERT_TRUE(wait_until([&] { return ex.output() == "open\n"; }, 5000));
    WFTaskFactory::signal_by_name("mem-stream");
    ASSERT_TRUE(wait_until([&] { return ex.output() == "open\ntick\n"; }, 5000));
    EXPECT_FALSE(ex.finished());
    ex.disconnect();
    ASSERT_TRUE(ex.wait(10000));
    EXPECT_EQ(ex.output(), "open\ntick\n");
    EXPECT_EQ(ex.error(), ECONNABORTED);
}

TEST_F(MemoryExchangeTest, StopEndsStreamsAndRefusesNewExchanges)
{
    ASSERT_EQ(server_.start("127.0.0.1", 0), 0);
    WFMemoryExchange streaming = server_.exchange(get("/stream"));
    ASSERT_TRUE(wait_until([&] { return streaming.output() == "open\n"; }, 5000));
    server_.stop();
    EXPECT_TRUE(streaming.finished());
    EXPECT_EQ(streaming.output(), "open\n");

    WFMemoryExchange refused = server_.exchange(get("/?name=late"));
    EXPECT_TRUE(refused.finished());
    EXPECT_EQ(refused.error(), ESHUTDOWN);
    EXPECT_EQ(refused.output(), "");
}

TEST_F(MemoryExchangeTest, AnExchangeInFlightLetsTheServerStartAndStopWaitsForIt)
{
    int before = processed;
    WFMemoryExchange held = server_.exchange(get("/hold"));
    ASSERT_TRUE(wait_until([&] { return processed - before == 1; }, 5000));
    ASSERT_EQ(server_.start("127.0.0.1", 0), 0);
    server_.shutdown();
    EXPECT_FALSE(held.finished());
    // processed counts the request before its conditional exists.
    ASSERT_TRUE(wait_until([] { return WFTaskFactory::signal_by_name("mem-hold") == 1; }, 5000));
    server_.wait_finish();
    EXPECT_TRUE(held.finished());
    std::string out = held.output();
    EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), "held");
}

TEST_F(MemoryExchangeTest, ManyExchangesRunAtOnce)
{
    std::vector<WFMemoryExchange> all;
    for (int i = 0; i < 200; i++)
        all.push_back(server_.exchange(get("/?name=" + std::to_string(i))));
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(all[i].wait(10000));
        std::string want = "Hello " + std::to_string(i) + " !";
        std::string out = all[i].output();
        EXPECT_EQ(out.substr(out.find("\r\n\r\n") + 4), want);
    }
}

TEST_F(MemoryExchangeTest, AnExchangeThatNeverRanIsFinished)
{
    WFMemoryExchange none;
    EXPECT_TRUE(none.finished());
    EXPECT_TRUE(none.wait(0));
    EXPECT_EQ(none.error(), ENOTCONN);
    none.disconnect();
    EXPECT_EQ(none.output(), "");
}

} // namespace
