#pragma once

#include <stddef.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "workflow/SubTask.h"

class SeriesWork;
class ParallelWork;

using series_callback_t = std::function<void(const SeriesWork *)>;
using parallel_callback_t = std::function<void(const ParallelWork *)>;

// A series runs its tasks one at a time. It is a FIFO queue plus an optional
// last-task slot: the queue is drained first, the last task runs when the
// queue is empty. When both are empty the series is finished: its callback
// runs on the thread that finished the last task (after that task's own
// callback), then the engine deletes the series. Tasks pushed from the
// series callback are run too (the callback then runs again at the new end).
//
// Ownership: a series owns the tasks pushed into it (each is deleted right
// after its own callback; tasks never run because of cancel() or dismiss()
// are deleted without a callback). The context is never freed by the engine.
//
// Thread safety: push_back, push_front, cancel, set_last_task may be called
// from any thread while the series is running (for instance from a go task
// of the series). Pushes after the series has finished are not allowed.
//
// Subclassing: a subclass (for instance a server's per-request series that
// keeps a pointer to its server task) derives publicly, calls the protected
// constructor, and is created with new. The engine frees it with delete
// (the destructor is virtual) once the series callback has returned, or in
// dismiss(). The base destructor deletes every task still queued or still
// in the last-task slot; a subclass that frees the last task itself must
// first clear the slot with set_last_task(nullptr) if get_last_task() still
// returns it.
class SeriesWork
{
public:
    // Dispatches the first task, before returning; for a series that was
    // created and not started.
    void start();

    // Deletes a series that was never started, with every task in it,
    // without calling any callback.
    void dismiss();

    // Appends task to the queue (it still runs before the last task).
    void push_back(SubTask *task);
    // Puts task at the front of the queue: it runs next.
    void push_front(SubTask *task);

    SeriesWork& operator<<(SubTask *task)
    {
        push_back(task);
        return *this;
    }

    void *get_context() const { return context_; }
    void set_context(void *context) { context_ = context; }

    void set_callback(series_callback_t callback) { callback_ = std::move(callback); }

    // The tasks not yet started (queue and last task) are deleted without
    // callbacks when the running one finishes; the series callback still
    // runs. Never cancel a server's series.
    virtual void cancel() { canceled_.store(true, std::memory_order_release); }
    bool is_canceled() const { return canceled_.load(std::memory_order_acquire); }

    // True from the moment the series has no task left (in its callback).
    bool is_finished() const { return finished_.load(std::memory_order_acquire); }

    SubTask *get_last_task() const;
    void set_last_task(SubTask *last);

    // The parallel work this series belongs to, or null.
    ParallelWork *get_in_parallel() const { return parallel_; }

    // For task implementations only, in their done(): removes and returns
    // the next task to run, or, when there is none, finishes the series (its
    // callback, then delete) and returns null (or the task that continues
    // after an enclosing parallel work). Do not touch the series after a
    // null result.
    SubTask *pop();

protected:
    SeriesWork(SubTask *first, series_callback_t callback);
    // Also fills the last-task slot, as set_last_task(last) would.
    SeriesWork(SubTask *first, SubTask *last, series_callback_t callback);
    virtual ~SeriesWork();

private:
    SubTask *take_locked();
    SubTask *finish();
    void grow_locked();

    static constexpr size_t INLINE_CAPACITY = 4;

    mutable std::mutex mutex_;
    SubTask *inline_[INLINE_CAPACITY];
    SubTask **queue_; // ring buffer of capacity_ entries
    size_t capacity_;
    size_t head_ = 0;
    size_t count_ = 0;
    // Written under mutex_; get_last_task reads it without the lock.
    std::atomic<SubTask *> last_{nullptr};
    void *context_ = nullptr;
    ParallelWork *parallel_ = nullptr;
    series_callback_t callback_;
    std::atomic<bool> canceled_{false};
    std::atomic<bool> finished_{false};

    friend class Workflow;
    friend class ParallelWork;
};

// Returns the series task belongs to (valid while the task runs, in its
// callback, and for a task pushed into a series).
static inline SeriesWork *series_of(const SubTask *task)
{
    return static_cast<SeriesWork *>(task->get_pointer());
}

// Runs several series side by side; finishes when every one of them has
// ended, and then runs its callback (where series_at() and the series'
// contexts are still valid). The sub-series are owned by the parallel work
// and deleted with it, right after its callback. Like any task, it must be
// in a series itself (start() makes one).
class ParallelWork : public SubTask
{
public:
    void start();   // runs it in a new series of its own
    void dismiss(); // deletes an unstarted one with all its series

    // Adds a series (one created by Workflow::create_series_work and not
    // started); before the parallel work starts.
    void add_series(SeriesWork *series);

    SeriesWork *series_at(size_t index);
    const SeriesWork *series_at(size_t index) const;
    size_t size() const { return series_.size(); }

    void *get_context() const { return context_; }
    void set_context(void *context) { context_ = context; }
    void set_callback(parallel_callback_t callback) { callback_ = std::move(callback); }

    void *user_data = nullptr;

protected:
    explicit ParallelWork(parallel_callback_t callback);
    ParallelWork(SeriesWork *const all_series[], size_t n, parallel_callback_t callback);
    ~ParallelWork() override;

    void dispatch() override;

private:
    SubTask *done() override;
    SubTask *series_done(); // one sub-series has ended

    std::vector<SeriesWork *> series_;
    std::atomic<size_t> nleft_{0};
    void *context_ = nullptr;
    parallel_callback_t callback_;

    friend class Workflow;
    friend class SeriesWork;
};

class Workflow
{
public:
    // A new series whose first task is first (may be null) and, in the
    // second form, whose last-task slot holds last.
    static SeriesWork *create_series_work(SubTask *first, series_callback_t callback);
    static SeriesWork *create_series_work(SubTask *first, SubTask *last,
                                          series_callback_t callback);

    // Creates a series and starts it.
    static void start_series_work(SubTask *first, series_callback_t callback);
    static void start_series_work(SubTask *first, SubTask *last, series_callback_t callback);

    static ParallelWork *create_parallel_work(parallel_callback_t callback);
    static ParallelWork *create_parallel_work(SeriesWork *const all_series[], size_t n,
                                              parallel_callback_t callback);
    static void start_parallel_work(SeriesWork *const all_series[], size_t n,
                                    parallel_callback_t callback);
};
