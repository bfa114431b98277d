#pragma once

#include <atomic>
#include <functional>
#include <stddef.h>
#include <sys/socket.h>
#include <utility>

#include "workflow/CommMessage.h"

// The transport-side base types that network tasks and servers are built
// on. A session is one exchange (a request and its reply) on a connection;
// a service is what listens and makes sessions. The networking code drives
// sessions through Communicator, the only class that reaches their
// protected hooks. The networking code knows bytes and messages only
// (CommMessage.h), never a protocol.

class CommScheduler;
class CommSession;
class WFReplyStream;
class CommService;

// One transport connection. Reference counted: its owner (the networking
// code) holds one reference, and each session attached to it holds one, so
// a task may read its peer address in its callback after the socket has
// been closed. Freed by whichever thread drops the last reference.
class CommConnection
{
public:
    // Copies the peer address into addr and sets *addrlen; 0 on success, -1
    // with ENOBUFS when *addrlen is too small, ENOTCONN without a peer.
    virtual int get_peer_addr(struct sockaddr *addr, socklen_t *addrlen) const = 0;

    // Writes straight onto the connection without blocking, outside any
    // message. Returns the count taken (possibly fewer than size), or -1
    // with errno: EAGAIN when the socket buffer is full, ENOENT when the
    // connection is gone, else the send error. Never raises SIGPIPE.
    virtual int push(const void *buf, size_t size) = 0;

    // Whether the peer is known to have gone away.
    virtual bool closed() const = 0;

    // Whether the connection is encrypted (TLS); false unless a kind of
    // connection says so.
    virtual bool is_tls() const { return false; }

    // A value of the user's, kept with the connection for its lifetime. The
    // deleter (if any) runs when the connection is freed, or when another
    // context replaces this one. Not locked: one thread at a time.
    void *get_context() const { return context_; }
    void set_context(void *context, std::function<void(void *)> deleter);
    void set_context(void *context) { set_context(context, nullptr); }

    void incref() { ref_.fetch_add(1, std::memory_order_relaxed); }
    void decref();

    CommConnection(const CommConnection&) = delete;
    CommConnection& operator=(const CommConnection&) = delete;

protected:
    CommConnection() = default;
    virtual ~CommConnection();

private:
    std::atomic<int> ref_{1};
    void *context_ = nullptr;
    std::function<void(void *)> deleter_;
};

// One exchange on a connection: a request in, its reply out. The
// networking code feeds the request to message_in() and reads the
// timeouts (milliseconds, -1 = unlimited). Once the request is complete it
// calls handle(WFT_STATE_TOREPLY, 0), and the session owns the exchange
// until it answers with Communicator::reply() or noreply(); a reply that
// reply() left to the connection ends with one more handle() call, with
// WFT_STATE_SUCCESS or the failure. A session whose request never
// completes (bad framing, size limit, timeout, peer gone) is deleted by
// the networking code without any call.
class SeriesWork;

class CommSession
{
public:
    CommSession() = default;
    virtual ~CommSession();
    CommSession(const CommSession&) = delete;
    CommSession& operator=(const CommSession&) = delete;

protected:
    // The message this side sends and the one it receives.
    virtual CommMessageOut *message_out() = 0;
    virtual CommMessageIn *message_in() = 0;
    // Limit for each single read or write to progress.
    virtual int send_timeout() { return -1; }
    // Limit for a whole incoming message.
    virtual int receive_timeout() { return -1; }
    // How long the connection may idle after this exchange; 0 closes it.
    virtual int keep_alive_timeout() { return 0; }
    virtual void handle(int state, int error) = 0;

    // Index of this exchange on its connection, 0 first; -1 unattached.
    long long get_seq() const { return seq_; }
    CommConnection *get_connection() const { return conn_; }

private:
    long long seq_ = -1;
    CommConnection *conn_ = nullptr; // one reference held while attached

    friend class Communicator;
};

