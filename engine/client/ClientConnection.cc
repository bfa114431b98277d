#include "client/detail/ClientConnection.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>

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

// Reads in a row before the loop's other work gets a turn.
constexpr int ReadRoundsPerTurn = 16;

constexpr uint32_t PollEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;

} // namespace

ClientConnection::ClientConnection(boost::asio::io_context& ioc) : ioc_(ioc)
{
}

ClientConnection::~ClientConnection()
{
    close_socket();
    if (ssl_)
        SSL_free(ssl_);
}

void ClientConnection::close_socket()
{
    if (fd_ < 0)
        return;
    if (ioc_.get_executor().running_in_this_thread())
        poller_->detach(fd_, this);
    else
        epoll_ctl(poller_->epoll_fd(), EPOLL_CTL_DEL, fd_, nullptr); // the loop has stopped
    ::close(fd_);
    fd_ = -1;
}

void ClientConnection::start_op(Op op, int timeout, Handler handler)
{
    if (!poller_)
        poller_ = &net_detail::LoopPoller::of_context(ioc_);
    op_ = op;
    handler_ = std::move(handler);
    ++gen_;
    waiting_ = NoWait;
    timed_out_ = false;
    timeout_reason_ = TOR_NOT_TIMEOUT;
    if (op == Write || op == Read)
        received_ = 0;
    disarm();
    if (!self_) {
        self_ = shared_from_this();
        poller_->hold();
    }
    // One deadline for the whole operation.
    if (timeout >= 0 && (op == Connect || op == Handshake || op == Watch))
        poller_->deadlines().arm(&op_deadline_, timeout, poller_->now_ns());
    timeout_ = (op == Write || op == Read) ? timeout : -1;
    first_timeout_ = -1;
}

void ClientConnection::disarm()
{
    if (op_deadline_.armed())
        poller_->deadlines().disarm(&op_deadline_);
    if (wait_deadline_.armed())
        poller_->deadlines().disarm(&wait_deadline_);
}

void ClientConnection::complete(int state, int error)
{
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
    waiting_ = NoWait;
    end_hold();
    disarm();
    // The handler may drop the owner's last reference to this connection,
    // or start the next operation, which takes its own.
    std::shared_ptr<ClientConnection> self = std::move(self_);
    poller_->unhold();
    Handler handler = std::move(handler_);
    handler_ = nullptr;
    handler(state, error);
}

void ClientConnection::arm_wait()
{
    int ms = op_ == Read && received_ == 0 && first_timeout_ > 0 ? first_timeout_ : timeout_;
    // Per-wait deadline: a read or write must progress within it.
    if (ms >= 0)
        poller_->deadlines().arm(&wait_deadline_, ms, poller_->now_ns());
}

void ClientConnection::wait(bool for_write)
{
    arm_wait();
    waiting_ = for_write ? WaitWrite : WaitRead;
}

