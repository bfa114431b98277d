#include "kernel/detail/TaskDispatcher.h"

namespace
{

// Tasks whose done() is pending on this thread, FIFO. Trivially
// destructible on purpose: it is still used at process exit, after the
// main thread's non-trivial thread_locals are gone.
struct FinishQueue
{
    SubTask *head;
    SubTask *tail;
    bool active;
};

thread_local FinishQueue tl_queue = {nullptr, nullptr, false};

} // namespace

void SubTask::subtask_done()
{
    kernel_detail::TaskDispatcher::finish(this);
}

namespace kernel_detail
{

void TaskDispatcher::dispatch(SubTask *task)
{
    FinishQueue& q = tl_queue;
    if (q.active) {
        task->dispatch();
        return;
    }

    q.active = true;
    task->dispatch();
    drain();
    q.active = false;
}

void TaskDispatcher::finish(SubTask *task)
{
    FinishQueue& q = tl_queue;
    if (q.active) {
        // Finished inside a dispatch(), done() or callback of this thread:
        // its done() runs once that returns.
        task->next_ = nullptr;
        if (q.tail)
            q.tail->next_ = task;
        else
            q.head = task;
        q.tail = task;
        return;
    }

    q.active = true;
    if (SubTask *next = task->done())
        next->dispatch();
    drain();
    q.active = false;
}

void TaskDispatcher::drain()
{
    FinishQueue& q = tl_queue;
    while (SubTask *task = q.head) {
        q.head = task->next_;
        if (!q.head)
            q.tail = nullptr;
        task->next_ = nullptr;
        if (SubTask *next = task->done())
            next->dispatch();
    }
}

} // namespace kernel_detail
