#include "workflow/WFHttpServer.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ServerTestUtil.h"
#include "TempCert.h"
#include "workflow/WFTaskFactory.h"

// Clients that send slowly: a request that takes its time to come in must
// neither hold a connection forever nor keep stop() waiting.

using namespace server_test;

namespace
{

std::atomic<int> slow_started{0};

// "/slow" answers "slow done" after a 300 ms timer in its series; any
// other request answers its body, or its URI when it has none.
void handler(WFHttpTask *task)
{
    protocol::HttpRequest *req = task->get_req();
    protocol::HttpResponse *resp = task->get_resp();
    std::string uri = req->get_request_uri();
    if (uri == "/slow") {
        slow_started++;
        series_of(task)->push_back(
            WFTaskFactory::create_timer_task(0, 300 * 1000 * 1000, [resp](WFTimerTask *) {
                resp->append_output_body("slow done");
            }));
        return;
    }
    const void *body;
    size_t size;
    if (req->get_parsed_body(&body, &size) && size > 0)
        resp->append_output_body(std::string((const char *)body, size));
    else
        resp->append_output_body(uri);
}

// A client on its own thread that sends `first` and then one byte of
// `drip` every interval_ms, until the server closes the connection, the
// drip runs out or 10 s have passed. It reads whatever the server sends.
class Dribbler
{
public:
    Dribbler(unsigned short port, std::string first, std::string drip, int interval_ms) :
        fd_(connect_to(port)),
        first_(std::move(first)),
        drip_(std::move(drip)),
        interval_ms_(interval_ms)
    {
        thread_ = std::thread([this] { run(); });
    }

    ~Dribbler()
    {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }

    // Whether the server closed the connection within timeout_ms.
    bool wait_closed(int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this] { return closed_; });
    }

    // Whether `first` and at least n bytes of the drip have gone out.
    bool wait_sent(size_t n, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                            [this, n] { return first_sent_ && dripped_ >= n; });
    }

    bool first_sent()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return first_sent_;
    }

    std::string received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    void run()
    {
        if (fd_ < 0 || !send_all(fd_, first_)) {
            set_closed();
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            first_sent_ = true;
        }
        cv_.notify_all();

        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        size_t next = 0;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            if (poll(&pfd, 1, interval_ms_) > 0) {
                char buf[4096];
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n <= 0) {
                    set_closed();
                    return;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                received_.append(buf, n);
                continue;
            }
            if (next < drip_.size()) {
                if (send(fd_, &drip_[next], 1, MSG_NOSIGNAL) != 1) {
                    set_closed();
                    return;
                }
                next++;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    dripped_ = next;
                }
                cv_.notify_all();
            }
        }
    }

    void set_closed()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    int fd_;
    std::string first_;
    std::string drip_;
    int interval_ms_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool first_sent_ = false;
    size_t dripped_ = 0;
    bool closed_ = false;
    std::string received_;
};

// A header that takes the dribbler a long time: 200 bytes of padding.
const std::string HEAD_START = "GET /dribble HTTP/1.1\r\nHost: x\r\nX-Pad: ";
const std::string HEAD_DRIP = std::string(200, 'a') + "\r\n\r\n";

// Runs server.stop() on a thread of its own; wait() tells whether it
// returned within timeout_ms.
class Stopper
{
public:
    explicit Stopper(WFServerBase& server) :
        done_(std::async(std::launch::async, [&server] { server.stop(); }))
    {
    }

    bool wait(int timeout_ms)
    {
        return done_.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
    }

private:
    std::future<void> done_;
};

