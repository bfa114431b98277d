// Waiting queue and timeouts of the MySQL client task against a real
// mariadbd: at most 16 connections per target for this program's whole
// run, 1.5 s connect and response timeouts. (The cap under a thousand
// requests: tests/unit/core/HttpMySQLPoolTest.cc.)

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineSettings.h"
#include "MariaDbServer.h"
#include "MySQLProbe.h"
#include "workflow/WFGlobal.h"

using morvel_test::MariaDbServer;
using morvel_test::MySQLOutcome;
using morvel_test::MySQLRun;

namespace
{

constexpr int Cap = 16;
constexpr int Timeout = 1500;

const morvel_test::EngineSettings settings([](WFGlobalSettings *s) {
    s->endpoint_params.max_connections = Cap;
    s->endpoint_params.connect_timeout = Timeout;
    s->endpoint_params.response_timeout = Timeout;
});

class MySQLPool : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(db().ok()) << db().error(); }
    static MariaDbServer& db() { return MariaDbServer::shared(); }
};

TEST_F(MySQLPool, PausedServerTimesOutAndComesBack)
{
    ASSERT_EQ(morvel_test::run_query(db().url(), "SELECT 1").state, WFT_STATE_SUCCESS);
    db().pause();
    // One task on a pooled connection (the query goes out, no answer),
    // one on a new connection of another target, with its own login
    // character set (the kernel accepts it, no greeting comes).
    MySQLRun pooled(db().url(), "SELECT 1");
    MySQLRun fresh(db().url("?character_set=latin1"), "SELECT 2");
    pooled.start();
    fresh.start();
    MySQLOutcome a = pooled.wait();
    MySQLOutcome b = fresh.wait();
    db().resume();

    EXPECT_EQ(a.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(a.error, ETIMEDOUT);
    EXPECT_EQ(b.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(b.error, ETIMEDOUT);
    std::vector<int> reasons = {a.timeout_reason, b.timeout_reason};
    std::sort(reasons.begin(), reasons.end());
    EXPECT_EQ(reasons, (std::vector<int>{TOR_CONNECT_TIMEOUT, TOR_TRANSMIT_TIMEOUT}));

    MySQLOutcome c = morvel_test::run_query(db().url(), "SELECT 3");
    EXPECT_EQ(c.state, WFT_STATE_SUCCESS) << WFGlobal::get_error_string(c.state, c.error);
}

TEST_F(MySQLPool, WaitForAConnectionCountsAgainstTheTimeout)
{
    // Every connection is busy for 1.2 s; a task behind them has 0.3 s of
    // its 1.5 s left once it gets one, too little for its 1 s query (which
    // alone would fit).
    std::vector<std::unique_ptr<MySQLRun>> busy;
    for (int i = 0; i < Cap; i++)
        busy.push_back(std::make_unique<MySQLRun>(db().url(), "SELECT SLEEP(1.2)"));
    for (auto& run : busy)
        run->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    MySQLOutcome late = MySQLRun(db().url(), "SELECT SLEEP(1)").run();
    EXPECT_EQ(late.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(late.error, ETIMEDOUT);
    for (auto& run : busy)
        EXPECT_EQ(run->wait().state, WFT_STATE_SUCCESS);
}

} // namespace
