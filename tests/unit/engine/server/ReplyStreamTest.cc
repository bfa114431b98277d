// Streamed reply bodies (WFReplyStream): framing, backpressure, the end
// and keep-alive, and the ways a stream goes (peer, abort, stop, no reply).
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ServerTestUtil.h"
#include "workflow/WFHttpServer.h"
#include "workflow/WFReplyStream.h"
#include "workflow/WFTaskFactory.h"

using namespace server_test;

namespace
{

// total bytes of a fixed pattern in pieces of at most piece bytes, as fast
// as the stream takes them: the drained callback writes on.
struct Producer
{
    WFReplyStream *stream;
    std::string data;
    size_t piece;
    std::mutex mutex;
    size_t pos = 0;
    size_t max_queued = 0;
    int short_writes = 0;
    bool ended = false;
    std::atomic<int> gone_error{0};

    Producer(WFReplyStream *s, size_t total, size_t piece_size) : stream(s), piece(piece_size)
    {
        data.resize(total);
        for (size_t i = 0; i < total; i++)
            data[i] = (char)('a' + (i * 7 + i / 4096) % 26);
    }
    ~Producer() { stream->decref(); }

    void pump()
    {
        std::lock_guard<std::mutex> lock(mutex);
        while (pos < data.size()) {
            size_t want = std::min(piece, data.size() - pos);
            ssize_t n = stream->write(data.data() + pos, want);
            if (n < 0)
                return;
            max_queued = std::max(max_queued, stream->queued());
            pos += (size_t)n;
            if ((size_t)n < want) {
                short_writes++;
                return;
            }
        }
        if (!ended)
            ended = stream->end() == 0;
    }
};

// Opens the task's stream (of a known length: total, when sized) and
// starts a producer of total bytes on it.
std::shared_ptr<Producer> produce(WFHttpTask *task, size_t total, size_t piece,
                                  size_t capacity = WFReplyStream::DEFAULT_CAPACITY,
                                  bool sized = false)
{
    auto *server_task = static_cast<WFHttpServerTask *>(task);
    WFReplyStream *stream = sized ? server_task->open_sized_reply_stream(total, capacity)
                                  : server_task->open_reply_stream(capacity);
    if (!stream)
        return nullptr;
    auto producer = std::make_shared<Producer>(stream, total, piece);
    stream->set_drained_callback([producer] { producer->pump(); });
    stream->set_gone_callback([producer](int error) { producer->gone_error = error; });
    producer->pump();
    return producer;
}

// The body of a chunked message text, the framing checked on the way:
// false when it is not exactly chunks and the last chunk.
bool dechunk(const std::string& text, std::string *body, size_t *chunks)
{
    size_t pos = 0;
    *chunks = 0;
    for (;;) {
        size_t eol = text.find("\r\n", pos);
        if (eol == std::string::npos)
            return false;
        size_t size = strtoul(text.substr(pos, eol - pos).c_str(), nullptr, 16);
        pos = eol + 2;
        if (size == 0)
            return text.compare(pos, std::string::npos, "\r\n") == 0;
        if (pos + size + 2 > text.size() || text.compare(pos + size, 2, "\r\n") != 0)
            return false;
        body->append(text, pos, size);
        pos += size + 2;
        ++*chunks;
    }
}

// Reads until the peer closes, until the text holds the last chunk after
// a header block, or until it holds the whole body a Content-Length
// states; 10 s at most.
std::string read_stream(int fd, bool chunked, bool *closed)
{
    std::string got;
    char buf[65536];
    *closed = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        size_t head_end = got.find("\r\n\r\n");
        if (chunked && got.size() >= 5 && got.compare(got.size() - 5, 5, "0\r\n\r\n") == 0 &&
            head_end + 4 < got.size())
            break;
        std::string length = head_end == std::string::npos
                                 ? ""
                                 : header_of(got.substr(0, head_end + 4), "Content-Length");
        if (!length.empty() && got.size() - (head_end + 4) >= std::stoull(length))
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n == 0) {
            *closed = true;
            break;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            *closed = true;
            break;
        }
        if (n > 0)
            got.append(buf, n);
    }
    return got;
}

class ReplyStreamTest : public ::testing::Test
{
protected:
    void start(std::function<void(WFHttpTask *)> proc,
               const struct WFServerParams& params = HTTP_SERVER_PARAMS_DEFAULT)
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

    std::unique_ptr<WFHttpServer> server_;
    unsigned short port_ = 0;
    std::mutex mutex_;
    std::shared_ptr<Producer> last_;
};

} // namespace

