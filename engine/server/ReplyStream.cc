#include <errno.h>
#include <stdio.h>

#include <utility>

#include "server/detail/SessionConnection.h"
#include "workflow/WFReplyStream.h"

// The chunk framing around a piece of n bytes: its size line and the CRLF
// after it.
static size_t chunk_overhead(size_t n)
{
    size_t digits = 1;
    while (n >>= 4)
        digits++;
    return digits + 4;
}

WFReplyStream::WFReplyStream(server_detail::SessionConnection *conn, Framing framing,
                             size_t capacity) :
    conn_(conn),
    framing_(framing),
    // Room for at least one byte of a chunk.
    capacity_(capacity < 64 ? 64 : capacity),
    low_mark_(capacity_ / 4)
{
    conn_->incref();
}

WFReplyStream::~WFReplyStream()
{
    if (conn_)
        conn_->decref();
}

void WFReplyStream::go_locked(int error, std::function<void(int)> *cb,
                              std::function<void()> *drained)
{
    error_ = error;
    std::string().swap(in_);
    queued_ = 0;
    cb->swap(gone_cb_);
    drained->swap(drained_);
}

server_detail::SessionConnection *WFReplyStream::detach_locked()
{
    server_detail::SessionConnection *conn = conn_;
    conn_ = nullptr;
    return conn;
}

ssize_t WFReplyStream::write(const void *buf, size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_ || ended_) {
        errno = ENOENT;
        return -1;
    }
    if (size == 0)
        return 0;
    if (framing_ == FRAMING_NONE)
        return (ssize_t)size;
    if (framing_ == FRAMING_LENGTH && size > length_ - written_) {
        errno = EMSGSIZE;
        return -1;
    }

    size_t room = capacity_ > queued_ ? capacity_ - queued_ : 0;
    size_t overhead = framing_ == FRAMING_CHUNKED ? chunk_overhead(size) : 0;
    size_t n = 0;
    if (room > overhead) {
        n = room - overhead;
        if (n > size)
            n = size;
        const char *data = static_cast<const char *>(buf);
        if (framing_ == FRAMING_CHUNKED) {
            char line[24];
            int len = snprintf(line, sizeof line, "%zx\r\n", n);
            size_t before = in_.size();
            in_.append(line, len);
            in_.append(data, n);
            in_.append("\r\n", 2);
            queued_ += in_.size() - before;
        } else {
            in_.append(data, n);
            queued_ += n;
            written_ += n;
        }
    }
    if (n < size || queued_ > low_mark_)
        want_drained_ = true;
    if (n > 0 && idle_) {
        idle_ = false;
        conn_->stream_wake();
    }
    return (ssize_t)n;
}

int WFReplyStream::end()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (error_ || ended_) {
        errno = ENOENT;
        return -1;
    }
    if (framing_ == FRAMING_LENGTH && written_ < length_) {
        abort_locked(lock, EMSGSIZE);
        errno = EMSGSIZE;
        return -1;
    }
    ended_ = true;
    if (framing_ == FRAMING_CHUNKED) {
        in_.append("0\r\n\r\n", 5);
        queued_ += 5;
    }
    if (idle_) {
        idle_ = false;
        conn_->stream_wake();
    }
    return 0;
}

void WFReplyStream::abort()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (error_ || ended_)
        return;
    abort_locked(lock, ECANCELED);
}

void WFReplyStream::abort_locked(std::unique_lock<std::mutex>& lock, int error)
{
    // Let go after its whole body: nothing to abort.
    if (!conn_)
        return;
    std::function<void(int)> cb;
    std::function<void()> drained;
    aborted_ = error;
    go_locked(error, &cb, &drained);
    // Woken even while the connection writes: it closes at its next look,
    // which finds the stream gone (woken before, it could look in between
    // and wait for a write that never comes).
    if (started_)
        conn_->stream_wake();
    server_detail::SessionConnection *conn = detach_locked();
    lock.unlock();
    if (cb)
        cb(error);
    conn->decref();
}

int WFReplyStream::aborted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return aborted_;
}

// Callbacks are destroyed outside the lock: what they capture may hold
// the last handle of this stream, whose release comes back here.

void WFReplyStream::set_drained_callback(std::function<void()> cb)
{
    std::unique_lock<std::mutex> lock(mutex_);
    drained_.swap(cb);
    lock.unlock();
}

void WFReplyStream::set_gone_callback(std::function<void(int error)> cb)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (error_) {
        int error = error_;
        lock.unlock();
        if (cb)
            cb(error);
        return;
    }
    gone_cb_.swap(cb);
    lock.unlock();
}

size_t WFReplyStream::queued() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queued_;
}

int WFReplyStream::gone_error() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

bool WFReplyStream::ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_ && !error_;
}

void WFReplyStream::started()
{
    std::lock_guard<std::mutex> lock(mutex_);
    started_ = true;
}

bool WFReplyStream::take(std::string *out, bool *ended)
{
    out->clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_) {
        idle_ = false;
        *ended = false;
        return false;
    }
    out->swap(in_);
    if (ended_)
        end_taken_ = true;
    *ended = end_taken_;
    idle_ = out->empty() && !end_taken_;
    return !out->empty();
}

void WFReplyStream::sent(size_t n)
{
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_ = n < queued_ ? queued_ - n : 0;
        if (!want_drained_ || queued_ > low_mark_ || error_ || ended_)
            return;
        want_drained_ = false;
        cb = drained_;
    }
    if (cb)
        cb();
}

void WFReplyStream::drop_body()
{
    std::lock_guard<std::mutex> lock(mutex_);
    framing_ = FRAMING_NONE;
    in_.clear();
    in_.shrink_to_fit();
    queued_ = 0;
}

void WFReplyStream::done()
{
    server_detail::SessionConnection *conn;
    std::function<void()> drained;
    std::function<void(int)> gone;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        drained.swap(drained_);
        gone.swap(gone_cb_);
        conn = detach_locked();
    }
    if (conn)
        conn->decref();
}

void WFReplyStream::fail(int error)
{
    std::function<void(int)> cb;
    std::function<void()> drained;
    server_detail::SessionConnection *conn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Gone already, or let go after its whole body.
        if (error_ || !conn_)
            return;
        go_locked(error, &cb, &drained);
        conn = detach_locked();
    }
    if (cb)
        cb(error);
    if (conn)
        conn->decref();
}
