#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "EngineSettings.h"
#include "RedisRun.h"
#include "RedisServer.h"
#include "client/detail/RedisClientTask.h"
#include "client/detail/RedisPipe.h"
#include "kernel/detail/EventLoops.h"
#include "workflow/URIParser.h"
#include "workflow/WFGlobal.h"

// The Redis client's pool under load, against a real redis-server: the cap
// on connections per target, a server that stops answering, a pooled
// connection that died unnoticed. The cap and the timeouts are lowered
// for the whole program before the first task.
namespace
{

using kernel_detail::EventLoops;
using morvel_test::RedisServer;

constexpr size_t Cap = 16;
// Long enough for every task of a test to get on the wire on a loaded
// machine before a paused server times the first ones out.
constexpr int Timeout = 3000;

RedisServer *server;

const morvel_test::EngineSettings settings([](WFGlobalSettings *s) {
    s->endpoint_params.max_connections = Cap;
    s->endpoint_params.connect_timeout = Timeout;
    s->endpoint_params.response_timeout = Timeout;
    // Two loops: commands of one loop share its pipelined connection.
    s->poller_threads = 2;
});

// The server for every test, started after the settings.
class Server : public ::testing::Environment
{
public:
    void SetUp() override { server = new RedisServer; }
    void TearDown() override { delete server; }
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Server);

class RedisPoolLimitTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server->ok()) << "redis-server did not start";
        server->resume();
    }
};

// Keeps every event loop busy in a handler of its own until release():
// what is posted meanwhile waits behind it.
class LoopsHeld
{
public:
    LoopsHeld() : state_(std::make_shared<State>())
    {
        EventLoops& loops = EventLoops::instance();
        std::shared_future<void> go = state_->release.get_future().share();
        for (size_t i = 0; i < loops.size(); i++) {
            boost::asio::post(loops.loop(i), [state = state_, go] {
                {
                    std::lock_guard<std::mutex> lock(state->mutex);
                    state->started++;
                }
                state->cond.notify_all();
                go.wait_for(std::chrono::seconds(10));
            });
        }
        std::unique_lock<std::mutex> lock(state_->mutex);
        held_ = state_->cond.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return state_->started == loops.size(); });
    }
    ~LoopsHeld() { release(); }

    bool held() const { return held_; }
    void release()
    {
        if (!released_) {
            released_ = true;
            state_->release.set_value();
        }
    }

private:
    // Shared with the handlers, which may outlive this object.
    struct State
    {
        std::promise<void> release;
        std::mutex mutex;
        std::condition_variable cond;
        size_t started = 0;
    };
    std::shared_ptr<State> state_;
    bool held_ = false;
    bool released_ = false;
};

// Counts the callbacks of n tasks. Shared with them: a test that gives up
// waiting leaves it to the tasks still running.
struct Tally
{
    explicit Tally(int n) : left(n) {}
    std::atomic<int> left;
    std::atomic<int> good{0};
    std::promise<void> all_done;

    void done(bool ok)
    {
        if (ok)
            good++;
        if (--left == 0)
            all_done.set_value();
    }
};

} // namespace

TEST_F(RedisPoolLimitTest, AThousandConcurrentCommandsShareTheCappedConnections)
{
    const std::string url = server->url();
    constexpr int N = 1000;
    std::vector<std::string> mset = {};
    for (int i = 0; i < N; i++) {
        mset.push_back("cap:" + std::to_string(i));
        mset.push_back("value " + std::to_string(i));
    }
    ASSERT_TRUE(run_redis(url, "MSET", mset).value.is_ok());

    // Each task reads its own key: replies matched to the wrong command
    // show. Every third blocks a little on the server (a script), so that
    // the connections fill.
    auto tally = std::make_shared<Tally>(N);
    for (int i = 0; i < N; i++) {
        std::string key = "cap:" + std::to_string(i);
        std::string want = "value " + std::to_string(i);
        WFRedisTask *task = WFTaskFactory::create_redis_task(url, 0, [tally, want](WFRedisTask *t) {
            protocol::RedisValue v;
            t->get_resp()->get_result(v);
            tally->done(t->get_state() == WFT_STATE_SUCCESS && v.string_value() == want);
        });
        if (i % 3)
            task->get_req()->set_request("GET", {key});
        else
            task->get_req()->set_request(
                "EVAL", {"redis.call('TIME') return redis.call('GET', KEYS[1])", "1", key});
        task->start();
    }
    // Connections the server sees while they run (bounded: 20 s).
    int most = 0;
    std::future<void> done = tally->all_done.get_future();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        most = std::max(most, server->client_count());
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(tally->good.load(), N);
    EXPECT_LE(most, int(Cap));
    EXPECT_LE(server->client_count(), int(Cap));
}

