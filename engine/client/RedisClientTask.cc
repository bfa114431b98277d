#include "client/detail/RedisClientTask.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "client/detail/ClientConnection.h"
#include "client/detail/ClientSslContext.h"
#include "client/detail/DnsCache.h"
#include "client/detail/HostResolver.h"
#include "client/detail/RedisCommand.h"
#include "client/detail/RedisPipe.h"
#include "kernel/detail/EventLoops.h"
#include "workflow/URIParser.h"
#include "workflow/WFGlobal.h"

namespace client_detail
{

using kernel_detail::EventLoops;

namespace
{

constexpr int DefaultKeepAlive = 60 * 1000;
constexpr int MaxRedirects = 3;

const EndpointParams& endpoint_params()
{
    static const EndpointParams params = WFGlobal::get_global_settings()->endpoint_params;
    return params;
}

// "MOVED 3999 127.0.0.1:6381" or "ASK ...": the node, and whether it is ASK.
bool parse_redirect(const std::string& text, std::string& node, bool& ask)
{
    size_t word;
    if (text.compare(0, 6, "MOVED ") == 0) {
        ask = false;
        word = 6;
    } else if (text.compare(0, 4, "ASK ") == 0) {
        ask = true;
        word = 4;
    } else {
        return false;
    }
    size_t blank = text.find(' ', word);
    if (blank == std::string::npos)
        return false;
    node = text.substr(blank + 1);
    return !node.empty();
}

// At process exit the loops must run out of work: idle connections, whose
// watches would keep them busy, are closed first.
void register_stop_hook()
{
    static std::once_flag once;
    std::call_once(once, [] {
        EventLoops::instance().add_stop_hook([] {
            for (auto& [key, rc] : RedisPool::instance().take_all_idle()) {
                boost::asio::post(*rc->loop, [key = key, rc = rc] {
                    rc->conn->cancel();
                    RedisPool::instance().closed(key);
                });
            }
        });
    });
}

} // namespace

// A task's place in its target's queue. The timer runs on the task's loop,
// as does the grant (posted there); whichever comes first settles it.
struct RedisClientTask::Wait
{
    explicit Wait(boost::asio::io_context& ioc) : timer(ioc) {}
    boost::asio::steady_timer timer;
    uint64_t ticket = 0;
    bool settled = false;
};

void RedisClientTask::watch_idle(const std::string& key, std::shared_ptr<RedisConn> rc, int idle_ms)
{
    ClientConnection *conn = rc->conn.get();
    conn->watch(idle_ms, [key, rc](int, int) {
        if (RedisPool::instance().forget_idle(key, rc.get())) {
            rc->conn->cancel();
            RedisPool::instance().closed(key);
        } else {
            rc->dead = true;
        }
    });
}

size_t RedisClientTask::max_connections()
{
    static const size_t cap = std::max<size_t>(endpoint_params().max_connections, 1);
    return cap;
}

RedisClientTask::RedisClientTask(int retry_max, redis_callback_t&& callback) :
    WFRedisTask(WFGlobal::get_scheduler(), std::move(callback)),
    retry_max_(retry_max)
{
    this->keep_alive_timeo = DefaultKeepAlive;
}

void RedisClientTask::init(const ParsedURI& uri)
{
    init_error_ = target_.assign(uri);
}

void RedisClientTask::dispatch()
{
    if (EventLoops::stopping()) {
        handle(WFT_STATE_ABORTED, 0);
        return;
    }
    register_stop_hook();
    loop_ = &EventLoops::instance().here_or_next();
    // Always through the loop's queue: the callback never runs inside this
    // call.
    boost::asio::post(*loop_, [this] { begin(); });
}

void RedisClientTask::handle(int state, int error)
{
    this->state = state;
    this->error = error;
    if (state != WFT_STATE_SYS_ERROR || error != ETIMEDOUT)
        this->timeout_reason = TOR_NOT_TIMEOUT;
    rc_.reset();
    wait_.reset();
    this->subtask_done();
}

void RedisClientTask::begin()
{
    if (init_error_) {
        handle(WFT_STATE_TASK_ERROR, init_error_);
        return;
    }
    const std::string *command = this->req.command();
    if (!command) {
        handle(WFT_STATE_SYS_ERROR, EINVAL);
        return;
    }
    if (RedisCommand::is_disallowed(*command)) {
        handle(WFT_STATE_TASK_ERROR, WFT_ERR_REDIS_COMMAND_DISALLOWED);
        return;
    }
    reset_response();
    acquire();
}

void RedisClientTask::reset_response()
{
    size_t limit = this->resp.get_size_limit();
    this->resp = protocol::RedisResponse();
    this->resp.set_size_limit(limit);
}

// Slots

void RedisClientTask::acquire()
{
    this->timeout_reason = TOR_NOT_TIMEOUT;
    key_ = target_.pool_key();
    asked_at_ = std::chrono::steady_clock::now();
    // A command that may share a connection first rides on a busy one of
    // this loop; one that finds every slot taken on any loop's, before it
    // would queue. Once it has joined, the pipe owns the task: nothing here
    // touches it any more.
    bool pipe = pipelinable();
    if (pipe && RedisPipe::join(key_, this, loop_, true))
        return;
    // Runs on the task's loop after this call has returned, so wait_ is set
    // by then. The task lives until the grant has come: its wait ends only
    // through the grant, or through the timer after cancel() has taken it
    // out of the queue.
    boost::asio::io_context *home = loop_;
    RedisPool::Grant grant = [this, home](std::shared_ptr<RedisConn> conn,
                                          boost::asio::io_context *) {
        boost::asio::post(*home, [this, conn = std::move(conn)]() mutable {
            wait_->settled = true;
            wait_->timer.cancel();
            on_granted(std::move(conn));
        });
    };
    RedisPool& pool = RedisPool::instance();
    RedisPool::Checkout out = pool.checkout(key_, max_connections(), grant, loop_, !pipe);
    if (out.kind == RedisPool::Checkout::Full) {
        if (RedisPipe::join(key_, this, loop_, false))
            return;
        out = pool.checkout(key_, max_connections(), std::move(grant), loop_);
    }
    switch (out.kind) {
    case RedisPool::Checkout::Idle:
        holds_slot_ = true;
        take_idle(std::move(out.conn));
        return;
    case RedisPool::Checkout::Open:
        holds_slot_ = true;
        open();
        return;
    case RedisPool::Checkout::Queued:
    case RedisPool::Checkout::Full: break;
    }
    auto wait = std::make_shared<Wait>(*loop_);
    wait->ticket = out.ticket;
    wait_ = wait;
    int timeout = endpoint_params().connect_timeout;
    if (timeout < 0)
        return;
    wait->timer.expires_after(std::chrono::milliseconds(timeout));
    wait->timer.async_wait([this, wait](const boost::system::error_code& ec) {
        if (ec || wait->settled)
            return;
        // False: the grant is on its way here and settles the wait.
        if (!RedisPool::instance().cancel(key_, wait->ticket))
            return;
        wait->settled = true;
        this->timeout_reason = TOR_CONNECT_TIMEOUT;
        fail(WFT_STATE_SYS_ERROR, ETIMEDOUT);
    });
}

void RedisClientTask::on_granted(std::shared_ptr<RedisConn> conn)
{
    wait_.reset();
    holds_slot_ = true;
    if (conn)
        take_idle(std::move(conn));
    else
        open();
}

void RedisClientTask::take_idle(std::shared_ptr<RedisConn> conn)
{
    if (conn->loop != loop_) {
        // The connection is used on its own loop only.
        loop_ = conn->loop;
        boost::asio::post(*loop_,
                          [this, conn = std::move(conn)]() mutable { take_idle(std::move(conn)); });
        return;
    }
    // Ends the idle watch (unless it has fired: then it marked the
    // connection dead).
    conn->conn->cancel();
    // After a pooled connection was found dead, the others idle beside it
    // (a restarted server) are not trusted either: a new one takes the slot.
    if (conn->dead || stale_retried_) {
        open();
        return;
    }
    rc_ = std::move(conn);
    reused_ = true;
    prepare_steps(false);
    next_step();
}

// Left from the connect timeout after the wait for a slot; at least 1 ms.
int RedisClientTask::connect_timeout() const
{
    int timeout = endpoint_params().connect_timeout;
    if (timeout < 0)
        return -1;
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - asked_at_)
                      .count();
    return int(std::max<long long>(timeout - waited, 1));
}

