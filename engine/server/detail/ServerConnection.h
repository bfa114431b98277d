#pragma once

#include <openssl/ssl.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <string>

#include "kernel/detail/ConditionalRegistry.h"
#include "net/detail/DeadlineQueue.h"
#include "net/detail/IntrusiveList.h"
#include "net/detail/LoopPoller.h"
#include "server/detail/ReplyWriter.h"
#include "server/detail/SessionConnection.h"
#include "workflow/CommMessage.h"
#include "workflow/Communicator.h"

namespace server_detail
{

class ServerCore;

// Test seam: an errno value stored here makes the next socket read (or
// write) of any server connection fail with it, once.
struct ServerIoFault
{
    static std::atomic<int> next_read_error;
    static std::atomic<int> next_write_error;
};

// One accepted connection of a server, owned by one event loop from accept
// to close: the state machine between the socket (bytes in and out through
// net/detail/SocketIo.h) and the sessions. It reads requests into the
// loop's buffer, feeds them to the session new_session() made for each,
// and writes the replies (what the socket does not take at once stays in
// a ReplyWriter). It knows messages through CommMessage.h only, never a
// protocol.
//
// States (loop thread unless noted), with the server's per-loop list the
// connection is in, if any (ServerCore; shutdown() closes every listed
// connection at once):
//   Handshake   TLS accept in progress, within ssl_accept_timeout. No SSL
//               object until the first record (the ClientHello) is all in
//               the socket. Listed as idle.
//   Idle        between requests: no session, no buffer; the keep-alive
//               deadline runs. Listed as idle, in the order the connections
//               came (accepted, or their last reply done), which is also
//               the order max_connections evicts in.
//   Reading     a session exists and its request is incomplete. A request
//               whole in one read (the usual case) goes on to Processing
//               within that read, without a header deadline. One that is
//               not stays listed as idle (in its place) until its start
//               line and header block are in, then is listed as receiving:
//               a request whose head has come is never evicted, one whose
//               head has not holds nothing yet. Deadlines: each read within
//               peer_response_timeout (io_deadline_); the start line and
//               header block within header_timeout of the first byte, and
//               the whole request within the session's receive_timeout
//               (both in request_deadline_, the earlier one armed, see
//               begin_receiving). Any of them passing, or the peer leaving,
//               closes the connection without a reply; a malformed or
//               oversized request gets the message's failure_reply first.
//   Held        Reading, but the message's consumer holds its input
//               (CommMessageIn::input_held): nothing is read, the unread
//               rest of the last read waits in the pending bytes, and the
//               per-read deadline is off while the header and receive
//               deadlines run on. The message's resume (resume_input, any
//               thread) goes back to Reading on the loop. A reset seen
//               meanwhile closes the connection.
//   Processing  the request's series runs, on any thread. The loop only
//               notes events (a peer that goes away sets gone_); the reply
//               thread owns the write side: reply() writes what the socket
//               takes from that thread and hands the rest, or the outcome,
//               back to the loop. push() may write from any thread.
//               A stream (stream(): the session writes with push() and
//               sends no reply) is listed as streaming: its series is
//               watched (watch_), and the peer leaving or the server
//               stopping releases the series' waiting conditional, so a
//               stream parked on one ends without a signal.
//   Writing     the rest of a reply, as the socket takes it; it must take
//               more within the write timeout (write_timeout()). A turn
//               runs on an output edge, or, after a turn that spent its
//               budget on a file region (the socket not full, so no edge
//               comes), from the loop's queue behind the other work.
//               A reply with a stream (open_stream) goes on, once its
//               header block is out, with the stream's bytes as they are
//               written (streaming_): listed as streaming; with nothing
//               queued no deadline runs and a write wakes the loop; the
//               peer leaving, a failed or stalled write, or the server
//               stopping ends the stream (gone) and closes.
//   AfterReply  reply done: keep-alive or close is decided next (a
//               stopping server closes).
//   Lingering   an error reply or a final reply was sent with unread input
//               pending: the write side is shut and input is discarded, up
//               to the server's linger_bytes within its linger_timeout, so
//               the peer sees the reply rather than a reset. Listed as idle.
//   Closed      socket closed, unlisted; the object lives on while
//               sessions hold it.
// Processing and Writing are never listed: a request received is always
// answered, also by a stopping server.
//
// Bytes of a pipelined next request are kept in a per-connection buffer
// and parsed only after the current reply has been written, so replies
// leave in order.
//
// References: the loop holds one until the close; each session one (see
// Communicator::attach); a handler posted to the loop one.
class ServerConnection final : public SessionConnection,
                               public net_detail::PollHandler,
                               public net_detail::DeadlineOwner,
                               public CommMessageIn::Feedback,
                               public net_detail::IntrusiveListNode
{
public:
    // Takes over fd (a connected, non-blocking socket). Loop thread of
    // poller.
    static void adopt(ServerCore *core, net_detail::LoopPoller *poller, int fd,
                      const struct sockaddr *addr, socklen_t addrlen);

    int get_peer_addr(struct sockaddr *addr, socklen_t *addrlen) const override;
    // The server's TLS listener accepted it (its SSL object may still wait
    // for the first record).
    bool is_tls() const override { return tls_; }
    int push(const void *buf, size_t size) override;
    bool closed() const override { return gone_.load(std::memory_order_acquire); }

    // Communicator::reply / noreply / stream for a session of this
    // connection; any thread.
    int reply(CommMessageOut *out, int keep_alive, int *error) override;
    void noreply() override;
    void stream(SeriesWork *series) override;
    WFReplyStream *open_stream(WFReplyStream::Framing framing, size_t capacity) override;
    void stream_wake() override;
    void wait_push_room(std::function<void()> cb) override;

    void on_poll(uint32_t events) override;
    void on_deadline(int kind) override;
    int feedback(const void *buf, size_t size) override;
    void resume_input() override;

    // Closes at once (any state but Processing and Writing); loop thread.
    void close_now();
    // A stopping server's end of a stream: pushes fail from here on and the
    // series' wait is released. Loop thread.
    void end_stream();

    net_detail::LoopPoller *poller() const { return poller_; }

    // The IntrusiveListNode base links the connection into one of its
    // loop's lists (see the states); this is when it joined the idle one
    // (ns, CLOCK_MONOTONIC).
    int64_t idle_since = 0;

private:
    enum State : uint8_t
    {
        Handshake,
        Idle,
        Reading,
        Held,
        Processing,
        Writing,
        AfterReply,
        Lingering,
        Closed
    };
    // Reading: how far the request got in the reads so far, and so which
    // list holds the connection.
    enum Receipt : uint8_t
    {
        FirstRead,   // no read of it handled yet; idle list
        HeadPending, // its head not all in; idle list
        HeadIn       // receiving list
    };
    // What request_deadline_ stands for while armed: the receive deadline,
    // or the header deadline when that comes first.
    enum
    {
        IoDeadline = 0,
        RequestDeadline = 1,
        HeaderDeadline = 2
    };

    ServerConnection(ServerCore *core, net_detail::LoopPoller *poller, int fd,
                     const struct sockaddr *addr, socklen_t addrlen);
    ~ServerConnection() override;

    void drive();
    // Creates the SSL object once the first record is in, then steps the
    // handshake.
    bool step_handshake();
    // Whether the first TLS record has all come (1), not yet (0), or will
    // not (-1: the peer has gone, or the socket failed).
    int first_record_in();
    bool read_once();
    // A read that brought no bytes (n <= 0): retry on EINTR, wait for the
    // next edge on EAGAIN, close on end of stream or error. Returns whether
    // to read again.
    bool after_empty_read(ssize_t n);
    bool consume(const char *data, size_t size, bool from_pending);
    // A short append: the message holds its input (or did, until a resume
    // that raced it). Keeps the rest; returns whether to go on reading.
    bool hold_input(const char *data, size_t size, size_t used, bool from_pending);
    // Bytes [used, size) of data were not consumed: they go to (or stay in)
    // the pending buffer, offered again later; a pending buffer taken whole
    // is freed. False when the copy fails (the connection has closed).
    bool keep_rest(const char *data, size_t size, size_t used, bool from_pending);
    // After a read that left the request incomplete: its deadlines and its
    // list (begin_receiving, watch_head, take_head).
    void note_receipt();
    void on_resume();
    // The socket has a pending error (a reset).
    bool socket_failed() const;
    bool begin_request();
    // The first read of a request that did not bring all of it.
    void begin_receiving();
    // The head of the request being read has come: idle list to receiving.
    void take_head();
    // After a later read, while the header deadline runs.
    void watch_head();
    void start_processing();
    void fail_request(int error);
    void drop_session();
    void enter_idle(int timeout);
    void after_reply();
    void close_gracefully();
    void start_lingering();
    bool linger_read();

    // Reply side.
    // The first turn of a reply with file regions; out of line, so that
    // the usual reply's path stays as it is.
    [[gnu::noinline, gnu::cold]] ReplyWriter::Result
    start_regions(CommMessageOut *out, const struct iovec *iov, int cnt, int *ssl_error);
    void finish_on_loop(bool keep, int keep_alive);
    void reply_finished(bool keep, int keep_alive);
    // Lists a new stream (loop thread).
    void list_stream();
    // Ends the wait of a stream's series, if this is a stream (any thread).
    void release_stream();
    // Runs the push room callback, if one waits (any thread).
    void fire_push_room();
    void start_async_write();
    bool continue_write();
    // The reply's header block is out: its stream's body follows.
    void start_stream_body();
    // A turn of a stream's body (Writing with streaming_).
    bool stream_write();
    void finish_write();
    void fail_write(int state, int error);
    // A reply that failed part-way: the connection closes without a sign
    // that could pass for the reply's proper end.
    void cut_short();

    void arm_io(int timeout);
    int write_timeout() const;

    ServerCore *core_;
    net_detail::LoopPoller *poller_;
    int fd_;
    SSL *ssl_ = nullptr;
    bool tls_ = false;

    State state_;
    bool readable_ = false;            // an input edge not yet drained
    bool eof_seen_ = false;            // the peer's FIN (or a reset) was signalled
    bool writable_ = false;            // an output edge since the last EAGAIN
    bool busy_ = false;                // drive() is on the stack
    bool keep_ = false;                // AfterReply: keep the connection
    std::atomic<bool> gone_{false};    // peer closed or reset noticed
    std::atomic<bool> push_ok_{false}; // Processing, reply not taken yet
    // The stream's series watch (stream() to the end of the session).
    std::atomic<kernel_detail::SeriesWatch *> watch_{nullptr};
    // When push() last found the socket full with no byte taken since (ns,
    // CLOCK_MONOTONIC), or 0.
    std::atomic<int64_t> push_stalled_since_{0};
    Receipt receipt_ = FirstRead;
    // A push() is writing or found the socket full; cleared by the next
    // output edge (or the next push that wrote everything).
    std::atomic<bool> push_full_{false};
    // wait_push_room's callback while it waits.
    std::atomic<std::function<void()> *> push_room_{nullptr};
    bool head_watch_ = false;  // Reading: the header deadline runs
    bool turn_queued_ = false; // Writing: the next turn is posted
    bool streaming_ = false;   // Writing: the header is out, the stream's body follows
    bool batch_end_ = false;   // the batch holds the stream's end
    int keep_alive_ = 0;

    long long seq_ = 0; // index of the next request
    CommSession *session_ = nullptr;
    CommMessageIn *in_ = nullptr;

    // Received bytes past the end of the request being processed.
    char *pending_ = nullptr;
    uint32_t pending_off_ = 0;
    uint32_t pending_len_ = 0;

    // The part of a reply still to be written (Writing).
    ReplyWriter writer_;

    // The session's reply stream (open_stream to the session's end), with
    // the connection's reference; what take() gave of it, the first
    // batch_off_ bytes written.
    std::atomic<WFReplyStream *> stream_{nullptr};
    std::string batch_;
    size_t batch_off_ = 0;

    size_t linger_left_ = 0;

    net_detail::Deadline io_deadline_{this, IoDeadline};
    net_detail::Deadline request_deadline_{this, RequestDeadline};

    struct sockaddr_storage peer_;
    socklen_t peer_len_;
};

} // namespace server_detail
