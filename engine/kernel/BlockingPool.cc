/*
 * Runs submitted functions on a fixed set of threads that share one first-in, first-out queue.
 * submit() queues a job under the mutex and a worker runs it with the mutex released, so jobs may
 * overlap and may submit more. stop() closes the queue, lets the workers drain it, then joins
 * them.
 */
#include "kernel/detail/BlockingPool.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/detail/Runtime.h"

namespace kernel_detail
{

struct BlockingPool::Impl
{
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::function<void()>> jobs;
    std::vector<std::thread> threads;
    const char *name = nullptr;
    bool closed = false;
    bool joined = false;
    int idle = 0;

    void run()
    {
        Runtime::mark_engine_thread(name);
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            while (jobs.empty() && !closed) {
                idle++;
                cond.wait(lock);
                idle--;
            }
            if (jobs.empty())
                return; // closed and drained
            std::function<void()> job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr; // its captures die off the lock
            lock.lock();
        }
    }
};

namespace
{
std::atomic<BlockingPool *> g_instance{nullptr};
}

BlockingPool& BlockingPool::instance()
{
    // The pool is created on first use and never deleted; started() returns null until then and
    // creates nothing.
    static BlockingPool *pool = [] {
        BlockingPool *created =
            new BlockingPool(Runtime::resolved_settings().dns_threads, "morvel-io");
        g_instance.store(created, std::memory_order_release);
        return created;
    }();
    return *pool;
}

BlockingPool *BlockingPool::started()
{
    return g_instance.load(std::memory_order_acquire);
}

BlockingPool::BlockingPool(int threads, const char *thread_name) : impl_(new Impl)
{
    Runtime::ensure();
    impl_->name = thread_name;
    // With no threads and closed set, submit() refuses every job and stop() has nothing to join.
    if (Runtime::stopping()) {
        impl_->closed = true;
        return;
    }
    int n = threads > 0 ? threads : 1;
    for (int i = 0; i < n; i++)
        impl_->threads.emplace_back([impl = impl_] { impl->run(); });
}

int BlockingPool::size() const
{
    return static_cast<int>(impl_->threads.size());
}

int BlockingPool::submit(std::function<void()> job)
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (impl_->closed || Runtime::stopping())
        return -1;
    impl_->jobs.push_back(std::move(job));
    // Read under the lock: a worker not counted in idle checks jobs again before it waits, so
    // skipping the notify loses no job.
    bool wake = impl_->idle > 0;
    lock.unlock();
    if (wake)
        impl_->cond.notify_one();
    return 0;
}

void BlockingPool::stop()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closed = true;
        // A second caller returns at once, perhaps before the first has finished joining; joining
        // a thread twice would throw.
        if (impl_->joined)
            return;
        impl_->joined = true;
    }
    impl_->cond.notify_all();
    for (std::thread& thread : impl_->threads)
        thread.join();
}

} // namespace kernel_detail
