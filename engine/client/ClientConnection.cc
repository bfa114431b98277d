/*
 * Runs one client socket on an event loop through one operation at a time: connect, TLS handshake,
 * write, read or idle watch. start_op arms the operation, its step function does non-blocking I/O
 * as far as the socket allows, wait arms readiness and a timer, on_ready re-enters the step, and
 * complete hands the result to the handler. Callbacks compare a captured gen_ with the current
 * one, so those of an ended operation do nothing. They also hold a shared_ptr to the connection,
 * so a shared_ptr has to own it.
 */
#include "client/detail/ClientConnection.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>

#include "net/detail/SocketIo.h"
#include "workflow/CommMessage.h"
#include "workflow/WFTask.h"

namespace client_detail
{

namespace
{

// Receive buffer shared by every connection of one event loop: bytes are
// handed to the message's parser at once, so nothing stays in it between
// reads and an idle connection holds no buffer of its own.
constexpr size_t ReadBufferSize = 64 * 1024;
thread_local char read_buffer[ReadBufferSize];

// Caps one pass of step_read at 16 reads of up to 64 KiB, 1 MiB in all, so that a fast peer cannot
// keep the loop from its other connections.
constexpr int ReadRoundsPerWakeup = 16;

} // namespace

ClientConnection::ClientConnection(boost::asio::io_context& ioc) :
    ioc_(ioc),
    socket_(ioc),
    timer_(ioc)
{
}

ClientConnection::~ClientConnection()
{
    if (ssl_)
        SSL_free(ssl_);
}

// Resets what the previous operation left, so callers set their own fields after it. A negative
// timeout means none.
void ClientConnection::start_op(Op op, int timeout, Handler handler)
{
    op_ = op;
    handler_ = std::move(handler);
    ++gen_;
    timed_out_ = false;
    timeout_reason_ = TOR_NOT_TIMEOUT;
    if (op == Write || op == Read)
        received_ = 0;
    timer_.cancel();
    if (timeout >= 0 && (op == Connect || op == Handshake || op == Watch)) {
        // One deadline for the whole operation.
        timer_.expires_after(std::chrono::milliseconds(timeout));
        timer_.async_wait(
            [self = shared_from_this(), g = gen_](const boost::system::error_code& ec) {
                // ec is set when the timer was cancelled; the gen_ check catches an expiry already
                // queued when the operation ended.
                if (ec || g != self->gen_)
                    return;
                // Set before the cancel, so that the aborted socket operation reports ETIMEDOUT
                // and not ECANCELED.
                self->timed_out_ = true;
                boost::system::error_code ignored;
                self->socket_.cancel(ignored);
            });
    }
    // Only reads and writes are timed per wait. The -1 keeps wait from re-arming timer_ for a
    // handshake or watch, whose single deadline of, say, 3000 ms spans all its waits.
    timeout_ = (op == Write || op == Read) ? timeout : -1;
    first_timeout_ = -1;
    has_deadline_ = false;
}

void ClientConnection::complete(int state, int error)
{
    // timed_out_ separates this class's own timers from an ETIMEDOUT of the kernel. A read with a
    // first timeout of 500 that got no bytes gives TOR_WAIT_TIMEOUT; once the message has taken
    // some, it gives TOR_TRANSMIT_TIMEOUT.
    if (state == WFT_STATE_SYS_ERROR && error == ETIMEDOUT && timed_out_) {
        if (op_ == Connect || op_ == Handshake)
            timeout_reason_ = TOR_CONNECT_TIMEOUT;
        else if (op_ == Read && received_ == 0 && first_timeout_ > 0)
            timeout_reason_ = TOR_WAIT_TIMEOUT;
        else
            timeout_reason_ = TOR_TRANSMIT_TIMEOUT;
    }
    op_ = None;
    ++gen_;
    timer_.cancel();
    // The handler may drop the owner's last reference to this connection.
    std::shared_ptr<ClientConnection> self = shared_from_this();
    // Moved out before the call because the handler may start the next operation, which assigns
    // handler_.
    Handler handler = std::move(handler_);
    handler_ = nullptr;
    handler(state, error);
}

void ClientConnection::wait(bool for_write)
{
    int ms = op_ == Read && received_ == 0 && first_timeout_ > 0 ? first_timeout_ : timeout_;
    if (has_deadline_) {
        // Rounded up: a deadline never ends a read before it is due.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ -
                                                                 std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            timed_out_ = true;
            complete(WFT_STATE_SYS_ERROR, ETIMEDOUT);
            return;
        }
        // The nearer limit wins: a timeout of 5000 with 1200 ms left gives 1200, and so does a
        // timeout of -1.
        ms = ms < 0 ? int(left) : std::min<int>(ms, int(left));
    }
    if (ms >= 0) {
        // Per-wait deadline: a read or write must progress within it.
        timed_out_ = false;
        // gen_ stays the same across the waits of one operation, so this counter is what stops an
        // expiry queued by an earlier wait from cancelling the new one.
        ++timer_gen_;
        timer_.expires_after(std::chrono::milliseconds(ms));
        timer_.async_wait([self = shared_from_this(), g = gen_,
                           t = timer_gen_](const boost::system::error_code& ec) {
            if (ec || g != self->gen_ || t != self->timer_gen_)
                return;
            self->timed_out_ = true;
            boost::system::error_code ignored;
            self->socket_.cancel(ignored);
        });
    }
    auto type =
        for_write ? boost::asio::socket_base::wait_write : boost::asio::socket_base::wait_read;
    socket_.async_wait(type, [self = shared_from_this(),
                              g = gen_](const boost::system::error_code& ec) {
        if (g != self->gen_)
            return;
        if (self->timed_out_) {
            self->complete(WFT_STATE_SYS_ERROR, ETIMEDOUT);
            return;
        }
        if (ec) {
            self->complete(WFT_STATE_SYS_ERROR,
                           ec == boost::asio::error::operation_aborted ? ECANCELED : ec.value());
            return;
        }
        self->on_ready();
    });
}

