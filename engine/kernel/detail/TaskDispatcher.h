#pragma once

#include "workflow/SubTask.h"

// Dispatches tasks without recursion. Each thread has a queue of tasks to
// dispatch; while the thread is inside the dispatcher (a dispatch(), a
// done() or a callback), tasks it has to start are queued and started by
// the outermost call once the current one returns. Chains of tasks that
// finish inside dispatch() thus run in a loop at constant stack depth, on
// the thread that finished the previous task.
class TaskDispatcher
{
public:
    // Dispatches task now, or after the current dispatcher work on this
    // thread.
    static void dispatch(SubTask *task);

    // Finishes task (its done()) and dispatches what follows.
    static void finish(SubTask *task);

    // True while the calling thread is inside the dispatcher.
    static bool active();

private:
    static void drain();
};
