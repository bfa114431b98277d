#include "workflow/WFServerTask.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestUtil.h"
#include "server/detail/ServerConnection.h"
#include "workflow/WFHttpServer.h"
#include "workflow/WFTaskFactory.h"

using namespace server_test;

namespace
{

using HttpServerTask = WFServerTask<protocol::HttpRequest, protocol::HttpResponse>;

// What happened, in order, across threads.
class Log
{
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(event);
        cv_.notify_all();
    }

    // Waits until event has been logged; false after timeout_ms.
    bool wait_for(const std::string& event, int timeout_ms = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate scans the whole list, so an event logged before the wait began is found at
        // once. Waiting for a text that was logged earlier in the same test therefore doesn't wait
        // for its second occurrence.
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const std::string& e : events_) {
                if (e == event)
                    return true;
            }
            return false;
        });
    }

    // Returns a copy made under the lock, so callers can loop over it while server threads go on
    // logging.
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// Global because both LoggingTask and lambdas without captures write to it. The fixture's start()
// empties it, so entries of one test can't satisfy the waits of the next.
Log events;

// Gives "state/error": a reply that went out reads "0/0", and a system error reads "1/" followed
// by the errno value.
std::string state_text(WFHttpTask *task)
{
    return std::to_string(task->get_state()) + "/" + std::to_string(task->get_error());
}

// A server whose tasks log handle() and message_out(), with the thread the
// latter ran on.
class LoggingTask : public WFHttpServerTask
{
public:
    using WFHttpServerTask::WFHttpServerTask;

    // Needs no lock: message_out() writes it before the reply is built, and the test reads it
    // after the client has received that reply.
    static std::thread::id message_out_thread;

protected:
    void handle(int state, int error) override
    {
        // Other states pass through unlogged, because LifecycleRunsStepsInOrder compares the
        // complete list of events and expects a single "handle" entry.
        if (state == WFT_STATE_TOREPLY)
            events.add("handle " + std::to_string(state));
        // The entry is added before this call, since the call leads on to the process function.
        // Logged afterwards, "handle 3" could no longer be relied on to precede "process 3".
        WFHttpServerTask::handle(state, error);
    }

    CommMessageOut *message_out() override
    {
        events.add("message_out");
        message_out_thread = std::this_thread::get_id();
        return WFHttpServerTask::message_out();
    }
};

std::thread::id LoggingTask::message_out_thread;

class LoggingServer : public WFHttpServer
{
public:
    LoggingServer(const struct WFServerParams *params, process_type proc) :
        WFHttpServer(params, std::move(proc))
    {
    }

protected:
    // The base version isn't called, so the two timeouts have to be copied from params here.
    // Without that, a test's keep_alive_timeout or receive_timeout would not reach the task. The
    // new task is handed to the caller and not kept.
    CommSession *new_session(long long, CommConnection *) override
    {
        auto *task = new LoggingTask(this, this->process);
        task->set_keep_alive(this->params.keep_alive_timeout);
        task->set_receive_timeout(this->params.receive_timeout);
        return task;
    }
};

// Runs a LoggingServer with the given process for the test's duration.
class WFServerTaskTest : public ::testing::Test
{
protected:
    // Must be called before request(), which needs port_. The handler runs on server threads, not
    // on the thread of the test.
    void start(std::function<void(WFHttpTask *)> proc,
               const struct WFServerParams& params = SERVER_PARAMS_DEFAULT)
    {
        // Emptied before the server exists, so no handler of the new server can lose an entry.
        events.clear();
        server_.reset(new LoggingServer(&params, std::move(proc)));
        // Port 0 lets the kernel pick a free port, so tests don't depend on a fixed one; the
        // number chosen is read back into port_.
        ASSERT_EQ(server_->start(AF_INET, "127.0.0.1", 0), 0);
        port_ = port_of(*server_);
    }

    // googletest also calls this after a fatal assertion in the test body, so the server is
    // stopped on that path too. The pointer is null when the test never got to start().
    void TearDown() override
    {
        if (server_)
            server_->stop();
    }

