#include <errno.h>
#include <openssl/ssl.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "RedisRun.h"
#include "RedisServer.h"
#include "TempCert.h"
#include "workflow/WFGlobal.h"
#include "workflow/WFTaskError.h"

// The Redis client against real redis-servers, started once for the
// program: a plain one, one that wants a password, one that speaks TLS.
namespace
{

using morvel_test::RedisServer;
using namespace std::string_literals;

constexpr char Password[] = "s3cret pass";

RedisServer *plain;
RedisServer *guarded;
RedisServer *tls;
TempCert *cert;
int tls_port;

class Servers : public ::testing::Environment
{
public:
    void SetUp() override
    {
        plain = new RedisServer;
        guarded = new RedisServer({"--requirepass", Password});
        cert = new TempCert("localhost");
        tls_port = RedisServer::free_port();
        tls =
            new RedisServer({"--tls-port", std::to_string(tls_port), "--tls-cert-file", cert->cert,
                             "--tls-key-file", cert->key, "--tls-auth-clients", "no"});
    }
    void TearDown() override
    {
        delete plain;
        delete guarded;
        delete tls;
        delete cert;
    }
};

::testing::Environment *const environment = ::testing::AddGlobalTestEnvironment(new Servers);

class RedisClientTaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(plain->ok() && guarded->ok() && tls->ok() && cert->ok)
            << "redis-server did not start";
    }
};

} // namespace

