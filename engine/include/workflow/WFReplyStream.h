#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace server_detail
{
class SessionConnection;
}

// The body of a server task's reply, produced piece by piece from any
// thread while the connection writes it, with a bound on the bytes it
// holds unsent. A task opens it before its reply point
// (WFServerTask::open_reply_stream); the reply's header block goes out
// first, at the reply point as any reply's would, then the pieces in the
// order they were written. The task ends (its callback runs) when the
// stream has ended and everything is written, or when the stream is gone.
//
// Backpressure: write() queues no more than the stream's capacity holds
// unsent (the framing counted) and returns how much of the piece it took.
// A write that took less, or that left more than the low mark (a quarter
// of the capacity) queued, arms the drained callback: it runs on the
// connection's loop once the queue has fallen to the low mark, and the
// producer writes more from there. Pieces written before the reply point
// wait in the queue.
//
// Gone: the peer left (a hang-up noticed, or a write failed), the queue
// took no byte within the server's peer_response_timeout (or the task's
// send timeout, the smaller), the task sent no reply (noreply, a failure
// before the reply point), the server stopped, or abort() was called.
// Then write() and end() fail with ENOENT, the queued bytes are dropped,
// and the gone callback runs once, on the thread that noticed it (the
// connection's loop, or the thread of the failed reply). A stream that
// has gone before a callback is set has that callback run by the setter.
//
// The end: end() queues the body's end; once it is written the connection
// is kept for the next request when the request and the reply allowed it
// (chunked and length framing; a close-delimited body ends with the
// close). abort() instead closes the connection without the end, so that
// the client cannot take what it got for the whole body.
//
// Length framing: the reply's header block says the body's length (N),
// and the stream holds the producer to it. A write that would pass N is
// refused whole (-1 with EMSGSIZE; nothing of it queued, the stream goes
// on), and end() before N bytes were written fails with EMSGSIZE and ends
// the stream as abort() does (the gone callback gets EMSGSIZE): the
// connection closes after fewer than N bytes, which the client cannot take
// for the whole body.
//
// Reference counted: the opener gets one reference and drops it with
// decref() whenever it likes (also before the end); the connection holds
// one while it writes. Every member is safe on any thread.
class WFReplyStream
{
public:
    enum Framing
    {
        // HTTP/1.1 chunked coding: each write one chunk, end() the last
        // chunk.
        FRAMING_CHUNKED,
        // The bytes as written; the body ends with the connection's close.
        FRAMING_CLOSE,
        // No body goes out (a reply to HEAD, a 204): writes are taken
        // whole and dropped.
        FRAMING_NONE,
        // The bytes as written, length() of them in all; the connection
        // is kept after the last one as after a chunked body's end.
        FRAMING_LENGTH,
    };

    static constexpr size_t DEFAULT_CAPACITY = 256 * 1024;

    // The count of bytes of buf queued (0 to size; 0 when the queue is
    // full), or -1 with errno: ENOENT when the stream is gone or has
    // ended, EMSGSIZE when the piece would pass a length framing's length.
    // A piece of size 0 queues nothing (it never ends the body).
    ssize_t write(const void *buf, size_t size);
    // Queues the end of the body; 0, or -1 with ENOENT (gone, or ended
    // already) or EMSGSIZE (a length framing's body short: the stream is
    // gone now, see above).
    int end();
    // Gives up: queued bytes are dropped and the connection closes without
    // the body's end. Harmless once ended or gone.
    void abort();

    // Runs on the connection's loop when the queue has fallen to the low
    // mark after a write armed it (see above). Replaces an earlier one.
    void set_drained_callback(std::function<void()> cb);
    // Runs once when the stream has gone (see above), with the errno that
    // ended it (ECONNRESET, EPIPE, ETIMEDOUT, ESHUTDOWN for a stopping
    // server, ENOENT for a task without a reply, ECANCELED for abort()).
    void set_gone_callback(std::function<void(int error)> cb);

    // Bytes queued and not yet handed to the kernel, framing included.
    size_t queued() const;
    size_t capacity() const { return capacity_; }
    Framing framing() const { return framing_; }
    // The body's length for FRAMING_LENGTH, else 0.
    uint64_t length() const { return length_; }
    // The errno that ended the stream, 0 while it has not gone.
    int gone_error() const;
    bool gone() const { return gone_error() != 0; }
    // end() was called (and the stream did not go before).
    bool ended() const;

    void incref() { ref_.fetch_add(1, std::memory_order_relaxed); }
    void decref()
    {
        if (ref_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

    WFReplyStream(const WFReplyStream&) = delete;
    WFReplyStream& operator=(const WFReplyStream&) = delete;

    // ---- the connection's side (engine only) ----

    // A new stream of conn (which it takes a reference of until the stream
    // is done with it), with one reference, the opener's.
    WFReplyStream(server_detail::SessionConnection *conn, Framing framing, size_t capacity);

    // The body's length under FRAMING_LENGTH; set by the opener before the
    // stream is handed out.
    void set_length(uint64_t length) { length_ = length; }
    // The header block is out: from here writes wake the connection.
    // Connection's loop.
    void started();
    // The next bytes to write, moved into *out (emptied first); false when
    // there are none now (a later write wakes the connection), *ended set
    // when the body's end is among what was taken or went before.
    // Connection's loop.
    bool take(std::string *out, bool *ended);
    // n bytes of what take() gave were handed to the kernel; runs the
    // drained callback when the queue has fallen to the low mark.
    // Connection's loop.
    void sent(size_t n);
    // Discards the framing: the reply turned out to have no body.
    void drop_body();
    // The stream cannot go on (error as for the gone callback): the queue
    // is dropped, the callback runs, and the connection is let go.
    void fail(int error);
    // The error abort() (ECANCELED) or a short end() (EMSGSIZE) ended the
    // stream with, else 0.
    int aborted() const;
    // The body has been written whole, its end included: the connection
    // is let go, and nothing fails the stream from here.
    void done();

private:
    ~WFReplyStream();
    // The stream has gone with error (mutex_ held): the queue dropped, the
    // callbacks moved out, to be run (gone) and destroyed (both) unlocked.
    void go_locked(int error, std::function<void(int)> *cb, std::function<void()> *drained);
    // Lets the connection go (mutex_ held): its reference, once.
    server_detail::SessionConnection *detach_locked();
    // abort() with error; the lock held on entry is released.
    void abort_locked(std::unique_lock<std::mutex>& lock, int error);

    mutable std::mutex mutex_;
    server_detail::SessionConnection *conn_;
    Framing framing_;
    size_t capacity_;
    size_t low_mark_;
    uint64_t length_ = 0;
    uint64_t written_ = 0; // body bytes taken, for FRAMING_LENGTH
    std::string in_;       // written, not yet taken
    size_t queued_ = 0;    // in_ plus what was taken and not yet sent
    bool started_ = false;
    bool idle_ = false;  // the connection found nothing to take
    bool ended_ = false; // end() queued
    bool end_taken_ = false;
    int aborted_ = 0;
    bool want_drained_ = false;
    int error_ = 0;
    std::function<void()> drained_;
    std::function<void(int)> gone_cb_;
    std::atomic<int> ref_{1};
};