    // Opens a new connection for each call and sends one request without a body. The caller owns
    // the returned descriptor and has to close it.
    int request(const std::string& uri = "/")
    {
        int fd = connect_to(port_);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(send_all(fd, "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        return fd;
    }

    std::unique_ptr<LoggingServer> server_;
    unsigned short port_ = 0;
};

} // namespace

// Each step appends one letter to the body, so "abc" shows that the reply waited for the handler,
// the timer and the go task in turn. The size logged at the end of the series, 3, is the length of
// that body.
TEST_F(WFServerTaskTest, LifecycleRunsStepsInOrder)
{
    start([](WFHttpTask *task) {
        events.add("process " + std::to_string(task->get_state()));
        protocol::HttpResponse *resp = task->get_resp();
        resp->append_output_body("a");
        SeriesWork *series = series_of(task);
        // The delay is 1000000 ns, or 1 ms. The reply isn't sent when the process function returns
        // but when the tasks pushed here have run, so they may still add to resp.
        series->push_back(WFTaskFactory::create_timer_task(0, 1000000, [resp](WFTimerTask *) {
            events.add("timer");
            resp->append_output_body("b");
        }));
        series->push_back(WFTaskFactory::create_go_task("lifecycle", [resp] {
            events.add("go");
            resp->append_output_body("c");
        }));
        series->set_callback([resp](const SeriesWork *) {
            // The response is still alive here.
            events.add("series " + std::to_string(resp->get_output_body_size()));
        });
        // Runs once the reply has been dealt with, while the series is still open. A task pushed
        // from here runs before the series callback, which puts "after reply" ahead of "series 3".
        task->set_callback([](WFHttpTask *t) {
            events.add("callback " + state_text(t));
            series_of(t)->push_back(WFTaskFactory::create_timer_task(
                0, 0, [](WFTimerTask *) { events.add("after reply"); }));
        });
    });

    int fd = request();
    EXPECT_EQ(body_of(read_response(fd, nullptr)), "abc");
    // The client can hold the full body before the callback and the end of the series have run, so
    // the list is compared only after its last entry has appeared.
    ASSERT_TRUE(events.wait_for("series 3"));
    // clang-format off
    std::vector<std::string> expected = {
        "handle 3", "process 3", "timer", "go", "message_out", "callback 0/0",
        "after reply", "series 3",
    };
    // clang-format on
    EXPECT_EQ(events.events(), expected);
    close(fd);
}

// A reply finished on the loop outside any read (here after a timer) must
// not start the next pipelined request before its own task has finished.
TEST_F(WFServerTaskTest, PipelinedRequestWaitsForPreviousCallback)
{
    start([](WFHttpTask *task) {
        std::string uri = task->get_req()->get_request_uri();
        // The URI is copied into the log and into the callback, so each entry names its request
        // without touching the task's request later.
        events.add("process " + uri);
        if (uri == "/timer")
            series_of(task)->push_back(WFTaskFactory::create_timer_task(0, 20 * 1000000, nullptr));
        task->set_callback([uri](WFHttpTask *) { events.add("callback " + uri); });
    });
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    // Both requests go out in one call, so /next is normally waiting at the server during the 20
    // ms (20 * 1000000 ns) that the timer holds back the first reply.
    ASSERT_TRUE(send_all(fd, "GET /timer HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string rest;
    EXPECT_FALSE(read_response(fd, &rest).empty());
    // Only the first reply is read from the socket; the second request is followed through its
    // callback entry, which is the last one expected.
    ASSERT_TRUE(events.wait_for("callback /next"));
    std::vector<std::string> order;
    // rfind with position 0 is a prefix test. It drops the "handle 3" and "message_out" entries,
    // which each request logs as well.
    for (const std::string& e : events.events())
        if (e.rfind("process ", 0) == 0 || e.rfind("callback ", 0) == 0)
            order.push_back(e);
    std::vector<std::string> expected = {
        "process /timer",
        "callback /timer",
        "process /next",
        "callback /next",
    };
    EXPECT_EQ(order, expected);
    close(fd);
}

TEST_F(WFServerTaskTest, SeriesLeadsBackToServerTask)
{
    std::atomic<bool> found{false};
    start([&found](WFHttpTask *task) {
        series_of(task)->push_back(
            WFTaskFactory::create_timer_task(0, 0, [task, &found](WFTimerTask *t) {
                // The cast relies on the series of a server task being of that task's own Series
                // type, even when it is reached from another task in it.
                auto *series = static_cast<HttpServerTask::Series *>(series_of(t));
                // The comparison is made while the reply is still waiting for this timer, so the
                // server task is alive.
                found = series->task == task;
                // Logged after found is written, so the test reads the result and not the initial
                // false.
                events.add("checked");
            }));
    });
    int fd = request();
    EXPECT_FALSE(read_response(fd, nullptr).empty());
    ASSERT_TRUE(events.wait_for("checked"));
    EXPECT_TRUE(found.load());
    close(fd);
}

// The go task is the last one in the series, so the thread that completes it carries on into
// message_out(). The two ids must match, and differ from that of the thread that ran the handler.
TEST_F(WFServerTaskTest, MessageOutRunsOnThreadThatFinishedLastTask)
{
    // Plain variables are enough: both are written before the reply is sent and read after the
    // client has received it.
    std::thread::id go_thread, process_thread;
    start([&](WFHttpTask *task) {
        process_thread = std::this_thread::get_id();
        series_of(task)->push_back(WFTaskFactory::create_go_task(
            "reply-thread", [&go_thread] { go_thread = std::this_thread::get_id(); }));
        task->get_resp()->append_output_body("from compute");
    });
    int fd = request();
    EXPECT_EQ(body_of(read_response(fd, nullptr)), "from compute");
    EXPECT_EQ(LoggingTask::message_out_thread, go_thread);
    EXPECT_NE(go_thread, process_thread);
    close(fd);
}

TEST_F(WFServerTaskTest, ClientGoneBeforeReplyEndsWithENOENT)
{
    start([](WFHttpTask *task) {
        // Holds the reply back for 200 ms, which leaves the server time to notice that the client
        // has closed.
        series_of(task)->push_back(WFTaskFactory::create_timer_task(0, 200 * 1000000, nullptr));
        task->set_callback([](WFHttpTask *t) { events.add("callback " + state_text(t)); });
    });
    int fd = request();
    // Closing before the request was read would test a different path, one without any task, so
    // the close waits until the task has been handed over.
    ASSERT_TRUE(events.wait_for("handle 3"));
    close(fd);
    // State 1 is the system error state. ENOENT tells that the connection was gone before there
    // was a reply to send, and so message_out() must not have run.
    ASSERT_TRUE(events.wait_for("callback 1/" + std::to_string(ENOENT)));
    for (const std::string& e : events.events())
        EXPECT_NE(e, "message_out");
}

// After noreply() the handler's pushes are the only output: the client reads 6 + 6 bytes,
// "first,second", without a status line or headers. The end of the series, not a reply, closes the
// connection.
TEST_F(WFServerTaskTest, NoreplyPushesThenClosesAtSeriesEnd)
{
    std::atomic<int> late_push{0}, late_errno{0};
    start([&](WFHttpTask *task) {
        task->noreply();
        EXPECT_EQ(task->get_state(), WFT_STATE_NOREPLY);
        EXPECT_EQ(task->push("first,", 6), 6);
        series_of(task)->push_back(WFTaskFactory::create_timer_task(
            0, 20 * 1000000, [task](WFTimerTask *) { EXPECT_EQ(task->push("second", 6), 6); }));
        task->set_callback([&](WFHttpTask *t) {
            // The series tasks are over and the connection no longer takes data at this point, so
            // the push is expected to fail with -1 and ENOENT.
            late_push = t->push("late", 4);
            // errno belongs to the thread and may be changed by later calls, so it is saved right
            // after the push and before logging.
            late_errno = errno;
            events.add("callback " + state_text(t));
        });
    });
    int fd = request();
    bool closed;
    EXPECT_EQ(read_until_close(fd, 3000, &closed), "first,second");
    EXPECT_TRUE(closed);
    // The no-reply state lasts to the end, with error 0. Waiting for this entry also makes sure
    // that late_push and late_errno have been written.
    ASSERT_TRUE(events.wait_for("callback 4/0"));
    EXPECT_EQ(late_push.load(), -1);
    EXPECT_EQ(late_errno.load(), ENOENT);
    for (const std::string& e : events.events())
        EXPECT_NE(e, "message_out");
    close(fd);
}

TEST_F(WFServerTaskTest, PushReportsFullSocketWithEAGAIN)
{
    // The pattern byte at stream offset i is i % 251.
    std::atomic<long> pushed{0};
    std::atomic<bool> saw_eagain{false}, bad_return{false};
    start([&](WFHttpTask *task) {
        task->noreply();
        // The client reads nothing while this task pushes, so the socket buffers fill up and a
        // push must at some point be turned down.
        series_of(task)->push_back(WFTaskFactory::create_go_task("push-full", [&, task] {
            std::vector<char> block(65536);
            long total = 0;
            // Stops after 4096 blocks of 64 KiB, 256 MiB in all, should EAGAIN never come.
            for (int i = 0; i < 4096 && !saw_eagain; i++) {
                // Refilled for each push, because a push may take only part of the block. If total
                // is 100000, the next block starts with 100000 % 251 = 102, the value that belongs
                // at that offset.
                for (size_t k = 0; k < block.size(); k++)
                    block[k] = (char)((total + k) % 251);
                int n = task->push(block.data(), block.size());
                // Three outcomes are told apart: a negative result with errno, a count from 1 to
                // the block size, and everything else, which breaks the contract of push().
                if (n < 0)
                    saw_eagain = errno == EAGAIN;
                else if (n == 0 || n > (int)block.size())
                    bad_return = true;
                else
                    total += n;
                if (n < 0 && !saw_eagain)
                    break;
            }
            // Stored before the go task ends. The connection closes after that, so a client that
            // has seen the close compares its byte count with the final total.
            pushed = total;
        }));
    });

    int fd = request();
    // Reading may begin only now: a client that drained the socket earlier could keep it from ever
    // filling up.
    ASSERT_TRUE(wait_until([&] { return saw_eagain.load() || bad_return.load(); }, 10000));
    EXPECT_FALSE(bad_return.load());
    // Everything the pushes reported went out, in order, nothing more.
    bool closed;
    std::string got = read_until_close(fd, 10000, &closed);
    EXPECT_TRUE(closed);
    ASSERT_EQ((long)got.size(), pushed.load());
    bool intact = true;
    // The pattern reaches 250, beyond the range of a signed char, so the expected value gets the
    // same cast as the bytes that were sent.
    for (size_t i = 0; i < got.size() && intact; i++)
        intact = got[i] == (char)(i % 251);
    EXPECT_TRUE(intact);
    close(fd);
}

TEST_F(WFServerTaskTest, PushAfterPeerLeftReturnsENOENT)
{
    std::atomic<int> result{0}, error{0};
    start([&](WFHttpTask *task) {
        task->noreply();
        // The conditional keeps the go task from starting until the test signals its name, which
        // happens after the client has closed.
        series_of(task)->push_back(WFTaskFactory::create_conditional(
            "peer-left", WFTaskFactory::create_go_task("peer-left", [&, task] {
                // Waits up to about 3 s for the server to notice the close; a push made before
                // that could still succeed.
                for (int i = 0; i < 3000 && !task->closed(); i++)
                    usleep(1000);
                result = task->push("x", 1);
                error = errno;
                events.add("pushed");
            })));
        task->set_callback([&](WFHttpTask *t) { EXPECT_TRUE(t->closed()); });
        // Logged after the conditional was created. The test waits for it because a signal reaches
        // only conditionals that already exist.
        events.add("parked");
    });
    int fd = request();
    ASSERT_TRUE(events.wait_for("parked"));
    close(fd);
    WFTaskFactory::signal_by_name("peer-left");
    ASSERT_TRUE(events.wait_for("pushed"));
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(error.load(), ENOENT);
}

TEST_F(WFServerTaskTest, LargeReplyReachesSlowReader)
{
    // 8 << 20 is 8 MiB, too much to leave in one write, so the reply goes out piece by piece as
    // the reader makes room.
    const size_t size = 8 << 20;
    start([size](WFHttpTask *task) {
        std::string body(size, '\0');
        // The period 23 doesn't divide the buffer size: 65536 % 23 is 9. A lost or repeated 64 KiB
        // block would thus shift the letters and show up in the comparison.
        for (size_t i = 0; i < size; i++)
            body[i] = (char)('a' + i % 23);
        task->get_resp()->append_output_body(body);
        task->set_callback([](WFHttpTask *t) { events.add("callback " + state_text(t)); });
    });
    int fd = request();
    // At most 64 KiB a millisecond: the server's socket buffer fills up.
    std::string got;
    char buf[65536];
    for (int i = 0; i < 20000; i++) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, n);
        // The connection stays open after the reply, so the loop can't wait for its end. It stops
        // once size bytes follow the blank line, whose 4 characters begin at head.
        size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos && got.size() - head - 4 >= size)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string body = body_of(got);
    ASSERT_EQ(body.size(), size);
    bool intact = true;
    for (size_t i = 0; i < size && intact; i++)
        intact = body[i] == (char)('a' + i % 23);
    EXPECT_TRUE(intact);
    EXPECT_TRUE(events.wait_for("callback 0/0"));
    close(fd);
}

TEST_F(WFServerTaskTest, ClientClosingMidReplyEndsWithSysError)
{
    std::atomic<int> error{0};
    start([&error](WFHttpTask *task) {
        task->get_resp()->append_output_body(std::string(16 << 20, 'm'));
        task->set_callback([&error](WFHttpTask *t) {
            error = t->get_error();
            events.add("callback " + std::to_string(t->get_state()));
        });
    });
    int fd = request();
    char buf[65536];
    size_t got = 0;
    while (got < 200000) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    close(fd); // unread data: the peer resets the connection
    ASSERT_TRUE(events.wait_for("callback " + std::to_string(WFT_STATE_SYS_ERROR)));
    EXPECT_TRUE(error.load() == ECONNRESET || error.load() == EPIPE) << error.load();

    // The server goes on serving. Its callback writes error too: waited
    // for, so that it cannot come after error has gone out of scope.
    fd = request("/next");
    EXPECT_FALSE(read_response(fd, nullptr, 10000).empty());
    EXPECT_TRUE(events.wait_for("callback " + std::to_string(WFT_STATE_SUCCESS)));
    close(fd);
}

TEST_F(WFServerTaskTest, StalledReaderTimesOut)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    // Limits each wait for the peer to 300 ms. The client never reads, so the 32 MiB reply gets
    // stuck once the socket buffers are full.
    params.peer_response_timeout = 300;
    std::atomic<int> reason{-1};
    start(
        [&reason](WFHttpTask *task) {
            task->get_resp()->append_output_body(std::string(32 << 20, 'z'));
            task->set_callback([&reason](WFHttpTask *t) {
                reason = t->get_timeout_reason();
                events.add("callback " + state_text(t));
            });
        },
        params);
    int fd = request();
    ASSERT_TRUE(events.wait_for("callback 1/" + std::to_string(ETIMEDOUT)));
    // The reason separates a timeout while sending from the others that also end with ETIMEDOUT.
    EXPECT_EQ(reason.load(), TOR_TRANSMIT_TIMEOUT);
    close(fd);
}

