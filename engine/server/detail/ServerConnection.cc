#include "server/detail/ServerConnection.h"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <openssl/err.h>

#include <memory>

#include "net/detail/SocketIo.h"
#include "server/detail/EncodeVectors.h"
#include "server/detail/ServerCore.h"
#include "workflow/WFTask.h"

namespace server_detail
{

// Reads (or pipelined requests taken from the buffer) of one connection
// before the loop serves the others.
static constexpr int STEPS_PER_DRIVE = 32;

// Whether one of the vectors stands for a file region.
static bool has_region(const struct iovec *iov, int cnt)
{
    for (int i = 0; i < cnt; i++) {
        if (!iov[i].iov_base)
            return true;
    }
    return false;
}

std::atomic<int> ServerIoFault::next_read_error{0};
std::atomic<int> ServerIoFault::next_write_error{0};

static bool injected(std::atomic<int>& fault)
{
    if (fault.load(std::memory_order_relaxed) == 0)
        return false;
    int error = fault.exchange(0);
    if (error == 0)
        return false;
    errno = error;
    return true;
}

void ServerConnection::adopt(ServerCore *core, net_detail::LoopPoller *poller, int fd,
                             const struct sockaddr *addr, socklen_t addrlen)
{
    auto *conn = new ServerConnection(core, poller, fd, addr, addrlen);

    if (addr->sa_family == AF_INET || addr->sa_family == AF_INET6) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    if (poller->add(fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, conn) < 0) {
        ::close(fd);
        conn->fd_ = -1;
        conn->state_ = Closed;
        core->connection_closed();
        conn->decref();
        return;
    }

    const struct WFServerParams& params = core->params();
    if (core->ssl_ctx()) {
        // The SSL object comes with the first record (step_handshake).
        conn->tls_ = true;
        conn->state_ = Handshake;
        core->list_idle(poller->index(), conn);
        conn->arm_io(params.ssl_accept_timeout);
        conn->drive();
    } else
        conn->enter_idle(params.peer_response_timeout);
}

ServerConnection::ServerConnection(ServerCore *core, net_detail::LoopPoller *poller, int fd,
                                   const struct sockaddr *addr, socklen_t addrlen) :
    core_(core),
    poller_(poller),
    fd_(fd),
    state_(Idle)
{
    if (addrlen > sizeof peer_)
        addrlen = sizeof peer_;
    memcpy(&peer_, addr, addrlen);
    peer_len_ = addrlen;
    core_->hold();
}

ServerConnection::~ServerConnection()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (ssl_)
        SSL_free(ssl_);
    free(pending_);
    delete push_room_.load(std::memory_order_relaxed);
    // Last: the core may be freed as soon as it is released.
    core_->release();
}

int ServerConnection::get_peer_addr(struct sockaddr *addr, socklen_t *addrlen) const
{
    if (peer_len_ == 0) {
        errno = ENOTCONN;
        return -1;
    }
    if (*addrlen < peer_len_) {
        errno = ENOBUFS;
        return -1;
    }
    memcpy(addr, &peer_, peer_len_);
    *addrlen = peer_len_;
    return 0;
}

// ---- events ----

void ServerConnection::on_poll(uint32_t events)
{
    if (state_ == Closed)
        return;

    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        eof_seen_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        writable_ = true;

    if (state_ == Processing) {
        // The reply thread owns the connection; only note a peer that left,
        // and end the wait of a stream that has nobody to write to now.
        if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
            gone_.store(true, std::memory_order_seq_cst);
            release_stream();
            if (WFReplyStream *stream = stream_.load(std::memory_order_acquire))
                stream->fail(ECONNRESET);
        }
        // Only a push that found the socket full waits for this edge: an
        // edge always follows such a push (its flag set before its write),
        // so reading the flag first costs the usual reply no locked store.
        if ((events & (EPOLLOUT | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) &&
            push_full_.load(std::memory_order_seq_cst)) {
            push_full_.store(false, std::memory_order_seq_cst);
            fire_push_room();
        }
        return;
    }

    drive();
}

