#pragma once

#include <errno.h>
#include <functional>
#include <stddef.h>

#include "workflow/Communicator.h"
#include "workflow/WFNetworkTask.h"
#include "workflow/WFReplyStream.h"
#include "workflow/WFTask.h"
#include "workflow/Workflow.h"

class CommScheduler;

namespace server_detail
{
// Memory for server tasks: a small per-thread cache of freed blocks in
// front of operator new, so that a request's task usually reuses the one
// its thread freed last. Blocks may be freed on any thread.
void *task_memory_alloc(size_t size);
void task_memory_free(void *p, size_t size);
} // namespace server_detail

// The task of one request a server received. Its life:
//  1. The server's new_session() makes it when the first bytes of a request
//     arrive. If the request never completes (bad framing, size limit,
//     timeout, peer gone) the engine deletes it: no process, no callback.
//  2. Request complete: handle(WFT_STATE_TOREPLY, 0) on the connection's
//     event loop sets TOREPLY, creates the task's series (Series) and runs
//     process(task) inside that call.
//  3. The series runs what process and the handlers pushed, in order.
//  4. Queue empty: the task itself runs (dispatch), on the thread that
//     finished the previous step. Still TOREPLY with the peer connected:
//     message_out() builds the reply there and Communicator::reply()
//     writes it at once as far as the socket takes it, the connection the
//     rest later. TOREPLY with the peer gone: no message_out(), the task
//     ends SYS_ERROR/ENOENT. NOREPLY: nothing is written and the
//     connection is closed.
//  5. All written: the task ends SUCCESS, or SYS_ERROR/SSL_ERROR; on the
//     same thread when the socket took everything at once, else on the
//     connection's loop (handle). keep_alive_timeout() as it stands
//     after message_out() decides what happens to the connection.
//  6. The callback runs; series_of(task) still works, and tasks pushed now
//     run after the reply.
//  7. The series ends: its callback, then the series is deleted and the
//     task, request and response with it.
template<class REQ, class RESP>
class WFServerTask : public WFNetworkTask<REQ, RESP>
{
public:
    using typename WFNetworkTask<REQ, RESP>::callback_type;

    // proc is kept by reference: the server outlives its tasks.
    WFServerTask(CommService *service, CommScheduler *scheduler, callback_type& proc) :
        WFNetworkTask<REQ, RESP>(scheduler, nullptr),
        processor(this, proc),
        service(service)
    {
    }

    // Derived tasks share the allocation: the size is the dynamic type's.
    static void *operator new(size_t size) { return server_detail::task_memory_alloc(size); }
    static void operator delete(void *p, size_t size) { server_detail::task_memory_free(p, size); }

    // Only while the task is TOREPLY or NOREPLY; see WFNetworkTask::push.
    int push(const void *buf, size_t size) override
    {
        if (this->state != WFT_STATE_TOREPLY && this->state != WFT_STATE_NOREPLY) {
            errno = ENOENT;
            return -1;
        }
        return WFNetworkTask<REQ, RESP>::push(buf, size);
    }

    // A task that answers with push() alone: TOREPLY becomes NOREPLY (other
    // states are left alone), no reply is sent and the connection closes
    // when the series ends. Until then the series is a stream: when the
    // peer leaves or the server stops, a conditional the series waits on
    // (or comes to) finishes at once with a null message, and push() fails
    // (ENOENT), so that a stream waiting for its next signal ends without
    // one. A reader that takes no byte of the pushes for the server's
    // peer_response_timeout loses the connection (push() fails ETIMEDOUT).
    void noreply() override
    {
        if (this->state != WFT_STATE_TOREPLY)
            return;
        this->state = WFT_STATE_NOREPLY;
        if (this->get_connection())
            Communicator::stream(this, series_of(this));
    }

