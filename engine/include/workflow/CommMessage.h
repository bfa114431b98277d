#pragma once

#include <errno.h>
#include <stddef.h>

#include <atomic>
#include <sys/types.h>
#include <sys/uio.h>

// The seam between a protocol message and the connection that carries it.
// The networking code never looks inside a message: it asks an outgoing one
// for its bytes and feeds an incoming one whatever the socket delivered.
// Everything a protocol must tell the connection (when its header is in,
// what to answer a message that failed) goes through these interfaces.

// A stretch of an open file that a message sends as part of its bytes,
// without holding them in memory: the bytes of fd from offset on.
struct CommFileRegion
{
    int fd;
    off_t offset;
};

class CommMessageOut
{
public:
    // Fills at most max vectors with the message's output segments, in
    // order, and returns how many it filled, or -1 with errno set (EBADMSG
    // when the message cannot be sent, EOVERFLOW when max is too small).
    // The connection writes them with one gathering send per turn. The
    // vectors stay valid until the message is changed or destroyed.
    //
    // A vector whose iov_base is null stands for a file region of iov_len
    // bytes: the k-th such vector (k from 0) is file_region(k).
    virtual int encode(struct iovec vectors[], int max) = 0;

    // The k-th file region of the last encode. Asked only for a message
    // whose encode yielded null vectors; the default has none.
    virtual CommFileRegion file_region(int k) const
    {
        (void)k;
        return CommFileRegion{-1, 0};
    }

    virtual ~CommMessageOut() = default;
};

class CommMessageIn
{
public:
    // Consumes bytes from buf. *size holds the count offered on entry and the
    // count consumed on return. Returns 1 when the message is complete (bytes
    // past *size belong to the next message on the connection), 0 when all
    // bytes were taken and more are needed, -1 with errno set on a malformed
    // message (EBADMSG) or one over its size limit (EMSGSIZE).
    virtual int append(const void *buf, size_t *size) = 0;

    // Whether the message's head (an HTTP start line and header block) has
    // arrived; the connection's header deadline ends there. A message
    // without a head of its own answers true.
    virtual bool head_complete() const { return true; }

    // Flow control: the message's consumer cannot take more for now (an
    // HTTP body sink's hold). A connection asks after append() returned 0,
    // which then may leave part of what was offered (*size short). While
    // it holds, the connection keeps the rest, reads nothing more and
    // suspends its per-read timeout until the feedback's resume_input(),
    // then offers the rest again. The answer may turn false at any moment
    // from another thread (a resume racing the append): a connection that
    // sees false just goes on. A message offered more while held takes it.
    virtual bool input_held() const { return false; }

    // Asked once append() has failed with error: the bytes the connection
    // sends the peer before it closes (an HTTP 400 reply, say), or 0 for a
    // silent close. *buf stays valid while the message lives.
    virtual size_t failure_reply(int error, const void **buf) const
    {
        (void)error;
        *buf = nullptr;
        return 0;
    }

    virtual ~CommMessageIn() = default;

    // Set by the connection that feeds this message, for the duration of
    // the receive; null otherwise.
    class Feedback
    {
    public:
        // Writes bytes straight to the peer without blocking; returns the
        // count written or -1 with errno set.
        virtual int feedback(const void *buf, size_t size) = 0;
        // The message's hold (input_held) has ended: go on feeding it, on
        // the connection's own thread. Any thread; the connection is alive
        // for the call (the message's session holds it).
        virtual void resume_input() {}
        virtual ~Feedback() = default;
    };
    // Atomic: resume_input is reached from other threads.
    void set_feedback(Feedback *sink) { feedback_.store(sink, std::memory_order_release); }

protected:
    // Lets a parser answer the peer in the middle of a message (an interim
    // "100 Continue"). Returns -1 with errno ENOTCONN when nothing is set.
    int feedback(const void *buf, size_t size);
    // Tells the connection, if any, that the hold has ended.
    void resume_input()
    {
        if (Feedback *sink = feedback_.load(std::memory_order_acquire))
            sink->resume_input();
    }

private:
    std::atomic<Feedback *> feedback_{nullptr};
};

inline int CommMessageIn::feedback(const void *buf, size_t size)
{
    Feedback *sink = feedback_.load(std::memory_order_relaxed);
    if (!sink) {
        errno = ENOTCONN;
        return -1;
    }
    return sink->feedback(buf, size);
}
