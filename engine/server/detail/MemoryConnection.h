#pragma once

#include <stddef.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/detail/ConditionalRegistry.h"
#include "server/detail/SessionConnection.h"
#include "workflow/CommMessage.h"

namespace net_detail
{
class LoopPoller;
}

namespace server_detail
{

class ServerCore;

// What an in-memory exchange and its handles (WFMemoryExchange) share. The
// connection holds it while it lives; handles as long as they like.
struct MemoryExchangeState
{
    // Guards the fields below it and signals finished.
    std::mutex mutex;
    std::condition_variable cv;
    std::string output;
    bool finished = false;
    int error = 0;
    bool kept_alive = false;
    long long requests = 0;

    // The client has gone (disconnect(), or a stopping server's end of a
    // stream).
    std::atomic<bool> gone{false};
    // The stream's series watch, from stream() to the end of the session;
    // deleted on poller only, and released there (or by stream() itself).
    std::atomic<kernel_detail::SeriesWatch *> watch{nullptr};
    // The event loop the exchange runs on; null when it never started.
    net_detail::LoopPoller *poller = nullptr;
};

// The connection of an exchange run in memory (WFServerBase::exchange):
// the in-memory counterpart of ServerConnection, driven through the same
// session hooks. Its input is a byte string given up front, its output a
// string in the shared state; nothing blocks and nothing times out (the
// client's waits are the handles').
//
// Steps:
//   reading     on the loop (next): new_session(), then the request's
//               bytes fed to message_in() in pieces of a socket read's
//               size; the first bytes of a next request go the same way
//               once the reply before has been written.
//   processing  handle(TOREPLY) on the loop; the series runs anywhere.
//               reply() encodes the message into the output on the
//               reply's thread (file regions read with pread), noreply()
//               ends the session, stream() turns it into a push stream;
//               the outcome goes back to the loop (after_reply), which
//               reads the next request or ends.
//   ended       the owner's reference is dropped; the sessions' follow
//               when their series end. The destructor marks the exchange
//               finished: then every session, and so every series, is
//               gone.
//
// References: the loop's (the owner's) until ended; one per session
// (Communicator::attach); one per handler posted to the loop.
class MemoryConnection final : public SessionConnection, public CommMessageIn::Feedback
{
public:
    // Starts an exchange of input on one of the event loops. peer is what
    // get_peer_addr() reports.
    static void start(ServerCore *core, std::shared_ptr<MemoryExchangeState> state,
                      std::string input, const struct sockaddr *peer, socklen_t peer_len);
    // The client leaves (WFMemoryExchange::disconnect). Any thread.
    static void disconnect(const std::shared_ptr<MemoryExchangeState>& state);

    int get_peer_addr(struct sockaddr *addr, socklen_t *addrlen) const override;
    int push(const void *buf, size_t size) override;
    bool closed() const override { return state_->gone.load(std::memory_order_acquire); }

    int reply(CommMessageOut *out, int keep_alive, int *error) override;
    void noreply() override;
    void stream(SeriesWork *series) override;
    // Replies are whole strings here: no streamed body (ENOTSUP).
    WFReplyStream *open_stream(WFReplyStream::Framing framing, size_t capacity) override;
    void stream_wake() override {}
    // Memory takes every push whole: there is always room.
    void wait_push_room(std::function<void()> cb) override { cb(); }

    int feedback(const void *buf, size_t size) override;

private:
    MemoryConnection(ServerCore *core, net_detail::LoopPoller *poller,
                     std::shared_ptr<MemoryExchangeState> state, std::string input,
                     const struct sockaddr *peer, socklen_t peer_len);
    ~MemoryConnection() override;

    // Loop thread.
    void next();
    void fail_request(int error);
    void drop_session();
    void after_reply(bool keep, int error);
    void end(int error, bool kept_alive);

    // Hands the reply's outcome to the loop; any thread.
    void finish_on_loop(bool keep, int error);
    void append(const void *buf, size_t size);
    // The bytes of a file region (a reply's null vector), appended to
    // *bytes: 0, or the errno that ended the read (EIO at the end of the
    // file).
    static int read_region(const CommFileRegion& region, size_t len, std::string *bytes);

    ServerCore *core_;
    net_detail::LoopPoller *poller_;
    std::shared_ptr<MemoryExchangeState> state_;
    std::string input_;
    size_t offset_ = 0; // input_ before it has been read

    long long seq_ = 0; // index of the next request
    CommSession *session_ = nullptr;
    CommMessageIn *in_ = nullptr;
    // Processing, the reply not taken yet.
    std::atomic<bool> push_ok_{false};

    struct sockaddr_storage peer_;
    socklen_t peer_len_;
};

} // namespace server_detail
