#include "kernel/detail/TaskDispatcher.h"

namespace
{

// Trivially destructible on purpose: it is still used at process exit,
// after the main thread's non-trivial thread_locals are gone.
struct DispatchQueue
{
    SubTask *head;
    SubTask *tail;
    bool active;
};

thread_local DispatchQueue tl_queue = {nullptr, nullptr, false};

} // namespace

void SubTask::subtask_done()
{
    TaskDispatcher::finish(this);
}

bool TaskDispatcher::active()
{
    return tl_queue.active;
}

void TaskDispatcher::dispatch(SubTask *task)
{
    DispatchQueue& q = tl_queue;
    if (q.active) {
        task->next_ = nullptr;
        if (q.tail)
            q.tail->next_ = task;
        else
            q.head = task;
        q.tail = task;
        return;
    }

    q.active = true;
    task->dispatch();
    drain();
    q.active = false;
}

void TaskDispatcher::finish(SubTask *task)
{
    DispatchQueue& q = tl_queue;
    if (q.active) {
        if (SubTask *next = task->done())
            dispatch(next);             // queued: we are active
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
    DispatchQueue& q = tl_queue;
    while (SubTask *task = q.head) {
        q.head = task->next_;
        if (!q.head)
            q.tail = nullptr;
        task->next_ = nullptr;
        task->dispatch();
    }
}