// A new connection

void RedisClientTask::open()
{
    reused_ = false;
    rc_.reset();
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    if (HostResolver::resolve_numeric(target_.host, target_.port, endpoints) ||
        DnsCache::instance().get(target_.host, target_.port, endpoints)) {
        on_resolved(WFT_STATE_SUCCESS, 0, std::move(endpoints));
        return;
    }
    int ret = HostResolver::resolve(
        *loop_, target_.host, target_.port,
        [this](int state, int error, std::vector<boost::asio::ip::tcp::endpoint> endpoints) {
            on_resolved(state, error, std::move(endpoints));
        });
    if (ret < 0) {
        release(false);
        handle(WFT_STATE_ABORTED, 0);
    }
}

void RedisClientTask::on_resolved(int state, int error,
                                  std::vector<boost::asio::ip::tcp::endpoint> endpoints)
{
    if (state != WFT_STATE_SUCCESS) {
        fail(state, error);
        return;
    }
    rc_ = std::make_shared<RedisConn>();
    rc_->loop = loop_;
    rc_->conn = std::make_shared<ClientConnection>(*loop_);
    rc_->conn->connect(std::move(endpoints), connect_timeout(),
                       [this](int state, int error) { on_connected(state, error); });
}

void RedisClientTask::on_connected(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        // The name may point elsewhere by now.
        DnsCache::instance().shorten(target_.host, target_.port);
        fail(state, error);
        return;
    }
    if (!target_.tls) {
        prepare_steps(true);
        next_step();
        return;
    }
    SSL_CTX *ctx = ClientSslContext::get();
    if (!ctx) {
        fail(WFT_STATE_SSL_ERROR, SSL_ERROR_SSL);
        return;
    }
    std::vector<boost::asio::ip::tcp::endpoint> unused;
    bool ip = HostResolver::resolve_numeric(target_.host, target_.port, unused);
    rc_->conn->handshake(ctx, target_.host, ip, endpoint_params().ssl_connect_timeout,
                         [this](int state, int error) { on_handshake(state, error); });
}