// Many pieces to a reader that keeps up: one chunk per write, the bytes
// exact, the last chunk, and the connection kept for the next request;
// HTTP/1.0 gets the bytes as written and the close.
TEST_F(ReplyStreamTest, PiecesFramedAndConnectionKept)
{
    const size_t total = 3 * 1024 * 1024 + 17;
    start([&](WFHttpTask *task) {
        if (strcmp(task->get_req()->get_request_uri(), "/plain") == 0) {
            task->get_resp()->append_output_body("plain");
            return;
        }
        auto producer = produce(task, total, 1000);
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = producer;
    });

    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool closed;
    std::string text = read_stream(fd, true, &closed);
    ASSERT_FALSE(closed);
    size_t head_end = text.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string head = text.substr(0, head_end + 4);
    EXPECT_EQ(header_of(head, "Transfer-Encoding"), "chunked");
    EXPECT_EQ(header_of(head, "Content-Length"), "");
    std::string body;
    size_t chunks;
    ASSERT_TRUE(dechunk(text.substr(head_end + 4), &body, &chunks));
    std::shared_ptr<Producer> producer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        producer = last_;
    }
    // A piece the queue took in part is split: more chunks, never fewer.
    EXPECT_GE(chunks, (total + 999) / 1000);
    EXPECT_TRUE(body == producer->data);

    // Kept alive: the next request on the same connection is answered.
    ASSERT_TRUE(send_all(fd, "GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string leftover;
    EXPECT_EQ(body_of(read_response(fd, &leftover)), "plain");
    close(fd);

    fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /s HTTP/1.0\r\nHost: x\r\n\r\n"));
    text = read_stream(fd, false, &closed);
    EXPECT_TRUE(closed);
    head_end = text.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    head = text.substr(0, head_end + 4);
    EXPECT_EQ(header_of(head, "Transfer-Encoding"), "");
    EXPECT_EQ(header_of(head, "Connection"), "close");
    {
        std::lock_guard<std::mutex> lock(mutex_);
        producer = last_;
    }
    EXPECT_EQ(text.size() - (head_end + 4), producer->data.size());
    EXPECT_TRUE(text.substr(head_end + 4) == producer->data);
    close(fd);
}

// A reader that takes nothing for a while: writes come back short, the
// queue never holds more than the capacity, and the reader that goes on
// gets every byte.
TEST_F(ReplyStreamTest, SlowReaderHoldsQueueToCapacity)
{
    const size_t capacity = 64 * 1024;
    const size_t total = 8 * 1024 * 1024;
    start([&](WFHttpTask *task) {
        auto producer = produce(task, total, 16 * 1024, capacity);
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = producer;
    });
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    int small = 16 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return last_ && last_->stream->queued() > capacity / 2;
        },
        5000));
    usleep(300 * 1000);
    std::shared_ptr<Producer> producer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        producer = last_;
    }
    {
        std::lock_guard<std::mutex> lock(producer->mutex);
        EXPECT_LT(producer->pos, total / 2); // held back, not run ahead
        EXPECT_GE(producer->short_writes, 1);
    }

    bool closed;
    std::string text = read_stream(fd, true, &closed);
    size_t head_end = text.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    std::string body;
    size_t chunks;
    ASSERT_TRUE(dechunk(text.substr(head_end + 4), &body, &chunks));
    EXPECT_TRUE(body == producer->data);
    std::lock_guard<std::mutex> lock(producer->mutex);
    EXPECT_LE(producer->max_queued, capacity);
    close(fd);
}

