// The MySQL client task against a real mariadbd (MariaDbServer): result
// sets through the cursor, the response's totals, the outcome of bad URLs,
// refused logins and queries, a server that is not there, and a server
// killed and restarted under a pooled connection.

#include <errno.h>
#include <netdb.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "MariaDbServer.h"
#include "MySQLProbe.h"
#include "client/detail/DnsCache.h"
#include "workflow/WFGlobal.h"

using morvel_test::MariaDbServer;
using morvel_test::MySQLOutcome;
using morvel_test::run_query;

namespace
{

class MySQLClientTask : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(db().ok()) << db().error(); }
    static MariaDbServer& db() { return MariaDbServer::shared(); }
    static std::string url(const std::string& suffix = "") { return db().url(suffix); }
};

TEST_F(MySQLClientTask, CursorWalksEverySetPastOneWithoutRows)
{
    ASSERT_TRUE(db().sql("CREATE TABLE morvel_test.walk (id INT PRIMARY KEY AUTO_INCREMENT, "
                         "name VARCHAR(20))"));
    MySQLOutcome o = run_query(url(), "INSERT INTO walk (name) VALUES ('a'), (NULL);"
                                      "SELECT id, name FROM walk WHERE id < 0;"
                                      "UPDATE walk SET name = 'b' WHERE name IS NULL;"
                                      "SELECT id, name FROM walk ORDER BY id");
    ASSERT_EQ(o.state, WFT_STATE_SUCCESS) << WFGlobal::get_error_string(o.state, o.error);
    EXPECT_EQ(o.sets, "ok affected 2 insert 1 warnings 0 info 'Records: 2  Duplicates: 0  "
                      "Warnings: 0'\n"
                      "rows 0 fields id:LONG:walk:morvel_test,name:VAR_STRING:walk:morvel_test "
                      "cells \n"
                      "ok affected 1 insert 0 warnings 0 info 'Rows matched: 1  Changed: 1  "
                      "Warnings: 0'\n"
                      "rows 2 fields id:LONG:walk:morvel_test,name:VAR_STRING:walk:morvel_test "
                      "cells LONG:1|VAR_STRING:a;LONG:2|VAR_STRING:b\n"
                      "status 4");
    EXPECT_EQ(o.packet_type, MYSQL_PACKET_EOF);
    // Totals over the OK sets.
    EXPECT_EQ(o.affected_rows, 3u);
    EXPECT_EQ(o.last_insert_id, 1u);
    EXPECT_EQ(o.info, "Records: 2  Duplicates: 0  Warnings: 0 Rows matched: 1  Changed: 1  "
                      "Warnings: 0");
    EXPECT_EQ(o.error_code, 0);
}

TEST_F(MySQLClientTask, ErrorKeepsEarlierSetsAndStopsTheRest)
{
    MySQLOutcome o = run_query(url(), "SELECT 1 AS one; SELEC 2; SELECT 3");
    ASSERT_EQ(o.state, WFT_STATE_SUCCESS);
    // (MariaDB types an integer literal LONG.)
    EXPECT_EQ(o.sets, "rows 1 fields one:LONG:: cells LONG:1\nstatus 4");
    EXPECT_EQ(o.packet_type, MYSQL_PACKET_ERROR);
    EXPECT_EQ(o.error_code, 1064);
    EXPECT_EQ(o.sql_state, "42000");
    EXPECT_NE(o.error_msg.find("SELEC 2"), std::string::npos) << o.error_msg;

    // The first statement fails: no set at all.
    o = run_query(url(), "SELECT * FROM no_such_table");
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
    EXPECT_EQ(o.sets, "status 0");
    EXPECT_EQ(o.error_code, 1146);
}

