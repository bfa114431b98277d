#pragma once

#include <errno.h>
#include <functional>
#include <stddef.h>
#include <sys/socket.h>
#include <utility>

#include "workflow/Communicator.h"
#include "workflow/WFTask.h"
#include "workflow/Workflow.h"

// A task that exchanges one request and one response over a connection:
// the base of server tasks (the request comes in, the response goes out)
// and of client tasks (the other way round).
//
// The task owns its request and response; both live as long as the task,
// which the engine deletes after its callback (a server task: when its
// series is deleted). resp is a plain member at a fixed offset from the
// start of the task, so code holding a response can find its task.
//
// Timeouts are milliseconds, -1 unlimited. They are read by the networking
// code through the CommSession hooks, so subclasses may compute them.
template<class REQ, class RESP>
class WFNetworkTask : public SubTask, public CommSession
{
public:
    using callback_type = std::function<void(WFNetworkTask<REQ, RESP> *)>;

    // Runs the task in a series of its own.
    void start() { Workflow::start_series_work(this, nullptr); }
    // Deletes a task that was never started.
    void dismiss() { delete this; }

    REQ *get_req() { return &this->req; }
    const REQ *get_req() const { return &this->req; }
    RESP *get_resp() { return &this->resp; }
    const RESP *get_resp() const { return &this->resp; }

    void *user_data;

    int get_state() const { return this->state; }
    int get_error() const { return this->error; }
    // TOR_* after SYS_ERROR/ETIMEDOUT, else TOR_NOT_TIMEOUT.
    int get_timeout_reason() const { return this->timeout_reason; }
    // After a failure: what state and error do not tell, when the task
    // knows it (for one, why a TLS peer's certificate was refused); null
    // otherwise. A static text, never holding a URL or a credential.
    virtual const char *get_error_detail() const { return nullptr; }

    // The index of this request on its connection (0 first); -1 with errno
    // ENOTCONN while the task has no connection.
    long long get_task_seq() const
    {
        if (!this->get_connection()) {
            errno = ENOTCONN;
            return -1;
        }
        return this->get_seq();
    }

    // Copies the peer's address; 0, or -1 with ENOTCONN (no connection) or
    // ENOBUFS (*addrlen too small). Valid until the task is deleted, also
    // after the connection has closed.
    virtual int get_peer_addr(struct sockaddr *addr, socklen_t *addrlen) const
    {
        CommConnection *conn = this->get_connection();
        if (!conn) {
            errno = ENOTCONN;
            return -1;
        }
        return conn->get_peer_addr(addr, addrlen);
    }

    // The connection the task runs on, or null.
    CommConnection *get_connection() const { return CommSession::get_connection(); }

    // Whether the peer has gone (or the task has no connection).
    bool closed() const
    {
        CommConnection *conn = this->get_connection();
        return !conn || conn->closed();
    }

    void set_send_timeout(int timeout) { this->send_timeo = timeout; }
    void set_receive_timeout(int timeout) { this->receive_timeo = timeout; }
    void set_keep_alive(int timeout) { this->keep_alive_timeo = timeout; }
    void set_watch_timeout(int timeout) { this->watch_timeo = timeout; }

    // A server task that will not reply: TOREPLY becomes NOREPLY, other
    // states are left alone. The connection closes when the series ends.
    // Server tasks add more (WFServerTask::noreply).
    virtual void noreply()
    {
        if (this->state == WFT_STATE_TOREPLY)
            this->state = WFT_STATE_NOREPLY;
    }

    // Writes straight onto the connection without blocking, outside the
    // message; see CommConnection::push. -1 with ENOENT without one.
    virtual int push(const void *buf, size_t size)
    {
        CommConnection *conn = this->get_connection();
        if (!conn) {
            errno = ENOENT;
            return -1;
        }
        return conn->push(buf, size);
    }

    void set_callback(callback_type cb) { this->callback = std::move(cb); }
    // Runs just before the outgoing message is taken for sending.
    void set_prepare(callback_type prep) { this->prepare = std::move(prep); }

protected:
    int send_timeout() override { return this->send_timeo; }
    int receive_timeout() override { return this->receive_timeo; }
    int keep_alive_timeout() override { return this->keep_alive_timeo; }

    // Base behaviour of a finished task: its callback, then deletion; the
    // series continues with its next task.
    SubTask *done() override
    {
        SeriesWork *series = series_of(this);
        if (this->callback)
            this->callback(this);
        delete this;
        return series->pop();
    }

protected:
    int send_timeo;
    int receive_timeo;
    int keep_alive_timeo;
    int watch_timeo;
    REQ req;
    RESP resp;
    int state;
    int error;
    int timeout_reason;
    CommScheduler *scheduler;
    callback_type callback;
    callback_type prepare;

public:
    WFNetworkTask(CommScheduler *scheduler, callback_type&& cb) :
        user_data(nullptr),
        send_timeo(-1),
        receive_timeo(-1),
        keep_alive_timeo(0),
        watch_timeo(0),
        state(WFT_STATE_UNDEFINED),
        error(0),
        timeout_reason(TOR_NOT_TIMEOUT),
        scheduler(scheduler),
        callback(std::move(cb))
    {
    }

    virtual ~WFNetworkTask() {}
};
