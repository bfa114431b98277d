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

// A pusher that waits for room after each short push instead of polling:
// a slow reader gets every byte in order, with a few pushes per socket's
// worth; one that takes nothing ends the wait, the push then ETIMEDOUT.
TEST_F(StreamTest, PushRoomWaitsForTheReader)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.peer_response_timeout = 300;
    // Several times what the kernel buffers between the two ends.
    const size_t total = 16 << 20;
    std::string data(total, '\0');
    for (size_t i = 0; i < total; i++)
        data[i] = (char)('a' + (i / 1000) % 26);

    struct Pusher
    {
        WFHttpServerTask *task;
        const std::string *data;
        size_t pos = 0;
        std::atomic<int> pushes{0};
        std::atomic<int> last_errno{0};
        std::atomic<bool> done{false};

        void go()
        {
            for (;;) {
                int n = task->push(data->data() + pos, data->size() - pos);
                pushes++;
                if (n < 0 && errno != EAGAIN) {
                    last_errno = errno;
                    break;
                }
                if (n > 0)
                    pos += n;
                if (pos == data->size())
                    break;
                // Until the connection has room: no timer, no poll.
                task->wait_push_room([this] { go(); });
                return;
            }
            done = true;
        }
    };
    std::vector<std::unique_ptr<Pusher>> pushers;
    std::mutex mutex;
    start(
        [&](WFHttpTask *task) {
            task->noreply();
            auto *pusher = new Pusher;
            pusher->task = static_cast<WFHttpServerTask *>(task);
            pusher->data = &data;
            {
                std::lock_guard<std::mutex> lock(mutex);
                pushers.emplace_back(pusher);
            }
            // The series waits for the pusher's end.
            auto *wait = WFTaskFactory::create_go_task("push-room", [pusher] {
                for (int i = 0; i < 30000 && !pusher->done.load(); i++)
                    usleep(1000);
            });
            series_of(task)->push_back(wait);
            pusher->go();
        },
        params);

    // A slow reader: at most 64 KiB a read, 1 ms between reads.
    int fd = open_stream();
    std::string got;
    std::vector<char> buf(65536);
    int reads = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < total && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        got.append(buf.data(), n);
        reads++;
        usleep(1000);
    }
    close(fd);
    ASSERT_TRUE(got == data);
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Pushes follow the reader's pace (a poll every millisecond would
        // have made one for each of its pauses, and more).
        EXPECT_GT(pushers[0]->pushes.load(), 2);
        EXPECT_LT(pushers[0]->pushes.load(), reads);
    }

    // A reader that takes nothing.
    fd = open_stream();
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return pushers.size() == 2 && pushers[1]->done.load();
        },
        5000));
    EXPECT_EQ(pushers[1]->last_errno.load(), ETIMEDOUT);
    close(fd);
}
