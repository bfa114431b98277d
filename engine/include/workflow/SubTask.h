#pragma once

namespace kernel_detail
{
class TaskDispatcher;
}

// One step of a series. A task is created by a factory (or by the code
// that subclasses it), handed to a series, dispatched once, and finishes by
// calling subtask_done() exactly once, from any thread, possibly from inside
// dispatch(). The engine then calls done(), which runs the task's callback,
// frees the task and returns the next task of its series (or null); the
// engine dispatches that one from the same thread.
//
// Chains of tasks that finish inside dispatch() are walked iteratively: a
// task that finishes while its thread is already inside a dispatch(), a
// done() or a callback has its done() (its callback) run once that returns,
// and the next task is dispatched from there, so stack depth stays constant
// however long the chain. dispatch() itself is never deferred.
class SubTask
{
public:
    // Starts the task's work. Called once, by the engine.
    virtual void dispatch() = 0;

    // The series the task belongs to (see series_of() in Workflow.h); set
    // when the task is added to a series.
    void *get_pointer() const { return pointer_; }
    void set_pointer(void *pointer) { pointer_ = pointer; }

    virtual ~SubTask() = default;

protected:
    // Reports that the task has finished. Call once, after which the task
    // may already be freed: do not touch it afterwards.
    void subtask_done();

private:
    // Runs the callback, frees what the task owns (normally the task
    // itself) and returns the next task to dispatch, normally
    // series_of(this)->pop() taken before the task was freed.
    virtual SubTask *done() = 0;

    void *pointer_ = nullptr;
    SubTask *next_ = nullptr; // link in the thread's queue of finished tasks

    friend class kernel_detail::TaskDispatcher;
};
