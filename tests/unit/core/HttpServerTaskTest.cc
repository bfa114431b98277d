#include "core/HttpServerTask.h"

#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcRunner.h"
#include "core/HttpCookie.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpResp;
using morvel::HttpServerTask;
using morvel_test::ProcRunner;
using morvel_test::Reply;
using morvel_test::RunOptions;

namespace
{

Reply run(const std::string& raw, const std::function<void(HttpResp*)>& answer,
          const RunOptions& opt = RunOptions())
{
    ProcRunner runner([&answer](HttpServerTask* task) {
        if (answer)
            answer(task->get_resp());
    });
    return runner.run(raw, opt);
}

}  // namespace

TEST(HttpServerTask, DefaultHeadersOfPlainReply)
{
    Reply r = run(morvel_test::get("/"), [](HttpResp* resp) { resp->String("hi"); });
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    // Only the shape is matched, as the value depends on the clock. HTTP dates use the English day
    // and month names and GMT.
    EXPECT_TRUE(std::regex_match(
        r.header("Date"), std::regex("(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                     "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                     "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT")))
        << r.header("Date");
    EXPECT_EQ(r.header("Content-Length"), "2");
    EXPECT_EQ(r.header("Connection"), "Keep-Alive");
    EXPECT_EQ(r.keep_alive_ms, 60000);
    EXPECT_EQ(r.body, "hi");
}

