#pragma once

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <utility>

#include "workflow/SubTask.h"
#include "workflow/WFTaskError.h"
#include "workflow/Workflow.h"

// Task states (get_state()) and what get_error() holds in each.
enum
{
    WFT_STATE_UNDEFINED = -1,  // not finished
    WFT_STATE_SUCCESS = 0,     // 0
    WFT_STATE_SYS_ERROR = 1,   // an errno value
    WFT_STATE_ABORTED = 2,     // the process is exiting
    WFT_STATE_TOREPLY = 3,     // server task: request received, reply pending
    WFT_STATE_NOREPLY = 4,     // server task: noreply() called
    WFT_STATE_SSL_ERROR = 65,  // an SSL_get_error() code
    WFT_STATE_DNS_ERROR = 66,  // a getaddrinfo EAI_* code
    WFT_STATE_TASK_ERROR = 67, // a WFT_ERR_* code (WFTaskError.h)
};

// Why a task ended with WFT_STATE_SYS_ERROR / ETIMEDOUT.
enum
{
    TOR_NOT_TIMEOUT = 0,
    TOR_WAIT_TIMEOUT = 1,
    TOR_CONNECT_TIMEOUT = 2,
    TOR_TRANSMIT_TIMEOUT = 3,
};

// The surface every engine task shares. A task outside any series is run
// with start() (it gets a series of its own) or freed, unstarted, with
// dismiss(). The engine deletes a started task right after its callback:
// never delete a started task, never use its pointer after the callback.
class WFGenericTask : public SubTask
{
public:
    void start() { Workflow::start_series_work(this, nullptr); }

    // Frees a task that was never started (with the series it was put in,
    // if any, and that series' other tasks).
    void dismiss();

    int get_state() const { return state; }
    int get_error() const { return error; }

    void *user_data = nullptr; // never touched by the engine

protected:
    // The default finish: free the task, continue the series.
    SubTask *done() override;

    int state = WFT_STATE_UNDEFINED;
    int error = 0;
};

// Finishes at once (SUCCESS); useful as a placeholder in a series.
class WFEmptyTask : public WFGenericTask
{
protected:
    void dispatch() override;
    friend class WFTaskFactory;
};

class WFTimerTask;
using timer_callback_t = std::function<void(WFTimerTask *)>;

// Waits for a delay that starts at dispatch; never finishes early. The
// callback runs on an event loop with SUCCESS, SYS_ERROR/ECANCELED (named
// timer cancelled) or ABORTED (process exit).
class WFTimerTask : public WFGenericTask
{
public:
    void set_callback(timer_callback_t callback) { this->callback = std::move(callback); }

protected:
    explicit WFTimerTask(timer_callback_t&& cb) : callback(std::move(cb)) {}
    SubTask *done() override;

    timer_callback_t callback;
};

class WFGoTask;
using go_callback_t = std::function<void(WFGoTask *)>;

// Runs a function on a compute thread, through a named execution queue.
// The callback then runs on the same thread, and the series continues from
// there. SUCCESS; ABORTED if the process exits first; SYS_ERROR/EINVAL for
// a null function (never called); SYS_ERROR/ETIMEDOUT for a timed go task
// whose function overran.
class WFGoTask : public WFGenericTask
{
public:
    void set_callback(go_callback_t callback) { this->callback = std::move(callback); }

protected:
    WFGoTask() = default;
    SubTask *done() override;

    go_callback_t callback;
};

// Holds a task back until signalled. Dispatched, it puts its task at the
// front of its series and waits; it finishes when signalled (at once if it
// already was) and the task runs next. signal(msg) stores msg in the
// message buffer given at creation before the task runs; the default,
// the conditional's own user_data, is gone with the conditional once it is
// released, so pass a buffer (e.g. &task->user_data) to use the message.
// No callback of its own.
//
// A conditional owns its task until dispatched; an undispatched conditional
// (dismissed, or its series cancelled) deletes it. One still waiting when
// the process exits finishes ABORTED and its task is deleted unrun. Never
// dismiss a signalled conditional.
class WFConditional : public WFGenericTask
{
public:
    // The first signal counts, later ones are ignored. Any thread.
    virtual void signal(void *msg) = 0;

protected:
    WFConditional() = default;
};

// A positional file operation.
struct FileIOArgs
{
    int fd;
    void *buf;
    size_t count;
    off_t offset;
};

// A file opened for reading: its descriptor and its status.
struct FileOpenArgs
{
    int fd;
    struct stat st;
};

// A file task. Reads and opens do at dispatch, on the dispatching thread,
// whatever needs no disk (the path's names in the kernel's lookup cache,
// the bytes to read in the page cache). A task that is complete by then
// (or whose arguments are wrong) finishes there: its callback runs on the
// dispatching thread, whichever thread that is, right after dispatch.
// Writes, and what is left of a read or an open, run on the engine's
// blocking I/O pool, and the callback comes back on the dispatching
// thread's event loop (any loop when dispatched off the loops). Both ways
// give the same results. get_retval() is the byte count (an open task:
// the descriptor) on SUCCESS, else -1 (get_state()/get_error(): SYS_ERROR
// with errno, or ABORTED).
template<class ARGS>
class WFFileTask : public WFGenericTask
{
public:
    ARGS *get_args() { return &this->args; }
    const ARGS *get_args() const { return &this->args; }

    long get_retval() const { return this->state == WFT_STATE_SUCCESS ? this->retval : -1; }

    void set_callback(std::function<void(WFFileTask<ARGS> *)> cb)
    {
        this->callback = std::move(cb);
    }

protected:
    WFFileTask(std::function<void(WFFileTask<ARGS> *)>&& cb) : callback(std::move(cb)) {}

    SubTask *done() override
    {
        SeriesWork *series = series_of(this);
        if (this->callback)
            this->callback(this);
        delete this;
        return series->pop();
    }

    ARGS args{};
    long retval = -1;
    std::function<void(WFFileTask<ARGS> *)> callback;
};

using WFFileIOTask = WFFileTask<struct FileIOArgs>;
using fio_callback_t = std::function<void(WFFileIOTask *)>;
using WFFileOpenTask = WFFileTask<struct FileOpenArgs>;
using fopen_callback_t = std::function<void(WFFileOpenTask *)>;
