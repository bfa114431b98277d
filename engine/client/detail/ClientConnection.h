#pragma once

#include <openssl/ssl.h>
#include <stddef.h>
#include <sys/uio.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/detail/LoopPoller.h"

class CommMessageIn;
class CommMessageOut;

namespace client_detail
{

// One outbound TCP connection, plain or TLS, bound to the io_context of the
// event loop that created it. Every call and every handler runs on that
// loop's thread, and so does the last reference, unless the loop no longer
// runs (process exit); nothing here is locked.
//
// The socket is non-blocking: bytes move through net/detail/SocketIo.h
// (recv and sendmsg, or SSL_read and gathered SSL_write records on the same
// descriptor) straight from the calling thread, and
// the connection waits for readiness only when the kernel has nothing to
// give or take. Driving OpenSSL directly keeps its SSL_get_error codes,
// which tasks report as they are.
//
// Readiness comes from the loop's poller (net/detail/LoopPoller.h), in
// whose epoll set the socket stays registered, edge-triggered, from connect
// to close: a wait costs no system call and no allocation, and the
// connection remembers which edges it has seen (readable_, writable_) so
// that it waits only after the kernel said EAGAIN. Timeouts are entries in
// the poller's deadline queue, armed and disarmed in O(1).
//
// One operation at a time. Each completes by calling its handler exactly
// once with (state, error): WFT_STATE_SUCCESS / 0, WFT_STATE_SYS_ERROR with
// an errno, WFT_STATE_SSL_ERROR with an SSL_get_error code. A handler may
// run inside the call that started the operation (as its last act) when
// the result is known at once. A pending operation holds a reference to
// the connection, so it lives until the handler has run (or cancel()).
class ClientConnection : public std::enable_shared_from_this<ClientConnection>,
                         private net_detail::PollHandler,
                         private net_detail::DeadlineOwner
{
public:
    using Handler = std::function<void(int state, int error)>;

    explicit ClientConnection(boost::asio::io_context& ioc);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    boost::asio::io_context& context() { return ioc_; }

    // Tries the addresses in order until one accepts. The whole attempt
    // must end within timeout ms (-1: no limit); ETIMEDOUT after that. On
    // failure the error is the last address's.
    void connect(std::vector<boost::asio::ip::tcp::endpoint> endpoints, int timeout,
                 Handler handler);

    // TLS client handshake within timeout ms with the server named host.
    // A DNS name (ip false) is sent as the server name (SNI) and must match
    // one of the certificate's names; an IP address literal (ip true,
    // without brackets, an IPv6 zone allowed) is never sent and must be one
    // of its IP addresses. Whether a mismatch, like a chain that leads to no
    // trusted CA, ends the handshake is up to ctx's verify mode: with
    // SSL_VERIFY_PEER it does, as SSL_ERROR/SSL_ERROR_SSL, before anything
    // is written. Whatever ctx's options, a FIN without close_notify is
    // told from close_notify (see close_notify()).
    void handshake(SSL_CTX *ctx, const std::string& host, bool ip, int timeout, Handler handler);

    // Sends the whole of msg. Each wait for the socket to take more must end
    // within timeout ms. msg must stay alive and unchanged until the handler.
    void write(CommMessageOut *msg, int timeout, Handler handler);

    // Feeds received bytes to msg until its append() reports it complete.
    // Each wait for bytes must end within timeout ms, and the whole read
    // within total_timeout ms (-1: no limit); first_timeout > 0 replaces
    // timeout for the wait for the first byte (ETIMEDOUT there is
    // TOR_WAIT_TIMEOUT). A peer close before the end is SYS_ERROR/ECONNRESET
    // (eof() then tells a clean close from a reset).
    //
    // Flow control: when msg's input is held (CommMessageIn::input_held),
    // the read stops: the bytes of the last receive that msg did not take
    // stay here, nothing more is read and the per-wait timeout is
    // suspended (total_timeout still runs), until resume_read(), which
    // offers them again and goes on.
    void read(CommMessageIn *msg, int timeout, int total_timeout, int first_timeout,
              Handler handler);
    // Ends a hold of the current read (see read()); harmless when the read
    // is not held (a stale resume: a held message is asked again and
    // stays held). On the connection's loop.
    void resume_read();

    // While the connection idles in a pool: the handler runs once when the
    // peer sends anything or closes (SYS_ERROR/ECONNRESET), or when timeout
    // ms have passed (SYS_ERROR/ETIMEDOUT), unless cancel() comes first.
    void watch(int timeout, Handler handler);

    // Drops the pending operation without running its handler.
    void cancel();

    // Bytes fed to the message by the last read.
    size_t bytes_received() const { return received_; }
    // Whether the last read saw bytes past the end of its message, which
    // leaves the connection out of step for another request.
    bool has_leftover() const { return leftover_; }
    // Whether the last read ended at a clean end of stream (a FIN, not a
    // reset).
    bool eof() const { return eof_; }
    // Over TLS, whether that end came after the peer's close_notify: only
    // then is it the peer's own. A bare FIN may be anyone's on the path,
    // cutting the stream at a record boundary of their choice.
    bool close_notify() const { return close_notify_; }
    // After a failed handshake: why the peer's certificate was refused
    // (OpenSSL's text, a static string), or null when that was not the
    // cause.
    const char *verify_error() const;
    // After ETIMEDOUT: TOR_CONNECT_TIMEOUT (connect, TLS handshake),
    // TOR_WAIT_TIMEOUT (first byte of a read with a first_timeout) or
    // TOR_TRANSMIT_TIMEOUT (read, write); else TOR_NOT_TIMEOUT.
    int timeout_reason() const { return timeout_reason_; }
    bool is_tls() const { return ssl_ != nullptr; }
    int native_handle() { return fd_; }

private:
    enum Op
    {
        None,
        Connect,
        Handshake,
        Write,
        Read,
        Watch
    };
    enum Wait
    {
        NoWait,
        WaitRead,
        WaitWrite
    };
    // Deadline kinds: of the whole operation (connect, handshake, idle
    // watch, a whole read), and of the current wait of a read or write.
    enum
    {
        OpDeadline,
        WaitDeadline
    };

    void start_op(Op op, int timeout, Handler handler);
    void complete(int state, int error);
    void arm_wait();
    void wait(bool for_write);
    void on_poll(uint32_t events) override;
    void on_deadline(int kind) override;
    void disarm();
    void close_socket();

    void try_connect();
    void on_connect_ready();
    // Sets what the handshake checks the certificate against, and the SNI.
    bool expect_peer(const std::string& host, bool ip);
    void step_handshake();
    void step_write();
    void step_read();
    // Offers data to the read's message, *took the count it took: Fed
    // (all of it, the read goes on), Held (holding_ set) or Ended (the
    // read completed or failed, its handler has run).
    enum Offer
    {
        Fed,
        Held,
        Ended
    };
    Offer offer(const char *data, size_t size, size_t *took);
    void end_hold();
    // A connection about to idle whose socket may hold something: false if
    // it does (bytes or the end of the stream).
    bool idle_socket_empty();

    boost::asio::io_context& ioc_;
    net_detail::LoopPoller *poller_ = nullptr; // ioc_'s, from the first operation
    int fd_ = -1;
    SSL *ssl_ = nullptr;

    Op op_ = None;
    Handler handler_;
    // While an operation is pending: the connection keeps itself alive.
    std::shared_ptr<ClientConnection> self_;
    unsigned gen_ = 0; // bumped per operation; a queued turn compares it
    Wait waiting_ = NoWait;
    // Edges seen and not yet used up by an EAGAIN (or a short read).
    bool readable_ = false;
    bool writable_ = false;
    bool peer_closed_ = false; // the end of stream was signalled
    net_detail::Deadline op_deadline_{this, OpDeadline};
    net_detail::Deadline wait_deadline_{this, WaitDeadline};
    int timeout_ = -1;       // per-wait deadline of reads and writes, ms
    int first_timeout_ = -1; // wait for a read's first byte, ms
    bool timed_out_ = false;
    int timeout_reason_ = 0; // TOR_* of WFTask.h

    std::vector<boost::asio::ip::tcp::endpoint> endpoints_;
    size_t next_endpoint_ = 0;
    int last_error_ = 0;

    CommMessageOut *out_ = nullptr;
    std::vector<struct iovec> vectors_;
    size_t vector_pos_ = 0;

    CommMessageIn *in_ = nullptr;
    size_t received_ = 0;
    // A held read (see read()) and the bytes its message has not taken yet,
    // from held_pos_ on.
    bool holding_ = false;
    std::string held_;
    size_t held_pos_ = 0;
    bool leftover_ = false;
    bool eof_ = false;
    bool close_notify_ = false;
};

} // namespace client_detail
