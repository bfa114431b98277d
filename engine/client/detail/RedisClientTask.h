#pragma once

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "client/detail/ClientTask.h"
#include "client/detail/RedisTarget.h"
#include "workflow/RedisMessage.h"
#include "workflow/WFRedisTask.h"

class ParsedURI;

namespace client_detail
{

// The pool of stream connections, where Redis's (logged in and on their
// database) are kept beside HTTP's: every key starts with its scheme.
using RedisPool = TargetPool<PooledStream>;

// The task behind WFTaskFactory::create_redis_task (behaviour:
// WFRedisTask.h), on the client tasks' skeleton (ClientTask.h). Its own
// steps: the login (AUTH, SELECT) on a new connection, MOVED and ASK, and
// the pipe that commands which may share a connection ride on.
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
class RedisClientTask
    : public ClientTask<protocol::RedisRequest, protocol::RedisResponse, PooledStream>
{
public:
    RedisClientTask(int retry_max, redis_callback_t&& callback);

    // Takes the target from uri; a bad URI is remembered and reported when
    // the task runs.
    void init(const ParsedURI& uri);

private:
    friend class RedisPipe;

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

    void begin() override;
    void attempt() override;
    bool on_full() override;
    void open() override;
    void start(bool fresh) override;
    void restart() override { reset_response(); }

    void next_step();
    void on_step_sent(int state, int error);
    void on_step_reply(int state, int error);
    void send();
    void on_sent(int state, int error);
    void on_received(int state, int error);
    void on_reply();
    bool follow_redirect();
    bool stale(bool write_failed) const;
    void reset_response();

    RedisTarget target_;
    int init_error_ = 0; // WFT_ERR_* found at creation
    int redirects_ = 0;
    bool asking_ = false; // the next attempt sends ASKING first

    // Commands the connection runs before the task's own (login on a new
    // one, ASKING after an ASK redirect), and the exchange of the current.
    std::vector<std::vector<std::string>> steps_;
    size_t step_ = 0;
    size_t login_steps_ = 0; // the first ones log in
    protocol::RedisRequest step_req_;
    protocol::RedisResponse step_resp_;
};

} // namespace client_detail
