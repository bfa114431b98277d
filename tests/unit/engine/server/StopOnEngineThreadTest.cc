// stop() called on the engine's own threads: from a request's process
// function, a go task, a timer's callback, a server task's callback. The
// run cannot end while such a thread waits for it, so stop() begins the
// stop and returns there; the run then ends by itself, and a thread of the
// application sees the end in wait_finish() and may start the server
// again. Built once per event-loop count (STOP_TEST_LOOPS, suite
// STOP_TEST_SUITE): with one loop every wait is on the loop it blocks, with
// several the waits cross loops.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineSettings.h"
#include "ServerTestUtil.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFHttpServer.h"
#include "workflow/WFTaskFactory.h"

using namespace server_test;

namespace
{

const morvel_test::EngineSettings settings([](WFGlobalSettings *s) {
    s->poller_threads = STOP_TEST_LOOPS;
});

// Runs fn on a thread of its own and returns once fn has, within
// timeout_ms. A call still blocked then is deadlocked: nothing would wake
// it, and the test could not end, so the process ends here with the
// failure.
void returns_within(const std::function<void()>& fn, int timeout_ms, const char *what)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([fn, done] {
        fn();
        done->store(true);
    }).detach();
    if (wait_until([&] { return done->load(); }, timeout_ms))
        return;
    fprintf(stderr, "FAILED: %s did not return within %d ms (deadlock)\n", what, timeout_ms);
    fflush(stderr);
    _Exit(1);
}

std::string get(const std::string& uri)
{
    return "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// Where the process function of "/stop" has stop() called.
enum class Where
{
    Process,      // in the process function, on the loop that read the request
    GoTask,       // in a go task of the request's series (a compute thread)
    Timer,        // in the callback of a timer of the series
    TaskCallback, // in the server task's callback, after its reply
};

// A server whose "/stop" calls stop() from where, "/park" opens a stream
// that waits on a conditional nobody signals, "/wait" calls wait_finish()
// in the process function, and anything else answers its URI.
class Fixture
{
public:
    explicit Fixture(Where where) :
        where_(where),
        server_([this](WFHttpTask *task) { process(task); })
    {
    }

    WFHttpServer& server() { return server_; }
    std::atomic<int> stops_returned{0};
    std::atomic<int> streams_ended{0};
    std::atomic<int> waits_returned{0};

private:
    void stop_here()
    {
        server_.stop();
        stops_returned++;
    }

    void process(WFHttpTask *task)
    {
        std::string uri = task->get_req()->get_request_uri();
        SeriesWork *series = series_of(task);
        if (uri == "/park") {
            task->noreply();
            task->push("open\n", 5);
            series->push_back(WFTaskFactory::create_conditional(
                "stop-test-park", WFTaskFactory::create_empty_task()));
            task->set_callback([this](WFHttpTask *) { streams_ended++; });
            return;
        }
        if (uri == "/wait") {
            server_.wait_finish();
            waits_returned++;
        } else if (uri == "/stop") {
            switch (where_) {
            case Where::Process: stop_here(); break;
            case Where::GoTask:
                series->push_back(
                    WFTaskFactory::create_go_task("stop-test", [this] { stop_here(); }));
                break;
            case Where::Timer:
                series->push_back(WFTaskFactory::create_timer_task(
                    0, 1000000, [this](WFTimerTask *) { stop_here(); }));
                break;
            case Where::TaskCallback:
                task->set_callback([this](WFHttpTask *) { stop_here(); });
                break;
            }
        }
        task->get_resp()->append_output_body(uri);
    }

    Where where_;
    WFHttpServer server_;
};

struct Case
{
    const char *name;
    Where where;
};

const Case kCases[] = {
    // name            where stop() runs
    {"process", Where::Process},
    {"go task", Where::GoTask},
    {"timer", Where::Timer},
    {"task callback", Where::TaskCallback},
};

} // namespace