void ServerConnection::on_deadline(int kind)
{
    switch (state_) {
    case Writing: fail_write(WFT_STATE_SYS_ERROR, ETIMEDOUT); break;
    case Processing:
        // Armed only for a push room wait: the reader took nothing.
        fire_push_room();
        break;
    case AfterReply:
    case Closed: break;
    case Held:
    case Reading:
        if (kind == HeaderDeadline && in_->head_complete()) {
            // The head came in time and a receive deadline stands behind
            // the header one (see watch_head): what is left of it from the
            // first byte on, now that the header deadline has passed.
            int receive = Communicator::receive_timeout(session_);
            if (receive >= 0) {
                request_deadline_.kind = RequestDeadline;
                poller_->deadlines().arm(&request_deadline_,
                                         receive - core_->params().header_timeout,
                                         poller_->now_ns());
            }
            break;
        }
        // A header, request or single read too slow.
        close_now();
        break;
    default:
        // Idle too long, a handshake too slow, lingering done.
        close_now();
        break;
    }
}

void ServerConnection::drive()
{
    if (busy_)
        return; // the call further up the stack goes on from the new state

    busy_ = true;
    int steps = 0;
    for (;;) {
        bool progress;
        switch (state_) {
        case Handshake: progress = step_handshake(); break;
        case Idle:
        case Reading:
            if (pending_off_ >= pending_len_ && !readable_)
                progress = false;
            else if (steps++ == STEPS_PER_DRIVE) {
                // Let the loop serve other connections; come back after.
                incref();
                poller_->post([this] {
                    drive();
                    decref();
                });
                progress = false;
            } else if (pending_off_ < pending_len_)
                progress = consume(pending_ + pending_off_, pending_len_ - pending_off_, true);
            else
                progress = read_once();
            break;
        case Writing: progress = streaming_ ? stream_write() : continue_write(); break;
        case AfterReply:
            after_reply();
            progress = true;
            break;
        case Lingering: progress = linger_read(); break;
        case Held:
            // Nothing is read until the resume. A peer that reset the
            // connection needs no waiting for; one that only ended its
            // side may have sent all the body already.
            if (eof_seen_ && socket_failed())
                close_now();
            progress = false;
            break;
        default: progress = false; break;
        }
        if (!progress)
            break;
    }
    busy_ = false;
}

bool ServerConnection::step_handshake()
{
    if (!ssl_) {
        // No SSL object before the first record (the ClientHello) is all
        // in: from its first handshake step it holds some 40 KiB of
        // buffers and state (bench/tls-silent.sh), for a peer that may
        // never send a byte, or send part of a record and stop.
        if (!readable_)
            return false;
        int ready = first_record_in();
        if (ready <= 0) {
            if (ready < 0)
                close_now();
            return false;
        }
        ssl_ = SSL_new(core_->ssl_ctx());
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
            close_now();
            return false;
        }
        SSL_set_accept_state(ssl_);
    }

    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
        // Application data may already sit in OpenSSL's buffer. The
        // connection keeps its place in the idle list.
        readable_ = true;
        enter_idle(core_->params().peer_response_timeout);
        return true;
    }

    int error;
    switch (net_detail::tls_status(ssl_, ret, &error)) {
    case net_detail::TLS_WANT_READ: readable_ = false; return false;
    case net_detail::TLS_WANT_WRITE: writable_ = false; return false;
    default: close_now(); return false;
    }
}

int ServerConnection::first_record_in()
{
    // The record header peeked, then the count of bytes the socket holds:
    // nothing is taken from the socket, nothing copied but five bytes, so
    // a record that trickles in costs two small calls a piece. The next
    // bytes bring a new input edge.
    static constexpr size_t RECORD_HEADER = 5;
    static constexpr unsigned char HANDSHAKE_RECORD = 0x16;
    // The longest record TLS allows (2^14 bytes and 2048 of expansion).
    static constexpr size_t MAX_RECORD = RECORD_HEADER + (1 << 14) + 2048;
    unsigned char head[RECORD_HEADER];
    ssize_t n;
    do
        n = ::recv(fd_, head, sizeof head, MSG_PEEK);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) {
        readable_ = false;
        return 0;
    }
    if (n <= 0)
        return -1;

    // Anything but a handshake record is OpenSSL's to refuse, and so is an
    // oversized one.
    if (head[0] != HANDSHAKE_RECORD)
        return 1;
    if ((size_t)n == RECORD_HEADER) {
        size_t record = RECORD_HEADER + ((size_t)head[3] << 8 | head[4]);
        int held = 0;
        if (record > MAX_RECORD || ioctl(fd_, FIONREAD, &held) < 0 || (size_t)held >= record)
            return 1;
    }
    // A peer that has ended its side will not complete it.
    if (eof_seen_)
        return -1;
    readable_ = false;
    return 0;
}