void RedisClientTask::on_handshake(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        fail(state, error);
        return;
    }
    prepare_steps(true);
    next_step();
}

// Commands before the task's own

void RedisClientTask::prepare_steps(bool fresh)
{
    steps_.clear();
    step_ = 0;
    if (fresh)
        steps_ = target_.login_commands();
    login_steps_ = steps_.size();
    if (asking_)
        steps_.push_back({"ASKING"});
}

void RedisClientTask::next_step()
{
    if (step_ >= steps_.size()) {
        send();
        return;
    }
    const std::vector<std::string>& argv = steps_[step_];
    step_req_.set_request(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    step_resp_ = protocol::RedisResponse();
    rc_->conn->write(&step_req_, endpoint_params().response_timeout,
                     [this](int state, int error) { on_step_sent(state, error); });
}

void RedisClientTask::on_step_sent(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        if (!retry_stale(true))
            fail(state, error);
        return;
    }
    int timeout = endpoint_params().response_timeout;
    rc_->conn->read(&step_resp_, timeout, -1, -1,
                    [this](int state, int error) { on_step_reply(state, error); });
}

void RedisClientTask::on_step_reply(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        if (!(state == WFT_STATE_SYS_ERROR && (error == ECONNRESET || error == EPIPE) &&
              retry_stale(true)))
            fail(state, error);
        return;
    }
    if (rc_->conn->has_leftover()) {
        fail(WFT_STATE_SYS_ERROR, EBADMSG);
        return;
    }
    if (step_ < login_steps_ && step_resp_.result_ptr()->is_error()) {
        // Refused credentials or database: final.
        release(false);
        handle(WFT_STATE_TASK_ERROR, WFT_ERR_REDIS_ACCESS_DENIED);
        return;
    }
    step_++;
    next_step();
}

// The task's command

bool RedisClientTask::pipelinable() const
{
    return !asking_ && !this->prepare && this->keep_alive_timeo > 0 && this->send_timeo < 0 &&
           this->receive_timeo < 0 && this->watch_timeo <= 0 &&
           RedisCommand::may_share(this->req.argv());
}

void RedisClientTask::send()
{
    if (pipelinable()) {
        // The connection and its slot go to a pipe that others may join.
        holds_slot_ = false;
        RedisPipe::start(key_, std::move(rc_), reused_, this);
        return;
    }
    if (this->prepare)
        this->prepare(this);
    int timeout = this->send_timeo >= 0 ? this->send_timeo : endpoint_params().response_timeout;
    rc_->conn->write(message_out(), timeout,
                     [this](int state, int error) { on_sent(state, error); });
}

void RedisClientTask::on_sent(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        // Not all of it went out: the server cannot have run it.
        if (!retry_stale(true))
            fail(state, error);
        return;
    }
    int timeout = endpoint_params().response_timeout;
    long long block = RedisCommand::block_ms(this->req.argv());
    if (block == -1 || timeout < 0)
        timeout = -1;
    else if (block >= 0)
        timeout = int(std::min<long long>(timeout + block, INT32_MAX));
    rc_->conn->read(message_in(), timeout, this->receive_timeo, this->watch_timeo,
                    [this](int state, int error) { on_received(state, error); });
}

