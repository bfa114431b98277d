#pragma once

#include <functional>

// A few threads for work that blocks: positional file reads and writes,
// getaddrinfo. Jobs run in submission order (several at once, one per
// thread). A job must not wait for another job or for an event loop.
// Results go back to an event loop (EventLoops::post) from inside the job.
//
// Started on the first submit(); its size comes from
// WFGlobalSettings::dns_threads (default 4). At process exit the jobs
// already queued still run (they are short), then the threads are joined.
class BlockingPool
{
public:
    static BlockingPool& instance();

    // Queues job; returns 0, or -1 (job not taken, not run) once process
    // exit has begun, in which case the caller must finish its task itself
    // (as WFT_STATE_ABORTED). Callable from any thread.
    int submit(std::function<void ()> job);

    // Number of threads.
    int size() const;

    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

private:
    struct Impl;

    static BlockingPool *started();     // null if never used

    BlockingPool();
    ~BlockingPool() = delete;   // lives until the process ends
    void stop();                // runs what is queued, joins the threads

    Impl *impl_;
    friend class Runtime;
};