// GET uri over TLS with the ClientHello sent in pieces pause_ms apart
// (three bytes of the record header, then the rest of it and a little,
// then the rest of the record); the rest of the handshake as it comes.
// Returns what came back, decrypted, up to the URI echoed or a failure.
std::string tls_get_hello_in_pieces(unsigned short port, const std::string& uri, int pause_ms)
{
    std::string got;
    int fd = connect_to(port);
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);

    // What TLS wrote, to the socket; the ClientHello in its pieces.
    bool first = true;
    auto flush = [&] {
        char *data;
        long len = BIO_get_mem_data(out, &data);
        std::string bytes(data, len > 0 ? (size_t)len : 0);
        (void)BIO_reset(out);
        std::vector<size_t> cuts = {bytes.size()};
        if (first && bytes.size() > 8)
            cuts = {3, 8, bytes.size()};
        first = false;
        size_t from = 0;
        for (size_t cut : cuts) {
            if (from > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            if (!send_all(fd, bytes.substr(from, cut - from)))
                return false;
            from = cut;
        }
        return true;
    };
    // Socket to TLS, one read (the socket's receive timeout bounds it).
    auto fill = [&] {
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 && BIO_write(in, buf, (int)n) == (int)n;
    };

    bool ok = fd >= 0;
    while (ok && SSL_do_handshake(ssl) != 1)
        ok = SSL_get_error(ssl, -1) == SSL_ERROR_WANT_READ && flush() && fill();
    std::string request = "GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ok = ok && flush() && SSL_write(ssl, request.data(), (int)request.size()) > 0 && flush();
    while (ok && got.find("\r\n\r\n" + uri) == std::string::npos) {
        char buf[4096];
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n > 0)
            got.append(buf, n);
        else
            ok = SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ && flush() && fill();
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0)
        close(fd);
    return got;
}

} // namespace

TEST(SlowClient, StopClosesRequestsOnTheirWayInAndAnswersReceivedOnes)
{
    WFHttpServer server(handler);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    unsigned short port = port_of(server);
    slow_started = 0;

    // One client still sending its header, one its body.
    Dribbler head(port, HEAD_START, HEAD_DRIP, 50);
    Dribbler body(port, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
                  std::string(100, 'b'), 50);
    // And one whose request is being processed.
    int busy = connect_to(port);
    ASSERT_GE(busy, 0);
    ASSERT_TRUE(send_all(busy, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(wait_until([] { return slow_started.load() == 1; }, 5000));
    ASSERT_TRUE(head.wait_sent(3, 5000));
    ASSERT_TRUE(body.wait_sent(3, 5000));

    Stopper stopper(server);
    EXPECT_TRUE(stopper.wait(5000)) << "stop() waited for a slow client";
    EXPECT_TRUE(head.wait_closed(5000));
    EXPECT_TRUE(body.wait_closed(5000));
    EXPECT_EQ(head.received(), "");
    EXPECT_EQ(body.received(), "");

    // The request already received got its whole reply.
    std::string reply = read_response(busy, nullptr, 5000);
    EXPECT_EQ(body_of(reply), "slow done") << reply;
    EXPECT_TRUE(closes_within(busy, 5000));
    close(busy);
    EXPECT_TRUE(stopper.wait(10000));
}

TEST(SlowClient, StopClosesTlsHandshakesInProgress)
{
    TempCert files;
    ASSERT_TRUE(files.ok);
    WFHttpServer server(handler); // TLS accept timeout 10 s
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0, files.cert.c_str(), files.key.c_str()), 0);
    unsigned short port = port_of(server);

    // Half a ClientHello: the record header promises more than comes.
    const char partial_hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    std::vector<int> fds;
    for (int i = 0; i < 3; i++) {
        int fd = connect_to(port);
        ASSERT_GE(fd, 0);
        if (i > 0) {
            ASSERT_TRUE(send_all(fd, std::string(partial_hello, sizeof partial_hello)));
        }
        fds.push_back(fd);
    }
    ASSERT_TRUE(wait_until([&] { return server.get_conn_count() == fds.size(); }, 5000));

    Stopper stopper(server);
    EXPECT_TRUE(stopper.wait(5000)) << "stop() waited for a TLS handshake";
    for (int fd : fds) {
        EXPECT_TRUE(closes_within(fd, 5000));
        close(fd);
    }
    EXPECT_TRUE(stopper.wait(10000));
}

