#include "server/detail/MemoryConnection.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

#include "net/detail/LoopPoller.h"
#include "server/detail/EncodeVectors.h"
#include "server/detail/ServerCore.h"
#include "workflow/WFTask.h"

namespace server_detail
{

void MemoryConnection::start(ServerCore *core, std::shared_ptr<MemoryExchangeState> state,
                             std::string input, const struct sockaddr *peer, socklen_t peer_len)
{
    // Spread over the loops as accepted connections are.
    static std::atomic<size_t> next_loop{0};
    net_detail::LoopPoller *poller =
        &net_detail::LoopPoller::of(next_loop.fetch_add(1) % net_detail::LoopPoller::count());
    state->poller = poller;
    auto *conn =
        new MemoryConnection(core, poller, std::move(state), std::move(input), peer, peer_len);
    // The owner's reference goes with the posted step.
    poller->post([conn] { conn->next(); });
}

void MemoryConnection::disconnect(const std::shared_ptr<MemoryExchangeState>& state)
{
    if (!state->poller || state->gone.exchange(true, std::memory_order_seq_cst))
        return;
    // The watch is released and deleted on the loop only: a stream whose
    // watch comes after this load sees gone and releases it itself.
    state->poller->post([state] {
        if (kernel_detail::SeriesWatch *watch = state->watch.load(std::memory_order_seq_cst))
            kernel_detail::ConditionalRegistry::instance().release(watch);
    });
}

MemoryConnection::MemoryConnection(ServerCore *core, net_detail::LoopPoller *poller,
                                   std::shared_ptr<MemoryExchangeState> state, std::string input,
                                   const struct sockaddr *peer, socklen_t peer_len) :
    core_(core),
    poller_(poller),
    state_(std::move(state)),
    input_(std::move(input))
{
    if (peer_len > sizeof peer_)
        peer_len = sizeof peer_;
    memcpy(&peer_, peer, peer_len);
    peer_len_ = peer_len;
    core_->hold_exchange();
}

MemoryConnection::~MemoryConnection()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->finished = true;
    }
    state_->cv.notify_all();
    // Last: the core may be freed as soon as it is released.
    core_->release_exchange();
}

int MemoryConnection::get_peer_addr(struct sockaddr *addr, socklen_t *addrlen) const
{
    if (*addrlen < peer_len_) {
        errno = ENOBUFS;
        return -1;
    }
    memcpy(addr, &peer_, peer_len_);
    *addrlen = peer_len_;
    return 0;
}

void MemoryConnection::append(const void *buf, size_t size)
{
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->output.append((const char *)buf, size);
}

int MemoryConnection::feedback(const void *buf, size_t size)
{
    append(buf, size);
    return (int)size;
}

// ---- reading ----

void MemoryConnection::next()
{
    // Empty lines between requests start none, as on a socket.
    while (offset_ < input_.size() && (input_[offset_] == '\r' || input_[offset_] == '\n'))
        offset_++;
    if (state_->gone.load(std::memory_order_acquire)) {
        end(ECONNABORTED, false);
        return;
    }
    if (offset_ == input_.size()) {
        end(0, true);
        return;
    }
    if (core_->stopping()) {
        end(ESHUTDOWN, false);
        return;
    }

    CommSession *session = Communicator::new_session(core_->service(), seq_, this);
    if (!session) {
        end(ECONNREFUSED, false);
        return;
    }
    Communicator::attach(session, seq_, this);
    CommMessageIn *in = Communicator::message_in(session);
    if (!in) {
        delete session;
        end(ECONNREFUSED, false);
        return;
    }
    seq_++;
    session_ = session;
    in_ = in;
    in->set_feedback(this);

    // In pieces of at most a socket read's size, as they would arrive.
    for (;;) {
        size_t size = std::min(input_.size() - offset_, net_detail::LoopPoller::BUFFER_SIZE);
        if (size == 0) {
            // The client stopped sending inside the request.
            drop_session();
            end(ENODATA, false);
            return;
        }
        size_t used = size;
        int ret = in->append(input_.data() + offset_, &used);
        if (ret == 0) {
            // Short after a body sink's hold: input in memory cannot wait,
            // the rest is offered again at once.
            offset_ += std::min(used, size);
            continue;
        }
        if (ret < 0) {
            fail_request(errno);
            return;
        }
        offset_ += std::min(used, size);
        break;
    }

    in->set_feedback(nullptr);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->requests++;
    }
    push_ok_.store(true, std::memory_order_release);
    // The series may run to its end inside this call; its outcome comes
    // back through the loop (after_reply).
    Communicator::handle(session, WFT_STATE_TOREPLY, 0);
}

