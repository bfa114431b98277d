// The HTTP client task's head callback and a response body sink: the body
// goes to the sink piece by piece, a hold stops the read until resumed
// from another thread, and a failure after the head is final; the
// request's body from a source, piece by piece.

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "TestPeer.h"
#include "workflow/URIParser.h"
#include "workflow/WFTaskFactory.h"

namespace
{

using Request = TestPeer::Request;
using Connection = TestPeer::Connection;

// Takes the body piece by piece; with hold set, holds after every piece
// and waits for the test to resume it.
class RecordingSink : public protocol::HttpBodySink
{
public:
    explicit RecordingSink(bool hold) : hold_(hold) {}

    int body_piece(const void *data, size_t size) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        body_.append(static_cast<const char *>(data), size);
        largest_ = std::max(largest_, size);
        if (!hold_)
            return BODY_CONTINUE;
        held_ = true;
        holds_++;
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
        cond_.notify_all();
    }

    // Waits (at most 10 s) for a hold or the end; true on a hold, which it
    // clears.
    bool wait_hold()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, std::chrono::seconds(10),
                       [this] { return held_ || ended_ || aborted_ != 0; });
        bool held = held_;
        held_ = false;
        return held;
    }

    std::string body() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return body_;
    }
    size_t largest() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return largest_;
    }
    int holds() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return holds_;
    }
    bool ended() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return ended_;
    }
    int aborted() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return aborted_;
    }

private:
    bool hold_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::string body_;
    size_t largest_ = 0;
    int holds_ = 0;
    bool held_ = false;
    bool ended_ = false;
    int aborted_ = 0;
};

// A task with a head callback that records the status codes it is called
// for, then answers answer, having set sink (if any) when that is 0.
struct HeadFetch
{
    HeadFetch(const std::string& url, int redirect_max, int retry_max, RecordingSink *sink,
              int answer = 0)
    {
        ParsedURI uri;
        URIParser::parse(url, uri);
        future = promise.get_future();
        task = WFTaskFactory::create_http_task(
            uri, redirect_max, retry_max,
            [this](WFHttpTask *t) { promise.set_value(Fetch::record(t)); },
            [this, sink, answer](WFHttpTask *t) {
                heads.push_back(t->get_resp()->get_status_code());
                if (sink && answer == 0)
                    t->get_resp()->set_body_sink(sink);
                return answer;
            });
    }

    Outcome wait()
    {
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the task did not end";
            return Outcome();
        }
        return future.get();
    }

    WFHttpTask *task;
    std::vector<std::string> heads; // written on the task's loop, read after its end
    std::promise<Outcome> promise;
    std::future<Outcome> future;
};

} // namespace

TEST(HttpClientBodySink, HeadCallbackSeesOnlyTheResponseTheTaskEndsWith)
{
    TestPeer peer([](const Request& req, Connection& conn) {
        if (req.uri == "/moved")
            conn.send(TestPeer::response(302, "moved", "Location: /final\r\n"));
        else
            conn.send(TestPeer::response(200, "the final body"));
    });
    RecordingSink sink(false);
    HeadFetch fetch(peer.url("/moved"), 1, 0, &sink);
    fetch.task->start();
    Outcome o = fetch.wait();
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(fetch.heads, std::vector<std::string>{"200"});
    EXPECT_EQ(sink.body(), "the final body");
    EXPECT_TRUE(sink.ended());
    // Sunk, not kept.
    EXPECT_EQ(o.body, "");
}

// A held body is not read on: the peer's send of a body far beyond the
// socket buffers cannot finish while the sink holds, and each resume from
// the test's thread lets one more read's worth in.
TEST(HttpClientBodySink, HoldStopsTheReadUntilResumed)
{
    std::string big(16 << 20, 'b');
    for (size_t i = 0; i < big.size(); i += 4093)
        big[i] = char('a' + i % 26);
    std::atomic<bool> sent{false};
    TestPeer peer([&](const Request&, Connection& conn) {
        conn.send(TestPeer::response(200, big));
        sent = true;
    });
    RecordingSink sink(true);
    HeadFetch fetch(peer.url("/big"), 0, 0, &sink);
    fetch.task->start();

    ASSERT_TRUE(sink.wait_hold());
    size_t first = sink.body().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink.body().size(), first);
    EXPECT_FALSE(sent.load());

    // Bounded: each round takes at least one byte.
    for (size_t round = 0; round < big.size() && !sink.ended(); round++) {
        fetch.task->get_resp()->resume_body();
        if (!sink.wait_hold())
            break;
    }
    Outcome o = fetch.wait();
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_TRUE(sink.ended());
    EXPECT_TRUE(sink.body() == big) << sink.body().size() << " bytes";
    EXPECT_GT(sink.holds(), 100);
    EXPECT_LE(sink.largest(), size_t(64 << 10));
}

