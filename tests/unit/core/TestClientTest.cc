// TestClient: what its request builders deliver to handlers, how it splits
// replies, and its life with a server that never listens: completion
// callbacks done on return, peers, timeouts, streams, many requests at
// once, a stopped server.

#include "core/TestClient.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/Compress.h"
#include "base/Json.h"
#include "core/HttpServer.h"
#include "core/HttpServerTask.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel::TestClient;
using morvel::TestRequest;
using morvel::TestResponse;

namespace
{

// What a handler saw of a request, one line per view.
std::string describe(const HttpReq* req)
{
    std::string text = std::string(req->get_method()) + " " + req->current_path() + "\n";
    text += "host=" + req->header("Host") + "\n";
    for (const auto& kv : req->query_list())
        text += "query " + kv.first + "=" + kv.second + "\n";
    for (const auto& kv : req->cookies())
        text += "cookie " + kv.first + "=" + kv.second + "\n";
    if (req->has_header("X-Two"))
        text += "x-two=" + req->header("X-Two") + "\n";
    switch (req->content_type())
    {
    case morvel::APPLICATION_JSON:
        text += "json " + req->json<nlohmann::json>().dump() + "\n";
        break;
    case morvel::APPLICATION_URLENCODED:
        for (const auto& kv : req->form_kv())
            text += "form " + kv.first + "=" + kv.second + "\n";
        break;
    case morvel::MULTIPART_FORM_DATA:
        for (const auto& kv : req->form())
            text += "part " + kv.first + " " + kv.second.first + " " + kv.second.second + "\n";
        break;
    default:
        if (!req->body().empty())
            text += "body " + req->body() + "\n";
    }
    return text;
}

class TestClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server_.ROUTE(
            "/echo/*", [](const HttpReq* req, HttpResp* resp) { resp->String(describe(req)); },
            morvel::Verb::ANY);
        server_.GET("/peer", [](const HttpReq* req, HttpResp* resp) {
            morvel::HttpServerTask* task = morvel::task_of(req);
            resp->String(task->peer_addr() + " " + std::to_string(task->peer_port()));
        });
        server_.GET("/slow", [](const HttpReq*, HttpResp* resp) {
            resp->Timer(300 * 1000, [resp] { resp->String("late"); });
        });
        server_.GET("/stream", [](const HttpReq*, HttpResp* resp) {
            auto count = std::make_shared<int>(0);
            resp->Push("test-client-stream", [count](std::string& chunk) {
                chunk = "tick " + std::to_string(++*count) + "\n";
                // The next cycle is registered already: this signal reaches it.
                if (*count < 3)
                    WFTaskFactory::signal_by_name("test-client-stream");
            });
            WFTaskFactory::signal_by_name("test-client-stream");
        });
        server_.GET("/streamed", [](const HttpReq*, HttpResp* resp) {
            // In memory a reply is one string: the writer has gone from the
            // start, and says so at once.
            morvel::HttpStream out = resp->Stream();
            bool told = false;
            out->on_gone([&told] { told = true; });
            resp->String(std::string(out->gone() && told ? "gone" : "open") +
                         (out->write("x", 1) < 0 ? " refused" : " taken"));
        });
        server_.GET("/square", 1, [](const HttpReq* req, HttpResp* resp) {
            long n = atol(req->query("n").c_str());
            resp->String(std::to_string(n * n));
        });
        server_.track([this](morvel::HttpTask* task) {
            std::lock_guard<std::mutex> lock(mutex_);
            const char* status = task->get_resp()->get_status_code();
            tracked_.push_back(status ? status : "-");
        });
    }

    std::vector<std::string> tracked()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return tracked_;
    }

    // Before the server, whose destructor waits for requests still running
    // (those of futures dropped unasked) that log here.
    std::mutex mutex_;
    std::vector<std::string> tracked_;
    morvel::HttpServer server_;
    TestClient client_{server_};
};

struct BuilderCase
{
    const char* name;
    TestRequest request;
    std::string seen;
};

