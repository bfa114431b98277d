#include "client/detail/RedisClientTask.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "client/detail/RedisCommand.h"
#include "client/detail/RedisPipe.h"
#include "workflow/WFGlobal.h"

namespace client_detail
{

namespace
{

constexpr int DefaultKeepAlive = 60 * 1000;
constexpr int MaxRedirects = 3;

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

} // namespace

RedisClientTask::RedisClientTask(int retry_max, redis_callback_t&& callback) :
    ClientTask(retry_max, std::move(callback))
{
    this->keep_alive_timeo = DefaultKeepAlive;
}

void RedisClientTask::init(const ParsedURI& uri)
{
    init_error_ = target_.assign(uri);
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
    attempt();
}

void RedisClientTask::reset_response()
{
    size_t limit = this->resp.get_size_limit();
    this->resp = protocol::RedisResponse();
    this->resp.set_size_limit(limit);
}

// A connection

void RedisClientTask::attempt()
{
    key_ = target_.pool_key();
    // A command that may share a connection first rides on a busy one of
    // this loop; one that finds every slot taken on any loop's, before it
    // would queue (on_full). Once it has joined, the pipe owns the task:
    // nothing here touches it any more.
    bool pipe = pipelinable();
    if (pipe && RedisPipe::join(key_, this, loop_, true))
        return;
    acquire(!pipe);
}

bool RedisClientTask::on_full()
{
    return RedisPipe::join(key_, this, loop_, false);
}

void RedisClientTask::open()
{
    open_stream(target_.host, target_.port, target_.tls);
}

// Commands before the task's own

void RedisClientTask::start(bool fresh)
{
    steps_.clear();
    step_ = 0;
    if (fresh)
        steps_ = target_.login_commands();
    login_steps_ = steps_.size();
    if (asking_)
        steps_.push_back({"ASKING"});
    next_step();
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
    conn_->conn->write(&step_req_, endpoint_params().response_timeout,
                       [this](int state, int error) { on_step_sent(state, error); });
}

void RedisClientTask::on_step_sent(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        if (!retry_stale(stale(true)))
            fail(state, error);
        return;
    }
    int timeout = endpoint_params().response_timeout;
    conn_->conn->read(&step_resp_, timeout, -1, -1,
                      [this](int state, int error) { on_step_reply(state, error); });
}

void RedisClientTask::on_step_reply(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        if (!(state == WFT_STATE_SYS_ERROR && (error == ECONNRESET || error == EPIPE) &&
              retry_stale(stale(true))))
            fail(state, error);
        return;
    }
    if (conn_->conn->has_leftover()) {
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
        RedisPipe::start(key_, std::move(conn_), reused_, this);
        return;
    }
    write_request([this](int state, int error) { on_sent(state, error); });
}

void RedisClientTask::on_sent(int state, int error)
{
    if (state != WFT_STATE_SUCCESS) {
        // Not all of it went out: the server cannot have run it.
        if (!retry_stale(stale(true)))
            fail(state, error);
        return;
    }
    int timeout = endpoint_params().response_timeout;
    long long block = RedisCommand::block_ms(this->req.argv());
    if (block == -1 || timeout < 0)
        timeout = -1;
    else if (block >= 0)
        timeout = int(std::min<long long>(timeout + block, INT32_MAX));
    conn_->conn->read(message_in(), timeout, this->receive_timeo, this->watch_timeo,
                      [this](int state, int error) { on_received(state, error); });
}

void RedisClientTask::on_received(int state, int error)
{
    if (state == WFT_STATE_SUCCESS) {
        on_reply();
        return;
    }
    if (state == WFT_STATE_SYS_ERROR && (error == ECONNRESET || error == EPIPE) &&
        retry_stale(stale(false)))
        return;
    fail(state, error);
}

void RedisClientTask::on_reply()
{
    if (follow_redirect())
        return;
    bool reusable = !conn_->conn->has_leftover() && !asking_ &&
                    !RedisCommand::changes_connection(this->req.argv()) &&
                    this->keep_alive_timeo > 0;
    release(reusable, this->keep_alive_timeo);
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
        attempt();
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
    attempt();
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
    release(conn_ && !conn_->conn->has_leftover(), this->keep_alive_timeo);
    redirects_++;
    retries_ = 0;
    target_ = std::move(next);
    asking_ = ask;
    reset_response();
    attempt();
    return true;
}

// Whether a failed exchange on a pooled connection may go again on a new
// one (retry_stale): nothing of a reply came. The server may have run a
// command that was written whole before the connection went: only those
// that may run twice are sent again then.
bool RedisClientTask::stale(bool write_failed) const
{
    const ClientConnection& conn = *conn_->conn;
    return conn.bytes_received() == 0 && conn.timeout_reason() == TOR_NOT_TIMEOUT &&
           (write_failed || RedisCommand::is_repeatable(this->req.argv()));
}

} // namespace client_detail

WFRedisTask *WFTaskFactory::create_redis_task(const std::string& url, int retry_max,
                                              redis_callback_t callback)
{
    return client_detail::new_client_task<client_detail::RedisClientTask>(url, retry_max,
                                                                          std::move(callback));
}

WFRedisTask *WFTaskFactory::create_redis_task(const ParsedURI& uri, int retry_max,
                                              redis_callback_t callback)
{
    return client_detail::new_client_task<client_detail::RedisClientTask>(uri, retry_max,
                                                                          std::move(callback));
}
