#include "server/detail/ServerCore.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <set>

#include "kernel/detail/EventLoops.h"
#include "kernel/detail/Runtime.h"
#include "net/detail/LoopPoller.h"
#include "server/detail/MemoryConnection.h"
#include "server/detail/ServerConnection.h"
#include "server/detail/ServerListener.h"

namespace server_detail
{

// Started servers, for the process-exit hook.
static std::mutex registry_mutex;
// Allocated on the first start and never deleted, so a core destroyed late in process exit can
// still unregister.
static std::set<ServerCore *> *registry;

static void register_core(ServerCore *core)
{
    static std::once_flag hook_once;
    std::call_once(hook_once, [] {
        kernel_detail::EventLoops::instance().add_stop_hook([] { ServerCore::shutdown_all(); });
    });

    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!registry)
        registry = new std::set<ServerCore *>;
    registry->insert(core);
}

static void unregister_core(ServerCore *core)
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (registry)
        registry->erase(core);
}

void ServerCore::shutdown_all()
{
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (registry) {
        // registry_mutex stays locked throughout, so shutdown() must not register or unregister a
        // core: the mutex is not recursive.
        for (ServerCore *core : *registry)
            core->shutdown();
    }
}

ServerCore::ServerCore(WFServerBase *server) : server_(server)
{
}

ServerCore::~ServerCore()
{
    unregister_core(this);
    if (ssl_ctx_)
        SSL_CTX_free(ssl_ctx_);
}

void ServerCore::run_on(net_detail::LoopPoller& poller, const std::function<void()>& fn)
{
    if (net_detail::LoopPoller::current() == &poller) {
        fn();
        return;
    }

    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    poller.post([&] {
        fn();
        std::lock_guard<std::mutex> lock(m);
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
}

int ServerCore::start(int fd, SSL_CTX *ssl_ctx)
{
    bool busy;
    {
        // Still serving, or not yet finished with the last run.
        std::lock_guard<std::mutex> lock(mutex_);
        busy = listening_ || live_ > 0;
    }
    if (busy) {
        ::close(fd);
        if (ssl_ctx)
            SSL_CTX_free(ssl_ctx);
        errno = EBUSY;
        return -1;
    }

    // Whatever the last run's stop left set is the owner's to clear now:
    // nothing of that run is left.
    server_->on_start();

    listen_addrlen_ = sizeof listen_addr_;
    if (getsockname(fd, (struct sockaddr *)&listen_addr_, &listen_addrlen_) < 0)
        listen_addrlen_ = 0;

    if (ssl_ctx_)
        SSL_CTX_free(ssl_ctx_);
    ssl_ctx_ = ssl_ctx;

    nloops_ = net_detail::LoopPoller::count();
    slots_.reset(new LoopSlot[nloops_]);
    stopping_.store(false, std::memory_order_release);
    register_core(this);

    static std::atomic<size_t> next_listener_loop{0};
    listener_loop_ = &net_detail::LoopPoller::of(next_listener_loop.fetch_add(1) % nloops_);
    next_loop_ = listener_loop_->index();

    int ret = 0;
    int error = 0;
    run_on(*listener_loop_, [&] {
        listener_ = new ServerListener(this, listener_loop_, fd);
        if (listener_->open() < 0) {
            error = errno;
            ret = -1;
            delete listener_; // closes fd
            listener_ = nullptr;
        }
    });

    if (ret < 0) {
        unregister_core(this);
        errno = error;
        return -1;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    listening_ = true;
    return 0;
}

bool ServerCore::listening() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return listening_;
}

bool ServerCore::running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return listening_ || live_ > 0 || exchanges_ > 0;
}

int ServerCore::get_listen_addr(struct sockaddr *addr, socklen_t *addrlen) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listening_ || listen_addrlen_ == 0) {
        errno = ENOTCONN;
        return -1;
    }
    if (*addrlen < listen_addrlen_) {
        errno = ENOBUFS;
        return -1;
    }
    memcpy(addr, &listen_addr_, listen_addrlen_);
    *addrlen = listen_addrlen_;
    return 0;
}

void ServerCore::shutdown()
{
    // On an engine thread nothing below waits: that thread may be running
    // a request of this server, or be the loop another step needs.
    bool on_engine = kernel_detail::Runtime::on_engine_thread();

    // One caller claims the run's end; the hold keeps wait_finish() (and a
    // new start()) waiting until the work below has been handed on.
    bool was_listening;
    std::set<std::shared_ptr<MemoryExchangeState>> streams;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        was_listening = listening_;
        if (was_listening) {
            listening_ = false;
            stopping_.store(true, std::memory_order_release);
            live_++;
        }
        // In-memory streams end as the socket's do below; a stream that
        // starts from here on sees stopping() and ends itself.
        streams.swap(memory_streams_);
    }
    for (const auto& state : streams)
        MemoryConnection::disconnect(state);

    if (!was_listening)
        return;

    // The listening socket closes at once, so the port is free when this
    // returns; from an engine thread, as soon as its loop gets to it (by
    // the time wait_finish() returns).
    auto close_listener = [this] {
        if (listener_) {
            listener_->close();
            ServerListener *listener = listener_;
            listener_ = nullptr;
            // After handlers already queued for it.
            listener_loop_->post([listener] { delete listener; });
        }
    };
    if (on_engine && net_detail::LoopPoller::current() != listener_loop_) {
        hold();
        listener_loop_->post([this, close_listener] {
            close_listener();
            release();
        });
    } else
        run_on(*listener_loop_, close_listener);

    // Idle connections and those still receiving close on their own
    // loops: no request is lost, as none of theirs has been handed on.
    // Busy ones close after their reply (they see stopping()), and none
    // starts a request from here on. Streams have no reply to wait for:
    // their waits end, and so do their series.
    for (size_t i = 0; i < nloops_; i++) {
        hold();
        net_detail::LoopPoller::of(i).post([this, i] {
            close_listed(i);
            release();
        });
    }
    release();
}