TEST_F(TestClientTest, BuiltRequestsReachTheHandlerAsMeant)
{
    morvel::Json json_value;
    json_value.push_back("k", 1);
    const BuilderCase cases[] = {
        {"plain GET", TestRequest("GET", "/echo/a?x=1&y=two"),
         "GET /echo/a\nhost=localhost\nquery x=1\nquery y=two\n"},
        {"host and headers",
         TestRequest("GET", "/echo/b")
             .host("api.test")
             .header("X-Two", "first")
             .header("x-two", "second"),
         "GET /echo/b\nhost=api.test\nx-two=first\n"},
        {"cookies", TestRequest("GET", "/echo/c").cookie("a", "1").cookie("b", "2"),
         "GET /echo/c\nhost=localhost\ncookie a=1\ncookie b=2\n"},
        {"Json body", TestRequest("POST", "/echo/d").json(json_value),
         "POST /echo/d\nhost=localhost\njson {\"k\":1}\n"},
        {"nlohmann body", TestRequest("PUT", "/echo/e").json(nlohmann::json{{"n", {1, 2}}}),
         "PUT /echo/e\nhost=localhost\njson {\"n\":[1,2]}\n"},
        {"urlencoded form",
         TestRequest("POST", "/echo/f").form({{"name", "Ann Lee"}, {"q", "a&b=c"}}),
         "POST /echo/f\nhost=localhost\nform name=Ann%20Lee\nform q=a%26b%3Dc\n"},
        {"multipart form",
         TestRequest("POST", "/echo/g")
             .multipart({{"title", "notes", "", ""}, {"doc", "line\n", "a.txt", "text/plain"}}),
         "POST /echo/g\nhost=localhost\npart doc a.txt line\n\npart title  notes\n"},
        {"gzip body", TestRequest("POST", "/echo/h").body(std::string(3000, 'z')).gzip(),
         "POST /echo/h\nhost=localhost\nbody " + std::string(3000, 'z') + "\n"},
        {"chunked body", TestRequest("PATCH", "/echo/i").body("0123456789").chunked(4),
         "PATCH /echo/i\nhost=localhost\nbody 0123456789\n"},
        {"HTTP/1.0", TestRequest("DELETE", "/echo/j").version("HTTP/1.0"),
         "DELETE /echo/j\nhost=localhost\n"},
    };
    for (const BuilderCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestResponse r = client_.send(c.request);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.seen);
    }
}

