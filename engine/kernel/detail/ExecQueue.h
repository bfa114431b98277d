#pragma once

#include <string>

#include "workflow/Executor.h"

namespace kernel_detail
{
class ComputePool;
}

// A named FIFO of compute work (see Executor.h). Its list is guarded by the
// lock of the executor that serves it; the engine has one executor. The
// class keeps the global name Executor.h and WFGlobal::get_exec_queue give
// it; only its layout is internal.
class ExecQueue
{
public:
    explicit ExecQueue(std::string name) : name_(std::move(name)) {}
    ExecQueue(const ExecQueue&) = delete;
    ExecQueue& operator=(const ExecQueue&) = delete;

    const std::string& name() const { return name_; }

private:
    std::string name_;
    ExecSession *head_ = nullptr;
    ExecSession *tail_ = nullptr;
    ExecQueue *ready_next_ = nullptr; // link in the executor's round robin
    bool ready_ = false;              // in the round robin

    friend class kernel_detail::ComputePool;
};