// Once the head has gone to the callback, a failure is final: no retry,
// however many retry_max allows, and the sink hears of it.
TEST(HttpClientBodySink, FailureAfterTheHeadIsNotRetried)
{
    struct Case
    {
        const char *name;
        int answer; // of the head callback
        int error;
        int aborted; // body_abort's error, 0: none
        // clang-format off
    } cases[] = {
        // name                  answer   task error   sink abort
        {"callback refuses",     EPERM,   EPERM,       0},
        {"body cut short",       0,       ECONNRESET,  ECONNRESET},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer([](const Request&, Connection& conn) {
            conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
            conn.close();
        });
        RecordingSink sink(false);
        HeadFetch fetch(peer.url("/"), 0, 2, &sink, c.answer);
        fetch.task->start();
        Outcome o = fetch.wait();
        EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(sink.aborted(), c.aborted);
        EXPECT_FALSE(sink.ended());
        EXPECT_EQ(peer.requests().size(), 1u);
    }
}

namespace
{

// A body of size bytes made on demand, handed out in pieces of at most
// step bytes; fails with error once it has given fail_at bytes.
class CountingSource : public HttpBodySource
{
public:
    CountingSource(size_t size, size_t step, size_t fail_at = SIZE_MAX, int error = 0) :
        size_(size),
        step_(step),
        fail_at_(fail_at),
        error_(error)
    {
    }

    ssize_t read_body(void *buf, size_t size) override
    {
        if (given_ >= fail_at_) {
            errno = error_;
            return -1;
        }
        size_t n = std::min({size, step_, size_ - given_});
        for (size_t i = 0; i < n; i++)
            static_cast<char *>(buf)[i] = byte(given_ + i);
        given_ += n;
        return ssize_t(n);
    }

    static char byte(size_t at) { return char('a' + at % 23); }

private:
    size_t size_, step_, fail_at_;
    int error_;
    size_t given_ = 0;
};

} // namespace

// The request's body from a source: chunked unless the request carries a
// Content-Length, the same bytes either way; a source that fails fails the
// task with its error, and nothing is sent again.
TEST(HttpClientBodySink, RequestBodyFromASource)
{
    const size_t size = 3 << 20;
    std::string body(size, 0);
    for (size_t i = 0; i < size; i++)
        body[i] = CountingSource::byte(i);
    struct Case
    {
        const char *name;
        bool length; // the request carries a Content-Length
        size_t step;
        size_t fail_at;
        int state;
        int error;
        // clang-format off
    } cases[] = {
        // name               length  step     fail at    state                 error
        {"chunked",           false,  70000,   SIZE_MAX,  WFT_STATE_SUCCESS,    0},
        {"content-length",    true,   4096,    SIZE_MAX,  WFT_STATE_SUCCESS,    0},
        {"source fails",      false,  65536,   1 << 20,   WFT_STATE_SYS_ERROR,  EIO},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPeer peer([](const Request& req, Connection& conn) {
            conn.send(TestPeer::response(200, std::to_string(req.body.size())));
        });
        CountingSource source(size, c.step, c.fail_at, EIO);
        ParsedURI uri;
        URIParser::parse(peer.url("/up"), uri);
        std::promise<Outcome> done;
        WFHttpTask *task = WFTaskFactory::create_http_task(
            uri, 2, 2, [&done](WFHttpTask *t) { done.set_value(Fetch::record(t)); }, nullptr,
            &source);
        task->get_req()->set_method("PUT");
        if (c.length)
            task->get_req()->add_header_pair("Content-Length", std::to_string(size));
        task->start();
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        Outcome o = future.get();
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.error, c.error);
        if (c.state != WFT_STATE_SUCCESS) {
            EXPECT_EQ(peer.connections(), 1);
            continue;
        }
        ASSERT_TRUE(peer.wait_requests(1, 5000));
        Request req = peer.requests().at(0);
        EXPECT_EQ(req.header("Transfer-Encoding"), c.length ? "" : "chunked");
        EXPECT_EQ(req.values("Content-Length").size(), c.length ? 1u : 0u);
        EXPECT_EQ(o.body, std::to_string(c.length ? size : req.body.size()));
        if (c.length) {
            EXPECT_TRUE(req.body == body);
        } else {
            // As received: de-chunked here.
            std::string data;
            size_t pos = 0;
            for (int i = 0; i < 100000; i++) {
                size_t eol = req.body.find("\r\n", pos);
                ASSERT_NE(eol, std::string::npos);
                size_t n = strtoul(req.body.c_str() + pos, nullptr, 16);
                pos = eol + 2;
                if (n == 0)
                    break;
                data.append(req.body, pos, n);
                pos += n + 2;
            }
            EXPECT_TRUE(data == body) << data.size() << " bytes";
        }
    }
}

