#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "client/detail/ClientConnection.h"
#include "workflow/WFTask.h"

// One connection on an io_context of its own (no engine loop) against a raw
// loopback peer: how an idle watch ends, and that the context runs out of
// work whenever no operation is pending, though the socket stays open.
namespace
{

using client_detail::ClientConnection;

// A loopback listener on a free port; accept() waits 5 s at most.
class Listener
{
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ >= 0 && bind(fd_, (struct sockaddr *)&addr, sizeof addr) == 0 &&
            listen(fd_, 8) == 0 && getsockname(fd_, (struct sockaddr *)&addr, &len) == 0)
            port_ = ntohs(addr.sin_port);
    }
    ~Listener()
    {
        if (fd_ >= 0)
            close(fd_);
    }

    unsigned short port() const { return port_; }

    int accept_one()
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1)
            return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

struct Result
{
    int state = -99; // -99: the handler never ran
    int error = 0;
};

// Connects conn to the listener; the peer's socket, or -1.
int connect_to(Listener& listener, boost::asio::io_context& ioc,
               const std::shared_ptr<ClientConnection>& conn)
{
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), listener.port());
    Result r;
    conn->connect({ep}, 5000, [&](int state, int error) { r = {state, error}; });
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_EQ(r.state, WFT_STATE_SUCCESS) << r.error;
    // Nothing pending: the context ran out of work, not out of time.
    EXPECT_TRUE(ioc.stopped());
    ioc.restart();
    return listener.accept_one();
}

} // namespace

TEST(ClientConnection, IdleWatchEndsWhenThePeerActsOrTheTimeIsUp)
{
    enum Peer
    {
        Closes,
        SendsUnasked,
        SentBeforeTheWatch,
        StaysQuiet
    };
    struct Case
    {
        const char *name;
        Peer peer;
        int idle_ms;
        int error;
    };
    const Case cases[] = {
        {"peer closes", Closes, 10000, ECONNRESET},
        {"peer sends bytes nobody asked for", SendsUnasked, 10000, ECONNRESET},
        {"bytes arrived before the watch began", SentBeforeTheWatch, 10000, ECONNRESET},
        {"idle time over", StaysQuiet, 100, ETIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener;
        ASSERT_NE(listener.port(), 0);
        boost::asio::io_context ioc;
        auto conn = std::make_shared<ClientConnection>(ioc);
        int peer = connect_to(listener, ioc, conn);
        ASSERT_GE(peer, 0);

        if (c.peer == SentBeforeTheWatch) {
            // The edge arrives while another connection's wait keeps the
            // context polling and this one waits for nothing.
            auto other = std::make_shared<ClientConnection>(ioc);
            int other_peer = connect_to(listener, ioc, other);
            ASSERT_GE(other_peer, 0);
            other->watch(10000, [](int, int) {});
            ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
            ioc.run_for(std::chrono::milliseconds(100));
            other->cancel();
            ioc.restart();
            close(other_peer);
        }
        Result r;
        conn->watch(c.idle_ms, [&](int state, int error) { r = {state, error}; });
        if (c.peer == Closes) {
            close(peer);
        } else if (c.peer == SendsUnasked) {
            ASSERT_EQ(send(peer, "x", 1, MSG_NOSIGNAL), 1);
        }
        ioc.run_for(std::chrono::seconds(10));
        EXPECT_TRUE(ioc.stopped());
        EXPECT_EQ(r.state, WFT_STATE_SYS_ERROR);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(conn->eof(), c.error == ECONNRESET);
        if (c.peer != Closes)
            close(peer);
    }
}

TEST(ClientConnection, CancelledWatchLeavesTheConnectionUsable)
{
    Listener listener;
    ASSERT_NE(listener.port(), 0);
    boost::asio::io_context ioc;
    auto conn = std::make_shared<ClientConnection>(ioc);
    int peer = connect_to(listener, ioc, conn);
    ASSERT_GE(peer, 0);

    bool called = false;
    conn->watch(10000, [&](int, int) { called = true; });
    conn->cancel();
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(ioc.stopped());
    EXPECT_FALSE(called);

    // A second watch still sees the peer's close.
    ioc.restart();
    Result r;
    conn->watch(10000, [&](int state, int error) { r = {state, error}; });
    close(peer);
    ioc.run_for(std::chrono::seconds(10));
    EXPECT_EQ(r.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(r.error, ECONNRESET);
}