TEST(HttpServerTask, FinalisationTable)
{
    // A header set by the handler and how it must look in the reply. Apart from the chunked row,
    // the handler's value stays and no default line is added beside it.
    struct Case
    {
        const char* name;
        std::function<void(HttpResp*)> answer;
        const char* header;  // header to check
        const char* value;   // its value ("<absent>" when missing)
        int count;           // lines with that name, any case
    };
    // Connection is set once through the headers map and once directly on the message; both must
    // keep the default from being added. HTTP forbids Content-Length next to Transfer-Encoding,
    // hence its absence in the chunked row.
    const Case cases[] = {
        {"own content type in other case",
         [](HttpResp* r) { r->headers["content-TYPE"] = "text/html"; }, "content-TYPE", "text/html",
         1},
        {"own date", [](HttpResp* r) { r->headers["date"] = "yesterday"; }, "date", "yesterday", 1},
        {"own connection", [](HttpResp* r) { r->headers["Connection"] = "close"; }, "Connection",
         "close", 1},
        {"connection added to the message",
         [](HttpResp* r) { r->add_header_pair("Connection", "Keep-Alive"); }, "Connection",
         "Keep-Alive", 1},
        {"chunked reply", [](HttpResp* r) { r->headers["Transfer-Encoding"] = "chunked"; },
         "Content-Length", "<absent>", 0},
        {"own length",
         [](HttpResp* r) {
             // Kept as given although three bytes of body follow: an existing length is not
             // recomputed.
             r->headers["Content-Length"] = "0";
             r->String("abc");
         },
         "Content-Length", "0", 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reply r = run(morvel_test::get("/"), c.answer);
        EXPECT_EQ(r.header(c.header), c.value);
        EXPECT_EQ(r.count(c.header), c.count);
    }
}

TEST(HttpServerTask, StatusWithoutPhraseGetsOne)
{
    // Only the code is set here, so the completion has to find the phrase that belongs to it.
    Reply r = run(morvel_test::get("/"), [](HttpResp* resp) { resp->set_status_code("404"); });
    EXPECT_EQ(r.status_line, "HTTP/1.1 404 Not Found");
}

TEST(HttpServerTask, HandlerConnectionDecidesPersistence)
{
    // The handler's header also sets the timeout: "close" brings it down to 0, so header and
    // connection agree.
    Reply closing =
        run(morvel_test::get("/"), [](HttpResp* resp) { resp->headers["Connection"] = "close"; });
    EXPECT_EQ(closing.keep_alive_ms, 0);

    // Kept alive although the client asked to close.
    Reply kept = run(morvel_test::get("/", "Connection: close\r\n"),
                     [](HttpResp* resp) { resp->headers["Connection"] = "Keep-Alive"; });
    EXPECT_EQ(kept.header("Connection"), "Keep-Alive");
    EXPECT_EQ(kept.keep_alive_ms, 60000);
}

TEST(HttpServerTask, CookiesBecomeSetCookieLinesInOrder)
{
    Reply r = run(morvel_test::get("/"), [](HttpResp* resp) {
        resp->add_cookie(morvel::HttpCookie("b", "2"));
        morvel::HttpCookie a("a", "1");
        a.set_path("/").set_http_only(true);
        resp->add_cookie(a);
    });
    // Each cookie needs a line of its own, as Set-Cookie values cannot be joined by commas. Order
    // is that of the add_cookie calls; a container sorted by name would put a before b.
    std::vector<std::string> lines;
    for (const auto& h : r.headers)
        if (h.first == "Set-Cookie")
            lines.push_back(h.second);
    EXPECT_EQ(lines, (std::vector<std::string>{"b=2", "a=1; Path=/; HttpOnly"}));
}

TEST(HttpServerTask, KeepAliveTable)
{
    // A request with its place on the connection, and the outcome. In each row a final timeout of
    // 0 goes with "close" and another value with "Keep-Alive".
    struct Case
    {
        const char* request;  // start line and extra header lines
        // Counts from 0, and `max` is used up once seq reaches it: max=3 still keeps the
        // connection at seq 2 and closes it at seq 3.
        long long seq;        // index of the request on its connection
        int server_ms;        // keep-alive timeout the server gave the task
        // The client's timeout is in seconds and replaces the server's, up to a cap of 300000 ms:
        // 5 gives 5000, while 600 gives the cap and not the server's 60000.
        int keep_alive_ms;    // after finalisation
        const char* connection;
    };
    // Values that are not numbers, and a timeout without a value, count as 0 and close the
    // connection. A negative or overlong timeout ends at the cap, as does a server value of -1.
    // Names match in any case, blanks around '=' are skipped, unknown parameters are ignored and
    // the first of two timeouts wins. "Connection: close" outranks Keep-Alive, and HTTP/1.0
    // persists only when asked to.
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout=5, max=100\r\n", 0, 60000, 5000, "Keep-Alive"},
        {"GET / HTTP/1.1\r\nKeep-Alive: max=1\r\n", 0, 60000, 60000, "Keep-Alive"},
        {"GET / HTTP/1.1\r\nKeep-Alive: max=1\r\n", 1, 60000, 0, "close"},
        {"GET / HTTP/1.1\r\nKeep-Alive: max=3, timeout=2\r\n", 2, 60000, 2000, "Keep-Alive"},
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout=2, max=3\r\n", 3, 60000, 0, "close"},
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout=600\r\n", 0, 60000, 300000, "Keep-Alive"},
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout=0\r\n", 0, 60000, 0, "close"},
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout=abc\r\n", 0, 60000, 0, "close"},
        {"GET / HTTP/1.1\r\nKeep-Alive: max=abc\r\n", 0, 60000, 0, "close"},
        {"GET / HTTP/1.1\r\nKeep-Alive: TimeOut = 7 , MAX = 9\r\n", 0, 60000, 7000, "Keep-Alive"},
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout=2, timeout=9\r\n", 0, 60000, 2000, "Keep-Alive"},
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout\r\n", 0, 60000, 0, "close"},
        {"GET / HTTP/1.1\r\nKeep-Alive: other=1\r\n", 0, 60000, 60000, "Keep-Alive"},
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout=-5\r\n", 0, 60000, 300000, "Keep-Alive"},
        {"GET / HTTP/1.1\r\nKeep-Alive: timeout=99999999999999\r\n", 0, 60000, 300000,
         "Keep-Alive"},
        {"GET / HTTP/1.1\r\n", 0, -1, 300000, "Keep-Alive"},
        {"GET / HTTP/1.1\r\n", 0, 0, 0, "close"},
        {"GET / HTTP/1.1\r\nConnection: close\r\nKeep-Alive: timeout=5\r\n", 0, 60000, 0, "close"},
        {"GET / HTTP/1.0\r\n", 0, 60000, 0, "close"},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n", 0, 60000, 5000,
         "Keep-Alive"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.request) + " seq " + std::to_string(c.seq));
        RunOptions opt;
        opt.seq = c.seq;
        opt.keep_alive_ms = c.server_ms;
        Reply r = run(std::string(c.request) + "Host: t\r\n\r\n", nullptr, opt);
        EXPECT_EQ(r.keep_alive_ms, c.keep_alive_ms);
        EXPECT_EQ(r.header("Connection"), c.connection);
    }
}

