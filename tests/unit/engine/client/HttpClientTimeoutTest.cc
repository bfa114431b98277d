#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "EngineSettings.h"
#include "TestPeer.h"
#include "workflow/WFGlobal.h"

// The client reads the endpoint timeouts when its first task runs, so this
// program lowers them before any test.
namespace
{

// In milliseconds. The tests derive their pauses and bounds from it, and twice this value must
// stay well below their five-second upper limit.
constexpr int ShortTimeout = 300;

const morvel_test::EngineSettings settings([](WFGlobalSettings *s) {
    s->endpoint_params.connect_timeout = ShortTimeout;
    s->endpoint_params.response_timeout = ShortTimeout;
    s->endpoint_params.ssl_connect_timeout = ShortTimeout;
});

using Request = TestPeer::Request;
using Connection = TestPeer::Connection;

// A non-blocking connect to 127.0.0.1:port; the socket, or -1.
int start_connect(unsigned short port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket is non-blocking, so this may return before the connection is made;
    // connects_within reads the outcome later.
    connect(fd, (struct sockaddr *)&addr, sizeof addr);
    return fd;
}

// A failed connect also wakes poll, so SO_ERROR must be zero as well before the socket counts as
// connected. When ms runs out, poll returns 0 and the result is false.
bool connects_within(int fd, int ms)
{
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    return poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
           err == 0;
}

} // namespace

TEST(HttpClientTimeout, UnansweredConnectTimesOut)
{
    // A listener that never accepts, its backlog filled by one connection:
    // the kernel drops further SYNs, so a connect hangs.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still zero here, so the kernel picks a free one, which getsockname reads back
    // below.
    ASSERT_EQ(bind(listener, (struct sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, (struct sockaddr *)&addr, &len), 0);
    unsigned short port = ntohs(addr.sin_port);
    int filler = start_connect(port);
    // The filler must be fully connected before the probe starts, or the probe could take the
    // place in the queue.
    ASSERT_TRUE(connects_within(filler, 2000));
    int probe = start_connect(port);
    bool held = !connects_within(probe, 200);
    close(probe);
    if (!held) {
        close(filler);
        close(listener);
        GTEST_SKIP() << "this kernel completes connects beyond a full backlog";
    }

    auto start = std::chrono::steady_clock::now();
    Outcome o = Fetch("http://127.0.0.1:" + std::to_string(port) + "/").run();
    auto elapsed = std::chrono::steady_clock::now() - start;
    close(filler);
    // The listener stays open until the fetch has ended; without it the port would refuse the
    // connect at once instead of leaving it hanging.
    close(listener);
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, ETIMEDOUT);
    EXPECT_EQ(o.timeout_reason, TOR_CONNECT_TIMEOUT);
    EXPECT_GE(elapsed, std::chrono::milliseconds(ShortTimeout));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(HttpClientTimeout, SilentUpstreamTimesOutPerRead)
{
    struct Case
    {
        const char *name;
        const char *sent; // what the peer sends before going silent
        bool header;      // whether a complete header arrived
        // clang-format off
    } cases[] = {
        // name            bytes sent                                      header
        {"nothing",        "",                                             false},
        {"half header",    "HTTP/1.1 200 OK\r\nContent-",                   false},
        {"half body",      "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string sent = c.sent;
        // The handler returns without closing the connection, and the client must see silence: a
        // close would end its read before the timeout.
        TestPeer peer([sent](const Request&, Connection& conn) {
            if (!sent.empty())
                conn.send(sent);
        });
        auto start = std::chrono::steady_clock::now();
        Outcome o = Fetch(peer.url("/"), 0, 1).run();
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
        EXPECT_EQ(o.error, ETIMEDOUT);
        EXPECT_EQ(o.timeout_reason, TOR_TRANSMIT_TIMEOUT);
        // A complete header is enough for this, even though the task fails: the last case delivers
        // 2 of its 9 body bytes.
        EXPECT_EQ(o.has_body, c.header);
        // One retry: two attempts, each given up after the timeout.
        EXPECT_EQ(peer.connections(), 2);
        // The retry gets a full timeout of its own, so the total is at least 2 * 300 = 600 ms.
        EXPECT_GE(elapsed, std::chrono::milliseconds(2 * ShortTimeout));
        EXPECT_LT(elapsed, std::chrono::seconds(5));
    }
}

TEST(HttpClientTimeout, TrickleWithinTimeoutSucceeds)
{
    // Each byte comes well within the per-read limit, the whole response
    // takes longer than it: only single reads are bounded.
    TestPeer peer([](const Request&, Connection& conn) {
        std::string resp = TestPeer::response(200, "abcd");
        // Everything before the four bytes of "abcd" goes out in one send.
        size_t head = resp.size() - 4;
        conn.send(resp.substr(0, head));
        for (size_t i = head; i < resp.size(); i++) {
            // 300 / 3 * 1000 is 100,000 microseconds, so four pauses add up to about 400 ms, past
            // the 300 ms limit, while each gap stays at a third of it.
            usleep(ShortTimeout / 3 * 1000);
            conn.send(resp.substr(i, 1));
        }
    });
    Outcome o = Fetch(peer.url("/")).run();
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(o.body, "abcd");
}

TEST(HttpClientTimeout, SilentTlsPeerTimesOutInHandshake)
{
    // Accepts TCP but never speaks TLS.
    TestPeer peer([](const Request&, Connection&) {});
    std::string url = "https://127.0.0.1:" + std::to_string(peer.port()) + "/";
    auto start = std::chrono::steady_clock::now();
    Outcome o = Fetch(url).run();
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, ETIMEDOUT);
    // A stalled handshake is reported with the same reason as an unanswered TCP connect, although
    // its limit is a separate setting.
    EXPECT_EQ(o.timeout_reason, TOR_CONNECT_TIMEOUT);
    EXPECT_GE(elapsed, std::chrono::milliseconds(ShortTimeout));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}