void ClientConnection::on_poll(uint32_t events)
{
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        readable_ = true;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))
        peer_closed_ = true;
    if (events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
        writable_ = true;
    if (waiting_ == NoWait || !(waiting_ == WaitRead ? readable_ : writable_))
        return;

    waiting_ = NoWait;
    switch (op_) {
    case Connect: on_connect_ready(); break;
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

void ClientConnection::on_deadline(int kind)
{
    (void)kind;
    if (op_ == None)
        return;
    timed_out_ = true;
    complete(WFT_STATE_SYS_ERROR, ETIMEDOUT);
}

void ClientConnection::cancel()
{
    if (op_ == None)
        return;
    op_ = None;
    ++gen_;
    waiting_ = NoWait;
    handler_ = nullptr;
    end_hold();
    disarm();
    poller_->unhold();
    // Last: this may drop the last reference.
    std::shared_ptr<ClientConnection> self = std::move(self_);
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

void ClientConnection::try_connect()
{
    while (next_endpoint_ < endpoints_.size()) {
        const auto& ep = endpoints_[next_endpoint_++];
        close_socket();
        readable_ = writable_ = peer_closed_ = false;
        int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          IPPROTO_TCP);
        if (fd < 0) {
            last_error_ = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int ret = ::connect(fd, ep.data(), ep.size());
        if (ret < 0 && errno != EINPROGRESS) {
            last_error_ = errno;
            ::close(fd);
            continue;
        }
        // Registered once the connect has begun: an unconnected socket
        // would report a hang-up at once.
        if (poller_->attach(fd, PollEvents, this) < 0) {
            last_error_ = errno;
            ::close(fd);
            continue;
        }
        fd_ = fd;
        if (ret == 0) {
            writable_ = true;
            complete(WFT_STATE_SUCCESS, 0);
            return;
        }
        wait(true);
        return;
    }
    close_socket();
    complete(WFT_STATE_SYS_ERROR, last_error_ ? last_error_ : ECONNREFUSED);
}

void ClientConnection::on_connect_ready()
{
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) < 0)
        error = errno;
    if (error == 0) {
        complete(WFT_STATE_SUCCESS, 0);
        return;
    }
    last_error_ = error;
    try_connect();
}

// TLS handshake

void ClientConnection::handshake(SSL_CTX *ctx, const std::string& host, bool ip, int timeout,
                                 Handler handler)
{
    start_op(Handshake, timeout, std::move(handler));
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || !expect_peer(host, ip)) {
        complete(WFT_STATE_SSL_ERROR, SSL_ERROR_SSL);
        return;
    }
    // With this option OpenSSL would take the socket's end for the peer's
    // close_notify, and close_notify() could not tell them apart.
    SSL_clear_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_set_connect_state(ssl_);
    step_handshake();
}

bool ClientConnection::expect_peer(const std::string& host, bool ip)
{
    if (ip) {
        // A certificate names an address without the zone of a link-local
        // one. The host name check is left unset: it would look for the
        // address among the DNS names.
        std::string address = host.substr(0, host.find('%'));
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), address.c_str()) == 1;
    }
    // The absolute form "example.com." names the same host, but neither a
    // certificate nor the server name carries the final dot.
    std::string name = host;
    if (name.size() > 1 && name.back() == '.')
        name.pop_back();
    return SSL_set1_host(ssl_, name.c_str()) == 1 &&
           SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1;
}

const char *ClientConnection::verify_error() const
{
    if (!ssl_ || !(SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER))
        return nullptr;
    long result = SSL_get_verify_result(ssl_);
    return result == X509_V_OK ? nullptr : X509_verify_cert_error_string(result);
}

