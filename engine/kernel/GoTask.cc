#include "kernel/detail/GoTask.h"

#include <errno.h>

#include "kernel/detail/Runtime.h"

namespace kernel_detail
{

GoTask::GoTask(ExecQueue *queue, Executor *executor, std::function<void()>&& go) :
    queue_(queue),
    executor_(executor),
    go_(std::move(go))
{
}

void GoTask::dispatch()
{
    if (!go_ || !queue_ || !executor_) {
        state = WFT_STATE_SYS_ERROR;
        error = EINVAL;
        subtask_done();
        return;
    }
    if (executor_->request(this, queue_) < 0)
        handle(WFT_STATE_ABORTED, 0);
}

void GoTask::execute()
{
    go_();
}

void GoTask::handle(int state, int error)
{
    this->state = state;
    this->error = error;
    subtask_done();
}

// The deadline side is the record itself, waiting in a TimerQueue; while
// it waits it keeps itself alive through `self`.
struct TimedGoTask::Shared : public TimerEntry
{
    std::function<void()> go;
    std::atomic<bool> decided{false};
    TimedGoTask *task; // valid until decided
    TimerQueue *queue = nullptr;
    std::shared_ptr<Shared> self; // set while in the queue

    void on_timer(int state, int) override
    {
        std::shared_ptr<Shared> keep = std::move(self);
        if (!decided.exchange(true, std::memory_order_acq_rel)) {
            if (state == WFT_STATE_SUCCESS)
                task->finish(WFT_STATE_SYS_ERROR, ETIMEDOUT);
            else
                task->finish(state, 0);
        }
    }
};

// The compute side; owns itself until handled.
struct TimedGoTask::Runner : public ExecSession
{
    std::shared_ptr<Shared> shared;

    void execute() override { shared->go(); }

    void handle(int state, int error) override
    {
        std::shared_ptr<Shared> s = std::move(shared);
        delete this;
        if (!s->decided.exchange(true, std::memory_order_acq_rel)) {
            // Won the race. If the deadline is still queued, take it out
            // (else it is firing and will find the race decided).
            if (s->queue->remove(s.get()))
                s->self.reset();
            s->task->finish(state, error);
        }
    }
};

TimedGoTask::TimedGoTask(ExecQueue *queue, Executor *executor, std::function<void()>&& go,
                         long long timeout_ns) :
    queue_(queue),
    executor_(executor),
    timeout_ns_(timeout_ns),
    shared_(std::make_shared<Shared>())
{
    shared_->go = std::move(go);
    shared_->task = this;
}

void TimedGoTask::dispatch()
{
    if (!shared_->go || !queue_ || !executor_) {
        finish(WFT_STATE_SYS_ERROR, EINVAL);
        return;
    }
    if (Runtime::stopping()) {
        finish(WFT_STATE_ABORTED, 0);
        return;
    }

    // Once the deadline is queued the task may finish (and be freed) at any
    // moment: everything needed afterwards is taken first.
    Executor *executor = executor_;
    ExecQueue *queue = queue_;
    Runner *runner = new Runner;
    runner->shared = shared_;

    // The deadline is armed before the function is queued, so that a
    // function finishing at once finds it in place to remove.
    Shared *shared = shared_.get();
    shared->deadline = TimerEntry::clock::now() + std::chrono::nanoseconds(timeout_ns_);
    shared->queue = TimerQueue::pick();
    shared->self = shared_;
    if (shared->queue->add(shared) < 0) {
        shared->self.reset();
        delete runner;
        finish(WFT_STATE_ABORTED, 0);
        return;
    }

    if (executor->request(runner, queue) < 0)
        runner->handle(WFT_STATE_ABORTED, 0);
}

void TimedGoTask::finish(int state, int error)
{
    this->state = state;
    this->error = error;
    shared_.reset();
    subtask_done();
}

} // namespace kernel_detail