    // The reply's body as a stream (WFReplyStream.h): the response is sent
    // at the reply point as usual, its header block only, and the body
    // follows from the stream as the producer writes it; the task ends
    // when the stream has ended and been written, or has gone. Returns the
    // stream with one reference for the caller (decref() when done with
    // it), or null with errno: ENOENT unless the task is TOREPLY with its
    // peer connected, EEXIST when it has a stream already, ENOTSUP for an
    // exchange run in memory. Before the reply point, on the thread that
    // runs the task's series (the process function, a task of the series).
    // A protocol's task frames its own (see WFHttpServerTask.h). length is
    // the body's length under FRAMING_LENGTH.
    WFReplyStream *open_reply_stream(WFReplyStream::Framing framing,
                                     size_t capacity = WFReplyStream::DEFAULT_CAPACITY,
                                     uint64_t length = 0)
    {
        if (this->state != WFT_STATE_TOREPLY || !this->get_connection()) {
            errno = ENOENT;
            return nullptr;
        }
        WFReplyStream *stream = Communicator::open_stream(this, framing, capacity);
        if (stream && framing == WFReplyStream::FRAMING_LENGTH)
            stream->set_length(length);
        return stream;
    }

    // After a push() that wrote less than asked: cb runs once when it is
    // worth pushing again (Communicator::wait_push_room), instead of
    // polling.
    void wait_push_room(std::function<void()> cb)
    {
        if (this->get_connection())
            Communicator::wait_push_room(this, std::move(cb));
        else
            cb();
    }

    // The first step of every server task's series: calls the server's
    // process function.
    class Processor : public SubTask
    {
    public:
        Processor(WFServerTask *task, callback_type& proc) : task(task), process(proc) {}

        void dispatch() override
        {
            this->process(this->task);
            this->subtask_done();
        }

        WFServerTask *task;

    private:
        SubTask *done() override { return series_of(this)->pop(); }

        callback_type& process;
    };

    // The series of one request: the processor first, the server task in
    // the last-task slot. Deleting it deletes the server task. task is the
    // way from any task of the series back to its server task:
    // static_cast<WFServerTask::Series *>(series_of(t))->task.
    class Series : public SeriesWork
    {
    public:
        explicit Series(WFServerTask *task) :
            SeriesWork(&task->processor, task, nullptr),
            task(task)
        {
        }

        WFServerTask *task;

    protected:
        ~Series() override
        {
            if (this->get_last_task() == this->task)
                this->set_last_task(nullptr);
            delete this->task;
        }
    };

protected:
    // The reply to send: runs the prepare hook, then hands over the
    // response. Called once, at the reply point (step 4).
    CommMessageOut *message_out() override
    {
        if (this->prepare)
            this->prepare(this);
        return &this->resp;
    }

    CommMessageIn *message_in() override { return &this->req; }

    // The request is in and process has not seen it yet: what a protocol
    // must note before handlers can change or move the request.
    virtual void request_received() {}

    // TOREPLY: the request is in; starts the series, and process runs
    // before this returns. Any other state: the end of a reply that the
    // connection finished writing.
    void handle(int state, int error) override
    {
        if (state == WFT_STATE_TOREPLY) {
            this->request_received();
            this->state = WFT_STATE_TOREPLY;
            Series *series = new Series(this);
            series->start();
        } else
            this->finish(state, error);
    }

    void dispatch() override
    {
        if (this->state != WFT_STATE_TOREPLY) {
            Communicator::noreply(this);
            this->subtask_done();
            return;
        }

        if (this->closed()) {
            // Nobody to answer: no reply is built.
            Communicator::noreply(this);
            this->finish(WFT_STATE_SYS_ERROR, ENOENT);
            return;
        }

        CommMessageOut *out = this->message_out();
        // Read after message_out(), which may have changed it.
        int keep_alive = this->keep_alive_timeout();
        int error = 0;
        int state = Communicator::reply(this, out, keep_alive, &error);
        if (state != WFT_STATE_TOREPLY)
            this->finish(state, error);
        // else handle() reports the end, maybe already has: hands off.
    }

    // The callback; the series deletes the task when it ends.
    SubTask *done() override
    {
        SeriesWork *series = series_of(this);
        if (this->callback)
            this->callback(this);
        return series->pop();
    }

    Processor processor;
    CommService *service;

private:
    void finish(int state, int error)
    {
        this->state = state;
        this->error = error;
        if (state == WFT_STATE_SYS_ERROR && error == ETIMEDOUT)
            this->timeout_reason = TOR_TRANSMIT_TIMEOUT;
        this->subtask_done();
    }

public:
    ~WFServerTask() override {}
};