void RedisClientTask::on_received(int state, int error)
{
    if (state == WFT_STATE_SUCCESS) {
        on_reply();
        return;
    }
    if (state == WFT_STATE_SYS_ERROR && (error == ECONNRESET || error == EPIPE) &&
        retry_stale(false))
        return;
    fail(state, error);
}

void RedisClientTask::on_reply()
{
    if (follow_redirect())
        return;
    bool reusable = !rc_->conn->has_leftover() && !asking_ &&
                    !RedisCommand::changes_connection(this->req.argv()) &&
                    this->keep_alive_timeo > 0;
    release(reusable);
    handle(WFT_STATE_SUCCESS, 0);
}

void RedisClientTask::pipe_reply(boost::asio::io_context *loop)
{
    loop_ = loop;
    if (follow_redirect())
        return;
    handle(WFT_STATE_SUCCESS, 0);
}

void RedisClientTask::pipe_failed(boost::asio::io_context *loop, int state, int error, int reason,
                                  bool stale)
{
    loop_ = loop;
    if (stale && !stale_retried_ && RedisCommand::is_repeatable(this->req.argv())) {
        stale_retried_ = true;
        reset_response();
        acquire();
        return;
    }
    if (state == WFT_STATE_SYS_ERROR && error == ETIMEDOUT)
        this->timeout_reason = reason;
    fail(state, error);
}

void RedisClientTask::pipe_dropped(boost::asio::io_context *loop)
{
    loop_ = loop;
    reset_response();
    acquire();
}

bool RedisClientTask::follow_redirect()
{
    const protocol::RedisValue *value = this->resp.result_ptr();
    if (!value->is_error() || redirects_ >= MaxRedirects)
        return false;
    std::string node;
    bool ask = false;
    RedisTarget next = target_;
    if (!parse_redirect(*value->string_view(), node, ask) || !next.move_to(node))
        return false;
    // The connection answered in step; ASKING left no state behind it. (In
    // a pipe the task holds no connection.)
    release(rc_ && !rc_->conn->has_leftover());
    redirects_++;
    retries_ = 0;
    target_ = std::move(next);
    asking_ = ask;
    reset_response();
    acquire();
    return true;
}

// Failures

bool RedisClientTask::retry_stale(bool write_failed)
{
    // A pooled connection that died while it idled (a restarted server):
    // nothing of a reply came, so the command goes again, once, on a new
    // connection under the same slot. The server may have run a command
    // that was written whole before the connection went: only those that
    // may run twice are sent again then.
    if (!reused_ || stale_retried_ || !rc_ || rc_->conn->bytes_received() != 0 ||
        rc_->conn->timeout_reason() != TOR_NOT_TIMEOUT)
        return false;
    if (!write_failed && !RedisCommand::is_repeatable(this->req.argv()))
        return false;
    stale_retried_ = true;
    drop_connection();
    reset_response();
    open();
    return true;
}

void RedisClientTask::fail(int state, int error)
{
    if (state == WFT_STATE_SYS_ERROR && error == ETIMEDOUT && rc_)
        this->timeout_reason = rc_->conn->timeout_reason();
    drop_connection();
    if (state == WFT_STATE_SYS_ERROR && retries_ < retry_max_) {
        retries_++;
        reset_response();
        if (holds_slot_) {
            asked_at_ = std::chrono::steady_clock::now();
            open();
        } else {
            acquire();
        }
        return;
    }
    release(false);
    handle(state, error);
}

void RedisClientTask::drop_connection()
{
    if (rc_) {
        rc_->conn->cancel();
        rc_.reset();
    }
}

void RedisClientTask::release(bool reusable)
{
    if (!holds_slot_) {
        drop_connection();
        return;
    }
    holds_slot_ = false;
    RedisPool& pool = RedisPool::instance();
    if (rc_ && reusable && !EventLoops::stopping()) {
        std::shared_ptr<RedisConn> rc = std::move(rc_);
        if (pool.checkin(key_, rc, rc->loop))
            watch_idle(key_, std::move(rc), this->keep_alive_timeo);
        return;
    }
    drop_connection();
    pool.closed(key_);
}

} // namespace client_detail

WFRedisTask *WFTaskFactory::create_redis_task(const std::string& url, int retry_max,
                                              redis_callback_t callback)
{
    ParsedURI uri;
    URIParser::parse(url, uri);
    return create_redis_task(uri, retry_max, std::move(callback));
}

WFRedisTask *WFTaskFactory::create_redis_task(const ParsedURI& uri, int retry_max,
                                              redis_callback_t callback)
{
    auto *task = new client_detail::RedisClientTask(retry_max, std::move(callback));
    task->init(uri);
    return task;
}