// The ways a stream goes: its producer is told once, with why, writes fail
// ENOENT, and the connection is closed.
TEST_F(ReplyStreamTest, GoneStreamTellsProducer)
{
    struct WFServerParams params = HTTP_SERVER_PARAMS_DEFAULT;
    params.peer_response_timeout = 300;
    std::atomic<int> gone_error{0};
    std::atomic<int> gone_calls{0};
    std::atomic<int> write_errno{0};
    std::atomic<WFReplyStream *> open{nullptr};
    start(
        [&](WFHttpTask *task) {
            WFReplyStream *stream = static_cast<WFHttpServerTask *>(task)->open_reply_stream();
            ASSERT_NE(stream, nullptr);
            stream->set_gone_callback([&, stream](int error) {
                gone_error = error;
                gone_calls++;
                write_errno = stream->write("x", 1) < 0 ? errno : 0;
            });
            const char *uri = task->get_req()->get_request_uri();
            if (strcmp(uri, "/noreply") == 0)
                task->noreply();
            else if (strcmp(uri, "/abort") == 0)
                stream->write("part", 4);
            else if (strcmp(uri, "/stall") == 0) {
                // Writes on whenever there is room, until the socket is full.
                auto fill = [stream] {
                    std::string block(64 * 1024, 'x');
                    while (stream->write(block.data(), block.size()) == (ssize_t)block.size())
                        ;
                };
                stream->set_drained_callback(fill);
                fill();
            }
            open = stream; // the opener's reference, the test's from here
        },
        params);

    struct Case
    {
        const char *uri;
        int error;
        bool peer_leaves;
    };
    const Case cases[] = {
        {"/leave", ECONNRESET, true},
        {"/noreply", ENOENT, false},
        {"/abort", ECANCELED, false},
        {"/stall", ETIMEDOUT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.uri);
        gone_error = 0;
        gone_calls = 0;
        write_errno = 0;
        open = nullptr;
        int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, std::string("GET ") + c.uri + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(wait_until([&] { return open.load() != nullptr; }, 5000));
        WFReplyStream *stream = open.load();
        if (strcmp(c.uri, "/abort") == 0) {
            usleep(50 * 1000);
            stream->abort();
        }
        if (c.peer_leaves) {
            usleep(50 * 1000);
            close(fd);
        }
        ASSERT_TRUE(wait_until([&] { return gone_calls.load() > 0; }, 5000));
        EXPECT_EQ(gone_error.load(), c.error);
        EXPECT_EQ(write_errno.load(), ENOENT);
        if (!c.peer_leaves) {
            bool closed;
            std::string text = read_stream(fd, false, &closed);
            EXPECT_TRUE(closed);
            // Never the body's end: the client cannot take it for whole.
            EXPECT_EQ(text.find("0\r\n\r\n"), std::string::npos);
            close(fd);
        }
        EXPECT_TRUE(wait_until([&] { return server_->get_conn_count() == 0; }, 5000));
        EXPECT_EQ(gone_calls.load(), 1);
        stream->decref();
    }
}

// stop() with a stream whose producer is quiet ends it (ESHUTDOWN) and
// returns.
TEST_F(ReplyStreamTest, StopEndsQuietStream)
{
    std::atomic<int> gone_error{0};
    std::atomic<bool> opened{false};
    start([&](WFHttpTask *task) {
        WFReplyStream *stream = static_cast<WFHttpServerTask *>(task)->open_reply_stream();
        stream->set_gone_callback([&](int error) { gone_error = error; });
        stream->write("hello", 5);
        stream->decref();
        opened = true;
    });
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(wait_until([&] { return opened.load(); }, 5000));
    usleep(100 * 1000);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server_->stop();
        stopped = true;
    });
    bool in_time = wait_until([&] { return stopped.load(); }, 5000);
    stopper.join();
    server_.reset();
    EXPECT_TRUE(in_time);
    EXPECT_EQ(gone_error.load(), ESHUTDOWN);
    bool closed;
    std::string text = read_stream(fd, false, &closed);
    EXPECT_TRUE(closed);
    EXPECT_NE(text.find("5\r\nhello\r\n"), std::string::npos);
    close(fd);
}