TEST_F(RedisClientTaskTest, RepliesOfEveryTypeArriveAsSuccess)
{
    const std::string url = plain->url();
    struct Case
    {
        std::string command;
        std::vector<std::string> params;
        int type;
        std::string shown;
    };
    const Case cases[] = {
        {"SET", {"types:s", "v1"}, REDIS_REPLY_TYPE_STATUS, "OK"},
        {"GET", {"types:s"}, REDIS_REPLY_TYPE_STRING, "\"v1\""},
        {"get", {"types:s"}, REDIS_REPLY_TYPE_STRING, "\"v1\""},
        {"GET", {"types:missing"}, REDIS_REPLY_TYPE_NIL, "(nil)"},
        {"INCRBY", {"types:n", "41"}, REDIS_REPLY_TYPE_INTEGER, "(integer) 41"},
        {"RPUSH", {"types:l", "a", "b"}, REDIS_REPLY_TYPE_INTEGER, "(integer) 2"},
        {"LRANGE", {"types:l", "0", "-1"}, REDIS_REPLY_TYPE_ARRAY, "[\"a\", \"b\"]"},
        {"LPUSH",
         {"types:s", "x"},
         REDIS_REPLY_TYPE_ERROR,
         "(error) WRONGTYPE Operation against a key holding the wrong kind of value"},
        {"NOSUCHCOMMAND",
         {},
         REDIS_REPLY_TYPE_ERROR,
         "(error) ERR unknown command 'NOSUCHCOMMAND', with args beginning with: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        RedisOutcome o = run_redis(url, c.command, c.params);
        EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
        EXPECT_EQ(o.value.get_type(), c.type);
        EXPECT_EQ(o.value.debug_string(), c.shown);
    }
}

TEST_F(RedisClientTaskTest, ValuesAreBinarySafe)
{
    const std::string url = plain->url();
    std::string nul = "a\0b\r\n\0"s;
    std::string big(1 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++)
        big[i] = char(i * 7 + i / 4096);
    for (const std::string& value : {nul, big}) {
        SCOPED_TRACE(value.size());
        std::string key = "bin:"s + '\0' + std::to_string(value.size());
        ASSERT_TRUE(run_redis(url, "SET", {key, value}).value.is_ok());
        RedisOutcome o = run_redis(url, "GET", {key});
        ASSERT_EQ(o.state, WFT_STATE_SUCCESS);
        ASSERT_TRUE(o.value.is_string());
        EXPECT_TRUE(*o.value.string_view() == value);
    }
}

TEST_F(RedisClientTaskTest, PasswordsFromTheUrlLogIn)
{
    struct Case
    {
        std::string userinfo;
        int state;
        int error;
        std::string shown; // the reply to PING
    };
    const Case cases[] = {
        // No password: the server answers with an error reply.
        {"", WFT_STATE_SUCCESS, 0, "(error) NOAUTH Authentication required."},
        {":s3cret%20pass", WFT_STATE_SUCCESS, 0, "PONG"},
        {":s3cret+pass", WFT_STATE_SUCCESS, 0, "PONG"},
        {"default:s3cret+pass", WFT_STATE_SUCCESS, 0, "PONG"},
        {":wrong", WFT_STATE_TASK_ERROR, WFT_ERR_REDIS_ACCESS_DENIED, "(nil)"},
        {"nobody:s3cret+pass", WFT_STATE_TASK_ERROR, WFT_ERR_REDIS_ACCESS_DENIED, "(nil)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.userinfo);
        RedisOutcome o = run_redis(guarded->url(c.userinfo), "PING", {}, 2);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.value.debug_string(), c.shown);
        EXPECT_EQ(std::string(WFGlobal::get_error_string(o.state, o.error)).find("s3cret"),
                  std::string::npos);
    }
    // A server without a password refuses AUTH too.
    RedisOutcome o = run_redis(plain->url(":x"), "PING", {});
    EXPECT_EQ(o.state, WFT_STATE_TASK_ERROR);
    EXPECT_EQ(o.error, WFT_ERR_REDIS_ACCESS_DENIED);
}

TEST_F(RedisClientTaskTest, TheUrlsDatabaseIsSelected)
{
    ASSERT_TRUE(run_redis(plain->url("", 5), "SET", {"db:k", "five"}).value.is_ok());
    EXPECT_TRUE(run_redis(plain->url("", 0), "GET", {"db:k"}).value.is_nil());
    EXPECT_TRUE(run_redis(plain->url(), "GET", {"db:k"}).value.is_nil());
    EXPECT_EQ(run_redis(plain->url("", 5), "GET", {"db:k"}).value.string_value(), "five");
    ASSERT_EQ(plain->command_text({"SELECT", "5"}), "OK");
    EXPECT_EQ(plain->command_text({"GET", "db:k"}), "five");
    ASSERT_EQ(plain->command_text({"SELECT", "0"}), "OK");

    RedisOutcome o = run_redis(plain->url("", 99), "GET", {"db:k"}, 2);
    EXPECT_EQ(o.state, WFT_STATE_TASK_ERROR);
    EXPECT_EQ(o.error, WFT_ERR_REDIS_ACCESS_DENIED);
}

TEST_F(RedisClientTaskTest, RefusedCommandsAndUrlsEndInTaskErrors)
{
    struct Case
    {
        std::string url;
        std::string command;
        int state;
        int error;
    };
    const Case cases[] = {
        {plain->url(), "AUTH", WFT_STATE_TASK_ERROR, WFT_ERR_REDIS_COMMAND_DISALLOWED},
        {plain->url(), "select", WFT_STATE_TASK_ERROR, WFT_ERR_REDIS_COMMAND_DISALLOWED},
        {plain->url(), "Reset", WFT_STATE_TASK_ERROR, WFT_ERR_REDIS_COMMAND_DISALLOWED},
        {plain->url(), "ASKING", WFT_STATE_TASK_ERROR, WFT_ERR_REDIS_COMMAND_DISALLOWED},
        {"mysql://127.0.0.1", "GET", WFT_STATE_TASK_ERROR, WFT_ERR_URI_SCHEME_INVALID},
        {"redis://127.0.0.1:99999", "GET", WFT_STATE_TASK_ERROR, WFT_ERR_URI_PORT_INVALID},
        {"redis://127.0.0.1/x", "GET", WFT_STATE_TASK_ERROR, WFT_ERR_URI_PARSE_FAILED},
        {"redis://127.0.0.1:" + std::to_string(RedisServer::free_port()), "GET",
         WFT_STATE_SYS_ERROR, ECONNREFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " " + c.command);
        RedisOutcome o = run_redis(c.url, c.command, {"x"}, 1);
        EXPECT_EQ(o.state, c.state);
        EXPECT_EQ(o.error, c.error);
        EXPECT_TRUE(o.value.is_nil());
    }

    // A task whose request holds no command.
    auto promise = std::make_shared<std::promise<std::pair<int, int>>>();
    auto future = promise->get_future();
    WFTaskFactory::create_redis_task(plain->url(), 0, [promise](WFRedisTask *t) {
        promise->set_value({t->get_state(), t->get_error()});
    })->start();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(future.get(), std::make_pair(int(WFT_STATE_SYS_ERROR), EINVAL));
}

TEST_F(RedisClientTaskTest, ARestartedServerIsReachedAgain)
{
    const std::string url = plain->url();
    ASSERT_TRUE(run_redis(url, "SET", {"restart:k", "v"}).value.is_ok());
    ASSERT_TRUE(plain->restart());
    // The pooled connection died with the old server; nothing is kept.
    RedisOutcome o = run_redis(url, "GET", {"restart:k"});
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_TRUE(o.value.is_nil());
    EXPECT_TRUE(run_redis(url, "SET", {"restart:k", "w"}).value.is_ok());
}

TEST_F(RedisClientTaskTest, TlsServersAreVerified)
{
    const std::string url = "rediss://localhost:" + std::to_string(tls_port);
    // The throwaway CA is not trusted yet.
    RedisOutcome o = run_redis(url, "PING", {}, 2);
    EXPECT_EQ(o.state, WFT_STATE_SSL_ERROR);
    EXPECT_EQ(o.error, SSL_ERROR_SSL);

    ASSERT_TRUE(WFGlobal::set_ssl_client_ca(cert->cert.c_str(), nullptr));
    o = run_redis(url, "SET", {"tls:k", "v"});
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_TRUE(o.value.is_ok());
    EXPECT_EQ(run_redis(url, "GET", {"tls:k"}).value.string_value(), "v");
    // The certificate names localhost, not the address.
    o = run_redis("rediss://127.0.0.1:" + std::to_string(tls_port), "PING", {});
    EXPECT_EQ(o.state, WFT_STATE_SSL_ERROR);
}

namespace
{

// Two cluster nodes, A with slots 0 to 8191 and B with the rest, once both
// see the cluster as ok (at most 10 s).
struct Cluster
{
    RedisServer a{{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"}};
    RedisServer b{{"--cluster-enabled", "yes", "--cluster-config-file", "nodes.conf"}};
    bool ok = false;

    Cluster()
    {
        if (!a.ok() || !b.ok() ||
            a.command_text({"CLUSTER", "ADDSLOTSRANGE", "0", "8191"}) != "OK" ||
            b.command_text({"CLUSTER", "ADDSLOTSRANGE", "8192", "16383"}) != "OK" ||
            a.command_text({"CLUSTER", "MEET", "127.0.0.1", std::to_string(b.port())}) != "OK")
            return;
        for (int i = 0; i < 500 && !ok; i++) {
            ok = state_ok(a) && state_ok(b);
            if (!ok)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    static bool state_ok(RedisServer& node)
    {
        return node.command_text({"CLUSTER", "INFO"}).find("cluster_state:ok") != std::string::npos;
    }

    // A key whose slot is (or is not) B's, and that slot.
    std::string key_on(bool on_b, long long *slot)
    {
        for (int i = 0; i < 100; i++) {
            std::string key = "cluster:" + std::to_string(i);
            redisReply *r = a.command({"CLUSTER", "KEYSLOT", key});
            *slot = r && r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
            if (r)
                freeReplyObject(r);
            if (*slot >= 0 && (*slot >= 8192) == on_b)
                return key;
        }
        return "";
    }
};

} // namespace

TEST_F(RedisClientTaskTest, ClusterRedirectsAreFollowed)
{
    Cluster cluster;
    ASSERT_TRUE(cluster.ok) << "the cluster did not come up";
    const std::string url = cluster.a.url();

    // MOVED: the key's slot is B's.
    long long slot;
    std::string moved = cluster.key_on(true, &slot);
    ASSERT_FALSE(moved.empty());
    EXPECT_TRUE(run_redis(url, "SET", {moved, "on b"}).value.is_ok());
    EXPECT_EQ(run_redis(url, "GET", {moved}).value.string_value(), "on b");
    EXPECT_EQ(cluster.b.command_text({"GET", moved}), "on b");

    // ASK: A's slot is moving to B, and the key is already there.
    std::string asked = cluster.key_on(false, &slot);
    ASSERT_FALSE(asked.empty());
    std::string id_a = cluster.a.command_text({"CLUSTER", "MYID"});
    std::string id_b = cluster.b.command_text({"CLUSTER", "MYID"});
    const std::string s = std::to_string(slot);
    ASSERT_EQ(cluster.b.command_text({"CLUSTER", "SETSLOT", s, "IMPORTING", id_a}), "OK");
    ASSERT_EQ(cluster.a.command_text({"CLUSTER", "SETSLOT", s, "MIGRATING", id_b}), "OK");
    ASSERT_EQ(cluster.b.command_text({"ASKING"}), "OK");
    ASSERT_EQ(cluster.b.command_text({"SET", asked, "imported"}), "OK");
    RedisOutcome o = run_redis(url, "GET", {asked});
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(o.value.string_value(), "imported");
    // Sent to B, the command goes to A (MOVED: B does not own the slot yet)
    // and back to B (ASK).
    o = run_redis(cluster.b.url(), "GET", {asked});
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(o.value.string_value(), "imported");
}
