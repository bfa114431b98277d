#include "workflow/WFHttpServer.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ServerTestUtil.h"
#include "workflow/HttpMessage.h"

using namespace server_test;

// A server whose request bodies go to a sink that holds: the connection
// stops reading until the sink's owner resumes, from another thread.

namespace
{

// The body of the current request, kept; holds after every piece while
// gate is closed. The thread that resumes waits for pending().
class GateSink : public protocol::HttpBodySink
{
public:
    int body_piece(const void *data, size_t size) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        body_.append(static_cast<const char *>(data), size);
        pieces_++;
        if (!hold_)
            return BODY_CONTINUE;
        held_ = true;
        cond_.notify_all();
        return BODY_HOLD;
    }
    int body_end() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        cond_.notify_all();
        return 0;
    }
    void body_abort(int error) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        aborted_ = error;
        msg_ = nullptr;
        cond_.notify_all();
    }

    // Loop thread, from new_session: the next request's message.
    void attach(protocol::HttpMessage *msg, bool hold)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        msg_ = msg;
        hold_ = hold;
        body_.clear();
        pieces_ = 0;
        held_ = false;
        ended_ = false;
        aborted_ = 0;
        attached_++;
        cond_.notify_all();
    }
    // Waits until the count'th request has the sink.
    bool wait_attached(int count, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [this, count] { return attached_ >= count; });
    }

    // Waits until a piece has been held (true), or the body ended or was
    // aborted (false), within timeout_ms.
    bool wait_held(int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                       [this] { return held_ || ended_ || aborted_; });
        return held_;
    }
    // Ends the hold the sink is in; under the lock, so that body_abort
    // cannot free the message meanwhile.
    void resume(bool keep_holding)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        hold_ = keep_holding;
        if (msg_)
            msg_->resume_body();
    }
    bool wait_end(int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                              [this] { return ended_ || aborted_; });
    }

    size_t body_size()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return body_.size();
    }
    std::string body()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return body_;
    }
    int pieces()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return pieces_;
    }
    bool ended()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    int aborted()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborted_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    protocol::HttpMessage *msg_ = nullptr;
    std::string body_;
    int pieces_ = 0;
    bool hold_ = false;
    bool held_ = false;
    bool ended_ = false;
    int aborted_ = 0;
    int attached_ = 0;
};

// Answers "got N" with the size of the body the sink received.
class SinkServer : public WFHttpServer
{
public:
    SinkServer(const struct WFServerParams *params, GateSink *sink) :
        WFHttpServer(params,
                     [sink](WFHttpTask *task) {
                         task->get_resp()->append_output_body("got " +
                                                              std::to_string(sink->body_size()));
                     }),
        sink_(sink)
    {
    }
    ~SinkServer() override { stop(); }

protected:
    CommSession *new_session(long long seq, CommConnection *conn) override
    {
        CommSession *session = WFHttpServer::new_session(seq, conn);
        protocol::HttpRequest *req = static_cast<WFHttpTask *>(session)->get_req();
        req->set_body_sink(sink_);
        sink_->attach(req, true);
        return session;
    }

private:
    GateSink *sink_;
};

// A pattern whose every byte depends on its offset: a piece delivered
// twice, lost or out of order shows.
std::string pattern(size_t size)
{
    std::string out(size, '\0');
    for (size_t i = 0; i < size; i++)
        out[i] = char('a' + (i * 7 + i / 251) % 26);
    return out;
}

