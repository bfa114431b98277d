#include "client/detail/RedisPipe.h"

#include <errno.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "client/detail/ClientConnection.h"
#include "client/detail/RedisClientTask.h"
#include "workflow/RedisMessage.h"

namespace client_detail
{

namespace
{

constexpr int IdleTime = 60 * 1000;

} // namespace

struct RedisPipe::Registry
{
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<RedisPipe *>> pipes;

    void remove(RedisPipe *pipe)
    {
        auto it = pipes.find(pipe->key_);
        if (it == pipes.end())
            return;
        auto& list = it->second;
        list.erase(std::remove(list.begin(), list.end(), pipe), list.end());
        if (list.empty())
            pipes.erase(it);
        pipe->listed_ = false;
    }
};

RedisPipe::Registry& RedisPipe::registry()
{
    static Registry *r = new Registry; // outlives the loops
    return *r;
}

RedisPipe::RedisPipe(const std::string& key, std::shared_ptr<PooledStream> conn, bool reused) :
    key_(key),
    rc_(std::move(conn)),
    loop_(rc_->loop),
    reused_(reused)
{
}

RedisPipe::~RedisPipe() = default;

void RedisPipe::start(const std::string& key, std::shared_ptr<PooledStream> conn, bool reused,
                      RedisClientTask *first)
{
    auto pipe = std::make_shared<RedisPipe>(key, std::move(conn), reused);
    pipe->batch_.push_back(first);
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        pipe->load_ = 1;
        pipe->listed_ = true;
        r.pipes[key].push_back(pipe.get());
    }
    pipe->send_batch();
}

bool RedisPipe::join(const std::string& key, RedisClientTask *task, boost::asio::io_context *loop,
                     bool same_loop)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.pipes.find(key);
    if (it == r.pipes.end())
        return false;
    for (RedisPipe *pipe : it->second) {
        if (pipe->load_ < MaxDepth && (!same_loop || pipe->loop_ == loop)) {
            pipe->arrived_.push_back(task);
            pipe->load_++;
            return true;
        }
    }
    return false;
}

size_t RedisPipe::count(const std::string& key)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.pipes.find(key);
    return it == r.pipes.end() ? 0 : it->second.size();
}

size_t RedisPipe::carried(const std::string& key)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.pipes.find(key);
    size_t n = 0;
    if (it != r.pipes.end()) {
        for (RedisPipe *pipe : it->second)
            n += pipe->load_;
    }
    return n;
}

// Messages

int RedisPipe::BatchOut::encode(struct iovec vectors[], int max)
{
    int n = 0;
    for (protocol::RedisRequest *req : requests) {
        int k = req->encode(vectors + n, max - n);
        if (k < 0)
            return -1;
        n += k;
    }
    return n;
}

int RedisPipe::BatchIn::append(const void *buf, size_t *size)
{
    const char *p = static_cast<const char *>(buf);
    size_t left = *size;
    size_t taken = 0;
    while (complete < responses.size() && left > 0) {
        size_t n = left;
        int ret = responses[complete]->append(p, &n);
        if (ret < 0)
            return -1;
        taken += n;
        p += n;
        left -= n;
        if (ret == 0)
            break;
        complete++;
    }
    *size = taken;
    return complete == responses.size() ? 1 : 0;
}

// Batches

void RedisPipe::send_batch()
{
    out_.requests.clear();
    in_.responses.clear();
    in_.complete = 0;
    for (RedisClientTask *task : batch_) {
        out_.requests.push_back(&task->req);
        in_.responses.push_back(&task->resp);
    }
    rc_->conn->write(
        &out_, endpoint_params().response_timeout,
        [self = shared_from_this()](int state, int error) { self->on_sent(state, error); });
}

void RedisPipe::on_sent(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        fail_batch(state, error);
        return;
    }
    rc_->conn->read(
        &in_, endpoint_params().response_timeout, -1, -1,
        [self = shared_from_this()](int state, int error) { self->on_received(state, error); });
}

std::vector<RedisClientTask *> RedisPipe::next_batch(size_t finished)
{
    std::vector<RedisClientTask *> next;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    load_ -= finished;
    next.swap(arrived_);
    if (next.empty() && listed_)
        r.remove(this);
    return next;
}

std::vector<RedisClientTask *> RedisPipe::leave()
{
    std::vector<RedisClientTask *> arrived;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    arrived.swap(arrived_);
    load_ = 0;
    if (listed_)
        r.remove(this);
    return arrived;
}

void RedisPipe::on_received(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        fail_batch(state, error);
        return;
    }
    first_batch_ = false;
    std::vector<RedisClientTask *> done;
    done.swap(batch_);
    if (rc_->conn->has_leftover()) {
        // Bytes past the last reply: the connection is out of step, and
        // what arrived for it goes elsewhere.
        std::vector<RedisClientTask *> dropped = leave();
        release(false);
        for (RedisClientTask *task : done)
            task->pipe_reply(loop_);
        for (RedisClientTask *task : dropped)
            task->pipe_dropped(loop_);
        return;
    }
    // The next batch goes out before the finished one's tasks run on.
    batch_ = next_batch(done.size());
    if (batch_.empty())
        release(true);
    else
        send_batch();
    for (RedisClientTask *task : done)
        task->pipe_reply(loop_);
}

void RedisPipe::fail_batch(int state, int error)
{
    std::vector<RedisClientTask *> done;
    done.swap(batch_);
    std::vector<RedisClientTask *> dropped = leave();
    // The connection may have died while it idled in the pool: nothing came
    // back, and this is its first batch. Part of a batch may have reached
    // the server whole even when the write failed, so the tasks decide by
    // their commands alone.
    bool stale = reused_ && first_batch_ && rc_->conn->bytes_received() == 0 &&
                 rc_->conn->timeout_reason() == TOR_NOT_TIMEOUT;
    int reason = rc_->conn->timeout_reason();
    size_t replied = in_.complete;
    release(false);
    // Replies that arrived whole before the failure stand.
    for (size_t i = 0; i < done.size(); i++) {
        if (i < replied)
            done[i]->pipe_reply(loop_);
        else
            done[i]->pipe_failed(loop_, state, error, reason, stale);
    }
    for (RedisClientTask *task : dropped)
        task->pipe_dropped(loop_);
}

void RedisPipe::release(bool reusable)
{
    std::shared_ptr<PooledStream> rc = std::move(rc_);
    if (reusable) {
        give_back(key_, std::move(rc), IdleTime);
        return;
    }
    rc->close();
    RedisPool::instance().closed(key_);
}

} // namespace client_detail