TEST_F(RedisPoolLimitTest, CommandsOfConcurrentTasksShareAPipelinedConnection)
{
    const std::string url = server->url();
    ASSERT_EQ(run_redis(url, "PING", {}).value.string_value(), "PONG");
    // While the server does not answer, every command stays on the wire:
    // without pipelines each would hold a connection of its own, up to the
    // cap, and the rest would queue.
    constexpr int N = 40;
    client_detail::RedisTarget target;
    ParsedURI uri;
    URIParser::parse(url, uri);
    ASSERT_EQ(target.assign(uri), 0);
    const std::string key = target.pool_key();
    // First the same load against a server that answers, so that the
    // connections are open: on a loaded machine connecting can take longer
    // than the commands take to arrive, and a task that finds every slot
    // taken by a connection still connecting waits for a slot.
    auto warm = std::make_shared<Tally>(N);
    for (int i = 0; i < N; i++) {
        WFRedisTask *task = WFTaskFactory::create_redis_task(
            url, 2, [warm](WFRedisTask *t) { warm->done(t->get_state() == WFT_STATE_SUCCESS); });
        task->get_req()->set_request("PING", {});
        task->start();
    }
    ASSERT_EQ(warm->all_done.get_future().wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    ASSERT_EQ(warm->good.load(), N);

    auto tally = std::make_shared<Tally>(N);
    server->pause();
    for (int i = 0; i < N; i++) {
        std::string want = std::to_string(i);
        WFRedisTask *task = WFTaskFactory::create_redis_task(url, 2, [tally, want](WFRedisTask *t) {
            protocol::RedisValue v;
            t->get_resp()->get_result(v);
            tally->done(t->get_state() == WFT_STATE_SUCCESS && v.string_value() == want);
        });
        task->get_req()->set_request("ECHO", {want});
        task->start();
    }
    // All of them get on the wire on a few connections, and none waits for
    // a slot (bounded: 5 s).
    size_t carried = 0;
    for (int i = 0; i < 1000 && carried < size_t(N); i++) {
        carried = client_detail::RedisPipe::carried(key);
        if (carried < size_t(N))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t pipes = client_detail::RedisPipe::count(key);
    size_t waiting = client_detail::RedisPool::instance().waiting_count(key);
    server->resume();
    EXPECT_EQ(carried, size_t(N));
    EXPECT_GE(pipes, 1u);
    EXPECT_LE(pipes, Cap);
    EXPECT_EQ(waiting, 0u);
    std::future<void> done = tally->all_done.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(tally->good.load(), N);
}

TEST_F(RedisPoolLimitTest, AServerKilledUnderPipelinedLoadEndsEveryTask)
{
    const std::string url = server->url();
    constexpr int N = 400;
    auto tally = std::make_shared<Tally>(N);
    for (int i = 0; i < N; i++) {
        WFRedisTask *task = WFTaskFactory::create_redis_task(url, 1, [tally](WFRedisTask *t) {
            protocol::RedisValue v;
            t->get_resp()->get_result(v);
            bool answered = t->get_state() == WFT_STATE_SUCCESS && v.is_int();
            bool failed = t->get_state() == WFT_STATE_SYS_ERROR && v.is_nil();
            tally->done(answered || failed);
        });
        task->get_req()->set_request("INCR", {"killed:n"});
        task->start();
        if (i == N / 2) {
            ASSERT_TRUE(server->restart());
        }
    }
    std::future<void> done = tally->all_done.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(tally->good.load(), N);
    EXPECT_EQ(run_redis(url, "PING", {}).value.string_value(), "PONG");
}

TEST_F(RedisPoolLimitTest, APausedServerTimesTheCommandOut)
{
    const std::string url = server->url();
    ASSERT_TRUE(run_redis(url, "SET", {"cap:k", "shared"}).value.is_ok());
    server->pause();
    // A pooled connection and a new one (the kernel accepts it for the
    // stopped server) both wait for a reply that never comes.
    RedisOutcome o = run_redis(url, "GET", {"pause:k"}, 1);
    server->resume();
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, ETIMEDOUT);
    EXPECT_EQ(o.timeout_reason, TOR_TRANSMIT_TIMEOUT);
    // Afterwards the server is reached as before.
    EXPECT_EQ(run_redis(url, "GET", {"cap:k"}).value.string_value(), "shared");
}

TEST_F(RedisPoolLimitTest, AnUnansweredConnectTimesOut)
{
    // A listener that never accepts, its backlog filled by one connection:
    // the kernel drops further SYNs, so a connect hangs.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(listener, (struct sockaddr *)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, (struct sockaddr *)&addr, &len), 0);
    int filler = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(filler, (struct sockaddr *)&addr, sizeof addr), 0);
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(probe, (struct sockaddr *)&addr, sizeof addr);
    struct pollfd p = {probe, POLLOUT, 0};
    bool held = poll(&p, 1, 200) == 0;
    close(probe);
    if (!held) {
        close(filler);
        close(listener);
        GTEST_SKIP() << "this kernel completes connects beyond a full backlog";
    }
    RedisOutcome o =
        run_redis("redis://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "PING", {}, 1);
    close(filler);
    close(listener);
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, ETIMEDOUT);
    EXPECT_EQ(o.timeout_reason, TOR_CONNECT_TIMEOUT);
}

TEST_F(RedisPoolLimitTest, APooledConnectionFoundDeadIsReplaced)
{
    const std::string url = server->url();
    ASSERT_TRUE(run_redis(url, "SET", {"cap:k", "shared"}).value.is_ok());
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_EQ(run_redis(url, "PING", {}).value.string_value(), "PONG");
        // The server drops every connection while no loop can see it; the
        // next command finds one of them in the pool.
        LoopsHeld loops;
        ASSERT_TRUE(loops.held());
        server->command_text({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
        for (int i = 0; i < 200 && server->client_count() != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(server->client_count(), 0);
        auto promise = std::make_shared<std::promise<RedisOutcome>>();
        std::future<RedisOutcome> future = promise->get_future();
        WFRedisTask *task = WFTaskFactory::create_redis_task(url, 0, [promise](WFRedisTask *t) {
            RedisOutcome o;
            o.state = t->get_state();
            o.error = t->get_error();
            t->get_resp()->get_result(o.value);
            promise->set_value(std::move(o));
        });
        task->get_req()->set_request("GET", {"cap:k"});
        task->start();
        loops.release();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        RedisOutcome o = future.get();
        EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
        EXPECT_EQ(o.value.string_value(), "shared");
    }
}
