#pragma once

#include <sys/uio.h>
#include <errno.h>
#include <stddef.h>

// The seam between a protocol message and the connection that carries it.
// The networking code never looks inside a message: it asks an outgoing one
// for its bytes and feeds an incoming one whatever the socket delivered.

class CommMessageOut
{
public:
    // Fills at most max vectors with the message's bytes, in order, and
    // returns how many it filled, or -1 with errno set (EBADMSG when the
    // message cannot be sent, EOVERFLOW when max is too small). The vectors
    // stay valid until the message is changed or destroyed.
    virtual int encode(struct iovec vectors[], int max) = 0;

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

    // Asked once the message is complete: whether the reply to it goes out
    // without its body (the reply to an HTTP HEAD request), while the
    // headers still describe the body it would have had.
    virtual bool reply_without_body() const { return false; }

    virtual ~CommMessageIn() = default;

    // Set by the connection that feeds this message, for the duration of
    // the receive; null otherwise.
    class Feedback
    {
    public:
        // Writes bytes straight to the peer without blocking; returns the
        // count written or -1 with errno set.
        virtual int feedback(const void *buf, size_t size) = 0;
        virtual ~Feedback() = default;
    };
    void set_feedback(Feedback *sink) { feedback_ = sink; }

protected:
    // Lets a parser answer the peer in the middle of a message (an interim
    // "100 Continue"). Returns -1 with errno ENOTCONN when nothing is set.
    int feedback(const void *buf, size_t size);

private:
    Feedback *feedback_ = nullptr;
};

inline int CommMessageIn::feedback(const void *buf, size_t size)
{
    if (!feedback_) {
        errno = ENOTCONN;
        return -1;
    }
    return feedback_->feedback(buf, size);
}
