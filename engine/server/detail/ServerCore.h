#pragma once

#include <openssl/ssl.h>
#include <stddef.h>
#include <sys/socket.h>

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "net/detail/IntrusiveList.h"
#include "workflow/Communicator.h"
#include "workflow/WFServer.h"

namespace net_detail
{
class LoopPoller;
}

namespace server_detail
{

class ServerConnection;
struct MemoryExchangeState;
class ServerListener;

// The running state of one WFServerBase: its listening socket, its
// connections spread over the event loops, the counts stop() waits for.
//
// Threads: start(), shutdown(), wait_finish() run on the owner's thread;
// accepted() on the listener's loop; the connection lists of each loop on
// that loop; the counters anywhere.
class ServerCore
{
public:
    explicit ServerCore(WFServerBase *server);
    ~ServerCore();

    // Serves the listening socket fd (ownership taken, also on failure).
    // ssl_ctx (owned from here) is null for plain TCP.
    int start(int fd, SSL_CTX *ssl_ctx);
    void shutdown();
    void wait_finish();
    int get_listen_addr(struct sockaddr *addr, socklen_t *addrlen) const;
    bool listening() const;
    // Listening, or work of the last run (or an exchange) not yet ended.
    bool running() const;

    size_t conn_count() const { return open_.load(std::memory_order_relaxed); }
    const struct WFServerParams& params() const { return server_->params; }
    CommService *service() { return server_; }
    SSL_CTX *ssl_ctx() const { return ssl_ctx_; }
    bool stopping() const { return stopping_.load(std::memory_order_acquire); }

    // A new connection from the listener (its loop thread).
    void accepted(int fd, const struct sockaddr *addr, socklen_t addrlen);
    // A connection closed its socket (its loop thread).
    void connection_closed() { open_.fetch_sub(1, std::memory_order_relaxed); }

    // The connections of loop i that shutdown() closes at once (loop i
    // only). Idle: those that hold no request, in the order they came
    // (accepted, or their last reply done); max_connections evicts the
    // oldest of all loops. They are the keep-alive ones, the lingering
    // ones, TLS handshakes and requests whose head has not all come.
    // Receiving: requests whose head has come and whose body has not (never
    // evicted). A connection is in one list at most.
    void list_idle(size_t loop, ServerConnection *conn);
    void list_receiving(size_t loop, ServerConnection *conn);
    // Streams (ServerConnection::stream) of loop i, which shutdown() ends
    // rather than closes: their series end and close them.
    void list_streaming(size_t loop, ServerConnection *conn);
    // Takes conn out of whichever list holds it.
    void unlist(size_t loop, ServerConnection *conn);

    // In-memory exchanges (MemoryConnection) whose session streams:
    // shutdown() ends their streams as it ends a socket's, also on a server
    // that never listened. Any thread.
    void list_memory_stream(const std::shared_ptr<MemoryExchangeState>& state);
    void unlist_memory_stream(const std::shared_ptr<MemoryExchangeState>& state);

    // Work that refers to this core (a connection object, a handler posted
    // to a loop) holds it; wait_finish() waits until nothing does.
    void hold();
    void release();
    // The same for an in-memory exchange (MemoryConnection), which does not
    // keep start() from serving again.
    void hold_exchange();
    void release_exchange();

    // Shuts every started server down (process exit).
    static void shutdown_all();

private:
    // One cache line each: every loop updates its own slot per request.
    struct alignas(64) LoopSlot
    {
        net_detail::IntrusiveList<ServerConnection> idle;
        net_detail::IntrusiveList<ServerConnection> receiving;
        net_detail::IntrusiveList<ServerConnection> streaming;
        // When the idle list's head joined it (ns, CLOCK_MONOTONIC); INT64_MAX when
        // the list is empty. Lets the listener pick the globally oldest.
        std::atomic<int64_t> head_since{INT64_MAX};
    };

    void close_listed(size_t loop);
    bool evict_idle(size_t loop);
    // Runs fn on the loop's thread and waits for it (inline on that loop).
    static void run_on(net_detail::LoopPoller& poller, const std::function<void()>& fn);

    WFServerBase *server_;
    SSL_CTX *ssl_ctx_ = nullptr;
    ServerListener *listener_ = nullptr; // on its loop
    net_detail::LoopPoller *listener_loop_ = nullptr;
    std::unique_ptr<LoopSlot[]> slots_;
    size_t nloops_ = 0;
    size_t next_loop_ = 0; // listener's loop only

    struct sockaddr_storage listen_addr_;
    socklen_t listen_addrlen_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    long live_ = 0;
    long exchanges_ = 0;
    bool listening_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> open_{0};
    std::set<std::shared_ptr<MemoryExchangeState>> memory_streams_; // under mutex_
};

} // namespace server_detail
