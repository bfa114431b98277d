#pragma once

// The compute side of the engine: an Executor is a pool of compute threads;
// an ExecQueue is a named FIFO of work feeding it. Within one queue work
// starts in FIFO order; the executor serves its queues round robin. A queue
// is not a lock: work of one queue may run on several threads at once.

// Opaque. One per name for the process (WFGlobal::get_exec_queue), never
// freed.
class ExecQueue;

// A unit of compute work. The executor calls execute() on a compute thread
// and then handle(WFT_STATE_SUCCESS, 0) on the same thread; work still
// queued at process exit gets handle(WFT_STATE_ABORTED, 0) alone.
class ExecSession
{
public:
    virtual ~ExecSession() = default;

private:
    virtual void execute() = 0;
    virtual void handle(int state, int error) = 0;

    ExecSession *next_ = nullptr; // link in its queue
    friend class Executor;
};

class Executor
{
public:
    // Queues session on queue (both non-null). Returns 0, or -1 with errno
    // ESHUTDOWN once process exit has begun (nothing is called then).
    // Any thread.
    virtual int request(ExecSession *session, ExecQueue *queue) = 0;

    // Number of compute threads.
    virtual int thread_count() const = 0;

protected:
    ~Executor() = default;

    static void execute(ExecSession *session) { session->execute(); }
    static void handle(ExecSession *session, int state, int error)
    {
        session->handle(state, error);
    }
    static ExecSession *& next_of(ExecSession *session) { return session->next_; }
};
