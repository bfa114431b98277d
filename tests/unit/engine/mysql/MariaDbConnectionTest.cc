// One MariaDbConnection against a real mariadbd, on an io_context that the
// test thread runs itself: how the idle watch ends (the server drops the
// connection, the idle time is over), the watch's read wait serving the
// next query, and limits of waits when the connection's one timer was
// armed for an earlier or a later limit.

#include <errno.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "MariaDbServer.h"
#include "client/detail/MariaDbConnection.h"
#include "workflow/WFTask.h"

using client_detail::MariaDbConnection;
using morvel_test::MariaDbServer;

namespace
{

struct Ended
{
    bool done = false;
    int state = -1;
    int error = 0;
};

class MariaDbConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(db().ok()) << db().error(); }
    static MariaDbServer& db() { return MariaDbServer::shared(); }

    static MariaDbConnection::Handler handler(Ended *e)
    {
        return [e](int state, int error) {
            e->done = true;
            e->state = state;
            e->error = error;
        };
    }

    // Runs the loop until e's handler has run (bounded: 10 s).
    bool run_until(const Ended& e)
    {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        ioc_.restart();
        while (!e.done && std::chrono::steady_clock::now() < limit)
            ioc_.run_one_for(std::chrono::milliseconds(100));
        return e.done;
    }

    // A logged-in connection, or null (the test has failed then).
    std::shared_ptr<MariaDbConnection> connect()
    {
        client_detail::MariaDbLogin login;
        login.address = "127.0.0.1";
        login.port = (unsigned short)db().port();
        login.user = MariaDbServer::User;
        login.password = MariaDbServer::Password;
        login.db = MariaDbServer::Database;
        login.charset = "utf8";
        auto conn = std::make_shared<MariaDbConnection>(ioc_);
        Ended e;
        conn->login(login, 5000, handler(&e));
        if (!run_until(e) || e.state != WFT_STATE_SUCCESS) {
            ADD_FAILURE() << "login: state " << e.state << " error " << e.error;
            return nullptr;
        }
        return conn;
    }

    // Runs sql with a limit of timeout ms per wait; *first_cell gets the
    // text of the first cell, if there is one.
    Ended query(MariaDbConnection& conn, const std::string& sql, int timeout,
                std::string *first_cell = nullptr)
    {
        std::vector<protocol::MySQLResultSet> sets;
        client_detail::MariaDbError error;
        Ended e;
        conn.query(sql, -1, timeout, &sets, &error, handler(&e));
        EXPECT_TRUE(run_until(e)) << sql;
        EXPECT_EQ(error.code, 0) << error.message;
        if (first_cell && !sets.empty() && sets[0].rows > 0)
            *first_cell = sets[0].text.substr(0, sets[0].ends[0]);
        return e;
    }

    boost::asio::io_context ioc_;
};

TEST_F(MariaDbConnectionTest, IdleWatchEndsWhenTheServerDropsTheConnection)
{
    std::shared_ptr<MariaDbConnection> conn = connect();
    ASSERT_TRUE(conn);
    std::string id;
    ASSERT_EQ(query(*conn, "SELECT CONNECTION_ID()", 5000, &id).state, WFT_STATE_SUCCESS);
    Ended watched;
    conn->watch(60000, handler(&watched));
    ASSERT_TRUE(db().sql("KILL CONNECTION " + id));
    ASSERT_TRUE(run_until(watched));
    EXPECT_EQ(watched.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(watched.error, ECONNRESET);
    EXPECT_FALSE(conn->alive());
    conn->close();
}

TEST_F(MariaDbConnectionTest, IdleWatchEndsWhenTheIdleTimeIsOver)
{
    std::shared_ptr<MariaDbConnection> conn = connect();
    ASSERT_TRUE(conn);
    // The query's limit lies beyond the watch's: the timer comes earlier.
    ASSERT_EQ(query(*conn, "SELECT 1", 60000).state, WFT_STATE_SUCCESS);
    Ended watched;
    conn->watch(200, handler(&watched));
    ASSERT_TRUE(run_until(watched));
    EXPECT_EQ(watched.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(watched.error, ETIMEDOUT);
    conn->close();
}

TEST_F(MariaDbConnectionTest, WatchedConnectionAnswersItsNextQueries)
{
    std::shared_ptr<MariaDbConnection> conn = connect();
    ASSERT_TRUE(conn);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        Ended watched;
        conn->watch(60000, handler(&watched));
        conn->cancel_watch();
        ASSERT_TRUE(conn->alive());
        std::string cell;
        Ended e = query(*conn, "SELECT " + std::to_string(i), 5000, &cell);
        EXPECT_EQ(e.state, WFT_STATE_SUCCESS);
        EXPECT_EQ(cell, std::to_string(i));
        EXPECT_FALSE(watched.done);
    }
    conn->close();
}

TEST_F(MariaDbConnectionTest, EachWaitKeepsItsOwnLimit)
{
    std::shared_ptr<MariaDbConnection> conn = connect();
    ASSERT_TRUE(conn);
    // The timer is armed for the first query's short limit; the second
    // query's longer one outlasts it.
    ASSERT_EQ(query(*conn, "SELECT 1", 300).state, WFT_STATE_SUCCESS);
    Ended slow = query(*conn, "SELECT SLEEP(0.6)", 5000);
    EXPECT_EQ(slow.state, WFT_STATE_SUCCESS);
    // Now a limit shorter than the one the timer is armed for.
    Ended cut = query(*conn, "SELECT SLEEP(5)", 300);
    EXPECT_EQ(cut.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(cut.error, ETIMEDOUT);
    conn->close();
}

} // namespace