// What listens and turns connections' requests into sessions.
class CommService
{
public:
    CommService() = default;
    virtual ~CommService() = default;
    CommService(const CommService&) = delete;
    CommService& operator=(const CommService&) = delete;

protected:
    // Makes the session for request seq (0 first) of conn, or returns null
    // to refuse it (the connection is then closed).
    virtual CommSession *new_session(long long seq, CommConnection *conn) = 0;

    friend class Communicator;
};

// The networking code's access to sessions and services, and the sessions'
// way to answer. Not for applications.
class Communicator
{
public:
    static CommSession *new_session(CommService *service, long long seq, CommConnection *conn)
    {
        return service->new_session(seq, conn);
    }

    // Binds a session to its connection (taking a reference) and index.
    static void attach(CommSession *session, long long seq, CommConnection *conn)
    {
        if (conn)
            conn->incref();
        if (session->conn_)
            session->conn_->decref();
        session->seq_ = seq;
        session->conn_ = conn;
    }

    static CommMessageIn *message_in(CommSession *s) { return s->message_in(); }
    static int send_timeout(CommSession *s) { return s->send_timeout(); }
    static int receive_timeout(CommSession *s) { return s->receive_timeout(); }
    static int keep_alive_timeout(CommSession *s) { return s->keep_alive_timeout(); }
    static void handle(CommSession *s, int state, int error) { s->handle(state, error); }

    // The answer of a session whose request went to handle(TOREPLY), from
    // any engine thread, once. Writes out at once as far as the socket
    // takes it; keep_alive is how long the connection may then idle for
    // its next request (ms; 0 closes it, and so does a stopping server).
    // Returns the outcome, never calling back into the session before it
    // returns:
    //   WFT_STATE_SUCCESS    every byte was handed to the kernel;
    //   WFT_STATE_TOREPLY    the connection writes the rest and reports the
    //                        end through handle(), possibly before
    //                        reply() has returned: from here the caller
    //                        must not touch the session;
    //   WFT_STATE_SYS_ERROR  failed, *error holds the errno (ENOENT: the
    //                        peer was already gone and nothing was
    //                        written; EBADMSG: out could not be encoded);
    //   WFT_STATE_SSL_ERROR  failed, *error holds the SSL_get_error() code.
    // out must stay valid until the outcome is known.
    static int reply(CommSession *session, CommMessageOut *out, int keep_alive, int *error);
    // Closes the connection instead of answering.
    static void noreply(CommSession *session);
    // The session answers with push() alone, for as long as series runs,
    // and then with noreply(). From here the connection ends the series'
    // waits on conditionals when the peer leaves or the server stops, so
    // that the series goes on and can end; pushes fail from then on. Any
    // thread, once, before noreply().
    static void stream(CommSession *session, SeriesWork *series);
    // The body of the session's coming reply as a stream (WFReplyStream.h),
    // with one reference for the caller; null with errno ENOENT when the
    // session is not awaiting its reply or its peer has gone, EEXIST when
    // it has a stream already. Before reply(), from the thread that
    // drives the session.
    static WFReplyStream *open_stream(CommSession *session, int framing, size_t capacity);
    // For a session that answers with push(): runs cb once, when a push()
    // that found the connection's socket full may be retried (the socket
    // has room again), when pushes can no longer succeed (the peer has
    // gone, the server stops), or when the reader has taken nothing for
    // the server's peer_response_timeout (the retried push() then fails
    // with ETIMEDOUT, at the latest after twice that). At once, on the
    // caller's thread, when the last push() did not find the socket full;
    // else on the connection's loop. One wait at a time; any thread.
    static void wait_push_room(CommSession *session, std::function<void()> cb);
};

inline void CommConnection::decref()
{
    if (ref_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

inline void CommConnection::set_context(void *context, std::function<void(void *)> deleter)
{
    if (deleter_ && context_ != context)
        deleter_(context_);
    context_ = context;
    deleter_ = std::move(deleter);
}

inline CommConnection::~CommConnection()
{
    if (deleter_)
        deleter_(context_);
}

inline CommSession::~CommSession()
{
    if (conn_)
        conn_->decref();
}