void ServerCore::wait_finish()
{
    // An engine thread would wait for work that needs it (its own request,
    // at least): it returns, and the run ends without it.
    if (kernel_detail::Runtime::on_engine_thread())
        return;
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !listening_ && live_ == 0 && exchanges_ == 0; });
    lock.unlock();
    unregister_core(this);
}

void ServerCore::hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    live_++;
}

void ServerCore::release()
{
    // The last thing a releaser does with this object: a waiter may free it
    // as soon as the lock is dropped.
    std::lock_guard<std::mutex> lock(mutex_);
    if (--live_ == 0)
        cv_.notify_all();
}

void ServerCore::hold_exchange()
{
    std::lock_guard<std::mutex> lock(mutex_);
    exchanges_++;
}

void ServerCore::release_exchange()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (--exchanges_ == 0)
        cv_.notify_all();
}

void ServerCore::accepted(int fd, const struct sockaddr *addr, socklen_t addrlen)
{
    if (stopping()) {
        ::close(fd);
        return;
    }

    size_t loop = next_loop_++ % nloops_;
    bool evict = false;
    if (open_.load(std::memory_order_relaxed) >= params().max_connections) {
        // Full: make room by closing the oldest connection that holds no
        // request (the oldest head of the loops' idle lists: a keep-alive
        // one, a silent one, a TLS handshake, a request head still coming),
        // or refuse. Silent sockets cannot lock new clients out so.
        int64_t oldest = INT64_MAX;
        for (size_t j = 0; j < nloops_; j++) {
            int64_t since = slots_[j].head_since.load(std::memory_order_relaxed);
            if (since < oldest) {
                oldest = since;
                loop = j;
            }
        }
        if (oldest == INT64_MAX) {
            ::close(fd);
            return;
        }
        evict = true;
    }

    open_.fetch_add(1, std::memory_order_relaxed);
    net_detail::LoopPoller *target = &net_detail::LoopPoller::of(loop);
    if (target == listener_loop_ && !evict) {
        ServerConnection::adopt(this, target, fd, addr, addrlen);
        return;
    }

    struct sockaddr_storage peer;
    memcpy(&peer, addr, addrlen);
    hold();
    target->post([this, target, fd, peer, addrlen, evict] {
        if ((evict && !evict_idle(target->index())) || stopping()) {
            ::close(fd);
            open_.fetch_sub(1, std::memory_order_relaxed);
        } else
            ServerConnection::adopt(this, target, fd, (const struct sockaddr *)&peer, addrlen);
        release();
    });
}

void ServerCore::list_idle(size_t loop, ServerConnection *conn)
{
    LoopSlot& slot = slots_[loop];
    // Appending with the current time keeps the list ordered by idle_since, so only an entry into
    // an empty list changes head_since.
    conn->idle_since = conn->poller()->now_ns();
    if (slot.idle.empty())
        slot.head_since.store(conn->idle_since, std::memory_order_relaxed);
    slot.idle.push_back(conn);
}

void ServerCore::list_receiving(size_t loop, ServerConnection *conn)
{
    slots_[loop].receiving.push_back(conn);
}

void ServerCore::list_streaming(size_t loop, ServerConnection *conn)
{
    slots_[loop].streaming.push_back(conn);
}

void ServerCore::unlist(size_t loop, ServerConnection *conn)
{
    if (!conn->listed())
        return;
    LoopSlot& slot = slots_[loop];
    bool head = slot.idle.is_front(conn);
    net_detail::IntrusiveList<ServerConnection>::remove(conn);
    if (head) {
        ServerConnection *next = slot.idle.front();
        slot.head_since.store(next ? next->idle_since : INT64_MAX, std::memory_order_relaxed);
    }
}

void ServerCore::list_memory_stream(const std::shared_ptr<MemoryExchangeState>& state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    memory_streams_.insert(state);
}

void ServerCore::unlist_memory_stream(const std::shared_ptr<MemoryExchangeState>& state)
{
    std::lock_guard<std::mutex> lock(mutex_);
    memory_streams_.erase(state);
}

void ServerCore::close_listed(size_t loop)
{
    LoopSlot& slot = slots_[loop];
    // close_now() unlists each.
    while (ServerConnection *conn = slot.idle.front())
        conn->close_now();
    while (ServerConnection *conn = slot.receiving.front())
        conn->close_now();
    // end_stream() unlists each.
    while (ServerConnection *conn = slot.streaming.front())
        conn->end_stream();
}

bool ServerCore::evict_idle(size_t loop)
{
    ServerConnection *conn = slots_[loop].idle.front();
    if (!conn)
        return false;
    conn->close_now();
    return true;
}

} // namespace server_detail