TEST(HttpServerTask, CallbacksRunInOrderAfterTheReply)
{
    std::vector<std::string> events;
    ProcRunner runner([&events](HttpServerTask* task) {
        events.push_back("process");
        task->add_callback([&events](morvel::HttpTask*) { events.push_back("first"); });
        task->add_callback([&events](morvel::HttpTask* t) {
            events.push_back("second");
            // Added while the list runs: runs too, last.
            static_cast<morvel::HttpServerTask*>(t)->add_callback(
                [&events](morvel::HttpTask*) { events.push_back("third"); });
        });
    });
    runner.run(morvel_test::get("/"));
    EXPECT_EQ(events, (std::vector<std::string>{"process", "first", "second", "third"}));
}

TEST(HttpServerTask, TaskOfMessagesAndOfSeriesTasks)
{
    morvel::HttpServerTask* from_req = nullptr;
    morvel::HttpServerTask* from_resp = nullptr;
    morvel::HttpServerTask* from_self = nullptr;
    morvel::HttpServerTask* from_go = nullptr;
    morvel::HttpServerTask* after_moves = nullptr;
    morvel::HttpServerTask* expected = nullptr;
    ProcRunner runner([&](HttpServerTask* task) {
        expected = task;
        from_req = morvel::task_of(task->get_req());
        from_resp = morvel::task_of(task->get_resp());
        from_self = morvel::task_of(static_cast<const SubTask*>(task));
        WFGoTask* go = WFTaskFactory::create_go_task("morvel-test", [] {});
        series_of(task)->push_back(go);
        from_go = morvel::task_of(go);

        // The task is where the objects live: content moved in or out
        // leaves each where it is.
        HttpResp taken(std::move(*task->get_resp()));
        EXPECT_EQ(morvel::task_of(&taken), nullptr);
        *task->get_resp() = std::move(taken);
        *task->get_req() = morvel::HttpReq();
        if (morvel::task_of(task->get_req()) == task)
            after_moves = morvel::task_of(task->get_resp());
        // An answer that registers a callback reaches the task.
        task->get_resp()->String(std::string(1000, 'x'));
    });
    Reply r = runner.run(morvel_test::get("/"));
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(from_req, expected);
    EXPECT_EQ(from_resp, expected);
    EXPECT_EQ(from_self, expected);
    EXPECT_EQ(from_go, expected);
    EXPECT_EQ(after_moves, expected);
    EXPECT_EQ(r.body, std::string(1000, 'x'));

    const morvel::HttpReq req;
    const HttpResp resp;
    EXPECT_EQ(morvel::task_of(&req), nullptr);
    EXPECT_EQ(morvel::task_of(&resp), nullptr);
}

TEST(HttpServerTask, PeerOfTheConnection)
{
    std::string addr;
    unsigned short port = 1;
    bool closing = true;
    ProcRunner runner([&](HttpServerTask* task) {
        addr = task->peer_addr();
        port = task->peer_port();
        closing = task->close_flag();
    });
    morvel::TestClient client(runner.server());
    ASSERT_TRUE(client.peer("2001:db8::7", 4321));
    EXPECT_TRUE(client.get("/").complete());
    EXPECT_EQ(addr, "2001:db8::7");
    EXPECT_EQ(port, 4321);
    EXPECT_FALSE(closing);
}

TEST(HttpServerTask, CallbacksSeeDefaultHeadersInTheMap)
{
    using HeaderMap = std::map<std::string, std::string, morvel::MapStringCaseLess>;
    struct Case
    {
        const char* name;
        HeaderMap handler_headers;
        HeaderMap seen;  // in the callback, Date aside
    };
    const Case cases[] = {
        {"no header of its own", {}, {{"Content-Type", "text/plain"}}},
        {"own header", {{"X-A", "1"}}, {{"Content-Type", "text/plain"}, {"X-A", "1"}}},
        {"own content type", {{"content-type", "text/html"}}, {{"content-type", "text/html"}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HeaderMap seen;
        ProcRunner runner([&](HttpServerTask* task) {
            task->get_resp()->headers = c.handler_headers;
            task->add_callback([&seen](morvel::HttpTask* t) { seen = t->get_resp()->headers; });
        });
        Reply r = runner.run(morvel_test::get("/"));
        ASSERT_EQ(seen.count("Date"), 1u);
        EXPECT_EQ(seen["Date"], r.header("Date"));
        seen.erase("Date");
        EXPECT_EQ(seen, c.seen);
    }
}
