#pragma once

#include <functional>

namespace kernel_detail
{

// A few threads for work that blocks. Jobs run in submission order
// (several at once, one per thread). A job must not wait for another job
// or for an event loop. Results go back to an event loop (EventLoops::post)
// from inside the job.
//
// instance() is the kernel's pool for positional file reads and writes,
// started on the first submit() with WFGlobalSettings::dns_threads threads
// (default 4), stopped by the kernel at process exit. Other parts may own
// a pool of their own for work that may block for long (name resolution
// has one, so that slow lookups never hold up file I/O); the owner stops
// it at process exit, from a stop hook (EventLoops::add_stop_hook).
// Pools are never freed, so late users find them stopped.
class BlockingPool
{
public:
    static BlockingPool& instance();

    // A pool of threads (at least 1) named thread_name (a literal, at most
    // 15 characters). Created during process exit, it takes no work.
    BlockingPool(int threads, const char *thread_name);

    // Queues job; returns 0, or -1 (job not taken, not run) once process
    // exit has begun or the pool is stopped, in which case the caller must
    // finish its task itself (as WFT_STATE_ABORTED). Callable from any
    // thread.
    int submit(std::function<void()> job);

    // Number of threads.
    int size() const;

    // Takes no more jobs, lets the threads run what is queued, joins them.
    // Later calls do nothing. Never call it from one of the pool's jobs.
    void stop();

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

private:
    struct Impl;

    static BlockingPool *started(); // null if never used

    ~BlockingPool() = delete; // lives until the process ends

    Impl *impl_;
    friend class Runtime;
};

} // namespace kernel_detail