// HEAD: the header block only, what the body would have been; writes are
// taken and dropped, and the connection is kept.
TEST_F(ReplyStreamTest, HeadSendsHeaderOnly)
{
    start([&](WFHttpTask *task) {
        if (strcmp(task->get_req()->get_method(), "HEAD") != 0) {
            task->get_resp()->append_output_body("next");
            return;
        }
        WFReplyStream *stream = static_cast<WFHttpServerTask *>(task)->open_reply_stream();
        EXPECT_EQ(stream->write("dropped", 7), 7);
        stream->end();
        stream->decref();
    });
    int fd = connect_to(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(
        send_all(fd, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string text;
    char buf[4096];
    ASSERT_TRUE(wait_until(
        [&] {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0)
                text.append(buf, n);
            return text.find("next") != std::string::npos;
        },
        5000));
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_EQ(header_of(text, "Transfer-Encoding"), "chunked");
    close(fd);
}

// A body of a known length: the header block says it and no chunking, the
// bytes go out as written, and the connection is kept after the last one
// (HTTP/1.0 too, when it asked); a write past the length is refused and
// the stream goes on; an end before the length closes the connection short;
// HEAD gets the length and no body.
TEST_F(ReplyStreamTest, KnownLengthFraming)
{
    const size_t total = 1024 * 1024 + 3;
    std::atomic<int> over_errno{0};
    std::atomic<int> short_errno{0};
    std::atomic<int> gone_error{0};
    start([&](WFHttpTask *task) {
        auto *server_task = static_cast<WFHttpServerTask *>(task);
        const char *uri = task->get_req()->get_request_uri();
        if (strcmp(uri, "/next") == 0) {
            task->get_resp()->append_output_body("next");
            return;
        }
        if (strcmp(uri, "/exact") == 0) {
            auto producer = produce(task, total, 1000, 64 * 1024, true);
            std::lock_guard<std::mutex> lock(mutex_);
            last_ = producer;
            return;
        }
        WFReplyStream *stream = server_task->open_sized_reply_stream(5);
        ASSERT_NE(stream, nullptr);
        stream->set_gone_callback([&](int error) { gone_error = error; });
        if (strcmp(uri, "/over") == 0) {
            over_errno = stream->write("hello!", 6) < 0 ? errno : 0;
            EXPECT_EQ(stream->write("hel", 3), 3);
            over_errno = stream->write("lo!", 3) < 0 ? over_errno.load() : 0;
            EXPECT_EQ(stream->write("lo", 2), 2);
            EXPECT_EQ(stream->end(), 0);
        } else if (strcmp(uri, "/short") == 0) {
            EXPECT_EQ(stream->write("hel", 3), 3);
            short_errno = stream->end() < 0 ? errno : 0;
        } else {
            stream->write("dropped", 7);
            stream->end();
        }
        stream->decref();
    });

    struct Case
    {
        const char *request;
        std::string length; // the Content-Length the head states
        std::string body;   // empty: the producer's
        bool kept;
    };
    const Case cases[] = {
        {"GET /exact HTTP/1.1\r\nHost: x\r\n\r\n", std::to_string(total), "", true},
        {"GET /exact HTTP/1.0\r\nHost: x\r\nConnection: Keep-Alive\r\n\r\n", std::to_string(total),
         "", true},
        {"GET /exact HTTP/1.0\r\nHost: x\r\n\r\n", std::to_string(total), "", false},
        {"GET /over HTTP/1.1\r\nHost: x\r\n\r\n", "5", "hello", true},
        {"HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n", "5", "", true},
        {"GET /short HTTP/1.1\r\nHost: x\r\n\r\n", "5", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        gone_error = 0;
        int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(send_all(fd, c.request));
        bool closed;
        bool head = strncmp(c.request, "HEAD", 4) == 0;
        bool short_end = strstr(c.request, "/short") != nullptr;
        std::string text;
        if (head) {
            // No body follows the head: the next reply comes right after it.
            ASSERT_TRUE(send_all(fd, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
            char buf[4096];
            ASSERT_TRUE(wait_until(
                [&] {
                    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n > 0)
                        text.append(buf, n);
                    return text.find("next") != std::string::npos;
                },
                5000));
            text.resize(text.find("HTTP/1.1", 1));
            closed = false;
        } else
            text = read_stream(fd, false, &closed);
        size_t head_end = text.find("\r\n\r\n");
        if (short_end && head_end == std::string::npos) {
            // Cut before its header block: nothing a client could take.
            EXPECT_TRUE(closed);
        } else {
            ASSERT_NE(head_end, std::string::npos);
            std::string block = text.substr(0, head_end + 4);
            std::string body = text.substr(head_end + 4);
            EXPECT_EQ(header_of(block, "Content-Length"), c.length);
            EXPECT_EQ(header_of(block, "Transfer-Encoding"), "");
            if (short_end) {
                EXPECT_TRUE(closed);
                EXPECT_LT(body.size(), 5u);
            } else if (head)
                EXPECT_EQ(body, "");
            else if (!c.body.empty())
                EXPECT_EQ(body, c.body);
            else {
                std::lock_guard<std::mutex> lock(mutex_);
                EXPECT_TRUE(body == last_->data);
            }
        }
        if (c.kept && !head) {
            ASSERT_FALSE(closed);
            ASSERT_TRUE(send_all(fd, "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
            std::string leftover;
            EXPECT_EQ(body_of(read_response(fd, &leftover)), "next");
        } else if (!c.kept && !closed) {
            read_stream(fd, false, &closed);
            EXPECT_TRUE(closed);
        }
        close(fd);
    }
    EXPECT_EQ(over_errno.load(), EMSGSIZE);
    EXPECT_EQ(short_errno.load(), EMSGSIZE);
    EXPECT_EQ(gone_error.load(), EMSGSIZE);
}
