#pragma once

#include <stddef.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "workflow/CommMessage.h"

namespace protocol
{
class RedisRequest;
class RedisResponse;
} // namespace protocol

namespace client_detail
{

class RedisClientTask;
struct PooledStream;

// A pooled Redis connection that carries the commands of several tasks at
// once: pipelined in batches, each batch written whole (one gathered write)
// and its replies read in order, one per command. Commands that arrive
// while a batch is on the wire wait for the next one, at most MaxDepth in
// all on one connection. Only commands that RedisCommand::may_share take
// this road, and only tasks without a timeout, prepare callback or redirect
// of their own (RedisClientTask::pipelinable).
//
// Threads: the batches run on the connection's loop; join() may come from
// any loop (one mutex over every pipe's queue of arrivals). Tasks in a pipe
// finish on the pipe's loop.
//
// Ownership: a pipe holds its connection and the connection's slot in
// RedisPool from start() on. When a batch ends with nothing queued behind
// it, the pipe leaves the registry and hands the connection back to the
// pool (or closes it after a failure, freeing the slot). The pipe lives as
// long as the handlers of its connection's pending I/O hold it.
class RedisPipe : public std::enable_shared_from_this<RedisPipe>
{
public:
    static constexpr size_t MaxDepth = 32;

    // Starts a pipe on conn (logged in; the caller's slot under key goes
    // with it) whose first batch is first's command. On conn's loop.
    // reused: conn came from the pool, so a failure before any reply byte
    // may be a connection that died while it idled.
    static void start(const std::string& key, std::shared_ptr<PooledStream> conn, bool reused,
                      RedisClientTask *first);

    // Queues task's command on a pipe of key with room for it: only a pipe
    // on loop when same_loop is true, else any. False when none has room;
    // the task is then untouched.
    static bool join(const std::string& key, RedisClientTask *task, boost::asio::io_context *loop,
                     bool same_loop);

    // Pipes of key in the registry now, and the commands they carry (on the
    // wire or waiting for the next batch).
    static size_t count(const std::string& key);
    static size_t carried(const std::string& key);

    RedisPipe(const std::string& key, std::shared_ptr<PooledStream> conn, bool reused);
    ~RedisPipe();

private:
    // The batch as one message each way: every command's bytes in order,
    // every reply fed to its own response in order.
    class BatchOut : public CommMessageOut
    {
    public:
        std::vector<protocol::RedisRequest *> requests;
        int encode(struct iovec vectors[], int max) override;
    };
    class BatchIn : public CommMessageIn
    {
    public:
        std::vector<protocol::RedisResponse *> responses;
        size_t complete = 0; // responses parsed whole
        int append(const void *buf, size_t *size) override;
    };
    struct Registry;
    static Registry& registry();

    void send_batch();
    void on_sent(int state, int error);
    void on_received(int state, int error);
    // Takes what arrived meanwhile as the next batch; with nothing, the pipe
    // leaves the registry. finished commands leave the load.
    std::vector<RedisClientTask *> next_batch(size_t finished);
    // Leaves the registry, with what arrived for a next batch.
    std::vector<RedisClientTask *> leave();
    void fail_batch(int state, int error);
    void release(bool reusable);

    std::string key_;
    std::shared_ptr<PooledStream> rc_;
    boost::asio::io_context *loop_;
    bool reused_;
    bool first_batch_ = true;
    std::vector<RedisClientTask *> batch_; // on the wire
    BatchOut out_;
    BatchIn in_;
    // Guarded by the registry's mutex.
    std::vector<RedisClientTask *> arrived_;
    size_t load_ = 0; // batch_ and arrived_
    bool listed_ = false;
};

} // namespace client_detail