TEST_F(TestClientTest, RepliesAreSplitUp)
{
    const std::string gz_text = "packed text";
    std::string packed;
    ASSERT_EQ(morvel::Compressor::gzip(&gz_text, &packed), 0);
    struct ParseCase
    {
        const char* name;
        std::string raw;
        bool head;
        int error;
        int status;
        std::string body;
    } cases[] = {
        {"length", "HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabcdef", false, 0, 201, "abc"},
        {"interim first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 0,
         200, "ok"},
        {"chunked with trailer",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1\r\nd\r\n0\r\n"
         "X-T: 1\r\n\r\n",
         false, 0, 200, "abcd"},
        {"chunked cut short",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n5\r\nde", false, EPROTO,
         200, "abcde"},
        {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", false, EPROTO, 200,
         "abc"},
        {"reply to HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, 0, 200, ""},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 0, 204, ""},
        {"until the close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, 0, 200, "all of it"},
        {"no reply", "", false, EPROTO, 0, ""},
        {"half a head", "HTTP/1.1 200 OK\r\nContent-", false, EPROTO, 0, ""},
    };
    for (const ParseCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        TestResponse r = TestResponse::parse(c.raw, c.head);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.raw, c.raw);
    }

    TestResponse r = TestResponse::parse(
        "HTTP/1.1 200 OK\r\ncontent-encoding: gzip\r\nSet-Cookie: a=1; Path=/\r\n"
        "set-cookie: b = 2\r\nSet-Cookie: a=3\r\nX-Many: one\r\nx-many:  two \r\n"
        "Content-Length: " +
            std::to_string(packed.size()) + "\r\n\r\n" + packed,
        false);
    EXPECT_EQ(r.header("CONTENT-ENCODING"), "gzip");
    EXPECT_EQ(r.headers("X-MANY"), (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(r.has_header("X-None"));
    EXPECT_EQ(r.header("X-None"), "");
    EXPECT_EQ(r.decoded_body(), gz_text);
    EXPECT_EQ(r.cookies(), (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));

    TestResponse j = TestResponse::parse(
        "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"a\":[1,\"x\"]}", false);
    EXPECT_EQ(j.json<nlohmann::json>()["a"][1], "x");
    EXPECT_EQ(j.json<morvel::Json>()["a"].dump(), "[1,\"x\"]");
    TestResponse bad = TestResponse::parse("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{x", false);
    EXPECT_TRUE(bad.json<nlohmann::json>().is_discarded());
    EXPECT_FALSE(bad.json<morvel::Json>().is_valid());
}

TEST_F(TestClientTest, AServerThatNeverStartedAnswersAndItsCallbacksHaveRunOnReturn)
{
    TestResponse r = client_.get("/echo/x");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(tracked(), std::vector<std::string>{"200"});
    r = client_.get("/none");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.json<nlohmann::json>()["errmsg"], "Route Not Found : GET /none");
    EXPECT_EQ(tracked(), (std::vector<std::string>{"200", "404"}));
    EXPECT_EQ(server_.get_conn_count(), 0u);
}

TEST_F(TestClientTest, AStreamedReplyInMemoryHasGoneFromTheStart)
{
    TestResponse r = client_.get("/streamed");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "gone refused");
}

TEST_F(TestClientTest, HandlersSeeThePeerTheClientNames)
{
    EXPECT_EQ(client_.get("/peer").body, "127.0.0.1 0");
    ASSERT_TRUE(client_.peer("::1", 8080));
    EXPECT_EQ(client_.get("/peer").body, "::1 8080");
    ASSERT_TRUE(client_.peer("192.0.2.7", 4000));
    EXPECT_EQ(client_.get("/peer").body, "192.0.2.7 4000");
    EXPECT_FALSE(client_.peer("not an address", 1));
    EXPECT_EQ(client_.get("/peer").body, "192.0.2.7 4000");
}

TEST_F(TestClientTest, ARequestPastTheTimeoutComesBackTimedOutWithoutItsReply)
{
    client_.timeout(50);
    TestResponse r = client_.get("/slow");
    EXPECT_EQ(r.error, ETIMEDOUT);
    EXPECT_EQ(r.raw, "");  // the client had left when the reply was due
}

TEST_F(TestClientTest, APushStreamIsTheBodyAsFarAsItCameWhenTheClientLeft)
{
    client_.timeout(300);
    TestResponse r = client_.get("/stream");
    EXPECT_EQ(r.error, ETIMEDOUT);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, "tick 1\ntick 2\ntick 3\n");
}

TEST_F(TestClientTest, ManyRequestsRunAtOnce)
{
    std::vector<TestRequest> requests;
    for (int i = 0; i < 64; ++i)
        requests.emplace_back("GET", "/square?n=" + std::to_string(i));
    std::vector<TestResponse> responses = client_.send_all(requests);
    ASSERT_EQ(responses.size(), requests.size());
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(responses[i].body, std::to_string(i * i));

    // From several threads, and futures dropped unasked.
    std::vector<std::thread> threads;
    std::atomic<int> right{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t, &right] {
            for (int i = 0; i < 20; ++i)
            {
                morvel::TestFuture dropped = client_.send_async(TestRequest("GET", "/square?n=1"));
                morvel::TestFuture kept =
                    client_.send_async(TestRequest("GET", "/square?n=" + std::to_string(t)));
                if (kept.get().body == std::to_string(t * t))
                    ++right;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(right, 80);
}

TEST_F(TestClientTest, BadInputAndAStoppedServerGetAConnectionsAnswer)
{
    TestResponse r = client_.send_raw("GET /echo/x HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(r.error, ENODATA);
    EXPECT_EQ(r.raw, "");

    r = client_.send_raw("GET /echo/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/2 HTTP/1.1\r\n"
                         "Host: x\r\n\r\n");
    EXPECT_EQ(r.body, "GET /echo/1\nhost=x\n");
    EXPECT_NE(r.raw.find("GET /echo/2\nhost=x\n"), std::string::npos);

    ASSERT_EQ(server_.start("127.0.0.1", 0), 0);
    EXPECT_EQ(client_.get("/echo/y").status, 200);
    server_.stop();
    r = client_.get("/echo/z");
    EXPECT_EQ(r.error, ESHUTDOWN);
    EXPECT_EQ(r.status, 0);
}

}  // namespace