namespace
{

// A body that a producer thread hands over one piece at a time, the next
// only once the task has taken the last: read_body says EAGAIN until then,
// and the producer wake()s the task. With fail set the producer fails the
// body (ECONNRESET) after its first pieces instead of ending it.
class ProducedSource : public HttpBodySource
{
public:
    ProducedSource(size_t pieces, size_t piece_size, bool fail) :
        pieces_(pieces),
        piece_size_(piece_size),
        fail_(fail),
        producer_([this] { produce(); })
    {
    }
    ~ProducedSource() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            cond_.notify_all();
        }
        producer_.join();
    }

    ssize_t read_body(void *buf, size_t size) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (error_) {
            errno = error_;
            return -1;
        }
        if (pending_.empty()) {
            if (ended_)
                return 0;
            waits_++;
            cond_.notify_all();
            errno = EAGAIN;
            return -1;
        }
        size_t n = std::min(size, pending_.size());
        memcpy(buf, pending_.data(), n);
        pending_.erase(0, n);
        cond_.notify_all();
        return ssize_t(n);
    }

    std::string produced() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return produced_;
    }
    int waits() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return waits_;
    }

private:
    void produce()
    {
        for (size_t i = 0; i <= pieces_; i++) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The task takes the last piece first, and waits again.
                cond_.wait_for(lock, std::chrono::seconds(10), [this, i] {
                    return stop_ || (pending_.empty() && waits_ > int(i));
                });
                if (stop_ || !pending_.empty())
                    return;
                if (i == pieces_)
                    ended_ = true;
                else if (fail_ && i == 2)
                    error_ = ECONNRESET;
                else {
                    pending_.assign(piece_size_, char('A' + i % 26));
                    produced_ += pending_;
                }
            }
            wake();
            if (error_)
                return;
        }
    }

    size_t pieces_, piece_size_;
    bool fail_;
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::string pending_, produced_;
    int waits_ = 0;
    bool ended_ = false;
    bool stop_ = false;
    int error_ = 0;
    std::thread producer_;
};

} // namespace

// A source whose body is not there yet says EAGAIN: the task waits for its
// wake() and reads on, the bytes in order; a failure after a wait fails the
// task with the source's error.
TEST(HttpClientBodySink, SourceThatWaitsForItsBody)
{
    for (bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "fails" : "ends");
        TestPeer peer([](const Request& req, Connection& conn) {
            conn.send(TestPeer::response(200, std::to_string(req.body.size())));
        });
        const size_t pieces = 40, piece_size = 20000;
        std::promise<Outcome> done;
        auto future = done.get_future();
        {
            ProducedSource source(pieces, piece_size, fail);
            ParsedURI uri;
            URIParser::parse(peer.url("/up"), uri);
            WFHttpTask *task = WFTaskFactory::create_http_task(
                uri, 0, 0, [&done](WFHttpTask *t) { done.set_value(Fetch::record(t)); }, nullptr,
                &source);
            task->get_req()->set_method("PUT");
            if (!fail)
                task->get_req()->add_header_pair("Content-Length",
                                                 std::to_string(pieces * piece_size));
            task->start();
            ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            Outcome o = future.get();
            if (fail) {
                EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
                EXPECT_EQ(o.error, ECONNRESET);
                continue;
            }
            EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
            EXPECT_GT(source.waits(), int(pieces));
            ASSERT_TRUE(peer.wait_requests(1, 5000));
            EXPECT_TRUE(peer.requests().at(0).body == source.produced());
            EXPECT_EQ(source.produced().size(), pieces * piece_size);
        }
    }
}
