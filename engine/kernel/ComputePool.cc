#include "kernel/detail/ComputePool.h"

#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/detail/ExecQueue.h"
#include "kernel/detail/Runtime.h"
#include "workflow/WFTask.h"

namespace kernel_detail
{

struct ComputePool::Impl
{
    std::mutex mutex;
    std::condition_variable cond;
    ExecQueue *ready_head = nullptr; // queues with work, in turn order
    ExecQueue *ready_tail = nullptr;
    std::vector<std::thread> threads;
    bool closed = false;
    int sleeping = 0; // threads in cond.wait
    // One idle thread at a time spins briefly before it sleeps, so that work
    // queued meanwhile starts without a wake-up (a futex round trip costs
    // several microseconds, more than most go tasks).
    std::atomic<int> spinning{0};
    std::atomic<size_t> queued{0}; // sessions waiting in queues
    static constexpr auto SPIN = std::chrono::microseconds(20);

    void worker();

    // Takes the first session of the queue whose turn it is; the queue,
    // if it has more, goes to the back of the round robin. Under mutex.
    ExecSession *take_locked(ExecSession *& (*next_of)(ExecSession *))
    {
        ExecQueue *queue = ready_head;
        if (!queue)
            return nullptr;
        ExecSession *session = queue->head_;
        queue->head_ = next_of(session);
        next_of(session) = nullptr;

        ready_head = queue->ready_next_;
        queue->ready_next_ = nullptr;
        if (!ready_head)
            ready_tail = nullptr;
        if (queue->head_) {
            if (ready_tail)
                ready_tail->ready_next_ = queue;
            else
                ready_head = queue;
            ready_tail = queue;
        } else {
            queue->tail_ = nullptr;
            queue->ready_ = false;
        }
        return session;
    }
};

namespace
{
std::atomic<ComputePool *> g_instance{nullptr};
}

ComputePool& ComputePool::instance()
{
    static ComputePool *pool = [] {
        Runtime::ensure();
        ComputePool *created = new ComputePool;
        g_instance.store(created, std::memory_order_release);
        return created;
    }();
    return *pool;
}

ComputePool *ComputePool::started()
{
    return g_instance.load(std::memory_order_acquire);
}

ComputePool::ComputePool() : impl_(new Impl)
{
    if (Runtime::stopping()) {
        impl_->closed = true;
        return;
    }
    int n = Runtime::resolved_settings().compute_threads;
    for (int i = 0; i < n; i++)
        impl_->threads.emplace_back([impl = impl_] { impl->worker(); });
}

static inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void ComputePool::Impl::worker()
{
    Runtime::mark_engine_thread("morvel-compute");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (closed)
            return; // what is still queued is aborted by stop()
        if (ready_head) {
            ExecSession *session = take_locked(&Executor::next_of);
            queued.fetch_sub(1, std::memory_order_relaxed);
            // More work and nobody to pick it up soon: pass the wake-up on.
            bool wake = ready_head && sleeping > 0 && spinning.load(std::memory_order_acquire) == 0;
            lock.unlock();
            if (wake)
                cond.notify_one();
            Executor::execute(session);
            Executor::handle(session, WFT_STATE_SUCCESS, 0);
            lock.lock();
            continue;
        }

        int expected = 0;
        if (spinning.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            lock.unlock();
            auto until = std::chrono::steady_clock::now() + SPIN;
            while (queued.load(std::memory_order_acquire) == 0 &&
                   std::chrono::steady_clock::now() < until)
                cpu_relax();
            spinning.store(0, std::memory_order_release);
            lock.lock();
            if (ready_head || closed)
                continue;
        }
        sleeping++;
        cond.wait(lock);
        sleeping--;
    }
}

int ComputePool::thread_count() const
{
    return static_cast<int>(impl_->threads.size());
}

int ComputePool::request(ExecSession *session, ExecQueue *queue)
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    if (impl_->closed || Runtime::stopping()) {
        errno = ESHUTDOWN;
        return -1;
    }
    next_of(session) = nullptr;
    if (queue->tail_)
        next_of(queue->tail_) = session;
    else
        queue->head_ = session;
    queue->tail_ = session;
    if (!queue->ready_) {
        queue->ready_ = true;
        if (impl_->ready_tail)
            impl_->ready_tail->ready_next_ = queue;
        else
            impl_->ready_head = queue;
        impl_->ready_tail = queue;
    }
    impl_->queued.fetch_add(1, std::memory_order_release);
    bool wake = impl_->sleeping > 0 && impl_->spinning.load(std::memory_order_acquire) == 0;
    lock.unlock();
    if (wake)
        impl_->cond.notify_one();
    return 0;
}

void ComputePool::stop()
{
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->closed = true;
    }
    impl_->cond.notify_all();
    for (std::thread& thread : impl_->threads)
        thread.join();

    // Nothing can be queued any more; abort what is left, in queue order.
    for (;;) {
        ExecSession *session;
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            session = impl_->take_locked(&Executor::next_of);
            if (session)
                impl_->queued.fetch_sub(1, std::memory_order_relaxed);
        }
        if (!session)
            break;
        Executor::handle(session, WFT_STATE_ABORTED, 0);
    }
}

} // namespace kernel_detail