TEST(SlowClient, TlsHandshakeGoesOnWhenTheClientHelloComesInPieces)
{
    TempCert files;
    ASSERT_TRUE(files.ok);
    WFHttpServer server(handler);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0, files.cert.c_str(), files.key.c_str()), 0);
    for (int pause_ms : {0, 50}) {
        SCOPED_TRACE(pause_ms);
        std::string uri = "/pieces" + std::to_string(pause_ms);
        EXPECT_NE(tls_get_hello_in_pieces(port_of(server), uri, pause_ms).find("\r\n\r\n" + uri),
                  std::string::npos);
    }
    server.stop();
}

TEST(SlowClient, HeaderDeadlineClosesDribblersWhileOthersAreServed)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.header_timeout = 300;
    WFHttpServer server(&params, handler);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);
    unsigned short port = port_of(server);

    // Each byte comes well within the read timeout (10 s); the whole
    // header would take more than ten seconds.
    std::vector<std::unique_ptr<Dribbler>> dribblers;
    for (int i = 0; i < 4; i++)
        dribblers.emplace_back(new Dribbler(port, HEAD_START, HEAD_DRIP, 50));
    ASSERT_TRUE(dribblers[0]->wait_sent(2, 5000));

    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, "GET /fresh HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(body_of(read_response(fd, nullptr, 5000)), "/fresh");
    close(fd);

    for (auto& d : dribblers) {
        EXPECT_TRUE(d->wait_closed(5000));
        EXPECT_TRUE(d->first_sent());
        EXPECT_EQ(d->received(), ""); // no reply, not even a 408
    }
    server.stop();
}

TEST(SlowClient, HeaderDeadlineSparesASlowBody)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.header_timeout = 300;
    WFHttpServer server(&params, handler);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);

    // The head whole in the first read, or completed by a later one; then
    // a body that takes about a second.
    for (int split : {0, 1}) {
        SCOPED_TRACE(split);
        int fd = connect_to(port_of(server));
        ASSERT_GE(fd, 0);
        std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n";
        if (split) {
            ASSERT_TRUE(send_all(fd, head.substr(0, 20)));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(send_all(fd, head.substr(20)));
        } else {
            ASSERT_TRUE(send_all(fd, head));
        }
        for (int i = 0; i < 10; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(send_all(fd, std::string(1, (char)('0' + i))));
        }
        EXPECT_EQ(body_of(read_response(fd, nullptr, 5000)), "0123456789");
        close(fd);
    }
    server.stop();
}

TEST(SlowClient, ReceiveTimeoutBehindTheHeaderDeadlineCountsFromTheFirstByte)
{
    struct WFServerParams params = SERVER_PARAMS_DEFAULT;
    params.header_timeout = 300;
    params.receive_timeout = 3000;
    WFHttpServer server(&params, handler);
    ASSERT_EQ(server.start(AF_INET, "127.0.0.1", 0), 0);

    // The head comes in two reads, in time; then the body, one byte every
    // 100 ms: 10 bytes are served, 100 would take longer than the receive
    // timeout and are cut off by it, without a reply.
    for (int body_size : {10, 100}) {
        SCOPED_TRACE(body_size);
        int fd = connect_to(port_of(server));
        ASSERT_GE(fd, 0);
        std::string head =
            "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body_size) +
            "\r\n\r\n";
        ASSERT_TRUE(send_all(fd, head.substr(0, 20)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(send_all(fd, head.substr(20)));

        bool closed = false;
        std::string got;
        for (int i = 0; i < body_size && !closed; i++) {
            got += read_until_close(fd, 100, &closed);
            if (!closed && send(fd, "b", 1, MSG_NOSIGNAL) != 1)
                closed = true;
        }
        if (body_size == 10) {
            EXPECT_FALSE(closed);
            EXPECT_EQ(body_of(got + read_response(fd, nullptr, 5000)), std::string(10, 'b'));
        } else {
            if (!closed)
                got += read_until_close(fd, 5000, &closed);
            EXPECT_TRUE(closed);
            EXPECT_EQ(got, "");
        }
        close(fd);
    }
    server.stop();
}
