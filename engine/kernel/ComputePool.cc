#include "kernel/detail/ComputePool.h"

#include <errno.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/detail/ExecQueue.h"
#include "kernel/detail/Runtime.h"
#include "workflow/WFTask.h"

struct ComputePool::Impl
{
    std::mutex mutex;
    std::condition_variable cond;
    ExecQueue *ready_head = nullptr;    // queues with work, in turn order
    ExecQueue *ready_tail = nullptr;
    std::vector<std::thread> threads;
    bool closed = false;
    int idle = 0;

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
    for (int i = 0; i < n; i++) {
        impl_->threads.emplace_back([impl = impl_] {
            Runtime::mark_engine_thread("morvel-compute");
            std::unique_lock<std::mutex> lock(impl->mutex);
            for (;;) {
                while (!impl->ready_head && !impl->closed) {
                    impl->idle++;
                    impl->cond.wait(lock);
                    impl->idle--;
                }
                if (impl->closed)
                    return;     // what is still queued is aborted by stop()
                ExecSession *session = impl->take_locked(&Executor::next_of);
                lock.unlock();
                Executor::execute(session);
                Executor::handle(session, WFT_STATE_SUCCESS, 0);
                lock.lock();
            }
        });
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
    bool wake = impl_->idle > 0;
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
        }
        if (!session)
            break;
        Executor::handle(session, WFT_STATE_ABORTED, 0);
    }
}
