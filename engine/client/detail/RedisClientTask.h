#pragma once

#include <stdint.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/detail/RedisTarget.h"
#include "client/detail/TargetPool.h"
#include "workflow/RedisMessage.h"
#include "workflow/WFRedisTask.h"

class ParsedURI;

namespace client_detail
{

class ClientConnection;

// A connection to a Redis target, logged in and on its database, as the
// pool keeps it: the connection and the event loop it belongs to.
struct RedisConn
{
    std::shared_ptr<ClientConnection> conn;
    boost::asio::io_context *loop = nullptr;
    // Its idle watch fired (the peer closed or spoke unasked, or the idle
    // time ran out) after a task had taken it from the pool: the task
    // opens a new one in its place.
    bool dead = false;
};

using RedisPool = TargetPool<RedisConn>;

// The task behind WFTaskFactory::create_redis_task (behaviour:
// WFRedisTask.h).
//
// Threads: dispatch() may come from any thread; the task then runs on an
// event loop (the caller's own when it is one): pool checkout, connect,
// TLS, login, write, read, redirects and retries, and finally
// subtask_done(). A connection handed over from the pool belongs to the
// loop it was opened on, and the task moves there to use it; so the
// callback runs on the loop of the connection that answered. A task
// queued for a slot waits on its own loop; the grant is posted to it.
//
// Ownership: the engine deletes the task after its callback. While the task
// runs on a connection of its own it holds one slot of its target in
// RedisPool (from checkout to the end), and at most one connection under
// it; at the end the connection goes back to the pool (healthy, and the
// command left no state behind) or is closed, which frees the slot for the
// next waiter. A task whose command shares a connection (RedisPipe) holds
// neither: the pipe does, and finishes the task on the pipe's loop.
class RedisClientTask : public WFRedisTask
{
public:
    RedisClientTask(int retry_max, redis_callback_t&& callback);

    // Takes the target from uri; a bad URI is remembered and reported when
    // the task runs.
    void init(const ParsedURI& uri);

    // The cap on connections per target (endpoint_params.max_connections
    // of the global settings, read once; at least 1).
    static size_t max_connections();

    // Watches rc, just checked in idle under key, on its loop for idle_ms:
    // a peer that closes or speaks unasked, or the end of the idle time,
    // takes it out of the pool (unless a task has just taken it, which
    // then finds it marked dead).
    static void watch_idle(const std::string& key, std::shared_ptr<RedisConn> rc, int idle_ms);

protected:
    void dispatch() override;
    CommMessageOut *message_out() override { return &this->req; }
    CommMessageIn *message_in() override { return &this->resp; }
    // The end of the task: records state and error, then finishes it.
    void handle(int state, int error) override;

private:
    friend class RedisPipe;
    struct Wait;

    // The command may share a connection with other tasks' (RedisPipe):
    // RedisCommand::may_share, and the task has no timeout, prepare
    // callback, ASKING step or keep-alive of its own.
    bool pipelinable() const;
    // From a pipe, on its loop: the reply arrived; the connection failed
    // (timeout_reason as it saw it; stale: it may have died idle); the
    // command was never written.
    void pipe_reply(boost::asio::io_context *loop);
    void pipe_failed(boost::asio::io_context *loop, int state, int error, int reason, bool stale);
    void pipe_dropped(boost::asio::io_context *loop);

    void begin();
    void acquire();
    void on_granted(std::shared_ptr<RedisConn> conn);
    void take_idle(std::shared_ptr<RedisConn> conn);
    void open();
    void on_resolved(int state, int error, std::vector<boost::asio::ip::tcp::endpoint> endpoints);
    void on_connected(int state, int error);
    void on_handshake(int state, int error);
    void prepare_steps(bool fresh);
    void next_step();
    void on_step_sent(int state, int error);
    void on_step_reply(int state, int error);
    void send();
    void on_sent(int state, int error);
    void on_received(int state, int error);
    void on_reply();
    bool follow_redirect();
    bool retry_stale(bool write_failed);
    void fail(int state, int error);
    void drop_connection();
    void release(bool reusable);
    void reset_response();
    int connect_timeout() const;

    RedisTarget target_;
    int init_error_ = 0; // WFT_ERR_* found at creation
    int retry_max_;
    int retries_ = 0;
    int redirects_ = 0;
    bool stale_retried_ = false;
    bool asking_ = false; // the next attempt sends ASKING first
    boost::asio::io_context *loop_ = nullptr;

    std::string key_;         // target_.pool_key() of the slot held
    bool holds_slot_ = false; // counted among key_'s open connections
    std::shared_ptr<Wait> wait_;
    std::chrono::steady_clock::time_point asked_at_; // checkout of the slot
    std::shared_ptr<RedisConn> rc_;
    bool reused_ = false; // rc_ came from the pool

    // Commands the connection runs before the task's own (login on a new
    // one, ASKING after an ASK redirect), and the exchange of the current.
    std::vector<std::vector<std::string>> steps_;
    size_t step_ = 0;
    size_t login_steps_ = 0; // the first ones log in
    protocol::RedisRequest step_req_;
    protocol::RedisResponse step_resp_;
};

} // namespace client_detail