void MemoryConnection::fail_request(int error)
{
    const void *reply;
    size_t len = in_->failure_reply(error, &reply);
    if (len > 0)
        append(reply, len);
    drop_session();
    end(error, false);
}

void MemoryConnection::drop_session()
{
    // Never handed to handle(): deleted without process or callback.
    in_->set_feedback(nullptr);
    delete session_;
    session_ = nullptr;
    in_ = nullptr;
}

void MemoryConnection::after_reply(bool keep, int error)
{
    // The session has answered: nothing can release its stream any more.
    if (kernel_detail::SeriesWatch *watch = state_->watch.exchange(nullptr)) {
        core_->unlist_memory_stream(state_);
        delete watch;
    }
    session_ = nullptr;
    in_ = nullptr;

    if (state_->gone.load(std::memory_order_acquire))
        end(error ? error : ECONNABORTED, false);
    else if (!keep || core_->stopping())
        end(error, false);
    else
        next();
}

void MemoryConnection::end(int error, bool kept_alive)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->error = error;
        state_->kept_alive = kept_alive;
    }
    decref();
}

// ---- the reply side ----

void MemoryConnection::finish_on_loop(bool keep, int error)
{
    // Never inline: the session finishes before the next request starts.
    incref();
    poller_->post([this, keep, error] {
        after_reply(keep, error);
        decref();
    });
}

int MemoryConnection::read_region(const CommFileRegion& region, size_t len, std::string *bytes)
{
    size_t start = bytes->size();
    bytes->resize(start + len);
    size_t done = 0;
    int error = 0;
    while (done < len) {
        ssize_t n =
            pread(region.fd, &(*bytes)[start + done], len - done, region.offset + (off_t)done);
        if (n > 0)
            done += (size_t)n;
        else if (n < 0 && errno == EINTR)
            continue;
        else {
            // The file ended before the region did, or the read failed:
            // the client gets fewer bytes than announced, never others.
            error = n < 0 ? errno : EIO;
            break;
        }
    }
    bytes->resize(start + done);
    return error;
}

int MemoryConnection::reply(CommMessageOut *out, int keep_alive, int *error)
{
    push_ok_.store(false, std::memory_order_release);
    if (state_->gone.load(std::memory_order_acquire)) {
        finish_on_loop(false, ECONNABORTED);
        *error = ENOENT;
        return WFT_STATE_SYS_ERROR;
    }

    struct iovec local[LOCAL_VECTORS];
    std::unique_ptr<struct iovec[]> large;
    struct iovec *iov;
    int cnt = encode_vectors(out, local, &large, &iov);
    if (cnt < 0) {
        *error = errno;
        finish_on_loop(false, *error);
        return WFT_STATE_SYS_ERROR;
    }

    std::string bytes;
    int region = 0;
    int failed = 0;
    for (int i = 0; i < cnt && !failed; i++) {
        if (iov[i].iov_base)
            bytes.append((const char *)iov[i].iov_base, iov[i].iov_len);
        else
            failed = read_region(out->file_region(region++), iov[i].iov_len, &bytes);
    }
    append(bytes.data(), bytes.size());

    if (failed) {
        *error = failed;
        finish_on_loop(false, failed);
        return WFT_STATE_SYS_ERROR;
    }
    finish_on_loop(keep_alive != 0, 0);
    return WFT_STATE_SUCCESS;
}

void MemoryConnection::noreply()
{
    push_ok_.store(false, std::memory_order_release);
    if (kernel_detail::SeriesWatch *watch = state_->watch.load(std::memory_order_acquire))
        kernel_detail::ConditionalRegistry::instance().detach(watch);
    finish_on_loop(false, 0);
}

void MemoryConnection::stream(SeriesWork *series)
{
    if (state_->watch.load(std::memory_order_acquire))
        return;
    kernel_detail::ConditionalRegistry& registry = kernel_detail::ConditionalRegistry::instance();
    kernel_detail::SeriesWatch *watch = registry.watch(series);
    state_->watch.store(watch, std::memory_order_seq_cst);
    core_->list_memory_stream(state_);
    // A client already gone, or a server already stopping: nothing would
    // release the series later.
    if (state_->gone.load(std::memory_order_seq_cst) || core_->stopping())
        registry.release(watch);
}

WFReplyStream *MemoryConnection::open_stream(WFReplyStream::Framing, size_t)
{
    errno = ENOTSUP;
    return nullptr;
}

int MemoryConnection::push(const void *buf, size_t size)
{
    if (!push_ok_.load(std::memory_order_acquire) || state_->gone.load(std::memory_order_acquire)) {
        errno = ENOENT;
        return -1;
    }
    if (size > INT_MAX)
        size = INT_MAX;
    // Memory takes everything at once.
    append(buf, size);
    return (int)size;
}

} // namespace server_detail