void ClientConnection::on_ready()
{
    switch (op_) {
    case Handshake: step_handshake(); break;
    case Write: step_write(); break;
    case Read: step_read(); break;
    case Watch:
        // Anything arriving on an idle connection (a close, or bytes no
        // request asked for) makes it unusable.
        eof_ = true;
        complete(WFT_STATE_SYS_ERROR, ECONNRESET);
        break;
    default: break;
    }
}

// Drops the operation without calling its handler, unlike complete. The socket stays open, so the
// connection can be used again.
void ClientConnection::cancel()
{
    op_ = None;
    ++gen_;
    handler_ = nullptr;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.cancel(ignored);
}

// Connect

void ClientConnection::connect(std::vector<boost::asio::ip::tcp::endpoint> endpoints, int timeout,
                               Handler handler)
{
    endpoints_ = std::move(endpoints);
    next_endpoint_ = 0;
    // With an empty list try_connect skips its loop and reports this error.
    last_error_ = endpoints_.empty() ? EADDRNOTAVAIL : 0;
    start_op(Connect, timeout, std::move(handler));
    try_connect();
}

// Tries the endpoints in order; a failed attempt calls it again from its callback. The timer from
// start_op covers the whole list: with 3000 ms and a first endpoint that fails after 1000, the
// rest share 2000.
void ClientConnection::try_connect()
{
    boost::system::error_code ec;
    while (next_endpoint_ < endpoints_.size()) {
        const auto& ep = endpoints_[next_endpoint_++];
        if (socket_.is_open())
            socket_.close(ec);
        // Non-blocking mode is required since the steps read and write the raw descriptor, and a
        // blocking call would stall the whole loop.
        socket_.open(ep.protocol(), ec);
        if (!ec)
            socket_.non_blocking(true, ec);
        if (ec) {
            last_error_ = ec.value();
            continue;
        }
        socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
        socket_.async_connect(
            ep, [self = shared_from_this(), g = gen_](const boost::system::error_code& ec) {
                if (g != self->gen_)
                    return;
                if (self->timed_out_) {
                    self->complete(WFT_STATE_SYS_ERROR, ETIMEDOUT);
                    return;
                }
                if (!ec) {
                    self->complete(WFT_STATE_SUCCESS, 0);
                    return;
                }
                self->last_error_ =
                    ec == boost::asio::error::operation_aborted ? ECANCELED : ec.value();
                self->try_connect();
            });
        return;
    }
    if (socket_.is_open())
        socket_.close(ec);
    complete(WFT_STATE_SYS_ERROR, last_error_ ? last_error_ : ECONNREFUSED);
}

// TLS handshake

void ClientConnection::handshake(SSL_CTX *ctx, const std::string& sni, int timeout, Handler handler)
{
    start_op(Handshake, timeout, std::move(handler));
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
        complete(WFT_STATE_SSL_ERROR, SSL_ERROR_SSL);
        return;
    }
    SSL_set_connect_state(ssl_);
    if (!sni.empty())
        SSL_set_tlsext_host_name(ssl_, sni.c_str());
    step_handshake();
}

void ClientConnection::step_handshake()
{
    // OpenSSL's error queue belongs to the thread, so an entry left by another connection could
    // distort how this result is classified.
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
        complete(WFT_STATE_SUCCESS, 0);
        return;
    }
    int error;
    switch (net_detail::tls_status(ssl_, ret, &error)) {
    case net_detail::TLS_WANT_READ: wait(false); break;
    case net_detail::TLS_WANT_WRITE: wait(true); break;
    case net_detail::TLS_SYS_ERROR: complete(WFT_STATE_SYS_ERROR, error); break;
    default: complete(WFT_STATE_SSL_ERROR, error); break;
    }
}

// Write

