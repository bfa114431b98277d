// HttpResp::Timer and HttpResp::add_task through the real server task and
// pipeline (TestClient): the queued tasks run after the handler, one
// after another, and the reply waits for all of them. Delays are checked
// from below only (steady clock): a reply never leaves before its timers.

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcRunner.h"
#include "core/HttpMsg.h"
#include "core/HttpServerTask.h"
#include "workflow/WFTaskFactory.h"

using morvel::HttpReq;
using morvel::HttpResp;
using morvel::HttpServer;
using morvel_test::Reply;

namespace
{

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// Rounding of the clocks; the engine's timers never fire early.
const Ms kSlack(2);

Reply run(HttpServer& server, const std::string& target)
{
    return morvel_test::send(server, morvel_test::get(target));
}

// Moments of one request, written on engine threads and read by the test
// once the request has finished.
struct Moments
{
    std::mutex mutex;
    Clock::time_point handler_start;
    std::vector<Clock::time_point> fired;
    Clock::time_point replied;  // the first completion callback
    bool have_reply = false;

    void start() { handler_start = Clock::now(); }
    void fire()
    {
        std::lock_guard<std::mutex> lock(mutex);
        fired.push_back(Clock::now());
    }
    // Completion callbacks run once the reply has been finalised.
    void watch_reply(HttpResp* resp)
    {
        morvel::task_of(resp)->add_callback([this](morvel::HttpTask*) {
            std::lock_guard<std::mutex> lock(mutex);
            replied = Clock::now();
            have_reply = true;
        });
    }
    Ms since_start(Clock::time_point t) const
    {
        return std::chrono::duration_cast<Ms>(t - handler_start);
    }
};

}  // namespace

TEST(HttpTimer, TwoTimersRunInSequenceAndTheReplyFollowsBoth)
{
    Moments m;
    HttpServer server;
    server.GET("/", [&m](const HttpReq*, HttpResp* resp) {
        m.start();
        m.watch_reply(resp);
        resp->Timer(100000u, [&m, resp] {
            m.fire();
            resp->String("first;");
        });
        resp->Timer(200000u, [&m, resp] {
            m.fire();
            resp->String("second;");
        });
    });

    Reply r = run(server, "/");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "first;second;");
    ASSERT_EQ(m.fired.size(), 2u);
    ASSERT_TRUE(m.have_reply);
    // The second timer starts when the first has finished: 100 + 200 ms.
    EXPECT_GE(m.since_start(m.fired[0]), Ms(100) - kSlack);
    EXPECT_GE(std::chrono::duration_cast<Ms>(m.fired[1] - m.fired[0]), Ms(200) - kSlack);
    EXPECT_GE(m.since_start(m.replied), Ms(300) - kSlack);
    EXPECT_GE(m.replied, m.fired[1]);
}

