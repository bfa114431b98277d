// Streams: server tasks that answer with push() alone while their series
// waits on conditionals, and how the connection ends them.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestUtil.h"
#include "workflow/WFHttpServer.h"
#include "workflow/WFTaskFactory.h"

using namespace server_test;

namespace
{

// What the streams of one test saw.
struct Record
{
    std::atomic<int> cycles{0};
    std::atomic<int> push_result{1};
    std::atomic<int> push_errno{0};
    std::atomic<int> ended{0};
};

// A process function that writes "open\n", then waits on the conditional
// cond; each release pushes "tick\n" and queues the next wait, until a
// push fails.
std::function<void(WFHttpTask *)> stream_process(const std::string& cond, Record& rec)
{
    return [cond, &rec](WFHttpTask *task) {
        task->noreply();
        task->push("open\n", 5);
        std::function<SubTask *()> cycle;
        auto next = std::make_shared<std::function<SubTask *()>>();
        *next = [task, cond, &rec, next]() -> SubTask * {
            auto *go = WFTaskFactory::create_go_task("stream-test", [task, &rec, next] {
                rec.cycles++;
                int n = task->push("tick\n", 5);
                rec.push_result = n;
                rec.push_errno = n < 0 ? errno : 0;
                if (n == 5)
                    series_of(task)->push_back((*next)());
            });
            return WFTaskFactory::create_conditional(cond, go);
        };
        series_of(task)->push_back((*next)());
        task->set_callback([&rec, next](WFHttpTask *) {
            *next = nullptr; // breaks the cycle of shared pointers
            rec.ended++;
        });
    };
}

class StreamTest : public ::testing::Test
{
protected:
    void start(std::function<void(WFHttpTask *)> proc,
               const struct WFServerParams& params = SERVER_PARAMS_DEFAULT)
    {
        server_.reset(new WFHttpServer(&params, std::move(proc)));
        ASSERT_EQ(server_->start(AF_INET, "127.0.0.1", 0), 0);
        port_ = port_of(*server_);
    }

    void TearDown() override
    {
        if (server_)
            server_->stop();
    }

    int open_stream()
    {
        int fd = connect_to(port_);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
        return fd;
    }

    // Reads exactly n bytes (5 s at most).
    static std::string read_n(int fd, size_t n)
    {
        std::string got;
        char buf[256];
        while (got.size() < n) {
            ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
            if (r <= 0)
                break;
            got.append(buf, r);
        }
        return got;
    }

    std::unique_ptr<WFHttpServer> server_;
    unsigned short port_ = 0;
};

} // namespace

TEST_F(StreamTest, SignalsReleaseCyclesInOrder)
{
    Record rec;
    start(stream_process("stream-signal", rec));
    int fd = open_stream();
    EXPECT_EQ(read_n(fd, 5), "open\n");
    for (int i = 1; i <= 3; i++) {
        // A signal only reaches a cycle that is registered by then.
        ASSERT_TRUE(
            wait_until([] { return WFTaskFactory::signal_by_name("stream-signal") == 1; }, 5000));
        EXPECT_EQ(read_n(fd, 5), "tick\n");
        EXPECT_EQ(rec.cycles.load(), i);
    }
    close(fd);
    ASSERT_TRUE(wait_until([&] { return rec.ended.load() == 1; }, 5000));
}

// The peer leaving while a cycle waits ends the stream with no signal:
// the cycle runs once more, its push fails with ENOENT, the series ends.
TEST_F(StreamTest, PeerLeavingEndsParkedStream)
{
    Record rec;
    start(stream_process("stream-peer-left", rec));
    std::vector<int> fds;
    for (int i = 0; i < 20; i++) {
        fds.push_back(open_stream());
        EXPECT_EQ(read_n(fds.back(), 5), "open\n");
    }
    for (int fd : fds)
        close(fd);
    ASSERT_TRUE(wait_until([&] { return rec.ended.load() == 20; }, 5000));
    EXPECT_EQ(rec.cycles.load(), 20);
    EXPECT_EQ(rec.push_result.load(), -1);
    EXPECT_EQ(rec.push_errno.load(), ENOENT);
    EXPECT_EQ(WFTaskFactory::signal_by_name("stream-peer-left"), 0);
}

TEST_F(StreamTest, StopEndsParkedStreams)
{
    Record rec;
    start(stream_process("stream-stop", rec));
    std::vector<int> fds;
    for (int i = 0; i < 5; i++) {
        fds.push_back(open_stream());
        EXPECT_EQ(read_n(fds.back(), 5), "open\n");
    }
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server_->stop();
        stopped = true;
    });
    bool in_time = wait_until([&] { return stopped.load(); }, 5000);
    if (!in_time) // let the test fail rather than hang
        WFTaskFactory::signal_by_name("stream-stop");
    stopper.join();
    server_.reset();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(rec.ended.load(), 5);
    EXPECT_EQ(rec.push_errno.load(), ENOENT);
    for (int fd : fds) {
        EXPECT_TRUE(closes_within(fd, 3000));
        close(fd);
    }
}

// A reader that takes nothing loses its stream once the pushes have found
// the socket full for peer_response_timeout.
TEST_F(StreamTest, StalledReaderLosesStream)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.peer_response_timeout = 300;
    std::atomic<int> last_errno{0};
    std::atomic<bool> done{false};
    start(
        [&](WFHttpTask *task) {
            task->noreply();
            series_of(task)->push_back(WFTaskFactory::create_go_task("stream-stall", [&, task] {
                std::string block(65536, 'x');
                // 10 s at most.
                for (int i = 0; i < 10000; i++) {
                    int n = task->push(block.data(), block.size());
                    if (n < 0 && errno != EAGAIN) {
                        last_errno = errno;
                        break;
                    }
                    if (n < 0)
                        usleep(1000);
                }
                done = true;
            }));
        },
        params);
    int fd = open_stream();
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(wait_until([&] { return done.load(); }, 15000));
    EXPECT_EQ(last_errno.load(), ETIMEDOUT);
    close(fd);
}