TEST(STOP_TEST_SUITE, StopBeginsTheStopAndReturns)
{
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.where);
        WFHttpServer& server = f.server();
        ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
        unsigned short port = port_of(server);

        int stream = connect_to(port);
        ASSERT_TRUE(send_all(stream, get("/park")));
        char open[5];
        ASSERT_EQ(recv(stream, open, sizeof open, MSG_WAITALL), 5);

        int fd = connect_to(port);
        ASSERT_TRUE(send_all(fd, get("/stop")));
        EXPECT_EQ(body_of(read_response(fd, nullptr)), "/stop");
        EXPECT_TRUE(wait_until([&] { return f.stops_returned.load() == 1; }, 5000));
        // The run ends without the application's thread: the stream's wait
        // ends, the connections close.
        EXPECT_TRUE(closes_within(stream, 5000));
        EXPECT_TRUE(closes_within(fd, 5000));
        EXPECT_TRUE(wait_until([&] { return f.streams_ended.load() == 1; }, 5000));
        close(stream);
        close(fd);

        returns_within([&] { server.wait_finish(); }, 10000, "wait_finish() after stop()");
        EXPECT_EQ(server.get_conn_count(), 0u);
        EXPECT_LT(connect_to(port), 0) << "still listening";

        // The same server starts again and serves.
        ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
        fd = connect_to(port_of(server));
        ASSERT_TRUE(send_all(fd, get("/again")));
        EXPECT_EQ(body_of(read_response(fd, nullptr)), "/again");
        close(fd);
        returns_within([&] { server.stop(); }, 10000, "stop() after the restart");
    }
}

// Requests on every loop stop the server while the application's thread
// stops it too: one of them ends the run, none waits for another.
TEST(STOP_TEST_SUITE, ConcurrentStopsAllReturn)
{
    Fixture f(Where::Process);
    WFHttpServer& server = f.server();
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    unsigned short port = port_of(server);

    constexpr int kClients = 4 * STOP_TEST_LOOPS;
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
        fds.push_back(connect_to(port));
        ASSERT_GE(fds.back(), 0);
    }
    // Every connection is adopted by its loop before the requests go out.
    ASSERT_TRUE(wait_until([&] { return server.get_conn_count() == kClients; }, 5000));
    for (int fd : fds)
        ASSERT_TRUE(send_all(fd, get("/stop")));
    returns_within([&] { server.stop(); }, 10000, "stop() beside the handlers' stops");
    // stop() returned: every request that was received has been answered
    // (its stop returned first); the others were closed unanswered.
    int answered = 0;
    for (int fd : fds) {
        std::string response = read_response(fd, nullptr, 2000);
        if (!response.empty()) {
            EXPECT_EQ(body_of(response), "/stop");
            answered++;
        }
        close(fd);
    }
    EXPECT_EQ(f.stops_returned.load(), answered);
    EXPECT_EQ(server.get_conn_count(), 0u);
}

// wait_finish() in a process function would wait for its own request: it
// returns, and the server goes on serving.
TEST(STOP_TEST_SUITE, WaitFinishOnAnEngineThreadReturns)
{
    Fixture f(Where::Process);
    WFHttpServer& server = f.server();
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    int fd = connect_to(port_of(server));
    ASSERT_TRUE(send_all(fd, get("/wait")));
    EXPECT_EQ(body_of(read_response(fd, nullptr)), "/wait");
    ASSERT_TRUE(send_all(fd, get("/next")));
    EXPECT_EQ(body_of(read_response(fd, nullptr)), "/next");
    close(fd);
    EXPECT_EQ(f.waits_returned.load(), 1);
    returns_within([&] { server.stop(); }, 10000, "stop()");
}

// A server destroyed by its own request's process function would have its
// connections and process function freed under the run: the process ends
// with the reason instead.
TEST(STOP_TEST_SUITE, DestroyingARunningServerOnAnEngineThreadEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            WFHttpServer *server = nullptr;
            server = new WFHttpServer([&server](WFHttpTask *) { delete server; });
            if (server->start(AF_INET, "127.0.0.1", 0) == 0) {
                int fd = connect_to(port_of(*server));
                send_all(fd, get("/delete"));
                // The process ends while this waits (5 s at most).
                read_response(fd, nullptr);
            }
        },
        "destroyed on an engine thread while it runs");
}