void ClientConnection::step_handshake()
{
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(ssl_);
    if (ret == 1) {
        complete(WFT_STATE_SUCCESS, 0);
        return;
    }
    int error;
    switch (net_detail::tls_status(ssl_, ret, &error)) {
    case net_detail::TLS_WANT_READ:
        readable_ = false;
        wait(false);
        break;
    case net_detail::TLS_WANT_WRITE:
        writable_ = false;
        wait(true);
        break;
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
        ssize_t n = net_detail::write_vectors(fd_, ssl_, &vectors_[vector_pos_],
                                              int(vectors_.size() - vector_pos_), &ssl_error);
        if (n < 0) {
            if (ssl_error)
                complete(WFT_STATE_SSL_ERROR, ssl_error);
            else
                complete(WFT_STATE_SYS_ERROR, errno);
            return;
        }
        size_t left = size_t(n);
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
            // Full (or TLS must read first): the next edge resumes.
            if (ssl_error == SSL_ERROR_WANT_READ) {
                readable_ = false;
                wait(false);
            } else {
                writable_ = false;
                wait(true);
            }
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
    if (total_timeout >= 0)
        poller_->deadlines().arm(&op_deadline_, total_timeout, poller_->now_ns());
    in_ = msg;
    received_ = 0;
    end_hold();
    leftover_ = false;
    eof_ = false;
    close_notify_ = false;
    if (readable_ || (ssl_ && SSL_pending(ssl_) > 0))
        step_read();
    else
        wait(false);
}

void ClientConnection::step_read()
{
    for (int round = 0; round < ReadRoundsPerTurn; round++) {
        int ssl_error = 0;
        ssize_t n = net_detail::read_some(fd_, ssl_, read_buffer, ReadBufferSize, &ssl_error);
        if (n == 0) {
            // The end of the stream: a FIN; over TLS, close_notify or a FIN
            // without one.
            eof_ = true;
            close_notify_ = ssl_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
            complete(WFT_STATE_SYS_ERROR, ECONNRESET);
            return;
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN) {
                if (ssl_error == SSL_ERROR_WANT_WRITE) {
                    writable_ = false;
                    wait(true);
                } else {
                    readable_ = false;
                    wait(false);
                }
                return;
            }
            if (ssl_error)
                complete(WFT_STATE_SSL_ERROR, ssl_error);
            else
                complete(WFT_STATE_SYS_ERROR, errno);
            return;
        }
        // Edge-triggered: a short read drained the socket, and the next
        // bytes bring a new edge. Not so the end of stream: once signalled
        // it brings no further edge, so reading goes on until it is seen.
        // Over TLS a record's worth says nothing about the socket.
        if (!ssl_ && size_t(n) < ReadBufferSize && !peer_closed_)
            readable_ = false;
        size_t took;
        Offer fed = offer(read_buffer, size_t(n), &took);
        if (fed == Held) {
            held_.assign(read_buffer + took, size_t(n) - took);
            held_pos_ = 0;
        }
        if (fed != Fed)
            return;
        if (!readable_ && !(ssl_ && SSL_pending(ssl_) > 0)) {
            wait(false);
            return;
        }
    }
    // More is there: the rest after the loop's other work, within the
    // deadline of a wait.
    arm_wait();
    boost::asio::post(ioc_, [self = shared_from_this(), g = gen_] {
        if (g == self->gen_ && self->op_ == Read && !self->holding_)
            self->step_read();
    });
}

ClientConnection::Offer ClientConnection::offer(const char *data, size_t size, size_t *took)
{
    *took = 0;
    for (;;) {
        size_t n = size - *took;
        errno = 0;
        int ret = in_->append(data + *took, &n);
        *took += n;
        received_ += n;
        if (ret < 0) {
            complete(WFT_STATE_SYS_ERROR, errno ? errno : EBADMSG);
            return Ended;
        }
        if (ret > 0) {
            leftover_ = *took < size || (ssl_ && SSL_pending(ssl_) > 0);
            complete(WFT_STATE_SUCCESS, 0);
            return Ended;
        }
        if (in_->input_held()) {
            // The rest waits for resume_read(), and so does the socket: no
            // per-wait deadline while the consumer, not the peer, is slow.
            holding_ = true;
            if (wait_deadline_.armed())
                poller_->deadlines().disarm(&wait_deadline_);
            return Held;
        }
        if (*took == size)
            return Fed;
        // Took less and is not held: a resume came in between from another
        // thread. The rest goes at once.
    }
}

void ClientConnection::resume_read()
{
    if (op_ != Read || !holding_ || in_->input_held())
        return;
    holding_ = false;
    size_t took;
    Offer fed = offer(held_.data() + held_pos_, held_.size() - held_pos_, &took);
    if (fed == Held)
        held_pos_ += took;
    if (fed != Fed)
        return;
    held_.clear();
    held_pos_ = 0;
    if (readable_ || (ssl_ && SSL_pending(ssl_) > 0))
        step_read();
    else
        wait(false);
}

void ClientConnection::end_hold()
{
    holding_ = false;
    held_.clear();
    held_pos_ = 0;
}

// Idle watch

bool ClientConnection::idle_socket_empty()
{
    if (ssl_ && SSL_pending(ssl_) > 0)
        return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readable_ = false;
        return true;
    }
    return false;
}

void ClientConnection::watch(int timeout, Handler handler)
{
    start_op(Watch, timeout, std::move(handler));
    eof_ = false;
    // An edge already seen would not come again.
    if (readable_ && !idle_socket_empty()) {
        eof_ = true;
        complete(WFT_STATE_SYS_ERROR, ECONNRESET);
        return;
    }
    waiting_ = WaitRead;
}

} // namespace client_detail