bool ServerConnection::read_once()
{
    char *buf = poller_->buffer();
    size_t size = poller_->buffer_size();
    int ssl_error = 0;
    ssize_t n = injected(ServerIoFault::next_read_error)
                    ? -1
                    : net_detail::read_some(fd_, ssl_, buf, size, &ssl_error);
    if (n > 0) {
        // Edge-triggered: a short read drained the socket; the next bytes
        // bring a new edge. Not so the end of stream: once signalled it
        // brings no further edge, so reading goes on until it is seen.
        if (!ssl_ && (size_t)n < size && !eof_seen_)
            readable_ = false;
        return consume(buf, (size_t)n, false);
    }
    // End of stream or error: an idle connection ends, a request in
    // progress is dropped unanswered.
    return after_empty_read(n);
}

bool ServerConnection::after_empty_read(ssize_t n)
{
    if (n < 0 && errno == EINTR)
        return true;
    if (n < 0 && errno == EAGAIN) {
        readable_ = false;
        return false;
    }
    close_now();
    return false;
}

bool ServerConnection::consume(const char *data, size_t size, bool from_pending)
{
    if (!session_) {
        // Empty lines between requests (some clients send one after a
        // body) start no request: the connection stays idle.
        size_t skip = 0;
        while (skip < size && (data[skip] == '\r' || data[skip] == '\n'))
            skip++;
        if (from_pending)
            pending_off_ += (uint32_t)skip;
        data += skip;
        size -= skip;
        if (size == 0) {
            if (from_pending) {
                free(pending_);
                pending_ = nullptr;
                pending_off_ = pending_len_ = 0;
            }
            return true;
        }
        if (!begin_request())
            return false;
    }

    size_t used = size;
    int ret = in_->append(data, &used);
    if (ret == 0) {
        // Asked only of a request still incomplete after a read: one whole
        // in one read never comes here.
        if (used < size || in_->input_held())
            return hold_input(data, size, used, from_pending);
        // All taken: a pending buffer is done with.
        if (from_pending)
            keep_rest(data, size, used, true);
        note_receipt();
        arm_io(core_->params().peer_response_timeout);
        return true;
    }

    if (ret > 0) {
        if (used > size)
            used = size;
        // What follows is the start of the next request: kept until this
        // one's reply has been written.
        if ((from_pending || used < size) && !keep_rest(data, size, used, from_pending))
            return false;
        start_processing();
        return true;
    }

    fail_request(errno);
    return true;
}

bool ServerConnection::keep_rest(const char *data, size_t size, size_t used, bool from_pending)
{
    if (from_pending) {
        pending_off_ += (uint32_t)used;
        if (pending_off_ >= pending_len_) {
            free(pending_);
            pending_ = nullptr;
            pending_off_ = pending_len_ = 0;
        }
        return true;
    }
    if (used < size) {
        size_t rest = size - used;
        pending_ = (char *)malloc(rest);
        if (!pending_) {
            close_now();
            return false;
        }
        memcpy(pending_, data + used, rest);
        pending_off_ = 0;
        pending_len_ = (uint32_t)rest;
    }
    return true;
}

void ServerConnection::note_receipt()
{
    if (receipt_ == FirstRead)
        begin_receiving();
    else if (head_watch_)
        watch_head();
    if (receipt_ == HeadPending && in_->head_complete())
        take_head();
}

bool ServerConnection::hold_input(const char *data, size_t size, size_t used, bool from_pending)
{
    // The unread rest goes where a pipelined request's bytes go, and is
    // offered again from there.
    if (!keep_rest(data, size, used, from_pending))
        return false;
    // A held body's head has come: the connection is listed as receiving
    // (never evicted) and its receive deadline runs.
    note_receipt();
    if (!in_->input_held()) {
        // Resumed already, from another thread: go on.
        arm_io(core_->params().peer_response_timeout);
        return true;
    }
    state_ = Held;
    poller_->deadlines().disarm(&io_deadline_);
    return false;
}

bool ServerConnection::socket_failed() const
{
    int error = 0;
    socklen_t len = sizeof error;
    return getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) < 0 || error != 0;
}

void ServerConnection::resume_input()
{
    incref();
    poller_->post([this] {
        on_resume();
        decref();
    });
}

void ServerConnection::on_resume()
{
    // A resume of an earlier hold that a later one has overtaken leaves
    // the later one in place: its own resume comes.
    if (state_ != Held || in_->input_held())
        return;
    state_ = Reading;
    arm_io(core_->params().peer_response_timeout);
    drive();
}

