#pragma once

#include <stdint.h>

#include <boost/asio/steady_timer.hpp>

#include "net/detail/LoopPoller.h"

namespace server_detail
{

class ServerCore;

// A server's listening socket, watched (level-triggered) by one event loop,
// which accepts and hands each connection to the core. Out of descriptors
// (EMFILE and the like), it stops watching for a moment rather than spin.
// Loop thread only, from open() to close().
class ServerListener final : public net_detail::PollHandler
{
public:
    ServerListener(ServerCore *core, net_detail::LoopPoller *poller, int fd);
    ~ServerListener();

    int open();
    // Unregisters and closes the socket.
    void close();

    void on_poll(uint32_t events) override;

private:
    void pause();

    static constexpr int ACCEPTS_PER_EVENT = 64;
    static constexpr int PAUSE_MS = 100;

    ServerCore *core_;
    net_detail::LoopPoller *poller_;
    int fd_;
    boost::asio::steady_timer pause_timer_;
    bool paused_ = false;
};

} // namespace server_detail