TEST_F(WFServerTaskTest, InjectedWriteErrorReportsSysError)
{
    start([](WFHttpTask *task) {
        task->get_resp()->append_output_body("never seen");
        // Set in the handler, after the request was read and before the reply is written, so the
        // fault meets the write of this reply.
        server_detail::ServerIoFault::next_write_error = ECONNRESET;
        task->set_callback([](WFHttpTask *t) { events.add("callback " + state_text(t)); });
    });
    int fd = request();
    EXPECT_TRUE(events.wait_for("callback 1/" + std::to_string(ECONNRESET)));
    EXPECT_TRUE(closes_within(fd, 2000));
    close(fd);
}

TEST_F(WFServerTaskTest, KeepAliveZeroClosesAfterReply)
{
    start([](WFHttpTask *task) {
        // Overrides the server's keep-alive time for this one task: the reply then announces
        // "Connection: close", and the server closes after sending it.
        task->set_keep_alive(0);
        task->get_resp()->append_output_body("last");
    });
    int fd = request();
    std::string resp = read_response(fd, nullptr);
    EXPECT_EQ(header_of(resp, "Connection"), "close");
    EXPECT_EQ(body_of(resp), "last");
    EXPECT_TRUE(closes_within(fd, 2000));
    close(fd);
}

TEST_F(WFServerTaskTest, PeerAddressAndSequenceAreReported)
{
    std::mutex m;
    std::vector<std::string> seen;
    start([&](WFHttpTask *task) {
        struct sockaddr_storage ss;
        socklen_t len = sizeof ss;
        std::string text;
        if (task->get_peer_addr((struct sockaddr *)&ss, &len) == 0 && ss.ss_family == AF_INET) {
            auto *sin = (struct sockaddr_in *)&ss;
            char buf[64];
            inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
            text = std::string(buf) + ":" + std::to_string(ntohs(sin->sin_port));
        }
        // Four bytes can't hold an IPv4 socket address, so the call has to fail with ENOBUFS
        // instead of cutting the address short.
        socklen_t small = 4;
        int ret = task->get_peer_addr((struct sockaddr *)&ss, &small);
        text += ret == -1 && errno == ENOBUFS ? " enobufs" : " ?";
        text += " seq " + std::to_string(task->get_task_seq());
        // Handlers run on server threads while seen belongs to the test thread, so both sides take
        // this lock.
        std::lock_guard<std::mutex> lock(m);
        seen.push_back(text);
    });

    int fd = request();
    std::string leftover;
    EXPECT_FALSE(read_response(fd, &leftover).empty());
    // Sent on the same connection, so the peer address must be unchanged while the sequence number
    // goes from 0 to 1.
    ASSERT_TRUE(send_all(fd, "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_FALSE(read_response(fd, &leftover).empty());

    struct sockaddr_in local;
    socklen_t len = sizeof local;
    // The client's own local address is what the server should have reported as its peer.
    getsockname(fd, (struct sockaddr *)&local, &len);
    std::string me = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    std::lock_guard<std::mutex> lock(m);
    std::vector<std::string> expected = {me + " enobufs seq 0", me + " enobufs seq 1"};
    EXPECT_EQ(seen, expected);
    close(fd);
}

namespace
{

// The generic server template over classes derived from the HTTP messages:
// its task adds nothing to the reply.
struct PlainReq : protocol::HttpRequest
{};
struct PlainResp : protocol::HttpResponse
{};
using PlainServer = WFServer<PlainReq, PlainResp>;
using PlainTask = WFNetworkTask<PlainReq, PlainResp>;

} // namespace

// Has no fixture, so it stops the server itself before state and error, which the callback
// captures by reference, go out of scope.
TEST(WFServerTaskGeneric, SendsReplyAsBuiltAndFailsIncompleteOne)
{
    std::atomic<int> state{-1}, error{-1};
    PlainServer server([&](PlainTask *task) {
        std::string uri = task->get_req()->get_request_uri();
        if (uri == "/ok") {
            PlainResp *resp = task->get_resp();
            resp->set_http_version("HTTP/1.1");
            resp->set_status_code("201");
            resp->set_reason_phrase("Made");
            resp->add_header_pair("Content-Length", "2");
            resp->append_output_body("ok");
        }
        task->set_callback([&](PlainTask *t) {
            state = t->get_state();
            error = t->get_error();
        });
    });
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);

    int fd = connect_to(port_of(server));
    ASSERT_TRUE(send_all(fd, "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Compares the entire text: the status line, the one header and the body arrive exactly as
    // set, with no header added by the server.
    EXPECT_EQ(read_response(fd, nullptr), "HTTP/1.1 201 Made\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_TRUE(wait_until([&] { return state.load() == WFT_STATE_SUCCESS; }, 3000));

    // Nothing set: the reply cannot be encoded.
    state = -1;
    ASSERT_TRUE(send_all(fd, "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] { return state.load() != -1; }, 3000));
    EXPECT_EQ(state.load(), WFT_STATE_SYS_ERROR);
    EXPECT_EQ(error.load(), EBADMSG);
    EXPECT_TRUE(closes_within(fd, 2000));
    close(fd);
    server.stop();
}