bool ServerConnection::begin_request()
{
    if (core_->stopping()) {
        close_now();
        return false;
    }

    CommSession *session = Communicator::new_session(core_->service(), seq_, this);
    if (!session) {
        close_now();
        return false;
    }
    Communicator::attach(session, seq_, this);
    CommMessageIn *in = Communicator::message_in(session);
    if (!in) {
        delete session;
        close_now();
        return false;
    }

    seq_++;
    session_ = session;
    in_ = in;
    in->set_feedback(this);
    // Still listed idle: until its head is in, the connection holds no
    // request, and max_connections may evict it as an idle one.
    state_ = Reading;
    receipt_ = FirstRead;

    int timeout = Communicator::receive_timeout(session);
    if (timeout >= 0) {
        request_deadline_.kind = RequestDeadline;
        poller_->deadlines().arm(&request_deadline_, timeout);
    }
    return true;
}

void ServerConnection::begin_receiving()
{
    receipt_ = HeadPending;

    // This read brought the request's first byte: the header deadline
    // counts from here, unless the head is in already or the receive
    // deadline (armed in the same read) comes first.
    head_watch_ = false;
    int header = core_->params().header_timeout;
    if (header < 0 || in_->head_complete())
        return;
    int receive = Communicator::receive_timeout(session_);
    if (receive >= 0 && receive <= header)
        return;
    head_watch_ = true;
    request_deadline_.kind = HeaderDeadline;
    poller_->deadlines().arm(&request_deadline_, header, poller_->now_ns());
}

void ServerConnection::take_head()
{
    // Listed as receiving, so that shutdown() closes the connection rather
    // than wait, and out of max_connections' reach.
    receipt_ = HeadIn;
    core_->unlist(poller_->index(), this);
    core_->list_receiving(poller_->index(), this);
}

void ServerConnection::watch_head()
{
    if (!in_->head_complete())
        return;
    head_watch_ = false;
    // Without a receive deadline the header one just ends. With one it
    // stays armed and hands over when it passes (on_deadline): re-arming
    // the receive deadline now, for what is left of it, would put it out
    // of order in the queue's list for its duration.
    if (Communicator::receive_timeout(session_) < 0)
        poller_->deadlines().disarm(&request_deadline_);
}

void ServerConnection::start_processing()
{
    in_->set_feedback(nullptr);
    poller_->deadlines().disarm(&io_deadline_);
    poller_->deadlines().disarm(&request_deadline_);
    if (listed())
        core_->unlist(poller_->index(), this);

    state_ = Processing;
    push_ok_.store(true, std::memory_order_release);
    // May run the whole series, write the reply and come back here with the
    // state at AfterReply; the session may be gone by then.
    Communicator::handle(session_, WFT_STATE_TOREPLY, 0);
}

int ServerConnection::feedback(const void *buf, size_t size)
{
    return (int)net_detail::send_some(fd_, ssl_, buf, size);
}

void ServerConnection::fail_request(int error)
{
    // What the message answers its own failure with, if anything. A few
    // bytes into an otherwise idle socket: taken at once.
    const void *reply;
    size_t len = in_->failure_reply(error, &reply);
    if (len > 0)
        net_detail::send_some(fd_, ssl_, reply, len);

    drop_session();
    free(pending_);
    pending_ = nullptr;
    pending_off_ = pending_len_ = 0;
    start_lingering();
}

void ServerConnection::drop_session()
{
    poller_->deadlines().disarm(&io_deadline_);
    poller_->deadlines().disarm(&request_deadline_);
    if (session_) {
        // Never handed to handle(): deleted without process or callback.
        in_->set_feedback(nullptr);
        delete session_;
    }
    session_ = nullptr;
    in_ = nullptr;
}

void ServerConnection::enter_idle(int timeout)
{
    state_ = Idle;
    arm_io(timeout);
    if (!listed())
        core_->list_idle(poller_->index(), this);
}

void ServerConnection::after_reply()
{
    session_ = nullptr;
    in_ = nullptr;

    if (!keep_ || gone_.load(std::memory_order_acquire) || core_->stopping()) {
        close_gracefully();
        return;
    }

    if (ssl_)
        readable_ = true;
    enter_idle(keep_alive_);
}

