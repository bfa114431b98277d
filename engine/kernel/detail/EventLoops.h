#pragma once

#include <stddef.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace kernel_detail
{

// The engine's event loops ("handler threads"): size() threads, each running
// its own io_context (concurrency hint 1). Everything that belongs to one
// connection, and the series it drives, stays on one loop; timer, file-task
// and client-task callbacks also run on a loop.
//
// The loops start on the first call of instance() (their count comes from
// WFGlobalSettings::poller_threads, default: the CPUs of the process's
// affinity mask) and are stopped and joined when the process exits. After
// that the io_contexts still exist (objects that outlive the engine may
// destroy their sockets safely) but nothing runs on them any more.
//
// Thread safety: every member may be called from any thread. An io_context
// is safe to post to from anywhere; I/O objects bound to it must be used
// from its own thread only.
class EventLoops
{
public:
    // Starts the loops on the first call; never returns null.
    static EventLoops& instance();

    size_t size() const { return contexts_.size(); }

    // False only for loops first requested during process exit, which
    // never run.
    bool running() const { return running_; }

    // Loop i, 0 <= i < size().
    boost::asio::io_context& loop(size_t i) { return *contexts_[i]; }

    // Round robin over the loops, for work that belongs to no loop yet
    // (an accepted or new connection, a timer started off the loops).
    boost::asio::io_context& next() { return loop(next_index()); }
    size_t next_index();

    // The calling thread's loop, or null when the caller is not a loop
    // thread. Cheap (a thread-local read); does not start the loops.
    static boost::asio::io_context *current();

    // Index of the calling thread's loop, or -1.
    static int current_index();

    // The calling thread's loop when it is a loop thread, else next(): where
    // work started from here runs without a hop when it can.
    boost::asio::io_context& here_or_next()
    {
        boost::asio::io_context *ioc = current();
        return ioc ? *ioc : next();
    }

    // Runs fn on here_or_next() (after the running handler returns).
    template<class F>
    void post(F&& fn)
    {
        boost::asio::post(here_or_next(), std::forward<F>(fn));
    }

    // True once process exit has begun. From then on every task that is
    // dispatched completes at once with WFT_STATE_ABORTED instead of
    // starting new work; network code must do the same for its own tasks.
    static bool stopping();

    // Registers fn to run when process exit begins, on the exiting thread,
    // while the loops still run and before they are drained: the place for
    // network code to close listeners and idle connections, so that the
    // loops run out of work. Hooks run in reverse order of registration.
    void add_stop_hook(std::function<void()> fn);

    // After the stop hooks and the kernel's own shutdown, each loop is given
    // up to this long to run out of work by itself; a loop still busy then
    // is stopped, and the handlers still queued on it are never called.
    static constexpr int DRAIN_TIMEOUT_MS = 1000;

    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

private:
    struct Loop;

    static EventLoops *started(); // null if instance() was never called

    explicit EventLoops(size_t n);
    ~EventLoops() = delete; // lives until the process ends (see above)

    void run_stop_hooks();
    void stop(); // drains, stops and joins the loops

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<boost::asio::io_context *> contexts_;
    std::atomic<size_t> next_{0};
    bool running_ = false; // threads started (not when created during exit)
    friend class Runtime;
};

} // namespace kernel_detail
