// HttpResp::MySQL under load and with a server that stops answering:
// through the real server task (TestClient) and the engine's MySQL
// client against a real mariadbd (MariaDbServer.h), with at most 16
// connections per target and 1.5 s connect and response timeouts for this
// program's whole run.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineSettings.h"
#include "MariaDbServer.h"
#include "ProcRunner.h"
#include "core/HttpMsg.h"
#include "workflow/WFGlobal.h"

using morvel::HttpServerTask;
using morvel_test::MariaDbServer;
using morvel_test::PendingTask;
using morvel_test::ProcRunner;
using morvel_test::Reply;

namespace
{

constexpr int kCap = 16;
constexpr int kTimeout = 1500;

const morvel_test::EngineSettings settings([](WFGlobalSettings* s) {
    s->endpoint_params.max_connections = kCap;
    s->endpoint_params.connect_timeout = kTimeout;
    s->endpoint_params.response_timeout = kTimeout;
});

// GET /db runs sql against the server; any other path answers "hello".
class Routes
{
public:
    explicit Routes(std::string sql)
        : sql_(std::move(sql)), runner_([this](HttpServerTask* t) {
              if (std::string(t->get_req()->get_request_uri()) == "/db")
                  t->get_resp()->MySQL(MariaDbServer::shared().url(), sql_);
              else
                  t->get_resp()->String("hello");
          })
    {
    }
    PendingTask start(const std::string& path) { return runner_.start(path); }

private:
    std::string sql_;
    ProcRunner runner_;
};

class HttpMySQLPool : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(db().ok()) << db().error(); }
    static MariaDbServer& db() { return MariaDbServer::shared(); }
};

TEST_F(HttpMySQLPool, ThousandConcurrentRequestsShareSixteenConnections)
{
    constexpr int kRequests = 1000;
    Routes routes("SELECT SLEEP(0.002) AS s, 5 AS n");
    std::vector<PendingTask> pending;
    for (int i = 0; i < kRequests; i++)
        pending.push_back(routes.start("/db"));

    // The server's count of the application's connections, sampled until
    // every request has been answered (at most 60 s).
    int most = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto all_done = [&] {
        return std::all_of(pending.begin(), pending.end(),
                           [](const PendingTask& p) { return p.finished(); });
    };
    while (!all_done() && std::chrono::steady_clock::now() < deadline)
        most = std::max(most, db().app_connections());

    EXPECT_LE(most, kCap);
    EXPECT_GT(most, 1);
    const std::string expected =
        "{\"result_set\":[{\"field_count\":2,\"rows_count\":1,\"table\":\"\",\"fields_name\":"
        "[\"s\",\"n\"],\"fields_type\":[\"LONG\",\"LONG\"],\"rows\":[[0,5]]}]}";
    int ok = 0;
    for (const PendingTask& p : pending)
        ok += p.wait().body == expected;
    EXPECT_EQ(ok, kRequests);
}

TEST_F(HttpMySQLPool, PausedServerTimesOutWhileOtherRoutesAnswer)
{
    Routes routes("SELECT 1 AS a");
    ASSERT_EQ(routes.start("/db").wait().body.find("\"rows\":[[1]]") != std::string::npos, true);

    db().pause();
    PendingTask stuck = routes.start("/db");
    // Other requests go on while the query waits for its answer.
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(routes.start("/hello").wait().body, "hello");
    bool answered_early = stuck.finished();
    Reply r = stuck.wait();
    db().resume();

    EXPECT_FALSE(answered_early);
    EXPECT_EQ(r.body, "{\"error\":\"Connection timed out\"}");
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    EXPECT_NE(routes.start("/db").wait().body.find("\"rows\":[[1]]"), std::string::npos);
}

}  // namespace
