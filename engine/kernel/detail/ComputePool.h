#pragma once

#include "workflow/Executor.h"

namespace kernel_detail
{

// The compute executor: compute_threads threads serving the execution
// queues round robin, one piece of work per turn, FIFO within a queue.
// Started on the first instance() call. At process exit the running work
// finishes, the threads are joined, and work still queued is handed
// handle(WFT_STATE_ABORTED, 0) on the exiting thread.
class ComputePool : public Executor
{
public:
    static ComputePool& instance();

    int request(ExecSession *session, ExecQueue *queue) override;
    int thread_count() const override;

    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

private:
    struct Impl;

    static ComputePool *started();

    ComputePool();
    ~ComputePool() = delete; // lives until the process ends
    void stop();

    Impl *impl_;
    friend class Runtime;
};

} // namespace kernel_detail