void ServerConnection::close_gracefully()
{
    if (readable_ || pending_off_ < pending_len_) {
        // Input the peer sent may still be unread: closing now would reset
        // the connection and could destroy the reply on its way.
        free(pending_);
        pending_ = nullptr;
        pending_off_ = pending_len_ = 0;
        start_lingering();
        return;
    }

    if (ssl_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
    close_now();
}

void ServerConnection::start_lingering()
{
    if (ssl_) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
    ::shutdown(fd_, SHUT_WR);

    const struct WFServerParams& params = core_->params();
    int timeout = params.linger_timeout;
    int prt = params.peer_response_timeout;
    if (prt >= 0 && (timeout < 0 || prt < timeout))
        timeout = prt;
    if (params.linger_bytes == 0 || timeout == 0) {
        close_now();
        return;
    }
    state_ = Lingering;
    linger_left_ = params.linger_bytes;
    poller_->deadlines().disarm(&request_deadline_);
    arm_io(timeout);
    // Listed with the idle ones, so that shutdown() closes it at once.
    core_->unlist(poller_->index(), this);
    core_->list_idle(poller_->index(), this);
}

bool ServerConnection::linger_read()
{
    if (!readable_)
        return false;

    char *buf = poller_->buffer();
    size_t size = poller_->buffer_size();
    ssize_t n = ::recv(fd_, buf, size, 0);
    if (n > 0) {
        if ((size_t)n < size && !eof_seen_)
            readable_ = false;
        if ((size_t)n >= linger_left_) {
            close_now();
            return false;
        }
        linger_left_ -= n;
        return true;
    }
    return after_empty_read(n);
}

void ServerConnection::close_now()
{
    if (state_ == Closed)
        return;

    State old = state_;
    state_ = Closed;
    push_ok_.store(false, std::memory_order_release);
    gone_.store(true, std::memory_order_release);

    poller_->deadlines().disarm(&io_deadline_);
    poller_->deadlines().disarm(&request_deadline_);
    core_->unlist(poller_->index(), this);

    if (old == Reading || old == Held)
        drop_session();
    session_ = nullptr;
    in_ = nullptr;

    free(pending_);
    pending_ = nullptr;
    pending_off_ = pending_len_ = 0;
    writer_.clear();

    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    ::close(fd_);
    poller_->remove(fd_, true);
    fd_ = -1;

    core_->connection_closed();
    poller_->release_later(this);
}

void ServerConnection::arm_io(int timeout)
{
    if (timeout < 0)
        poller_->deadlines().disarm(&io_deadline_);
    else
        poller_->deadlines().arm(&io_deadline_, timeout, poller_->now_ns());
}

// ---- the reply side ----

int ServerConnection::push(const void *buf, size_t size)
{
    if (!push_ok_.load(std::memory_order_acquire) || gone_.load(std::memory_order_acquire)) {
        errno = ENOENT;
        return -1;
    }
    if (size == 0)
        return 0;
    if (size > INT_MAX)
        size = INT_MAX;

    // Before the write: an output edge from here on may be the one after
    // this write fills the socket.
    push_full_.store(true, std::memory_order_seq_cst);
    ssize_t n = net_detail::send_some(fd_, ssl_, buf, size);
    if (n > 0) {
        if ((size_t)n == size)
            push_full_.store(false, std::memory_order_relaxed);
        if (push_stalled_since_.load(std::memory_order_relaxed) != 0)
            push_stalled_since_.store(0, std::memory_order_relaxed);
        return (int)n;
    }
    if (errno == EAGAIN) {
        // A reader that takes nothing for as long as a peer may stay
        // silent loses the connection, as a reply's reader would.
        int timeout = core_->params().peer_response_timeout;
        int64_t now = net_detail::DeadlineQueue::now_ns();
        int64_t since = push_stalled_since_.load(std::memory_order_relaxed);
        if (since == 0)
            push_stalled_since_.store(now, std::memory_order_relaxed);
        else if (timeout >= 0 && now - since >= (int64_t)timeout * 1000000) {
            cut_short();
            release_stream();
            errno = ETIMEDOUT;
        }
        return -1;
    }
    // Nothing more can be written: the peer left, or TLS or the socket
    // failed.
    int error = errno;
    gone_.store(true, std::memory_order_seq_cst);
    release_stream();
    errno = error;
    return -1;
}

void ServerConnection::wait_push_room(std::function<void()> cb)
{
    delete push_room_.exchange(new std::function<void()>(std::move(cb)));
    if (!push_full_.load(std::memory_order_seq_cst) || gone_.load(std::memory_order_seq_cst) ||
        !push_ok_.load(std::memory_order_acquire)) {
        fire_push_room();
        return;
    }
    // A reader that takes nothing ends the wait after peer_response_timeout.
    int timeout = core_->params().peer_response_timeout;
    if (timeout < 0)
        return;
    incref();
    poller_->post([this, timeout] {
        if (state_ == Processing && push_room_.load(std::memory_order_acquire))
            arm_io(timeout);
        decref();
    });
}

void ServerConnection::fire_push_room()
{
    if (std::function<void()> *cb = push_room_.exchange(nullptr)) {
        (*cb)();
        delete cb;
    }
}

void ServerConnection::release_stream()
{
    if (kernel_detail::SeriesWatch *watch = watch_.load(std::memory_order_seq_cst))
        kernel_detail::ConditionalRegistry::instance().release(watch);
}

void ServerConnection::finish_on_loop(bool keep, int keep_alive)
{
    // With drive() on the stack (the reply was written while the request
    // was being read) the loop further up goes on from AfterReply once the
    // session has finished. Otherwise the next step waits for a turn of
    // the loop too: run now, it could start the next pipelined request
    // inside Communicator::reply(), before this session has finished. A
    // reply written from another event of the loop (a client task's
    // callback) has the turn right after that event's round: the peer's
    // next request must not wait for the rest of the batch.
    if (net_detail::LoopPoller::current() == poller_ && busy_) {
        reply_finished(keep, keep_alive);
        return;
    }

    incref();
    poller_->defer([this, keep, keep_alive] {
        reply_finished(keep, keep_alive);
        decref();
    });
}

void ServerConnection::reply_finished(bool keep, int keep_alive)
{
    // A reply stream whose body did not end properly is gone now (its
    // end written, this changes nothing), and the connection lets go.
    // Opened before the reply point, so no other thread sets it now: the
    // plain load spares the usual reply a locked exchange.
    WFReplyStream *stream = stream_.load(std::memory_order_acquire);
    if (stream && (stream = stream_.exchange(nullptr))) {
        stream->fail(gone_.load(std::memory_order_acquire) ? ECONNRESET : ENOENT);
        stream->decref();
        if (streaming_) {
            streaming_ = false;
            core_->unlist(poller_->index(), this);
        }
        std::string().swap(batch_);
        batch_off_ = 0;
        batch_end_ = false;
    }
    // A stream's session has ended (noreply() detached the watch): nothing
    // can release it any more.
    if (kernel_detail::SeriesWatch *watch = watch_.exchange(nullptr)) {
        core_->unlist(poller_->index(), this);
        delete watch;
    }
    keep_ = keep;
    keep_alive_ = keep_alive;
    state_ = AfterReply;
    drive();
}

int ServerConnection::reply(CommMessageOut *out, int keep_alive, int *error)
{
    push_ok_.store(false, std::memory_order_release);
    if (gone_.load(std::memory_order_acquire)) {
        finish_on_loop(false, 0);
        *error = ENOENT;
        return WFT_STATE_SYS_ERROR;
    }

    struct iovec local[LOCAL_VECTORS];
    std::unique_ptr<struct iovec[]> large;
    struct iovec *iov;
    int cnt = encode_vectors(out, local, &large, &iov);
    if (cnt < 0) {
        *error = errno;
        finish_on_loop(false, 0);
        return WFT_STATE_SYS_ERROR;
    }

    // A null vector is a file region: such a reply takes the writer's
    // region path, any other exactly the plain gathering write. The AND
    // of the vectors' addresses is 0 when one of them is null (or, very
    // rarely, by chance): only then are they looked at one by one.
    size_t total = 0;
    uintptr_t addresses = UINTPTR_MAX;
    for (int i = 0; i < cnt; i++) {
        total += iov[i].iov_len;
        addresses &= (uintptr_t)iov[i].iov_base;
    }

    int ssl_error = 0;
    ReplyWriter::Result result;
    if (injected(ServerIoFault::next_write_error))
        result = ReplyWriter::FAILED;
    else if (addresses == 0 && has_region(iov, cnt))
        result = start_regions(out, iov, cnt, &ssl_error);
    else
        result = writer_.start(fd_, ssl_, iov, cnt, total, &ssl_error);
    if (result == ReplyWriter::DONE) {
        if (stream_.load(std::memory_order_acquire)) {
            // The header block is out; the body follows from the loop.
            keep_alive_ = keep_alive;
            incref();
            poller_->post([this] {
                start_stream_body();
                drive();
                decref();
            });
            return WFT_STATE_TOREPLY;
        }
        finish_on_loop(keep_alive != 0, keep_alive);
        return WFT_STATE_SUCCESS;
    }

    if (result == ReplyWriter::FAILED) {
        int state = ssl_error ? WFT_STATE_SSL_ERROR : WFT_STATE_SYS_ERROR;
        *error = ssl_error ? ssl_error : errno;
        writer_.clear();
        cut_short();
        finish_on_loop(false, 0);
        return state;
    }

    // The socket is full, or the first turn spent its budget: the writer
    // keeps the rest, which goes out from the loop, and the loop reports
    // the end to the session. After a spent budget the loop's other work
    // comes first.
    keep_alive_ = keep_alive;
    if (result == ReplyWriter::BLOCKED && net_detail::LoopPoller::current() == poller_)
        start_async_write();
    else {
        incref();
        poller_->post([this] {
            start_async_write();
            decref();
        });
    }
    return WFT_STATE_TOREPLY;
}

ReplyWriter::Result ServerConnection::start_regions(CommMessageOut *out, const struct iovec *iov,
                                                    int cnt, int *ssl_error)
{
    return writer_.start_regions(fd_, ssl_, out, iov, cnt, ssl_error);
}

void ServerConnection::noreply()
{
    push_ok_.store(false, std::memory_order_release);
    if (kernel_detail::SeriesWatch *watch = watch_.load(std::memory_order_acquire))
        kernel_detail::ConditionalRegistry::instance().detach(watch);
    finish_on_loop(false, 0);
}

void ServerConnection::stream(SeriesWork *series)
{
    if (watch_.load(std::memory_order_acquire))
        return;
    kernel_detail::ConditionalRegistry& registry = kernel_detail::ConditionalRegistry::instance();
    kernel_detail::SeriesWatch *watch = registry.watch(series);
    watch_.store(watch, std::memory_order_seq_cst);
    // A peer that left before the watch was there, or a server already
    // stopping: nothing would release the series later.
    if (gone_.load(std::memory_order_seq_cst) || core_->stopping())
        registry.release(watch);

    incref();
    poller_->post([this] {
        list_stream();
        decref();
    });
}

void ServerConnection::list_stream()
{
    // The session may have ended before this turn of the loop.
    if (state_ != Processing || !watch_.load(std::memory_order_acquire) || listed())
        return;
    if (core_->stopping())
        end_stream();
    else
        core_->list_streaming(poller_->index(), this);
}

void ServerConnection::end_stream()
{
    if (streaming_) {
        // A stopping server: the reply's body is cut short.
        stream_.load(std::memory_order_relaxed)->fail(ESHUTDOWN);
        fail_write(WFT_STATE_SYS_ERROR, ESHUTDOWN);
        return;
    }
    core_->unlist(poller_->index(), this);
    push_ok_.store(false, std::memory_order_release);
    gone_.store(true, std::memory_order_seq_cst);
    release_stream();
    fire_push_room();
}

int ServerConnection::write_timeout() const
{
    int timeout = core_->params().peer_response_timeout;
    int send = session_ ? Communicator::send_timeout(session_) : -1;
    if (send >= 0 && (timeout < 0 || send < timeout))
        timeout = send;
    return timeout;
}

void ServerConnection::start_async_write()
{
    state_ = Writing;
    arm_io(write_timeout());
    // An output edge may have come while the reply thread still had the
    // connection: try once rather than wait for the next.
    writable_ = true;
    drive();
}

bool ServerConnection::continue_write()
{
    if (!writable_ || turn_queued_)
        return false;

    int ssl_error = 0;
    size_t written = 0;
    ReplyWriter::Result result = injected(ServerIoFault::next_write_error)
                                     ? ReplyWriter::FAILED
                                     : writer_.resume(fd_, ssl_, &written, &ssl_error);
    if (result == ReplyWriter::FAILED) {
        if (ssl_error)
            fail_write(WFT_STATE_SSL_ERROR, ssl_error);
        else
            fail_write(WFT_STATE_SYS_ERROR, errno);
        return true;
    }
    if (result == ReplyWriter::DONE) {
        finish_write();
        return true;
    }
    if (written > 0)
        arm_io(write_timeout());

    if (result == ReplyWriter::PAUSED) {
        // The socket still has room, so no output edge is coming: the next
        // turn is queued behind the loop's other work. Until it runs, no
        // event starts another.
        turn_queued_ = true;
        incref();
        poller_->post([this] {
            turn_queued_ = false;
            drive();
            decref();
        });
        return false;
    }

    // The socket is full again: wait for room.
    writable_ = false;
    return false;
}

void ServerConnection::finish_write()
{
    writer_.clear();
    if (!streaming_ && stream_.load(std::memory_order_relaxed)) {
        // Only the header block so far.
        start_stream_body();
        return;
    }
    CommSession *session = session_;
    int keep_alive = keep_alive_;
    session_ = nullptr;
    Communicator::handle(session, WFT_STATE_SUCCESS, 0);
    reply_finished(keep_alive != 0, keep_alive);
}

void ServerConnection::cut_short()
{
    // Over TLS the close then sends no close_notify: the peer must not
    // take what it got for the whole reply (the connection closes next).
    if (ssl_)
        SSL_set_quiet_shutdown(ssl_, 1);
    gone_.store(true, std::memory_order_release);
}

void ServerConnection::fail_write(int state, int error)
{
    writer_.clear();
    if (WFReplyStream *stream = stream_.load(std::memory_order_relaxed))
        stream->fail(state == WFT_STATE_SYS_ERROR && error ? error : EPIPE);
    CommSession *session = session_;
    session_ = nullptr;
    cut_short();
    Communicator::handle(session, state, error);
    reply_finished(false, 0);
}

} // namespace server_detail

