#include "net/detail/LoopPoller.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <mutex>

#include <openssl/ssl.h>

#include "kernel/detail/EventLoops.h"
#include "workflow/Communicator.h"

namespace net_detail
{

static std::vector<LoopPoller *> *all_pollers()
{
    static std::vector<LoopPoller *> *pollers = [] {
        // OpenSSL first: its exit-time cleanup then runs after the engine's
        // threads (which may hold OpenSSL per-thread state) have ended.
        OPENSSL_init_ssl(0, nullptr);
        kernel_detail::EventLoops& loops = kernel_detail::EventLoops::instance();
        auto *v = new std::vector<LoopPoller *>;
        for (size_t i = 0; i < loops.size(); i++)
            v->push_back(new LoopPoller(i, loops.loop(i)));
        return v;
    }();
    return pollers;
}

LoopPoller& LoopPoller::of(size_t index)
{
    return *(*all_pollers())[index];
}

size_t LoopPoller::count()
{
    return all_pollers()->size();
}

LoopPoller *LoopPoller::current()
{
    // A thread's loop never changes; remember the answer (null included).
    static thread_local LoopPoller *poller = nullptr;
    static thread_local bool known = false;
    if (!known) {
        int i = kernel_detail::EventLoops::current_index();
        poller = i < 0 ? nullptr : &of((size_t)i);
        known = true;
    }
    return poller;
}

namespace
{

// The poller of an io_context that is no engine loop.
class ContextPoller : public boost::asio::execution_context::service
{
public:
    using key_type = ContextPoller;
    static boost::asio::execution_context::id id;

    explicit ContextPoller(boost::asio::io_context& ioc) :
        boost::asio::execution_context::service(ioc),
        poller(SIZE_MAX, ioc)
    {
    }

    LoopPoller poller;

private:
    void shutdown() override {}
};

boost::asio::execution_context::id ContextPoller::id;

} // namespace

LoopPoller& LoopPoller::of_context(boost::asio::io_context& ioc)
{
    LoopPoller *poller = current();
    if (poller && &poller->context() == &ioc)
        return *poller;
    return boost::asio::use_service<ContextPoller>(ioc).poller;
}

LoopPoller::LoopPoller(size_t index, boost::asio::io_context& ioc) :
    index_(index),
    ioc_(ioc),
    epfd_(epoll_create1(EPOLL_CLOEXEC)),
    epdesc_(ioc),
    deadlines_(ioc),
    buffer_(new char[BUFFER_SIZE])
{
    // Without an epoll set the engine cannot serve at all; there is no
    // caller to report to this early.
    if (epfd_ < 0)
        abort();
    epdesc_.assign(epfd_);
}

int LoopPoller::add(int fd, uint32_t events, PollHandler *handler)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = handler;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) < 0)
        return -1;
    users_++;
    watch();
    return 0;
}

int LoopPoller::modify(int fd, uint32_t events, PollHandler *handler)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &ev);
}

void LoopPoller::remove(int fd, bool closed)
{
    if (!closed)
        epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    if (--users_ == 0 && holds_ == 0)
        stop_watching();
}

int LoopPoller::attach(int fd, uint32_t events, PollHandler *handler)
{
    struct epoll_event ev = {};
    ev.events = events;
    ev.data.ptr = handler;
    return epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
}

void LoopPoller::detach(int fd, PollHandler *handler)
{
    epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    for (int i = batch_next_; i < batch_size_; i++) {
        if (batch_[i].data.ptr == handler)
            batch_[i].data.ptr = nullptr;
    }
}

void LoopPoller::hold()
{
    if (holds_++ == 0)
        watch();
}

void LoopPoller::unhold()
{
    if (--holds_ > 0 || users_ > 0 || idle_check_)
        return;
    // Not at once: a connection's next wait usually begins before this
    // handler returns, and stopping and restarting the wait costs the
    // reactor a system call each time.
    idle_check_ = true;
    post([this] {
        idle_check_ = false;
        if (holds_ == 0 && users_ == 0)
            stop_watching();
    });
}

void LoopPoller::stop_watching()
{
    // Nothing left to serve here: leave no pending wait behind, so the
    // loop can run out of work.
    if (watching_) {
        gen_++;
        watching_ = false;
        epdesc_.cancel();
    }
    deadlines_.cancel();
}

void LoopPoller::watch()
{
    if (watching_)
        return;
    watching_ = true;
    unsigned gen = ++gen_;
    epdesc_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [this, gen](const boost::system::error_code& ec) {
                           if (gen == gen_)
                               on_ready(ec);
                       });
}

void LoopPoller::on_ready(const boost::system::error_code& ec)
{
    watching_ = false;
    if (!ec) {
        struct epoll_event events[MAX_EVENTS];
        batch_now_ns_ = DeadlineQueue::now_ns();
        delivering_ = true;
        // While events keep coming, poll again before going back to the
        // io_context: each extra round saves its wait and re-arm. What the
        // round's handlers deferred runs before the next poll, so that it
        // does not wait behind events that came after it.
        for (int round = 0; round < MAX_ROUNDS; round++) {
            int n = epoll_wait(epfd_, events, MAX_EVENTS, 0);
            batch_ = events;
            batch_size_ = n;
            for (batch_next_ = 0; batch_next_ < n;) {
                const struct epoll_event& ev = events[batch_next_++];
                // Null: detached by an earlier handler of the batch.
                if (ev.data.ptr)
                    static_cast<PollHandler *>(ev.data.ptr)->on_poll(ev.events);
            }
            batch_ = nullptr;
            batch_next_ = batch_size_ = 0;
            if (!deferred_.empty()) {
                batch_now_ns_ = DeadlineQueue::now_ns();
                run_deferred();
            }
            if (n < BUSY_EVENTS)
                break;
            batch_now_ns_ = DeadlineQueue::now_ns();
        }
        delivering_ = false;
        batch_now_ns_ = 0;
    }

    if (users_ > 0 || holds_ > 0)
        watch();
}

void LoopPoller::run_deferred()
{
    // Work deferred by deferred work runs in the same turn, after it.
    for (size_t i = 0; i < deferred_.size(); i++) {
        std::function<void()> fn = std::move(deferred_[i]);
        fn();
    }
    deferred_.clear();
}

void LoopPoller::release_later(CommConnection *conn)
{
    if (released_.empty())
        post([this] { flush_released(); });
    released_.push_back(conn);
}

void LoopPoller::flush_released()
{
    std::vector<CommConnection *> list;
    list.swap(released_);
    for (CommConnection *conn : list)
        conn->decref();
}

} // namespace net_detail
