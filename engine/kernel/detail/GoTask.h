#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "kernel/detail/TimerQueue.h"
#include "workflow/Executor.h"
#include "workflow/WFTask.h"

namespace kernel_detail
{

// A go task: its function runs as an ExecSession of the compute executor.
class GoTask : public WFGoTask, public ExecSession
{
public:
    GoTask(ExecQueue *queue, Executor *executor, std::function<void()>&& go);

protected:
    void dispatch() override;

private:
    void execute() override;
    void handle(int state, int error) override;

    ExecQueue *queue_;
    Executor *executor_;
    std::function<void()> go_;
};

// A go task with a deadline. The function and the race between it and the
// timer live in a shared record, because the function may still run after
// the task has finished (ETIMEDOUT) and been freed. Whoever flips `decided`
// first finishes the task; the other side only drops its reference.
class TimedGoTask : public WFGoTask
{
public:
    TimedGoTask(ExecQueue *queue, Executor *executor, std::function<void()>&& go,
                long long timeout_ns);

protected:
    void dispatch() override;

private:
    struct Shared;
    struct Runner;

    void finish(int state, int error);

    ExecQueue *queue_;
    Executor *executor_;
    long long timeout_ns_;
    std::shared_ptr<Shared> shared_;
};

} // namespace kernel_detail