namespace server_detail
{

WFReplyStream *ServerConnection::open_stream(WFReplyStream::Framing framing, size_t capacity)
{
    if (!push_ok_.load(std::memory_order_acquire) || gone_.load(std::memory_order_acquire)) {
        errno = ENOENT;
        return nullptr;
    }
    if (stream_.load(std::memory_order_relaxed)) {
        errno = EEXIST;
        return nullptr;
    }
    auto *stream = new WFReplyStream(this, framing, capacity);
    stream->incref(); // the connection's
    stream_.store(stream, std::memory_order_seq_cst);
    // A peer that left before the stream was there: the loop did not see
    // it to tell.
    if (gone_.load(std::memory_order_seq_cst))
        stream->fail(ECONNRESET);
    return stream;
}

void ServerConnection::stream_wake()
{
    incref();
    poller_->post([this] {
        if (state_ == Writing && streaming_)
            drive();
        decref();
    });
}

void ServerConnection::start_stream_body()
{
    writer_.clear();
    state_ = Writing;
    streaming_ = true;
    batch_.clear();
    batch_off_ = 0;
    batch_end_ = false;
    // The header went out whole: the socket had room.
    writable_ = true;
    poller_->deadlines().disarm(&io_deadline_);
    core_->list_streaming(poller_->index(), this);
    stream_.load(std::memory_order_relaxed)->started();
    if (core_->stopping())
        end_stream();
}

bool ServerConnection::stream_write()
{
    if (turn_queued_)
        return false;

    WFReplyStream *stream = stream_.load(std::memory_order_relaxed);
    // A stream has nobody to write to once the peer has hung up (also
    // when only its side is shut: a stream's client reads until it
    // leaves).
    if (eof_seen_)
        stream->fail(ECONNRESET);
    size_t budget = ReplyWriter::TURN_BUDGET;
    for (;;) {
        if (int error = stream->gone_error()) {
            if (int aborted = stream->aborted())
                error = aborted;
            fail_write(WFT_STATE_SYS_ERROR, error);
            return true;
        }
        if (batch_off_ < batch_.size()) {
            if (!writable_)
                return false;
            if (budget == 0) {
                // A producer that keeps up with a reader that keeps up:
                // the loop's other work comes first.
                turn_queued_ = true;
                incref();
                poller_->post([this] {
                    turn_queued_ = false;
                    drive();
                    decref();
                });
                return false;
            }
            size_t size = batch_.size() - batch_off_;
            if (size > budget)
                size = budget;
            ssize_t n = injected(ServerIoFault::next_write_error)
                            ? -1
                            : net_detail::send_some(fd_, ssl_, batch_.data() + batch_off_, size);
            if (n < 0) {
                if (errno == EAGAIN) {
                    writable_ = false;
                    return false;
                }
                if (errno == EINTR)
                    continue;
                int error = errno;
                stream->fail(error);
                continue;
            }
            batch_off_ += (size_t)n;
            budget -= (size_t)n;
            arm_io(write_timeout());
            // May run the drained callback, which may write more.
            stream->sent((size_t)n);
            continue;
        }
        if (batch_end_) {
            if (stream->framing() == WFReplyStream::FRAMING_CLOSE)
                keep_alive_ = 0;
            stream->done();
            finish_write();
            return true;
        }
        if (!stream->take(&batch_, &batch_end_) && !batch_end_) {
            if (stream->gone())
                continue;
            // Nothing queued: no deadline while the producer is quiet; its
            // next write wakes the loop.
            poller_->deadlines().disarm(&io_deadline_);
            return false;
        }
        batch_off_ = 0;
        arm_io(write_timeout());
    }
}

} // namespace server_detail
