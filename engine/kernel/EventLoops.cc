/*
 * Runs a fixed set of I/O loops, each an io_context driven by its own thread. The set is built on
 * first use and its threads start at once, unless the process is already exiting. Other code picks
 * a loop in rotation or asks for the one it is running on. At shutdown the stop hooks run first,
 * then stop() lets the loops drain and joins their threads.
 */
#include "kernel/detail/EventLoops.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "kernel/detail/Runtime.h"

namespace kernel_detail
{

struct EventLoops::Loop
{
    boost::asio::io_context ioc{1};
    // Keeps run() from returning while the loop has no work; resetting it lets the thread leave
    // once its pending work is finished.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable cond;
    bool exited = false;
};

namespace
{

// Set only on loop threads; elsewhere current() gives null and current_index() gives -1.
thread_local boost::asio::io_context *tl_loop = nullptr;
thread_local int tl_index = -1;

// Lets started() look for the loops without creating them, which shutdown needs when no I/O was
// ever used.
std::atomic<EventLoops *> g_instance{nullptr};

std::mutex g_hooks_mutex;
std::vector<std::function<void()>> *g_hooks = nullptr;

} // namespace

EventLoops& EventLoops::instance()
{
    static EventLoops *loops = [] {
        Runtime::ensure();
        EventLoops *created =
            new EventLoops(static_cast<size_t>(Runtime::resolved_settings().poller_threads));
        g_instance.store(created, std::memory_order_release);
        return created;
    }();
    return *loops;
}

EventLoops *EventLoops::started()
{
    return g_instance.load(std::memory_order_acquire);
}

EventLoops::EventLoops(size_t n)
{
    if (n == 0)
        n = 1;
    loops_.reserve(n);
    for (size_t i = 0; i < n; i++) {
        loops_.emplace_back(new Loop);
        loops_.back()->guard.emplace(loops_.back()->ioc.get_executor());
        contexts_.push_back(&loops_.back()->ioc);
    }

    // Created during process exit: the loops exist but never run.
    if (Runtime::stopping())
        return;
    running_ = true;
    for (size_t i = 0; i < n; i++) {
        Loop *loop = loops_[i].get();
        loop->thread = std::thread([loop, i] {
            Runtime::mark_engine_thread("morvel-loop");
            tl_loop = &loop->ioc;
            tl_index = static_cast<int>(i);
            loop->ioc.run();
            // Reported through the condition variable because stop() needs a wait with a deadline,
            // which std::thread::join() does not offer.
            std::lock_guard<std::mutex> lock(loop->mutex);
            loop->exited = true;
            loop->cond.notify_all();
        });
    }
}

size_t EventLoops::next_index()
{
    // Only the count matters, so relaxed order is enough. With 4 loops, a counter of 5 gives index
    // 1.
    return next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
}

boost::asio::io_context *EventLoops::current()
{
    return tl_loop;
}

int EventLoops::current_index()
{
    return tl_index;
}

bool EventLoops::stopping()
{
    return Runtime::stopping();
}

void EventLoops::add_stop_hook(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(g_hooks_mutex);
    if (!g_hooks)
        g_hooks = new std::vector<std::function<void()>>;
    g_hooks->push_back(std::move(fn));
}

// Runs the hooks in reverse order of registration. They are swapped out first, so each runs once,
// and a hook may call add_stop_hook() without deadlocking on the mutex.
void EventLoops::run_stop_hooks()
{
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(g_hooks_mutex);
        if (g_hooks)
            hooks.swap(*g_hooks);
    }
    for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
        (*it)();
}

void EventLoops::stop()
{
    if (!running_)
        return;
    for (auto& loop : loops_)
        loop->guard.reset();

    // One deadline shared by all loops, so the total drain wait does not grow with their number.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DRAIN_TIMEOUT_MS);
    for (auto& loop : loops_) {
        std::unique_lock<std::mutex> lock(loop->mutex);
        if (!loop->cond.wait_until(lock, deadline, [&] { return loop->exited; })) {
            // Still busy with I/O nobody closed: stop it; its pending
            // handlers are never called.
            loop->ioc.stop();
        }
    }
    for (auto& loop : loops_) {
        if (loop->thread.joinable())
            loop->thread.join();
    }
}

} // namespace kernel_detail