TEST_F(MySQLClientTask, OutcomeTable)
{
    const std::string port = std::to_string(db().port());
    const std::string good = std::string("app:") + MariaDbServer::PasswordInUrl;
    struct Case
    {
        const char *what;
        std::string url;
        std::string query; // "<unset>": set_query never called
        int state;
        int error;
        int server_code; // the response's error packet
    } cases[] = {
        // what, url, query, state, error, server error
        {"wrong password", "mysql://app:wrong@127.0.0.1:" + port + "/morvel_test", "SELECT 1",
         WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_ACCESS_DENIED, 1045},
        {"database not granted", "mysql://" + good + "@127.0.0.1:" + port + "/mysql", "SELECT 1",
         WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_ACCESS_DENIED, 1044},
        {"USE refused", url(), "use mysql", WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_COMMAND_DISALLOWED,
         0},
        {"SET NAMES refused", url(), "SET NAMES latin1", WFT_STATE_TASK_ERROR,
         WFT_ERR_MYSQL_COMMAND_DISALLOWED, 0},
        {"SET CHARACTER SET refused", url(), "set character set utf8", WFT_STATE_TASK_ERROR,
         WFT_ERR_MYSQL_COMMAND_DISALLOWED, 0},
        {"query not set", url(), "<unset>", WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_QUERY_NOT_SET, 0},
        {"unknown charset", url("?character_set=klingon"), "SELECT 1", WFT_STATE_TASK_ERROR,
         WFT_ERR_MYSQL_INVALID_CHARACTER_SET, 0},
        {"unknown results charset", url("?character_set_results=klingon"), "SELECT 1",
         WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_INVALID_CHARACTER_SET, 0},
        {"results charset that is no name", url("?character_set_results=a;b"), "SELECT 1",
         WFT_STATE_TASK_ERROR, WFT_ERR_MYSQL_INVALID_CHARACTER_SET, 0},
        {"scheme", "http://127.0.0.1:" + port, "SELECT 1", WFT_STATE_TASK_ERROR,
         WFT_ERR_URI_SCHEME_INVALID, 0},
        {"port", "mysql://127.0.0.1:70000", "SELECT 1", WFT_STATE_TASK_ERROR,
         WFT_ERR_URI_PORT_INVALID, 0},
        {"no host", "mysql:///db", "SELECT 1", WFT_STATE_TASK_ERROR, WFT_ERR_URI_PARSE_FAILED, 0},
        {"unknown host", "mysql://no-such-host.invalid/db", "SELECT 1", WFT_STATE_DNS_ERROR,
         EAI_NONAME, 0},
        {"nobody listening", "mysql://" + good + "@127.0.0.1:1/morvel_test", "SELECT 1",
         WFT_STATE_SYS_ERROR, ECONNREFUSED, 0},
        {"empty query", url(), "", WFT_STATE_SUCCESS, 0, 1065},
        {"scheme in capitals", "MYSQL://" + good + "@127.0.0.1:" + port + "/morvel_test",
         "SELECT 1", WFT_STATE_SUCCESS, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        morvel_test::MySQLRun run(c.url);
        if (c.query != "<unset>")
            run.task()->get_req()->set_query(c.query);
        MySQLOutcome o = run.run();
        EXPECT_EQ(o.state, c.state) << WFGlobal::get_error_string(o.state, o.error);
        EXPECT_EQ(o.error, c.error) << WFGlobal::get_error_string(o.state, o.error);
        EXPECT_EQ(o.error_code, c.server_code) << o.error_msg;
        // The password is never part of a text the task hands out.
        EXPECT_EQ(o.error_msg.find(MariaDbServer::Password), std::string::npos) << o.error_msg;
        EXPECT_EQ(o.error_msg.find("wrong"), std::string::npos) << o.error_msg;
    }
}

TEST_F(MySQLClientTask, UrlPartsReachTheServer)
{
    // Decoded credentials (the password holds '@', ':' and a '+' blank),
    // the database, the login charset; SET NAMES for the results.
    struct Case
    {
        const char *query;
        std::string url;
        const char *cells;
    } cases[] = {
        // query, url, cells of its one row
        {"SELECT CURRENT_USER(), DATABASE()", url(),
         "VAR_STRING:app@127.0.0.1|VAR_STRING:morvel_test"},
        {"SELECT @@character_set_client", url("?character_set=latin1"), "VAR_STRING:latin1"},
        {"SELECT @@character_set_results", url("?character_set_results=latin1"),
         "VAR_STRING:latin1"},
        {"SELECT @@character_set_client", url("?character_set=UTF8MB4"), "VAR_STRING:utf8mb4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        MySQLOutcome o = run_query(c.url, c.query);
        ASSERT_EQ(o.state, WFT_STATE_SUCCESS) << WFGlobal::get_error_string(o.state, o.error);
        EXPECT_NE(o.sets.find(std::string(" cells ") + c.cells + "\n"), std::string::npos)
            << o.sets;
    }
}

TEST_F(MySQLClientTask, ServerRestartedUnderAPooledConnection)
{
    // The first query leaves a connection idle in the pool.
    MySQLOutcome o = run_query(url(), "SELECT 1");
    ASSERT_EQ(o.state, WFT_STATE_SUCCESS);
    ASSERT_GE(db().app_connections(), 1);

    db().kill_hard();
    ASSERT_TRUE(db().restart()) << db().error();

    o = run_query(url(), "SELECT 2");
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS) << WFGlobal::get_error_string(o.state, o.error);
    EXPECT_EQ(o.sets, "rows 1 fields 2:LONG:: cells LONG:2\nstatus 4");
}

TEST_F(MySQLClientTask, ServerNotRunningIsRetriedOnlyAsAskedAndThenSucceeds)
{
    db().stop();
    MySQLOutcome o = morvel_test::MySQLRun(url(), "SELECT 1", 2).run();
    EXPECT_EQ(o.state, WFT_STATE_SYS_ERROR);
    EXPECT_EQ(o.error, ECONNREFUSED);
    ASSERT_TRUE(db().restart()) << db().error();
    o = run_query(url(), "SELECT 1");
    EXPECT_EQ(o.state, WFT_STATE_SUCCESS);
}

} // namespace

TEST_F(MySQLClientTask, HostNamesAreResolvedThroughTheDnsCache)
{
    // A name no resolver knows, held by the cache: only a task that asks
    // the cache reaches the server.
    const char *name = "db.morvel-test.invalid";
    unsigned short port = (unsigned short)db().port();
    client_detail::DnsCache::instance().put(
        name, port,
        {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)});
    std::string good = std::string("app:") + MariaDbServer::PasswordInUrl;
    MySQLOutcome o =
        run_query("mysql://" + good + "@" + name + ":" + std::to_string(port) + "/morvel_test",
                  "SELECT 1 AS one");
    ASSERT_EQ(o.state, WFT_STATE_SUCCESS) << WFGlobal::get_error_string(o.state, o.error);
    EXPECT_EQ(o.sets, "rows 1 fields one:LONG:: cells LONG:1\nstatus 4");
}