void ClientConnection::write(CommMessageOut *msg, int timeout, Handler handler)
{
    start_op(Write, timeout, std::move(handler));
    out_ = msg;
    vector_pos_ = 0;
    // encode signals too few vectors with EOVERFLOW, so the array doubles from 16. A message that
    // still overflows 65536 fails with that error.
    vectors_.resize(16);
    int n;
    for (;;) {
        errno = 0;
        n = out_->encode(vectors_.data(), int(vectors_.size()));
        if (n >= 0 || errno != EOVERFLOW || vectors_.size() >= 65536)
            break;
        vectors_.resize(vectors_.size() * 2);
    }
    if (n < 0) {
        complete(WFT_STATE_SYS_ERROR, errno ? errno : EBADMSG);
        return;
    }
    vectors_.resize(size_t(n));
    // File regions are sent by the server's connections only.
    for (const struct iovec& v : vectors_) {
        if (!v.iov_base && v.iov_len > 0) {
            complete(WFT_STATE_SYS_ERROR, EINVAL);
            return;
        }
    }
    // An empty vector at the end would never be passed, as step_write advances only while written
    // bytes are left to account for, and the write would not complete.
    vectors_.erase(std::remove_if(vectors_.begin(), vectors_.end(),
                                  [](const struct iovec& v) { return v.iov_len == 0; }),
                   vectors_.end());
    step_write();
}

void ClientConnection::step_write()
{
    while (vector_pos_ < vectors_.size()) {
        // As much as the socket takes now; fewer bytes than offered only
        // when it is full, or when TLS must read before it writes on.
        int ssl_error = 0;
        ssize_t n = net_detail::write_vectors(socket_.native_handle(), ssl_, &vectors_[vector_pos_],
                                              int(vectors_.size() - vector_pos_), &ssl_error);
        if (n < 0) {
            if (ssl_error)
                complete(WFT_STATE_SSL_ERROR, ssl_error);
            else
                complete(WFT_STATE_SYS_ERROR, errno);
            return;
        }
        size_t left = size_t(n);
        // With vectors of 100 and 50 bytes and 120 written, the first is passed and the second now
        // starts 20 bytes in with 30 to go.
        while (left > 0 && vector_pos_ < vectors_.size()) {
            struct iovec& v = vectors_[vector_pos_];
            if (left >= v.iov_len) {
                left -= v.iov_len;
                vector_pos_++;
            } else {
                v.iov_base = static_cast<char *>(v.iov_base) + left;
                v.iov_len -= left;
                left = 0;
            }
        }
        if (vector_pos_ < vectors_.size()) {
            wait(ssl_error != SSL_ERROR_WANT_READ);
            return;
        }
    }
    complete(WFT_STATE_SUCCESS, 0);
}

// Read

void ClientConnection::read(CommMessageIn *msg, int timeout, int total_timeout, int first_timeout,
                            Handler handler)
{
    start_op(Read, timeout, std::move(handler));
    first_timeout_ = first_timeout;
    // Set after start_op, which clears the deadline. It bounds the whole read, while timeout
    // restarts with each wait.
    if (total_timeout >= 0) {
        has_deadline_ = true;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_timeout);
    }
    in_ = msg;
    received_ = 0;
    leftover_ = false;
    eof_ = false;
    // Bytes already decrypted inside the SSL object do not make the socket readable, so waiting
    // for them could last until the timeout.
    if (ssl_ && SSL_pending(ssl_) > 0)
        step_read();
    else
        wait(false);
}

void ClientConnection::step_read()
{
    for (int round = 0; round < ReadRoundsPerWakeup; round++) {
        int ssl_error = 0;
        ssize_t n = net_detail::read_some(socket_.native_handle(), ssl_, read_buffer,
                                          ReadBufferSize, &ssl_error);
        if (n == 0) {
            // A FIN, close_notify, or TLS's end of stream without one.
            eof_ = true;
            complete(WFT_STATE_SYS_ERROR, ECONNRESET);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                wait(ssl_error == SSL_ERROR_WANT_WRITE);
                return;
            }
            if (ssl_error)
                complete(WFT_STATE_SSL_ERROR, ssl_error);
            else
                complete(WFT_STATE_SYS_ERROR, errno);
            return;
        }
        size_t size = size_t(n);
        errno = 0;
        // size goes in as the bytes offered and comes back as the bytes used. A negative result is
        // an error, zero asks for more, and a positive one ends the message.
        int ret = in_->append(read_buffer, &size);
        received_ += size;
        if (ret < 0) {
            complete(WFT_STATE_SYS_ERROR, errno ? errno : EBADMSG);
            return;
        }
        if (ret > 0) {
            // If 500 bytes were read and the message used 300, the flag records that the peer sent
            // more than this message; decrypted bytes still held by OpenSSL count too.
            leftover_ = size < size_t(n) || (ssl_ && SSL_pending(ssl_) > 0);
            complete(WFT_STATE_SUCCESS, 0);
            return;
        }
    }
    // The rounds are used up: going back through the loop lets other connections run, and wait
    // checks the total deadline, which a steady sender would otherwise outrun.
    wait(false);
}

// Idle watch

void ClientConnection::watch(int timeout, Handler handler)
{
    // No outcome is a success: the handler gets ETIMEDOUT when the idle time ends, ECONNRESET when
    // the socket turns readable, or the error of the wait.
    start_op(Watch, timeout, std::move(handler));
    eof_ = false;
    wait(false);
}

} // namespace client_detail