// Timer(0, f): f still waits for the handler to return (it sees what the
// handler set after the call), and the reply waits for f. The same for a
// handler on a compute queue and for the seconds form.
TEST(HttpTimer, ZeroDelayRunsAfterTheHandlerAndBeforeTheReplyTable)
{
    struct Case
    {
        const char* name;
        bool compute;
        bool seconds_form;
    };
    const Case cases[] = {
        {"inline, microseconds", false, false},
        {"inline, seconds", false, true},
        {"compute queue, microseconds", true, false},
        {"compute queue, seconds", true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto handler_done = std::make_shared<std::atomic<bool>>(false);
        auto handler = [c, handler_done](const HttpReq*, HttpResp* resp) {
            auto func = [resp, handler_done] {
                resp->headers["X-Handler-Done"] = *handler_done ? "yes" : "no";
                resp->String("timer saw " + resp->headers["X-Set-After"]);
            };
            if (c.seconds_form)
                resp->Timer(0, 0, func);
            else
                resp->Timer(0, func);
            resp->headers["X-Set-After"] = "the handler's value";
            *handler_done = true;
        };
        HttpServer server;
        if (c.compute)
            server.GET("/", 1, handler);
        else
            server.GET("/", handler);

        Reply r = run(server, "/");
        EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
        EXPECT_EQ(r.header("X-Handler-Done"), "yes");
        EXPECT_EQ(r.body, "timer saw the handler's value");
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
}

// The function is copied at the call: what the caller does with its own
// object afterwards does not matter.
TEST(HttpTimer, FunctionIsCopied)
{
    HttpServer server;
    server.GET("/", [](const HttpReq*, HttpResp* resp) {
        auto func = std::make_unique<HttpResp::TimerFunc>(
            [resp, text = std::string("copied at the call")] { resp->String(text); });
        resp->Timer(1000u, *func);
        *func = [resp] { resp->String("reassigned"); };
        func.reset();
    });
    EXPECT_EQ(run(server, "/").body, "copied at the call");
}

// add_task of a task whose callback appends another: the appended one runs
// after the tasks already queued, and the reply waits for it too.
TEST(HttpTimer, AddTaskWhoseCallbackAppendsKeepsTheReplyWaiting)
{
    Moments m;
    HttpServer server;
    server.GET("/", [&m](const HttpReq*, HttpResp* resp) {
        m.start();
        m.watch_reply(resp);
        resp->add_task(WFTaskFactory::create_timer_task(50000u, [&m, resp](WFTimerTask* timer) {
            resp->String("1");
            series_of(timer)->push_back(
                WFTaskFactory::create_timer_task(150000u, [&m, resp](WFTimerTask*) {
                    m.fire();
                    resp->String("3");
                }));
        }));
        resp->add_task(
            WFTaskFactory::create_go_task("morvel_timer_test", [resp] { resp->String("2"); }));
    });

    Reply r = run(server, "/");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(r.body, "123");
    EXPECT_EQ(r.header("Content-Length"), "3");
    ASSERT_EQ(m.fired.size(), 1u);
    ASSERT_TRUE(m.have_reply);
    EXPECT_GE(m.since_start(m.fired[0]), Ms(200) - kSlack);
    EXPECT_GE(m.replied, m.fired[0]);
}

// What a timer's function does to the response is in the reply, after the
// delay; a handler and a function that set nothing send the empty reply,
// after the delay all the same. Both timer forms.
TEST(HttpTimer, TimerAnswersTable)
{
    struct Case
    {
        const char* name;
        bool seconds_form;
        time_t seconds;
        long nanoseconds;
        unsigned int microseconds;
        bool answer;
        Ms at_least;
        const char* status_line;
        const char* body;
    };
    const Case cases[] = {
        {"String after 80 ms", false, 0, 0, 80000, true, Ms(80), "HTTP/1.1 202 Accepted",
         "late body"},
        {"nothing after 80 ms", false, 0, 0, 80000, false, Ms(80), "HTTP/1.1 200 OK", ""},
        {"String after 0 s + 150 ms", true, 0, 150000000, 0, true, Ms(150), "HTTP/1.1 202 Accepted",
         "late body"},
        {"nothing after 1 s + 0 ns", true, 1, 0, 0, false, Ms(1000), "HTTP/1.1 200 OK", ""},
        {"String after 1 s - 900 ms", true, 1, -900000000, 0, true, Ms(100),
         "HTTP/1.1 202 Accepted", "late body"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Moments m;
        HttpServer server;
        server.GET("/", [&m, &c](const HttpReq*, HttpResp* resp) {
            m.start();
            m.watch_reply(resp);
            HttpResp::TimerFunc func = [&m, &c, resp] {
                m.fire();
                if (!c.answer)
                    return;
                resp->set_status(202);
                resp->add_header("X-Timer", "set");
                resp->String(c.body);
            };
            if (c.seconds_form)
                resp->Timer(c.seconds, c.nanoseconds, func);
            else
                resp->Timer(c.microseconds, func);
        });

        Reply r = run(server, "/");
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.header("Content-Length"), std::to_string(strlen(c.body)));
        EXPECT_EQ(r.header("X-Timer"), c.answer ? "set" : "<absent>");
        ASSERT_EQ(m.fired.size(), 1u);
        ASSERT_TRUE(m.have_reply);
        EXPECT_GE(m.since_start(m.fired[0]), c.at_least - kSlack);
        EXPECT_GE(m.since_start(m.replied), c.at_least - kSlack);
    }
}

// What one handler answers at once and what it queues (timers, a go task)
// land in one body in the order of the calls.
TEST(HttpTimer, TimersAndOtherAnswersKeepTheirOrder)
{
    HttpServer server;
    server.GET("/", [](const HttpReq*, HttpResp* resp) {
        resp->String("now;");
        resp->Timer(20000u, [resp] { resp->String("timer 1;"); });
        resp->add_task(
            WFTaskFactory::create_go_task("morvel_timer_test", [resp] { resp->String("go;"); }));
        resp->Timer(0, [resp] { resp->String("timer 2;"); });
    });
    EXPECT_EQ(run(server, "/").body, "now;timer 1;go;timer 2;");
}
