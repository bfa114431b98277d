#pragma once

#include "workflow/SubTask.h"

namespace kernel_detail
{

// Walks series without recursion. A task that finishes while its thread is
// inside the dispatcher (in a dispatch(), a done() or a callback) is queued
// on that thread; the outermost dispatcher call runs its done() and
// dispatches the next task once the current one returns. Chains of tasks
// that finish inside dispatch() thus run in a loop at constant stack depth,
// on the thread that finished the previous task. dispatch() itself always
// runs at once, so a series started from a callback has its first task
// dispatched before start() returns.
class TaskDispatcher
{
public:
    // Dispatches task now.
    static void dispatch(SubTask *task);

    // Finishes task (its done()) and dispatches what follows: now, or, when
    // the thread is inside the dispatcher, after the current step.
    static void finish(SubTask *task);

private:
    static void drain();
};

} // namespace kernel_detail