// Sends everything from a thread of its own, 64 KiB a call (the server
// may stop reading for a while: a send that times out is retried, for 30 s
// at most).
class Sender
{
public:
    Sender(int fd, std::string data) :
        data_(std::move(data)),
        thread_([this, fd] {
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            size_t off = 0;
            while (off < data_.size() && std::chrono::steady_clock::now() < until) {
                size_t size = std::min<size_t>(data_.size() - off, 64 << 10);
                ssize_t n = send(fd, data_.data() + off, size, MSG_NOSIGNAL);
                if (n < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                if (n <= 0)
                    break;
                off += size_t(n);
                sent_.store(off);
            }
            done_.store(true);
        })
    {
    }
    ~Sender() { thread_.join(); }
    size_t sent() const { return sent_.load(); }
    bool done() const { return done_.load(); }

private:
    std::string data_;
    std::atomic<size_t> sent_{0};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

std::string post_head(size_t length)
{
    return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// The request of head + body, its body framed chunked in pieces of 1000.
std::string chunked_request(const std::string& body)
{
    std::string out = "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t off = 0; off < body.size(); off += 1000) {
        size_t n = std::min<size_t>(1000, body.size() - off);
        char line[32];
        snprintf(line, sizeof line, "%zx;n=%zu\r\n", n, off / 1000);
        out += line + body.substr(off, n) + "\r\n";
    }
    return out + "0\r\nTrailer: t\r\n\r\n";
}

} // namespace

// Held, the server reads nothing: the sink gets no piece and the client's
// sends fill the socket and stop; resumed, the whole body arrives.
TEST(BodyHold, HeldConnectionStopsReadingUntilResumed)
{
    GateSink sink;
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    SinkServer server(&params, &sink);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    int fd = connect_to(port_of(server));
    ASSERT_GE(fd, 0);

    const std::string body = pattern(32 << 20);
    Sender sender(fd, post_head(body.size()) + body);
    ASSERT_TRUE(sink.wait_held(5000));
    size_t held_at = sink.body_size();
    int pieces = sink.pieces();
    // The client's bytes pile up in the socket buffers until sends block:
    // nothing more goes out for 200 ms.
    size_t sent = 0;
    auto changed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until(
        [&] {
            auto now = std::chrono::steady_clock::now();
            if (sender.sent() != sent) {
                sent = sender.sent();
                changed = now;
            }
            return sent > 0 && now - changed >= std::chrono::milliseconds(200);
        },
        4000));
    EXPECT_FALSE(sender.done());
    EXPECT_LT(sent, body.size());
    EXPECT_EQ(sink.pieces(), pieces);
    EXPECT_EQ(sink.body_size(), held_at);

    sink.resume(false);
    ASSERT_TRUE(sink.wait_end(10000));
    EXPECT_TRUE(sink.ended());
    EXPECT_TRUE(sink.body() == body);
    std::string leftover;
    EXPECT_EQ(body_of(read_response(fd, &leftover)), "got " + std::to_string(body.size()));
    close(fd);
}

// Every piece held and resumed from another thread while the loop goes on
// reading (ThreadSanitizer checks the hand-over): both framings arrive
// whole, and the connection serves the next request.
TEST(BodyHold, EveryPieceResumedFromAnotherThread)
{
    GateSink sink;
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    SinkServer server(&params, &sink);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    int fd = connect_to(port_of(server));
    ASSERT_GE(fd, 0);

    const std::string body = pattern(1 << 20);
    const std::string requests[] = {post_head(body.size()) + body, chunked_request(body)};
    std::string leftover;
    int count = 0;
    for (const std::string& request : requests) {
        Sender sender(fd, request);
        // This request's message has the sink, not the last one's.
        ASSERT_TRUE(sink.wait_attached(++count, 5000));
        int resumes = 0;
        while (sink.wait_held(5000)) {
            sink.resume(true);
            resumes++;
        }
        ASSERT_TRUE(sink.ended());
        EXPECT_GT(resumes, 1);
        EXPECT_TRUE(sink.body() == body);
        EXPECT_EQ(body_of(read_response(fd, &leftover)), "got " + std::to_string(body.size()));
    }
    close(fd);
}

// While held, the per-read timeout does not run; the receive deadline
// does, and closes the connection (the sink hears of it).
TEST(BodyHold, HoldSuspendsTheReadTimeoutOnly)
{
    GateSink sink;
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.peer_response_timeout = 100;
    SinkServer server(&params, &sink);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    int fd = connect_to(port_of(server));
    ASSERT_GE(fd, 0);
    const std::string body = pattern(4 << 20);
    {
        Sender sender(fd, post_head(body.size()) + body);
        ASSERT_TRUE(sink.wait_held(5000));
        // Three times the read timeout, all of it held.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(sink.aborted(), 0);
        sink.resume(false);
        ASSERT_TRUE(sink.wait_end(10000));
        EXPECT_TRUE(sink.ended());
    }
    std::string leftover;
    EXPECT_EQ(body_of(read_response(fd, &leftover)), "got " + std::to_string(body.size()));
    close(fd);
    server.stop();

    params.peer_response_timeout = 10000;
    params.receive_timeout = 200;
    SinkServer timed(&params, &sink);
    ASSERT_EQ(timed.start(AF_INET, "127.0.0.1", 0), 0);
    fd = connect_to(port_of(timed));
    ASSERT_GE(fd, 0);
    {
        Sender sender(fd, post_head(body.size()) + body);
        ASSERT_TRUE(sink.wait_attached(2, 5000));
        ASSERT_TRUE(sink.wait_held(5000));
        ASSERT_TRUE(sink.wait_end(5000));
        EXPECT_EQ(sink.aborted(), ECONNRESET);
        shutdown(fd, SHUT_RDWR); // the sender's next send fails
    }
    close(fd);
}

// A held connection closes cleanly when the peer resets it or the server
// stops; the sink hears of it once.
TEST(BodyHold, CloseWhileHeld)
{
    GateSink sink;
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    SinkServer server(&params, &sink);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    const std::string body = pattern(64 << 10);

    int fd = connect_to(port_of(server));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, post_head(body.size() * 2) + body));
    ASSERT_TRUE(sink.wait_held(5000));
    struct linger lg = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(fd); // a reset
    ASSERT_TRUE(sink.wait_end(5000));
    EXPECT_EQ(sink.aborted(), ECONNRESET);
    EXPECT_TRUE(wait_until([&] { return server.get_conn_count() == 0; }, 5000));

    fd = connect_to(port_of(server));
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, post_head(body.size() * 2) + body));
    ASSERT_TRUE(sink.wait_attached(2, 5000));
    ASSERT_TRUE(sink.wait_held(5000));
    server.stop();
    EXPECT_EQ(sink.aborted(), ECONNRESET);
    EXPECT_TRUE(closes_within(fd, 5000));
    close(fd);
}

// Input run through the server in memory cannot wait: a hold takes the
// rest at once, and the whole body arrives without a resume.
TEST(BodyHold, MemoryExchangeGoesOnThroughAHold)
{
    GateSink sink;
    SinkServer server(&SERVER_PARAMS_DEFAULT, &sink);
    const std::string body = pattern(300 << 10);
    WFMemoryExchange exchange = server.exchange(chunked_request(body));
    ASSERT_TRUE(exchange.wait(10000));
    EXPECT_GT(sink.pieces(), 1);
    EXPECT_TRUE(sink.ended());
    EXPECT_TRUE(sink.body() == body);
    EXPECT_EQ(body_of(exchange.output()), "got " + std::to_string(body.size()));
}

// A held body's request has its head in: at max_connections it is never
// the one evicted, however old; the oldest connection holding no request
// is.
TEST(BodyHold, HeldRequestIsNotEvicted)
{
    GateSink sink;
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.max_connections = 3;
    SinkServer server(&params, &sink);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    const std::string body = pattern(1 << 20);
    int held = connect_to(port_of(server));
    ASSERT_GE(held, 0);
    ASSERT_TRUE(send_all(held, post_head(body.size()) + body.substr(0, 100 << 10)));
    ASSERT_TRUE(sink.wait_held(5000));

    int silent[3];
    for (int i = 0; i < 3; i++) {
        silent[i] = connect_to(port_of(server));
        ASSERT_GE(silent[i], 0);
        // Accepted and listed (on its loop) before the next one comes.
        if (i < 2) {
            ASSERT_TRUE(wait_until([&] { return server.get_conn_count() >= size_t(i + 2); }, 3000));
            usleep(50 * 1000);
        }
    }
    // The third silent one came with every slot taken: the first made room.
    EXPECT_TRUE(closes_within(silent[0], 3000));
    EXPECT_FALSE(closes_within(silent[2], 100));
    EXPECT_EQ(sink.aborted(), 0);

    sink.resume(false);
    ASSERT_TRUE(send_all(held, body.substr(100 << 10)));
    ASSERT_TRUE(sink.wait_end(10000));
    EXPECT_TRUE(sink.body() == body);
    std::string leftover;
    EXPECT_EQ(body_of(read_response(held, &leftover)), "got " + std::to_string(body.size()));
    close(held);
    for (int fd : silent)
        close(fd);
}
